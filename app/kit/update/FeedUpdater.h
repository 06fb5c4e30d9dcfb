#pragma once
// Our own update framework: it reads the service's release feed, downloads a newer release's package,
// verifies it (size, SHA-256, and an Ed25519 signature by the key built into the application) and unpacks
// it beside the running version of a per-user installation. Installing switches the installation's link;
// the relaunch starts the new version and asks the application to quit. A release without a package, or a
// build without a key, is only announced.
#include "app/kit/support/Async.h"
#include "app/kit/BuildInfo.h"
#include "app/kit/support/Executor.h"
#include "app/kit/service/HTTPTransport.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/service/ServerAPI.h"
#include "app/kit/update/UpdateFramework.h"
#include "app/kit/update/UserInstallation.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace morvaglint::app {

// Thread: the main executor for every call and callback; the feed, the download, the checks and the
// unpacking run on the work executor and report back to the main one.
class FeedUpdater final : public UpdateFramework {
public:
    static constexpr std::string_view platform = "linux";

    struct Seams {
        Executor& main;
        Executor* work = nullptr; // default: "app.morvaglint.updater", a queue of its own
        // The signing key, base64 of its 32 raw bytes. Tests give theirs; the application always uses the
        // one it was built with.
        std::string publicKey = BuildInfo::updateKey;
        // Starts the new version; default: the program with these arguments, in a session of its own.
        // Throws UpdateFailure when it cannot.
        std::function<void(const std::vector<std::string>& args)> launch = {};
    };

    // `announce`: the application tells the user about a release it will not install (the controller's
    // announcement). `quit`: the application's normal quit, asked for after the relaunch.
    FeedUpdater(UserInstallation installation, std::string serverURL, std::string runningVersion,
                std::shared_ptr<HTTPTransport> transport,
                std::function<void(const ServerAPI::Release&)> announce, std::function<void()> quit,
                Seams seams);
    ~FeedUpdater() override;
    FeedUpdater(const FeedUpdater&) = delete;
    FeedUpdater& operator=(const FeedUpdater&) = delete;

    void setDelegate(Delegate* delegate) override { delegate_ = delegate; }
    bool canCheck() const override;
    void checkNow() override;
    void start(std::chrono::seconds interval) override;
    void installOnQuit() override;

private:
    struct Staged {
        UpdateItem item;
        std::string folder;
    };

    void check();
    void scheduleCheck(std::chrono::nanoseconds delay);
    void found(std::optional<ServerAPI::Release> release);
    void staged(Staged staged);
    void abort(UpdateError error);
    void installNow();
    void relaunch();
    // Why this release can only be announced, if so.
    std::optional<std::string> announceOnly(const ServerAPI::Release& release) const;
    // The way back from the work executor: the task runs on the main executor while the updater lives.
    using Hop = Owner<FeedUpdater>::Handle;
    Hop hop() { return owner_.handle(); }

    Executor& main_;
    SequenceChecker sequence_{main_};
    std::unique_ptr<SerialQueue> ownWork_;
    Executor& work_;
    const UserInstallation installation_;
    const std::string runningVersion_;
    const std::shared_ptr<ServerAPI> api_;
    const std::shared_ptr<HTTPTransport> transport_;
    const std::string publicKey_;
    std::function<void(const ServerAPI::Release&)> announce_;
    std::function<void()> quit_;
    std::function<void(const std::vector<std::string>&)> launch_;
    Delegate* delegate_ = nullptr;

    std::chrono::seconds interval_{0};
    bool busy_ = false;      // a check, download or unpacking is under way
    bool installed_ = false; // the link names the new version
    bool relaunched_ = false;
    std::optional<Staged> staged_;
    std::stop_source stop_; // ends a download under way when the updater goes
    Owner<FeedUpdater> owner_{main_, *this};
};

} // namespace morvaglint::app
