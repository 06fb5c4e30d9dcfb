/*
 * Builds the application's desktop notifications and routes the user's answers back to the
 * controller. The constructor registers the fixed categories and installs respond as the center's
 * responder, and the destructor removes it, so no answer reaches a destroyed object. Most event
 * methods use a fixed identifier, so a newer notification replaces the older one, and hand the
 * request to post, which only logs failures. respond looks up the (category, action) pair in
 * routes. When the proposal a row depends on is no longer open, it falls back to showing the main
 * window.
 */
#include "app/ui/notifications/UserNotifications.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "app/ui/views/Texts.h"
#include "app/ui/views/QtText.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QString>
#include <QUrl>

#include <cmath>

namespace morvaglint::app::ui {

namespace {

using Proposal = NotificationTarget::Proposal;
using Command = UserNotifications::Command;

namespace category {
constexpr std::string_view lessonReady = "LESSON_READY";
constexpr std::string_view callStart = "CALL_START";
constexpr std::string_view callEnd = "CALL_END";
constexpr std::string_view autoRec = "AUTO_REC";
constexpr std::string_view notLesson = "NOT_LESSON";
constexpr std::string_view newCall = "NEW_CALL";
constexpr std::string_view update = "UPDATE";
} // namespace category

// An empty action in a row matches any action, the tap included.
constexpr std::string_view anyAction = "";

// The first row matching (category, action) decides; an empty action matches any.
struct RouteRow {
    std::string_view category;
    std::string_view action;
    Command command;
    std::optional<Proposal> whileOpen;
};

// Order decides: specific actions come first, and the catch-all rows at the end send a tap or an
// unknown action to showMain. For example, (CALL_END, "KEEP") reaches keepRecording before the
// CALL_END catch-all. LESSON_READY and UPDATE match any action, so their button and a tap do the
// same thing.
constexpr RouteRow routes[] = {
    {category::lessonReady, anyAction, Command::openLesson, std::nullopt},
    {category::callStart, "RECORD", Command::acceptProposal, Proposal::start},
    {category::callStart, "NOT_LESSON", Command::declineProposal, Proposal::start},
    {category::callEnd, "STOP", Command::stopLesson, Proposal::stop},
    {category::callEnd, "KEEP", Command::keepRecording, Proposal::stop},
    // Both act on the current recording: only while it is still the one the notification was about.
    {category::callEnd, "DISCARD", Command::discardLesson, Proposal::stop},
    {category::autoRec, "DISCARD", Command::discardLesson, Proposal::autoRecording},
    {category::autoRec, "KEEP", Command::keepAutoRecording, Proposal::autoRecording},
    {category::notLesson, "IS_LESSON", Command::notLessonIsLesson, Proposal::notLesson},
    {category::notLesson, "DISCARD", Command::notLessonDiscard, Proposal::notLesson},
    {category::newCall, "NEW", Command::acceptNewCall, Proposal::newCall},
    {category::newCall, "SAME", Command::keepThisCall, Proposal::newCall},
    {category::update, anyAction, Command::openUpdate, std::nullopt},
    {category::callStart, anyAction, Command::showMain, std::nullopt},
    {category::callEnd, anyAction, Command::showMain, std::nullopt},
    {category::autoRec, anyAction, Command::showMain, std::nullopt},
    {category::notLesson, anyAction, Command::showMain, std::nullopt},
    {category::newCall, anyAction, Command::showMain, std::nullopt},
};

std::string text(std::string_view words) { return std::string(words); }


// `words` with %1 (and %2) filled in one pass, so a value that holds "%2" stays as it is.
std::string fill(std::string_view words, const std::string& first) {
    return qs(words).arg(qs(first)).toStdString();
}
std::string fill(std::string_view words, const std::string& first, const std::string& second) {
    return qs(words).arg(qs(first), qs(second)).toStdString();
}

// The whole part of a number of seconds or minutes, the fraction dropped.
std::string whole(double value) {
    // Non-finite input gives "0". Truncation toward zero makes 29.7 into "29", and -0.4 becomes
    // -0, which the next line turns into 0.
    if (!std::isfinite(value)) return "0";
    double truncated = std::trunc(value);
    if (truncated == 0) truncated = 0; // no "-0"
    return QString::number(truncated, 'f', 0).toStdString();
}

// The first character in lower case, by Unicode's rules (one code point, two UTF-16 units when outside the
// basic plane).
std::string lowerFirst(const std::string& value) {
    QString text = QString::fromStdString(value);
    if (text.isEmpty()) return value;
    // A surrogate pair is treated as one character so a letter outside the basic plane is not
    // split; an empty string is returned unchanged.
    qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return (text.left(first).toLower() + text.mid(first)).toStdString();
}

// Only an absolute URL that parses in strict mode counts; a missing value, a malformed string or a
// relative path gives false.
bool parsesAsURL(const std::optional<std::string>& value) {
    if (!value) return false;
    QUrl url(QString::fromStdString(*value), QUrl::StrictMode);
    return url.isValid() && !url.isRelative();
}

// The default opener: only http and https URLs are passed to the desktop, and every other scheme
// is dropped without a message.
void openWebPage(const std::string& value) {
    QUrl url(QString::fromStdString(value), QUrl::StrictMode);
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) QDesktopServices::openUrl(url);
}

} // namespace

UserNotifications::UserNotifications(NotificationCenter& center, SoundPlayer& sounds, NotificationTarget& target,
                                     Hooks hooks)
    : center_(center), sounds_(sounds), target_(target), hooks_(std::move(hooks)) {
    // Ensures hooks_.open is always set, so respond can call it without a check; showMain stays
    // optional.
    if (!hooks_.open) hooks_.open = openWebPage;
    center_.setCategories(categories());
    center_.setResponder([this](const NotificationResponse& response) { respond(response); });
}

UserNotifications::~UserNotifications() { center_.setResponder({}); }

// Built once as a static and returned by reference. Action keys here must match routes, or an
// answer falls through to its category's catch-all row.
const std::vector<NotificationCategory>& UserNotifications::categories() {
    namespace t = notificationText;
    static const std::vector<NotificationCategory> all = {
        {text(category::lessonReady), {{"OPEN", text(t::openCard)}}},
        {text(category::callStart), {{"RECORD", text(t::record)}, {"NOT_LESSON", text(t::notLesson)}}},
        {text(category::callEnd),
         {{"STOP", text(t::stop)}, {"KEEP", text(t::keepRecording)}, {"DISCARD", text(t::discardUnsaved)}}},
        {text(category::autoRec), {{"DISCARD", text(t::discardAuto)}, {"KEEP", text(t::keepAuto)}}},
        {text(category::notLesson), {{"IS_LESSON", text(t::isLesson)}, {"DISCARD", text(t::stopAndDelete)}}},
        {text(category::newCall), {{"NEW", text(t::newLesson)}, {"SAME", text(t::sameLesson)}}},
        {text(category::update), {{"DOWNLOAD", text(t::download)}}},
    };
    return all;
}

// Returns the first matching row's command and the proposal it needs; when no row matches, it
// returns a default-constructed Route. For example, ("CALL_START", "default") skips RECORD and
// NOT_LESSON and lands on the CALL_START catch-all, which is showMain.
UserNotifications::Route UserNotifications::route(std::string_view category, std::string_view action) {
    for (const RouteRow& row : routes)
        if (row.category == category && (row.action == anyAction || row.action == action))
            return {row.command, row.whileOpen};
    return {};
}

// Converts to epoch milliseconds, then formats in the given zone with the Russian locale as day,
// month name and 24-hour time.
std::string UserNotifications::lessonDate(WallTime time, const QTimeZone& zone) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, zone);
    return QLocale(QLocale::Russian, QLocale::Russia).toString(local, QStringLiteral("d MMMM, HH:mm")).toStdString();
}

void UserNotifications::lessonReady(const UploadItem& item) {
    namespace t = notificationText;
    std::string date = item.startedAt ? lessonDate(*item.startedAt) : std::string();
    // The recording id is part of the identifier, so each lesson keeps its own notification;
    // without a start time the undated body is used.
    post({.identifier = "ready-" + item.recordingID,
          .category = text(category::lessonReady),
          .title = text(t::readyTitle),
          .body = date.empty() ? text(t::readyBody) : fill(t::readyBodyDated, date),
          .sound = NotificationSound::standard,
          .url = item.lessonURL});
}

void UserNotifications::proposeStart(const std::string& appName, Seconds countdown) {
    // The same identifier is used every time, so a repeated proposal replaces the one already
    // shown.
    post({.identifier = "call-start",
          .category = text(category::callStart),
          .title = text(notificationText::startTitle),
          .body = fill(notificationText::startBody, appName, whole(countdown.count())),
          .sound = NotificationSound::standard});
}

void UserNotifications::proposeStop(const std::string& appName, Seconds countdown) {
    post({.identifier = "call-end",
          .category = text(category::callEnd),
          .title = text(notificationText::stopTitle),
          .body = fill(notificationText::stopBody, appName, whole(countdown.count())),
          .sound = NotificationSound::standard});
}

void UserNotifications::clearProposals() {
    // Withdraws all proposal identifiers at once; ones the center does not know are skipped there.
    center_.withdraw(std::vector<std::string>(proposalIdentifiers.begin(), proposalIdentifiers.end()));
}

void UserNotifications::autoRecordingStarted(const std::string& appName, bool confirmedByUser) {
    // The user pressed «Записать» a moment ago: nothing to ask.
    if (confirmedByUser) return;
    sounds_.play(SystemSound::glass);
    post({.identifier = "auto-rec",
          .category = text(category::autoRec),
          .title = text(notificationText::autoTitle),
          .body = fill(notificationText::autoBody, appName),
          .sound = NotificationSound::standard});
}

void UserNotifications::notify(const std::string& title, const std::string& body) {
    // A fresh random identifier each time means these never replace one another and cannot be
    // withdrawn by name; with no category there are no buttons.
    post({.identifier = randomUUID(), .title = title, .body = body});
}

void UserNotifications::deviceLinked(const std::string& as) {
    namespace t = notificationText;
    // The main window is shown before posting; an empty name selects the body without one.
    if (hooks_.showMain) hooks_.showMain();
    post({.identifier = "linked",
          .title = text(t::linkedTitle),
          .body = as.empty() ? text(t::linkedBody) : fill(t::linkedBodyNamed, as)});
}

void UserNotifications::notLessonSuspected(const std::optional<std::string>& appName,
                                           const std::optional<std::string>& reason,
                                           std::optional<Seconds> autoStopIn) {
    namespace t = notificationText;
    (void)appName;
    // The body is built in pieces: the base text, an optional reason with its first letter lowered
    // so it reads as part of the sentence, a period, then the auto-stop time in whole minutes (150
    // s gives "2"). The title depends on whether an auto-stop is set.
    std::string body = text(t::notLessonBody);
    if (reason) body += fill(t::notLessonReason, lowerFirst(*reason));
    body += ".";
    if (autoStopIn) body += fill(t::notLessonAutoStop, whole(autoStopIn->count() / 60));
    sounds_.play(SystemSound::glass);
    post({.identifier = "not-lesson",
          .category = text(category::notLesson),
          .title = text(autoStopIn ? t::notLessonTitleSuspected : t::notLessonTitleUnsure),
          .body = body,
          .sound = NotificationSound::standard});
}

void UserNotifications::notLessonStopped(const std::optional<std::string>& appName) {
    (void)appName;
    post({.identifier = "not-lesson-stopped",
          .title = text(notificationText::notLessonStoppedTitle),
          .body = text(notificationText::notLessonStoppedBody),
          .sound = NotificationSound::standard});
}

void UserNotifications::proposeNewCall(const std::string& appName, std::optional<Seconds> countdown) {
    namespace t = notificationText;
    std::string body = fill(t::newCallBody, appName);
    // The countdown sentence is added only when a countdown is given.
    if (countdown) body += fill(t::newCallCountdown, whole(countdown->count()));
    sounds_.play(SystemSound::glass);
    post({.identifier = "new-call",
          .category = text(category::newCall),
          .title = text(t::newCallTitle),
          .body = body,
          .sound = NotificationSound::standard});
}

void UserNotifications::updateAvailable(const std::string& version, const std::string& url) {
    // The version is part of the identifier, so each version keeps its own notification. The url
    // travels with it, and respond opens it only if it parses.
    post({.identifier = "update-" + version,
          .category = text(category::update),
          .title = fill(notificationText::updateTitle, version),
          .body = text(notificationText::updateBody),
          .url = url});
}

void UserNotifications::post(NotificationRequest request) {
    // The identifier is copied before the request is moved, so the failure log can still name it.
    std::string identifier = request.identifier;
    center_.post(std::move(request), [identifier](const std::string& error) {
        log("notification " + identifier + " not shown: " + error);
    });
}

void UserNotifications::respond(const NotificationResponse& response) {
    Route chosen = route(response.category, response.action);
    Command command = chosen.command;
    // A row tied to a proposal acts only while the controller still has that proposal open; an
    // answer to a stale notification just shows the main window.
    if (chosen.whileOpen && !target_.isOpen(*chosen.whileOpen)) command = Command::showMain;
    switch (command) {
    case Command::openLesson:
        // A missing, malformed or relative url becomes nullopt instead of being passed on.
        target_.openInBrowser(parsesAsURL(response.url) ? response.url : std::nullopt);
        break;
    case Command::acceptProposal: target_.acceptProposal(); break;
    case Command::declineProposal: target_.declineProposal(); break;
    case Command::stopLesson: target_.stopLesson(std::string(endedBySession)); break;
    case Command::keepRecording: target_.keepRecording(); break;
    case Command::discardLesson: target_.discardLesson(std::nullopt); break;
    case Command::keepAutoRecording: target_.keepAutoRecording(); break;
    case Command::notLessonIsLesson: target_.notLessonIsLesson(); break;
    case Command::notLessonDiscard: target_.notLessonDiscard(); break;
    case Command::acceptNewCall: target_.acceptNewCall(); break;
    case Command::keepThisCall: target_.keepThisCall(); break;
    case Command::openUpdate:
        // Only an absolute url is handed to hooks_.open; the default opener also limits it to http
        // and https.
        if (parsesAsURL(response.url)) hooks_.open(*response.url);
        break;
    case Command::showMain:
        if (hooks_.showMain) hooks_.showMain();
        break;
    case Command::nothing: break;
    }
}

} // namespace morvaglint::app::ui
