#pragma once
// Everything the popover's buttons, pickers, toggles and menu entries do: one call each, to the
// controller or to the desktop. The cards hold this seam instead of the controller, so a test sees
// which call a press makes; ControllerActions is the application's, forwarding to AppController.
#include "app/kit/AppController.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app::ui {

// Main thread.
class PopoverActions {
public:
    virtual ~PopoverActions() = default;

    // The controller's operations, named and typed as its own.
    virtual void startLesson(std::optional<std::vector<Json>> startSignals, const std::string& mode,
                             std::optional<std::string> confirmVia) = 0;
    virtual void stopLesson(const std::string& endedBy) = 0;
    virtual void pauseLesson() = 0;
    virtual void resumeLesson() = 0;
    virtual void discardLesson(std::optional<std::string> recordingID) = 0;
    virtual void confirmLesson(const std::string& recordingID, const std::string& via) = 0;
    virtual void processIncomplete(const std::string& recordingID) = 0;
    virtual void retryUploads() = 0;
    virtual void uploadAllLocal() = 0;
    virtual void dismissError() = 0;
    virtual void acceptProposal() = 0;
    virtual void declineProposal() = 0;
    virtual void declineAndIgnore() = 0;
    virtual void keepRecording() = 0;
    virtual void keepAutoRecording() = 0;
    virtual void acceptNewCall() = 0;
    virtual void keepThisCall() = 0;
    virtual void notLessonIsLesson() = 0;
    virtual void notLessonDiscard() = 0;
    virtual void unignore(const std::string& host) = 0;
    virtual void startLinking() = 0;
    virtual void cancelLinking() = 0;
    virtual void unlink() = 0;
    virtual void openInBrowser(std::optional<std::string> url) = 0;
    virtual void openLoginLink() = 0;
    virtual void setRole(const std::string& role) = 0;
    virtual void setLanguage(const std::string& language) = 0;
    virtual void setAutoStart(bool on) = 0;
    // The controller's update-check hook; nothing when it has none.
    virtual void checkUpdates() = 0;

    // The desktop's.
    // A web page from service data: only an http or https address is opened, anything else is dropped.
    virtual void openWebPage(const std::string& url) = 0;
    virtual void openFolder(const std::filesystem::path& folder) = 0;
    // The desktop's privacy settings for `anchor` (for example "Privacy_Microphone"), where there are some.
    virtual void openPrivacy(const std::string& anchor) = 0;
    virtual void setLaunchAtLogin(bool on) = 0;
    virtual void showOnboarding() = 0;
    // Asks the application to quit; its quit rule decides.
    virtual void requestQuit() = 0;
};

// The address as given when it is an http or https address with a host; else none. Addresses from
// the service are opened only through this.
std::optional<std::string> webAddress(const std::optional<std::string>& url);

// What the popover shows of the interface state besides the controller.
struct PopoverUI {
    bool launchAtLogin = false;
};

// The application's actions: the controller's operations on `controller`, web pages and folders through
// the desktop, and the rest through the hooks its host gives (a hook left empty does nothing).
class ControllerActions : public PopoverActions {
public:
    struct Hooks {
        std::function<void(const std::string& anchor)> openPrivacy;
        std::function<void(bool)> setLaunchAtLogin;
        std::function<void()> showOnboarding;
        std::function<void()> requestQuit;
    };

    ControllerActions(AppController& controller, Hooks hooks);

    void startLesson(std::optional<std::vector<Json>> startSignals, const std::string& mode,
                     std::optional<std::string> confirmVia) override;
    void stopLesson(const std::string& endedBy) override;
    void pauseLesson() override;
    void resumeLesson() override;
    void discardLesson(std::optional<std::string> recordingID) override;
    void confirmLesson(const std::string& recordingID, const std::string& via) override;
    void processIncomplete(const std::string& recordingID) override;
    void retryUploads() override;
    void uploadAllLocal() override;
    void dismissError() override;
    void acceptProposal() override;
    void declineProposal() override;
    void declineAndIgnore() override;
    void keepRecording() override;
    void keepAutoRecording() override;
    void acceptNewCall() override;
    void keepThisCall() override;
    void notLessonIsLesson() override;
    void notLessonDiscard() override;
    void unignore(const std::string& host) override;
    void startLinking() override;
    void cancelLinking() override;
    void unlink() override;
    void openInBrowser(std::optional<std::string> url) override;
    void openLoginLink() override;
    void setRole(const std::string& role) override;
    void setLanguage(const std::string& language) override;
    void setAutoStart(bool on) override;
    void checkUpdates() override;
    void openWebPage(const std::string& url) override;
    void openFolder(const std::filesystem::path& folder) override;
    void openPrivacy(const std::string& anchor) override;
    void setLaunchAtLogin(bool on) override;
    void showOnboarding() override;
    void requestQuit() override;

private:
    AppController& controller_;
    Hooks hooks_;
};

} // namespace morvaglint::app::ui
