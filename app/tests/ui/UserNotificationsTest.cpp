/*
 * Checks UserNotifications, which turns recording and account events into notification requests
 * for a NotificationCenter, plays a sound for some of them, registers the button categories at
 * construction and routes a user's answers to a NotificationTarget or to the showMain and open
 * callbacks. The fakes write every call into one shared Events list, so each test compares the
 * whole ordered sequence of sounds, posts, withdrawals and target commands. Answers are injected
 * through FakeCenter::answer, which goes through the center's own respond.
 */
#include "app/ui/notifications/UserNotifications.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "kit/TestSupport.h"
#include "ui/NotificationTesting.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using morvaglint::app::ui::test::RecordingTarget;
using namespace std::chrono_literals;
using morvaglint::app::test::TempDir;
using Proposal = NotificationTarget::Proposal;

namespace {

// Everything the layer does, in order, as short lines: "glass", "post <id>", "withdraw <ids>", "showMain",
// "open <url>" and the target's commands.
using Events = std::vector<std::string>;

// Logs each post and withdrawal, keeps every posted request and the registered categories for
// inspection, and reports a failure only when failure is set.
class FakeCenter : public NotificationCenter {
public:
    explicit FakeCenter(Events& events) : events_(events) {}
    void setCategories(std::vector<NotificationCategory> categories) override { categories_ = std::move(categories); }
    void post(NotificationRequest request, Failed failed) override {
        events_.push_back("post " + request.identifier);
        posted.push_back(request);
        // The failure callback runs inside post, before post returns, so its effects land right
        // after the post line.
        if (failure) failed(*failure);
    }
    void withdraw(const std::vector<std::string>& identifiers) override {
        std::string line = "withdraw";
        for (const auto& id : identifiers) line += " " + id;
        events_.push_back(line);
    }
    std::optional<std::vector<std::string>> capabilities() const override { return std::nullopt; }
    // Hands a response to the base class's respond, as if the user had clicked the notification.
    void answer(const NotificationResponse& response) { respond(response); }

    std::vector<NotificationRequest> posted;
    std::optional<std::string> failure;
    std::vector<NotificationCategory> categories_;

private:
    Events& events_;
};

// Only the glass sound is logged; any other sound leaves no line.
class FakeSounds : public SoundPlayer {
public:
    explicit FakeSounds(Events& events) : events_(events) {}
    void play(SystemSound sound) override {
        if (sound == SystemSound::glass) events_.push_back("glass");
    }

private:
    Events& events_;
};


// events is declared first because the three fakes keep references to it. notifications comes
// last, so it is built after them and destroyed before them.
struct Layer {
    Events events;
    FakeCenter center{events};
    FakeSounds sounds{events};
    RecordingTarget target{events};
    UserNotifications notifications{center, sounds, target,
                                    {.showMain = [this] { events.push_back("showMain"); },
                                     .open = [this](const std::string& url) { events.push_back("open " + url); }}};
};

// Counts a UTC calendar time's milliseconds since the epoch onto WallTime's zero.
WallTime utc(int year, int month, int day, int hour, int minute) {
    QDateTime time(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc());
    return WallTime{} + std::chrono::milliseconds(time.toMSecsSinceEpoch());
}

// Builds an upload item with a fixed identifier whose start time and lesson link may each be
// absent.
UploadItem readyItem(std::optional<WallTime> startedAt, std::optional<std::string> url) {
    UploadItem item("7f1c2a9e-0000-4000-8000-000000000001", "/tmp/r", WallTime{});
    item.startedAt = startedAt;
    item.lessonURL = std::move(url);
    return item;
}

} // namespace

// Each case makes one call and must post exactly one request. Worked numbers: 10.9 s shows as 10
// с, 59.99 s as 59 с, and 119 s as 1 мин against 120 s as 2 мин, so countdowns are truncated. A
// placeholder such as %2 in an app name comes through untouched.
TEST(UserNotifications, ContentTable) {
    const WallTime started = utc(2026, 3, 5, 14, 7);
    const std::string reason = "Музыка без речи";
    struct Case {
        const char* name;
        std::function<void(UserNotifications&)> call;
        NotificationRequest want;
        Events events = {}; // empty: just the post
    };
    // The reason's first character is lowercased, even a letter outside the basic plane, while the
    // rest, such as Ё, stays. An empty reason leaves empty parentheses and a missing one drops
    // them, and without an app name the not-lesson title changes. Automatic starts, not-lesson and
    // new-call proposals play glass before posting, and linking shows the main window first.
    // Update identifiers carry the version; lesson-ready identifiers carry the item's identifier,
    // and the body uses lessonDate of the start.
    const Case cases[] = {
        {"start", [](auto& n) { n.proposeStart("Zoom", 10.9s); },
         {"call-start", "CALL_START", "Это урок?",
          "Zoom взял микрофон. Запись начнётся через 10 с — нажмите «Не урок», если это не урок.",
          NotificationSound::standard, std::nullopt}},
        {"start, a name with a placeholder in it", [](auto& n) { n.proposeStart("Call %2 %1", 10s); },
         {"call-start", "CALL_START", "Это урок?",
          "Call %2 %1 взял микрофон. Запись начнётся через 10 с — нажмите «Не урок», если это не урок.",
          NotificationSound::standard, std::nullopt}},
        {"stop", [](auto& n) { n.proposeStop("Телемост", 59.99s); },
         {"call-end", "CALL_END", "Урок закончился?",
          "Телемост отпустил микрофон. Остановлю запись через 59 с, если не нажмёте «Продолжить запись».",
          NotificationSound::standard, std::nullopt}},
        {"automatic start", [](auto& n) { n.autoRecordingStarted("Zoom", false); },
         {"auto-rec", "AUTO_REC", "Записываю урок · Отменить?",
          "Zoom взял микрофон, и запись началась сама. Если это не урок — «Отменить и удалить».",
          NotificationSound::standard, std::nullopt},
         {"glass", "post auto-rec"}},
        {"linked with a name", [](auto& n) { n.deviceLinked("Анна"); },
         {"linked", "", "Компьютер привязан", "Вход выполнен как Анна.", NotificationSound::none, std::nullopt},
         {"showMain", "post linked"}},
        {"linked without a name", [](auto& n) { n.deviceLinked(""); },
         {"linked", "", "Компьютер привязан", "Вход выполнен.", NotificationSound::none, std::nullopt},
         {"showMain", "post linked"}},
        {"not a lesson, suspected", [&](auto& n) { n.notLessonSuspected("Zoom", reason, 120s); },
         {"not-lesson", "NOT_LESSON", "Похоже, это не урок — остановить и удалить?",
          "По первым минутам звонка это не похоже на урок языка (музыка без речи). Если не ответить, через 2 мин "
          "запись остановится и сохранится — решите потом.",
          NotificationSound::standard, std::nullopt},
         {"glass", "post not-lesson"}},
        {"not a lesson, unsure, no reason", [](auto& n) { n.notLessonSuspected(std::nullopt, std::nullopt, {}); },
         {"not-lesson", "NOT_LESSON", "Это точно урок?", "По первым минутам звонка это не похоже на урок языка.",
          NotificationSound::standard, std::nullopt},
         {"glass", "post not-lesson"}},
        {"not a lesson, empty reason, minutes cut", [](auto& n) { n.notLessonSuspected("Zoom", "", 119s); },
         {"not-lesson", "NOT_LESSON", "Похоже, это не урок — остановить и удалить?",
          "По первым минутам звонка это не похоже на урок языка (). Если не ответить, через 1 мин запись "
          "остановится и сохранится — решите потом.",
          NotificationSound::standard, std::nullopt},
         {"glass", "post not-lesson"}},
        {"not a lesson, a reason outside the basic plane",
         [](auto& n) { n.notLessonSuspected(std::nullopt, "\U00010400 Ёлка", std::nullopt); },
         {"not-lesson", "NOT_LESSON", "Это точно урок?",
          "По первым минутам звонка это не похоже на урок языка (\U00010428 Ёлка).", NotificationSound::standard,
          std::nullopt},
         {"glass", "post not-lesson"}},
        {"stopped as not a lesson", [](auto& n) { n.notLessonStopped("Zoom"); },
         {"not-lesson-stopped", "", "Запись остановлена: похоже, это не урок",
          "Она сохранена и не разбирается. В кабинете: «Удалить запись» или «Всё-таки разобрать».",
          NotificationSound::standard, std::nullopt}},
        {"new call without a countdown", [](auto& n) { n.proposeNewCall("Zoom", std::nullopt); },
         {"new-call", "NEW_CALL", "Начался новый звонок — новый урок?", "Zoom снова взял микрофон после перерыва.",
          NotificationSound::standard, std::nullopt},
         {"glass", "post new-call"}},
        {"new call with a countdown", [](auto& n) { n.proposeNewCall("Zoom", 15.5s); },
         {"new-call", "NEW_CALL", "Начался новый звонок — новый урок?",
          "Zoom снова взял микрофон после перерыва. Через 15 с начну новый урок, если не нажать «Продолжить этот».",
          NotificationSound::standard, std::nullopt},
         {"glass", "post new-call"}},
        {"update", [](auto& n) { n.updateAvailable("1.4.0", "https://morvaglint.app/download"); },
         {"update-1.4.0", "UPDATE", "Доступна новая версия Morvaglint 1.4.0",
          "Скачайте и установите её вместо прежней — приложение перезапустится само, когда не идёт запись.",
          NotificationSound::none, "https://morvaglint.app/download"}},
        {"lesson ready", [&](auto& n) { n.lessonReady(readyItem(started, "https://morvaglint.app/l/1")); },
         {"ready-7f1c2a9e-0000-4000-8000-000000000001", "LESSON_READY", "Конспект готов",
          "Урок " + UserNotifications::lessonDate(started) + ": карточка в кабинете.", NotificationSound::standard,
          "https://morvaglint.app/l/1"}},
        {"lesson ready without a start time", [](auto& n) { n.lessonReady(readyItem(std::nullopt, std::nullopt)); },
         {"ready-7f1c2a9e-0000-4000-8000-000000000001", "LESSON_READY", "Конспект готов", "Карточка урока в кабинете.",
          NotificationSound::standard, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layer layer;
        c.call(layer.notifications);
        // Stops the case if the call posted nothing or posted twice, before posted[0] is read.
        ASSERT_EQ(layer.center.posted.size(), 1u);
        const NotificationRequest& got = layer.center.posted[0];
        EXPECT_EQ(got.identifier, c.want.identifier);
        EXPECT_EQ(got.category, c.want.category);
        EXPECT_EQ(got.title, c.want.title);
        EXPECT_EQ(got.body, c.want.body);
        EXPECT_EQ(got.sound, c.want.sound);
        EXPECT_EQ(got.url, c.want.url);
        Events want = c.events.empty() ? Events{"post " + c.want.identifier} : c.events;
        EXPECT_EQ(layer.events, want);
    }
}

// With the start already confirmed, nothing is posted and no sound plays.
TEST(UserNotifications, AConfirmedAutomaticStartIsNotAnnounced) {
    Layer layer;
    layer.notifications.autoRecordingStarted("Zoom", true);
    EXPECT_TRUE(layer.events.empty());
}

// notify keeps %1 as written, uses no category or sound, and gives each post a new 36-character
// identifier.
TEST(UserNotifications, NotifyPostsTheTextsAsTheyAreUnderAFreshIdentifier) {
    Layer layer;
    layer.notifications.notify("Заголовок %1", "Текст");
    layer.notifications.notify("Заголовок %1", "Текст");
    ASSERT_EQ(layer.center.posted.size(), 2u);
    const NotificationRequest& first = layer.center.posted[0];
    EXPECT_EQ(first.title, "Заголовок %1");
    EXPECT_EQ(first.body, "Текст");
    EXPECT_EQ(first.category, "");
    EXPECT_EQ(first.sound, NotificationSound::none);
    EXPECT_EQ(first.identifier.size(), 36u);
    EXPECT_NE(first.identifier, layer.center.posted[1].identifier);
}

// Worked: 21:30 UTC on 31 December is 00:30 the next day in Moscow, so both day and month roll
// over. Hours and minutes are zero-padded to two digits while the day is not.
TEST(UserNotifications, LessonDateIsRussianWithTheMonthInTheGenitive) {
    const QTimeZone moscow("Europe/Moscow");
    ASSERT_TRUE(moscow.isValid());
    struct Case {
        WallTime time;
        QTimeZone zone;
        const char* text;
    };
    const Case cases[] = {
        {utc(2026, 3, 5, 14, 7), QTimeZone::utc(), "5 марта, 14:07"},
        {utc(2026, 5, 1, 9, 5), QTimeZone::utc(), "1 мая, 09:05"},
        {utc(2026, 12, 31, 21, 30), moscow, "1 января, 00:30"},
        {utc(2026, 8, 20, 23, 59), QTimeZone::utc(), "20 августа, 23:59"},
    };
    for (const Case& c : cases) EXPECT_EQ(UserNotifications::lessonDate(c.time, c.zone), c.text);
}

// clearProposals withdraws the five proposal identifiers in a single call and leaves the
// lesson-ready notification posted.
TEST(UserNotifications, ClearProposalsWithdrawsTheFiveProposalsOnly) {
    Layer layer;
    layer.notifications.lessonReady(readyItem(std::nullopt, std::nullopt));
    layer.notifications.clearProposals();
    EXPECT_EQ(layer.events, (Events{"post ready-7f1c2a9e-0000-4000-8000-000000000001",
                                    "withdraw call-start call-end auto-rec not-lesson new-call"}));
}

// A failed post leaves one log line naming the identifier and the center's message, and causes no
// other event.
TEST(UserNotifications, APostingErrorIsLoggedAndNothingElse) {
    TempDir dir;
    AppLog::shared().configure(dir.path());
    Layer layer;
    layer.center.failure = "Notifications are turned off";
    layer.notifications.proposeStop("Zoom", 60s);
    std::string log = FileIO::readFile(dir / "app.log").value_or("");
    EXPECT_NE(log.find(" notification call-end not shown: Notifications are turned off\n"), std::string::npos) << log;
    EXPECT_EQ(layer.events, (Events{"post call-end"}));
}

// Constructing the layer is enough to register the categories; their order and each button's
// identifier and title are fixed.
TEST(UserNotifications, CategoriesAreRegisteredWithTheirButtons) {
    Layer layer;
    std::vector<std::string> got;
    for (const NotificationCategory& category : layer.center.categories_) {
        std::string line = category.identifier + ":";
        for (const NotificationAction& action : category.actions) line += " " + action.identifier + "=" + action.title;
        got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "LESSON_READY: OPEN=Открыть карточку",
                       "CALL_START: RECORD=Записать NOT_LESSON=Не урок",
                       "CALL_END: STOP=Остановить KEEP=Продолжить запись DISCARD=Отменить и не сохранять",
                       "AUTO_REC: DISCARD=Отменить и удалить KEEP=Это урок, оставить",
                       "NOT_LESSON: IS_LESSON=Это урок DISCARD=Остановить и удалить",
                       "NEW_CALL: NEW=Новый урок SAME=Продолжить этот",
                       "UPDATE: DOWNLOAD=Скачать",
                   }));
}

// Each answer, with the proposals open at the time, and what it reaches.
TEST(UserNotifications, ResponseRoutingTable) {
    // Every proposal that can be open; cases using it let a proposal's answer act.
    const std::set<Proposal> all = {Proposal::start, Proposal::stop, Proposal::autoRecording, Proposal::notLesson,
                                    Proposal::newCall};
    const std::string tap(NotificationCenter::tapAction);
    struct Case {
        std::string category;
        std::string action;
        std::optional<std::string> url;
        std::set<Proposal> open;
        Events want;
    };
    // LESSON_READY passes its URL to openInBrowser, or - when the URL is missing or invalid.
    // UPDATE opens its URL only when it is present and valid, and otherwise nothing happens. A
    // default tap, or an action foreign to the category, shows the main window. In these cases a
    // proposal's answer acts only with all proposals open, and shows the main window when none or
    // only others are open. Answers without a known category reach nothing.
    const Case cases[] = {
        {"LESSON_READY", "OPEN", "https://morvaglint.app/l/1", {}, {"openInBrowser https://morvaglint.app/l/1"}},
        {"LESSON_READY", tap, "https://morvaglint.app/l/1", {}, {"openInBrowser https://morvaglint.app/l/1"}},
        {"LESSON_READY", tap, std::nullopt, {}, {"openInBrowser -"}},
        {"LESSON_READY", "OPEN", "not a url", {}, {"openInBrowser -"}},
        {"CALL_START", "RECORD", {}, all, {"acceptProposal"}},
        {"CALL_START", "NOT_LESSON", {}, all, {"declineProposal"}},
        {"CALL_END", "STOP", {}, all, {"stopLesson session_ended"}},
        {"CALL_END", "KEEP", {}, all, {"keepRecording"}},
        {"CALL_END", "DISCARD", {}, all, {"discardLesson -"}},
        {"AUTO_REC", "DISCARD", {}, all, {"discardLesson -"}},
        {"AUTO_REC", "KEEP", {}, all, {"keepAutoRecording"}},
        {"NOT_LESSON", "IS_LESSON", {}, all, {"notLessonIsLesson"}},
        {"NOT_LESSON", "DISCARD", {}, all, {"notLessonDiscard"}},
        {"NEW_CALL", "NEW", {}, all, {"acceptNewCall"}},
        {"NEW_CALL", "SAME", {}, all, {"keepThisCall"}},
        {"UPDATE", "DOWNLOAD", "https://morvaglint.app/download", {}, {"open https://morvaglint.app/download"}},
        {"UPDATE", tap, "https://morvaglint.app/download", {}, {"open https://morvaglint.app/download"}},
        {"UPDATE", "DOWNLOAD", std::nullopt, {}, {}},
        {"UPDATE", "DOWNLOAD", "::", {}, {}},
        // The default tap of a proposal, and an action its category does not have.
        {"CALL_START", tap, {}, all, {"showMain"}},
        {"CALL_END", tap, {}, all, {"showMain"}},
        {"AUTO_REC", tap, {}, all, {"showMain"}},
        {"NOT_LESSON", tap, {}, all, {"showMain"}},
        {"NEW_CALL", tap, {}, all, {"showMain"}},
        {"CALL_END", "RECORD", {}, all, {"showMain"}},
        {"AUTO_REC", "STOP", {}, all, {"showMain"}},
        // An answer to a proposal that is gone only shows the window: the recording now going on may be
        // another one, started by hand.
        {"CALL_START", "RECORD", {}, {}, {"showMain"}},
        {"CALL_START", "NOT_LESSON", {}, {Proposal::stop}, {"showMain"}},
        {"CALL_END", "STOP", {}, {Proposal::autoRecording}, {"showMain"}},
        {"CALL_END", "KEEP", {}, {}, {"showMain"}},
        {"CALL_END", "DISCARD", {}, {Proposal::autoRecording, Proposal::notLesson}, {"showMain"}},
        {"AUTO_REC", "DISCARD", {}, {Proposal::stop}, {"showMain"}},
        {"AUTO_REC", "KEEP", {}, {}, {"showMain"}},
        {"NOT_LESSON", "IS_LESSON", {}, {Proposal::start}, {"showMain"}},
        {"NOT_LESSON", "DISCARD", {}, {Proposal::autoRecording}, {"showMain"}},
        {"NEW_CALL", "NEW", {}, {Proposal::stop}, {"showMain"}},
        {"NEW_CALL", "SAME", {}, {}, {"showMain"}},
        // The notifications without a category.
        {"", tap, {}, all, {}},
        {"", "OPEN", "https://morvaglint.app/l/1", all, {}},
        {"SOMETHING_ELSE", "RECORD", {}, all, {}},
    };
    for (const Case& c : cases) {
        // The trace marks the cases in which no proposal is open.
        SCOPED_TRACE(c.category + " " + c.action + (c.open.empty() ? " (none open)" : ""));
        Layer layer;
        // The open set decides, as the cases show, whether a proposal's answer acts or only shows
        // the window.
        layer.target.open = c.open;
        layer.center.answer({"some-id", c.category, c.action, c.url});
        EXPECT_EQ(layer.events, c.want);
    }
}

// An answer that arrives after the layer is destroyed reaches nothing, so only the first
// acceptProposal is logged.
TEST(UserNotifications, AnswersStopWhenTheLayerGoes) {
    Events events;
    FakeCenter center(events);
    FakeSounds sounds(events);
    RecordingTarget target(events);
    target.open = {Proposal::start};
    {
        // Empty callbacks: the only answer given while the layer exists goes to the target, not to
        // showMain or open.
        UserNotifications notifications(center, sounds, target, {});
        center.answer({"call-start", "CALL_START", "RECORD", std::nullopt});
    }
    center.answer({"call-start", "CALL_START", "RECORD", std::nullopt});
    EXPECT_EQ(events, (Events{"acceptProposal"}));
}
