#pragma once
// What the views' buttons, pickers, toggles and menu entries reach: the controller's command groups and
// the desktop. A view holds these, never the controller, so a test sees which call a press makes.
#include "app/kit/Commands.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace morvaglint::app::ui {

// The desktop's side of the presses. Main thread.
class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    // A web page from service data: only an http or https address is opened, anything else is dropped.
    virtual void openWebPage(const std::string& url) = 0;
    virtual void openFolder(const std::filesystem::path& folder) = 0;
    // The desktop's privacy settings for `anchor` (for example "Privacy_Microphone"), where there are some.
    virtual void openPrivacy(const std::string& anchor) = 0;
    virtual void setLaunchAtLogin(bool on) = 0;
    virtual void showOnboarding() = 0;
    // Asks the application to quit; its quit rule decides.
    virtual void requestQuit() = 0;
    // The application's update check; nothing when it has none.
    virtual void checkUpdates() = 0;
};

// Where a view's presses go; the application's groups are all its controller.
struct ViewActions {
    LessonCommands& lesson;
    ProposalAnswers& answers;
    AccountCommands& account;
    UploadCommands& uploads;
    DesktopActions& desktop;
};

// The address as given when it is an http or https address with a host; else none. Addresses from
// the service are opened only through this.
std::optional<std::string> webAddress(const std::optional<std::string>& url);

// The application's desktop: web pages and folders through the desktop's services, the rest through the
// hooks its host gives (a hook left empty does nothing).
class SystemDesktop final : public DesktopActions {
public:
    struct Hooks {
        std::function<void(const std::string& anchor)> openPrivacy;
        std::function<void(bool)> setLaunchAtLogin;
        std::function<void()> showOnboarding;
        std::function<void()> requestQuit;
        std::function<void()> checkUpdates;
    };

    explicit SystemDesktop(Hooks hooks) : hooks_(std::move(hooks)) {}

    void openWebPage(const std::string& url) override;
    void openFolder(const std::filesystem::path& folder) override;
    void openPrivacy(const std::string& anchor) override;
    void setLaunchAtLogin(bool on) override;
    void showOnboarding() override;
    void requestQuit() override;
    void checkUpdates() override;

private:
    Hooks hooks_;
};

} // namespace morvaglint::app::ui
