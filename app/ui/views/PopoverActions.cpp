/*
 * Implements the popover's action seam for the running application. Controller operations pass
 * straight through to AppController with their arguments unchanged. Web addresses are first
 * filtered by webAddress, pages and folders are opened through QDesktopServices, and the other
 * desktop operations go to host hooks that may be left empty.
 */
#include "app/ui/views/PopoverActions.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace morvaglint::app::ui {

// The address is parsed strictly and its scheme compared in lower case, so an upper-case HTTPS
// scheme passes; a mailto address, a relative path or an http address with no host gives none. The
// string returned is the one given, not the parsed form.
std::optional<std::string> webAddress(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    QUrl parsed(QString::fromStdString(*url), QUrl::StrictMode);
    QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty()) return std::nullopt;
    return url;
}

ControllerActions::ControllerActions(AppController& controller, Hooks hooks)
    : controller_(controller), hooks_(std::move(hooks)) {}

void ControllerActions::startLesson(std::optional<std::vector<Json>> startSignals, const std::string& mode,
                                    std::optional<std::string> confirmVia) {
    controller_.startLesson(std::move(startSignals), mode, std::move(confirmVia));
}
void ControllerActions::stopLesson(const std::string& endedBy) { controller_.stopLesson(endedBy); }
void ControllerActions::pauseLesson() { controller_.pauseLesson(); }
void ControllerActions::resumeLesson() { controller_.resumeLesson(); }
void ControllerActions::discardLesson(std::optional<std::string> recordingID) {
    controller_.discardLesson(std::move(recordingID));
}
void ControllerActions::confirmLesson(const std::string& recordingID, const std::string& via) {
    controller_.confirmLesson(recordingID, via);
}
void ControllerActions::processIncomplete(const std::string& recordingID) { controller_.processIncomplete(recordingID); }
void ControllerActions::retryUploads() { controller_.retryUploads(); }
void ControllerActions::uploadAllLocal() { controller_.uploadAllLocal(); }
void ControllerActions::dismissError() { controller_.dismissError(); }
void ControllerActions::acceptProposal() { controller_.acceptProposal(); }
void ControllerActions::declineProposal() { controller_.declineProposal(); }
void ControllerActions::declineAndIgnore() { controller_.declineAndIgnore(); }
void ControllerActions::keepRecording() { controller_.keepRecording(); }
void ControllerActions::keepAutoRecording() { controller_.keepAutoRecording(); }
void ControllerActions::acceptNewCall() { controller_.acceptNewCall(); }
void ControllerActions::keepThisCall() { controller_.keepThisCall(); }
void ControllerActions::notLessonIsLesson() { controller_.notLessonIsLesson(); }
void ControllerActions::notLessonDiscard() { controller_.notLessonDiscard(); }
void ControllerActions::unignore(const std::string& host) { controller_.unignore(host); }
void ControllerActions::startLinking() { controller_.startLinking(); }
void ControllerActions::cancelLinking() { controller_.cancelLinking(); }
void ControllerActions::unlink() { controller_.unlink(); }
// A missing or non-web address reaches the controller as none, so it never receives an address
// webAddress refused.
void ControllerActions::openInBrowser(std::optional<std::string> url) { controller_.openInBrowser(webAddress(url)); }
void ControllerActions::openLoginLink() { controller_.openLoginLink(); }
void ControllerActions::setRole(const std::string& role) { controller_.setRole(role); }
void ControllerActions::setLanguage(const std::string& language) { controller_.setLanguage(language); }
void ControllerActions::setAutoStart(bool on) { controller_.setAutoStart(on); }

void ControllerActions::checkUpdates() {
    // The controller's hook is fetched twice, once to test that it is set and once to call it; an
    // unset hook makes this a no-op.
    if (controller_.checkUpdates()) controller_.checkUpdates()();
}

// The string converts to the optional that webAddress takes; a refused address is dropped without
// opening anything.
void ControllerActions::openWebPage(const std::string& url) {
    // Failures to open are not reported: the user still sees what was to be opened.
    if (auto address = webAddress(url)) QDesktopServices::openUrl(QUrl(QString::fromStdString(*address)));
}

void ControllerActions::openFolder(const std::filesystem::path& folder) {
    // fromLocalFile turns the path into a file URL, which the desktop's default handler opens.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

void ControllerActions::openPrivacy(const std::string& anchor) {
    // Every hook call is guarded because calling an empty std::function throws
    // std::bad_function_call.
    if (hooks_.openPrivacy) hooks_.openPrivacy(anchor);
}
void ControllerActions::setLaunchAtLogin(bool on) {
    if (hooks_.setLaunchAtLogin) hooks_.setLaunchAtLogin(on);
}
void ControllerActions::showOnboarding() {
    if (hooks_.showOnboarding) hooks_.showOnboarding();
}
void ControllerActions::requestQuit() {
    if (hooks_.requestQuit) hooks_.requestQuit();
}

} // namespace morvaglint::app::ui
