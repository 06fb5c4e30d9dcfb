/*
 * Checks service addresses before handing them to the desktop, and forwards the other desktop
 * presses to the host's hooks; an empty hook makes its press do nothing.
 */
#include "app/ui/views/ViewActions.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace morvaglint::app::ui {

std::optional<std::string> webAddress(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    QUrl parsed(QString::fromStdString(*url), QUrl::StrictMode);
    QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty()) return std::nullopt;
    return url;
}

void SystemDesktop::openWebPage(const std::string& url) {
    // Failures to open are not reported: the user still sees what was to be opened.
    if (auto address = webAddress(url)) QDesktopServices::openUrl(QUrl(QString::fromStdString(*address)));
}

void SystemDesktop::openFolder(const std::filesystem::path& folder) {
    // Folders get no scheme check; the local path becomes a file URL.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

void SystemDesktop::openPrivacy(const std::string& anchor) {
    if (hooks_.openPrivacy) hooks_.openPrivacy(anchor);
}
void SystemDesktop::setLaunchAtLogin(bool on) {
    if (hooks_.setLaunchAtLogin) hooks_.setLaunchAtLogin(on);
}
void SystemDesktop::showOnboarding() {
    if (hooks_.showOnboarding) hooks_.showOnboarding();
}
void SystemDesktop::requestQuit() {
    if (hooks_.requestQuit) hooks_.requestQuit();
}
void SystemDesktop::checkUpdates() {
    if (hooks_.checkUpdates) hooks_.checkUpdates();
}

} // namespace morvaglint::app::ui
