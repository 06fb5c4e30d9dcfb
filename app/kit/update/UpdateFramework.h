#pragma once
// The software-update framework behind the application's update wrapper: it finds and downloads a new
// version, then hands the wrapper the step that installs it and, after installing, the step that relaunches.
#include <chrono>
#include <functional>
#include <string>

namespace morvaglint::app {

// The update on offer.
struct UpdateItem {
    std::string displayVersion;
    std::string build;
    bool operator==(const UpdateItem&) const = default;
};

// Why an update cycle ended without installing anything.
struct UpdateError {
    static constexpr int noUpdate = 1001; // nothing newer is published: not a failure
    static constexpr int failed = 1;
    int code = failed;
    std::string description;
};

// Thread: the main executor, for every call and every delegate callback.
class UpdateFramework {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // An update is about to be downloaded.
        virtual void willDownload(const UpdateItem& item) = 0;
        // A downloaded and verified update may be installed when the application quits; `installNow`
        // installs it at once. True: the application takes charge of when that happens.
        virtual bool willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
        // The update is installed: true postpones the relaunch, which `relaunch` then continues.
        virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> relaunch) = 0;
        // The update cycle ended without an installation.
        virtual void didAbort(const UpdateError& error) = 0;
    };

    virtual ~UpdateFramework() = default;
    // Not owned; set once, before start().
    virtual void setDelegate(Delegate* delegate) = 0;
    // False while a check or download is under way.
    virtual bool canCheck() const = 0;
    // A check the user asked for.
    virtual void checkNow() = 0;
    // Automatic checks (and downloads) from now on, every `interval`.
    virtual void start(std::chrono::seconds interval) = 0;
    // The application quits with the installation granted: install a waiting update, without a relaunch.
    virtual void installOnQuit() = 0;
};

} // namespace morvaglint::app
