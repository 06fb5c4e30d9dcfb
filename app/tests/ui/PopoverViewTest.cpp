/*
 * Checks the popover view against a real controller. Each test builds a Scene, puts the controller
 * into a canned state with showState, and rebuilds the view from PopoverView::Model::of, or from a
 * frame edited on top of what the controller gives. Presses on menu entries, cards and footer
 * buttons land in the ActionLog, and its take() list is compared with the expected operations in
 * call order. Layout tests show the view off screen and compare widget rectangles across heights
 * and states. Preview tests write pictures through picture() for a person to inspect.
 */
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"
#include "app/ui/views/PopoverView.h"
#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using morvaglint::app::test::Shown;
using morvaglint::app::test::showState;

namespace {

using LU = LessonUpload;
using M = LessonMachine;

// The linked account most scenes use. Of its three fields, the second is the address that
// MenuEntries expects in the disabled sign-in entry.
LinkState linked() { return LinkState::Linked{"Анна", "anna@example.org", "Анна"}; }

// Member order matters: c is bound from f.make(), and view takes log and f.clock, so f and log
// must be built before c and view. A view built over log sends every press into log.calls.
struct Scene {
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    PopoverView view{log, f.clock};

    // Puts the controller into the state, then rebuilds the whole view model from it. The second
    // argument carries view-side settings such as launchAtLogin.
    void show(Shown state, PopoverUI ui = {}) {
        showState(c, std::move(state));
        view.apply(PopoverView::Model::of(c, ui));
    }
    // The frame with one change on top of what the controller shows.
    void frame(const std::function<void(PopoverView::Frame&)>& change, PopoverUI ui = {}) {
        // Starts from the frame the controller would give, so only the fields the lambda sets
        // differ. Tests use this to set fields such as updateAvailable, updateStatus or
        // signOutProblem directly rather than through showState.
        PopoverView::Frame frame = PopoverView::frameOf(c, ui);
        change(frame);
        view.applyFrame(frame);
    }
    // Flattens the menu into one string per action, so a whole menu compares in one expectation.
    // Separators become "--", checkable entries get " [x]" or " [ ]", disabled ones get "
    // (disabled)", and a submenu's entries follow its title joined by " > ".
    std::vector<std::string> menu() {
        std::vector<std::string> out;
        for (QAction* action : view.menu()->actions()) {
            if (action->isSeparator()) {
                out.push_back("--");
                continue;
            }
            std::string entry = action->text().toStdString();
            if (action->isCheckable()) entry += action->isChecked() ? " [x]" : " [ ]";
            if (!action->isEnabled()) entry += " (disabled)";
            if (action->menu())
                for (QAction* sub : action->menu()->actions()) entry += " > " + sub->text().toStdString();
            out.push_back(entry);
        }
        return out;
    }
    // Searches only top-level actions, so submenu entries are not found here. The text compared
    // excludes the check marks that menu() adds. Returns nullptr when no text matches.
    QAction* entry(const std::string& text) {
        for (QAction* action : view.menu()->actions())
            if (action->text().toStdString() == text) return action;
        return nullptr;
    }
};

} // namespace

// Each lesson phase maps to one pill look. autoStart only changes the quiet phases: Idle,
// Connecting and Starting with autoStart true show the bolt and «автозапись вкл», while Idle and
// Stopping with false show the hand and «вручную». RecorderDown is checked with true and Failed
// with false, and both give the same error look.
TEST(PopoverView, PillTable) {
    struct Case {
        M::Phase phase;
        bool autoStart;
        const char* icon;
        const char* text;
        Theme::Color fg;
        Theme::Color bg;
    };
    const Case cases[] = {
        {M::Recording{5}, true, "record.circle", "запись", Theme::rec, Theme::errBg},
        {M::Paused{5}, true, "pause", "пауза", Theme::warn, Theme::warnBg},
        {M::Uploading{1, 2, true}, true, "arrow.up", "загрузка", Theme::info, Theme::infoBg},
        {M::Processing{"queued"}, true, "hourglass", "обработка", Theme::info, Theme::infoBg},
        {M::Ready{}, true, "checkmark", "готово", Theme::ok, Theme::okBg},
        {M::Discarded{true}, true, "trash", "удалено", Theme::mut, Theme::tint},
        {M::NotALesson{}, true, "questionmark", "не урок?", Theme::warn, Theme::warnBg},
        {M::RecorderDown{"x"}, true, "exclamationmark", "сбой", Theme::err, Theme::errBg},
        {M::Failed{"x"}, false, "exclamationmark", "сбой", Theme::err, Theme::errBg},
        {M::Connecting{}, true, "bolt.fill", "автозапись вкл", Theme::mut, Theme::tint},
        {M::Idle{}, true, "bolt.fill", "автозапись вкл", Theme::mut, Theme::tint},
        {M::Starting{}, true, "bolt.fill", "автозапись вкл", Theme::mut, Theme::tint},
        {M::Stopping{}, false, "hand.tap", "вручную", Theme::mut, Theme::tint},
        {M::Idle{}, false, "hand.tap", "вручную", Theme::mut, Theme::tint},
    };
    for (const Case& k : cases) {
        auto look = PopoverView::pillFor(k.phase, k.autoStart);
        EXPECT_EQ(look.icon, k.icon) << k.text;
        EXPECT_EQ(look.text, k.text);
        // Only the light variant of each colour is compared.
        EXPECT_EQ(look.fg.light, k.fg.light) << k.text;
        EXPECT_EQ(look.bg.light, k.bg.light) << k.text;
    }
}

// Renders the fifteen preview states through the controller path. Each UploadItem is a copy of
// sampleItem changed by one lambda, and withItem feeds it into a copy of the idle machine as an
// UploadsChanged event built with LU::of. The machine's phase therefore comes from the item's
// fields rather than being set by hand.
TEST(PopoverView, PreviewStates) {
    Scene s;
    auto item = [&](auto change) {
        UploadItem made = sampleItem(s.f);
        change(made);
        return made;
    };
    auto idle = machineOf(sampleStatus("idle"));
    auto withItem = [&](const UploadItem& made) {
        M machine = idle;
        machine.handle(M::UploadsChanged{{LU::of(made)}});
        return machine;
    };
    // Makes the chunk names "0" to "count-1". With sampleItem's total of 114, sent(40) is what the
    // offline case's progress line reads as 40 of 114.
    auto sent = [](int count) {
        std::set<std::string> out;
        for (int i = 0; i < count; ++i) out.insert(std::to_string(i));
        return out;
    };
    LinkState::Waiting code{"W3HT-8ZNB", "https://morvaglint.example/link/?code=W3HT-8ZNB", SteadyTime{}, std::nullopt};
    // Each item differs from sampleItem only in a few fields. Uploading has final plus sent
    // chunks, and offline adds lastError. Processing and ready have serverComplete plus a
    // lessonStatus, and failed has failure. Discarded and pending both set discardedAt, and only
    // discarded sets discardConfirmed.
    UploadItem uploading = item([&](UploadItem& i) { i.final = true; i.sent = sent(98); });
    UploadItem offline = item([&](UploadItem& i) { i.final = true; i.sent = sent(40); i.lastError = "offline"; });
    UploadItem processing = item([](UploadItem& i) { i.serverComplete = true; i.lessonStatus = "processing"; });
    UploadItem ready = item([](UploadItem& i) { i.serverComplete = true; i.lessonStatus = "ready"; i.lessonURL = "https://x/"; });
    UploadItem failed = item([](UploadItem& i) { i.failure = "сервер ответил 422 contract_violation: manifest.v1 is invalid"; });
    UploadItem discarded = item([&](UploadItem& i) { i.discardedAt = s.f.clock.now(); i.discardConfirmed = true; });
    UploadItem pending = item([&](UploadItem& i) { i.discardedAt = s.f.clock.now(); });
    // The automatic recording of case 13, started 42 s before the fixture clock's now().
    AutoRecording automatic{"Safari", s.f.clock.now() - std::chrono::seconds(42), false, false};

    struct Case {
        const char* name;
        Shown state;
    };
    // The names fix the picture order. The same names and order are checked against
    // PreviewSamples::popoverStates in PreviewsTest.
    const Case cases[] = {
        {"1-unlinked", {.machine = idle, .link = LinkState::Unlinked{}}},
        {"2-code", {.machine = idle, .link = code}},
        {"3-idle", {.machine = idle, .link = linked()}},
        {"4-recording", {.machine = machineOf(sampleStatus("recording", 2292)), .link = linked()}},
        {"5-paused", {.machine = machineOf(sampleStatus("paused", 2292)), .link = linked()}},
        {"6-uploading", {.machine = withItem(uploading), .link = linked(), .uploads = {uploading}}},
        {"7-offline",
         {.machine = withItem(offline),
          .link = linked(),
          .uploads = {offline},
          .serverProblem = "нет связи с сервером (The Internet connection appears to be offline.)"}},
        {"8-processing", {.machine = withItem(processing), .link = linked(), .uploads = {processing}}},
        {"9-ready", {.machine = withItem(ready), .link = linked(), .uploads = {ready}}},
        {"10-failed", {.machine = withItem(failed), .link = linked(), .uploads = {failed}}},
        {"11-recorder-down", {.machine = machineOf(std::nullopt), .link = linked()}},
        {"12-call-prompt", {.machine = idle, .link = linked(), .startProposal = "Zoom"}},
        {"13-auto-recording",
         {.machine = machineOf(sampleStatus("recording", 42)), .link = linked(), .autoRecording = automatic}},
        {"14-discarded", {.machine = withItem(discarded), .link = linked(), .uploads = {discarded}}},
        {"15-discard-pending", {.machine = withItem(pending), .link = linked(), .uploads = {pending}}},
    };
    for (const Case& k : cases) {
        s.show(k.state);
        // The view keeps 340 px of width in every state, and each picture is written at that
        // width.
        EXPECT_EQ(s.view.width(), 340);
        picture(s.view, QStringLiteral("popover-%1.png").arg(QLatin1String(k.name)), 340);
    }
    // cases[6] is 7-offline. With sent(40) out of a total of 114 and a server problem set, the
    // server card shows and the progress line counts 40 of 114 fragments.
    s.show(cases[6].state);
    EXPECT_TRUE(visible(s.view.serverCard()));
    EXPECT_EQ(s.view.lessonCard()->uploadProgress()->text().toStdString(), "Загружаю: 40 из 114 фрагментов");
}

// Shows every problem at once on a recording 3725 s long. An action error, a denied microphone,
// low disk, both proposals, a new call and a not-a-lesson alert go through showState. An update
// and a sign-out problem are then added onto the frame. The test checks each card's visibility and
// their order in the layout.
TEST(PopoverView, EverythingAtOnce) {
    Scene s;
    M machine = machineOf(sampleStatus("recording", 3725));
    machine.actionError = "Не удалось поставить на паузу: рекордер не ответил вовремя.";
    // recorder holds the polled status that machineOf fed in, so its fields can still be changed
    // here before show.
    machine.recorder->micPermission = "denied";
    machine.recorder->diskLow = true;
    // The alert's two uptime values are the clock's uptime now and 120 s later.
    NotLessonAlert alert{"r1", "Zoom", "Похоже на созвон", s.f.clock.uptime(), s.f.clock.uptime() + std::chrono::seconds(120)};
    s.show({.machine = machine,
            .link = linked(),
            .startProposal = "Zoom",
            .stopProposal = "Zoom",
            .serverProblem = "сервер ответил 503",
            .newCall = "Telegram",
            .notLesson = alert});
    // Added on top of the controller's frame after show, instead of through showState.
    s.frame([](PopoverView::Frame& f) {
        f.updateAvailable = ServerAPI::Release{"1.3.0", "12", "https://morvaglint.example/download"};
        f.signOutProblem = "не удалось выйти: сервер не ответил";
    });
    EXPECT_TRUE(visible(s.view.actionErrorCard()));
    EXPECT_TRUE(visible(s.view.micCard()));
    EXPECT_TRUE(visible(s.view.diskLine()));
    EXPECT_TRUE(visible(s.view.updateCard()));
    EXPECT_EQ(s.view.updateText()->text().toStdString(), "Доступна версия 1.3.0 (у вас 1.2.0).");
    EXPECT_TRUE(visible(s.view.serverCard()));
    EXPECT_EQ(s.view.serverText()->text().toStdString(),
              "Сервер недоступен: сервер ответил 503. Записи ждут на этом компьютере.");
    EXPECT_TRUE(visible(s.view.signOutLine()));
    // The computer is linked, so the sign-in card stays hidden even though there is a sign-out
    // problem.
    EXPECT_FALSE(visible(s.view.linkCard()));
    // The problems stand in their order: action error first.
    auto* stack = static_cast<QBoxLayout*>(s.view.layout());
    EXPECT_LT(stack->indexOf(s.view.actionErrorCard()), stack->indexOf(s.view.micCard()));
    EXPECT_LT(stack->indexOf(s.view.lessonCard()), stack->indexOf(s.view.actionErrorCard()));
    picture(s.view, "popover-everything.png", 340);
}

TEST(PopoverView, ProblemConditions) {
    Scene s;
    M machine = machineOf(sampleStatus("idle"));
    // Of the permission values tried, only "denied" (see EverythingAtOnce) shows the microphone
    // card. Each value listed here, "authorized" included, keeps it hidden.
    for (const char* permission : {"restricted", "not_determined", "unknown", "authorized"}) {
        machine.recorder->micPermission = permission;
        s.show({.machine = machine, .link = linked()});
        EXPECT_FALSE(visible(s.view.micCard())) << permission;
    }
    // Unreachable: no status, so neither the microphone nor the disk item.
    s.show({.machine = machineOf(std::nullopt), .link = linked()});
    EXPECT_FALSE(visible(s.view.micCard()));
    EXPECT_FALSE(visible(s.view.diskLine()));

    // The status line wins over the available release.
    s.frame([](PopoverView::Frame& f) {
        // When both fields are set, only the status line shows and the update card stays hidden.
        f.updateStatus = "Устанавливаю 1.3.0…";
        f.updateAvailable = ServerAPI::Release{"1.3.0", "12", "https://x/"};
    });
    EXPECT_TRUE(visible(s.view.updateStatusLine()));
    EXPECT_FALSE(visible(s.view.updateCard()));

    // Not linked yet: the sign-in card, no account row and no server card even with a problem.
    s.show({.machine = machineOf(sampleStatus("idle")), .link = LinkState::Unknown{}, .serverProblem = "x"});
    EXPECT_TRUE(visible(s.view.linkCard()));
    EXPECT_FALSE(visible(s.view.accountRow()));
    EXPECT_FALSE(visible(s.view.serverCard()));

    // A Linked state with only its first field gives an account line built from that name. With no
    // fields at all the account row hides.
    s.show({.machine = machineOf(sampleStatus("idle")), .link = LinkState::Linked{"Анна", std::nullopt, std::nullopt}});
    EXPECT_EQ(s.view.accountText()->text().toStdString(), "Компьютер привязан как Анна");
    s.show({.machine = machineOf(sampleStatus("idle")), .link = LinkState::Linked{}});
    EXPECT_FALSE(visible(s.view.accountRow()));

    // Long texts test the wrapping limits: a 200-character address, and a reason of over 600
    // characters with 30 leading spaces. The account text must stay one line with no
    // height-for-width. At 280 px wide, the server text may take at most three lines plus one
    // pixel.
    std::string longName(200, 'a');
    s.show({.machine = machineOf(sampleStatus("idle")),
            .link = LinkState::Linked{std::nullopt, longName + "@example.org", std::nullopt},
            .serverProblem = std::string(30, ' ') + "очень длинная причина, " + std::string(600, 'x')});
    picture(s.view, "popover-long-texts.png", 340);
    EXPECT_FALSE(s.view.accountText()->hasHeightForWidth()) << "one line";
    EXPECT_LE(s.view.serverText()->heightForWidth(280), 3 * QFontMetrics(s.view.serverText()->font()).lineSpacing() + 1);
}

// An unlinked controller with its defaults shows automatic start checked and launch at login off.
// It has no update entry, and «Войти…» stands where the account entries would be.
TEST(PopoverView, MenuEntries) {
    Scene s;
    s.show({.machine = machineOf(sampleStatus("idle")), .link = LinkState::Unlinked{}});
    EXPECT_EQ(s.menu(), (std::vector<std::string>{
                            "Автозапись звонков (Zoom, браузеры, Telegram…) [x]",
                            "Запускать при входе в систему [ ]",
                            "--",
                            "Открыть кабинет (вход с этого компьютера)",
                            "Загрузить все записи с этого компьютера",
                            "Повторить загрузку",
                            "Открыть папку с записями",
                            "--",
                            "Войти…",
                            "Завершить Morvaglint",
                        }));

    // This state turns managesUpdates on and automatic start off, with a paused recording and two
    // ignored apps. The menu gains the update check and the ignored-apps submenu, and it shows the
    // account address as a disabled entry. Quitting is disabled while the recording is paused.
    s.c.setManagesUpdates(true);
    s.c.setAutoStart(false);
    s.show({.machine = machineOf(sampleStatus("paused", 10)),
            .link = linked(),
            .ignored = std::vector<IgnoredApp>{{"zoom.us", "Zoom"}, {"web.telegram.org", "Telegram"}}},
           {.launchAtLogin = true});
    EXPECT_EQ(s.menu(), (std::vector<std::string>{
                            "Автозапись звонков (Zoom, браузеры, Telegram…) [ ]",
                            "Не спрашивать для… > Снова спрашивать для Zoom > Снова спрашивать для Telegram",
                            "Запускать при входе в систему [x]",
                            "--",
                            "Открыть кабинет (вход с этого компьютера)",
                            "Проверить обновления…",
                            "Загрузить все записи с этого компьютера",
                            "Повторить загрузку",
                            "Открыть папку с записями",
                            "--",
                            "Вход: anna@example.org (disabled)",
                            "Выйти (отвязать этот компьютер)",
                            "Завершить Morvaglint (сначала остановите запись) (disabled)",
                        }));

    // Installing an update disables the update check. A Linked state with no address keeps the
    // sign-out entry but drops the «Вход:» line.
    s.frame([](PopoverView::Frame& f) { f.installingUpdate = true; f.link = LinkState::Linked{}; });
    EXPECT_FALSE(s.entry("Проверить обновления…")->isEnabled());
    EXPECT_NE(s.entry("Выйти (отвязать этот компьютер)"), nullptr);
    // rfind with position 0 can only match at the start, so this checks that no entry begins with
    // «Вход:».
    for (const std::string& entry : s.menu()) EXPECT_EQ(entry.rfind("Вход:", 0), std::string::npos) << entry;
}

// Every trigger and click goes through the ActionLog in order, so the expected list follows the
// order of the calls below.
TEST(PopoverView, MenuAndFooterCallTheirOperations) {
    Scene s;
    s.c.setManagesUpdates(true);
    s.show({.machine = machineOf(sampleStatus("idle")),
            .link = linked(),
            .ignored = std::vector<IgnoredApp>{{"zoom.us", "Zoom"}}});
    // Automatic start is checked by default (see MenuEntries), so toggling it sends setAutoStart
    // false.
    s.entry("Автозапись звонков (Zoom, браузеры, Telegram…)")->trigger();
    // With an app ignored, action 1 is the «Не спрашивать для…» submenu. Its first entry unignores
    // the host, not the shown name.
    s.view.menu()->actions()[1]->menu()->actions()[0]->trigger();
    // launchAtLogin is off in the default ui, so the toggle asks for true.
    s.entry("Запускать при входе в систему")->trigger();
    for (const char* text : {"Открыть кабинет (вход с этого компьютера)", "Проверить обновления…",
                             "Загрузить все записи с этого компьютера", "Повторить загрузку",
                             "Открыть папку с записями", "Выйти (отвязать этот компьютер)", "Завершить Morvaglint"})
        s.entry(text)->trigger();
    // The cabinet button opens the browser with no URL, which the log writes as "openInBrowser -".
    click(s.view.cabinet());
    click(s.view.soundSetup());
    // The folder to open is the fixture's data path with "recordings" appended.
    EXPECT_EQ(s.log.take(), (std::vector<std::string>{
                                "setAutoStart false",
                                "unignore zoom.us",
                                "setLaunchAtLogin true",
                                "openLoginLink",
                                "checkUpdates",
                                "uploadAllLocal",
                                "retryUploads",
                                "openFolder " + (s.f.data.path() / "recordings").string(),
                                "unlink",
                                "requestQuit",
                                "openInBrowser -",
                                "showOnboarding",
                            }));

    // Once unlinked, the menu offers «Войти…», and triggering it starts linking.
    s.show({.machine = machineOf(sampleStatus("idle")), .link = LinkState::Unlinked{}});
    s.entry("Войти…")->trigger();
    EXPECT_EQ(s.log.take(), std::vector<std::string>{"startLinking"});
}

// Each problem card's button calls its own operation. Dismissing clears the action error, and the
// settings button opens privacy settings at the Privacy_Microphone anchor. The download button
// opens the URL given in updateAvailable.
TEST(PopoverView, ProblemButtonsCallTheirOperations) {
    Scene s;
    M machine = machineOf(sampleStatus("idle"));
    machine.actionError = "x";
    machine.recorder->micPermission = "denied";
    s.show({.machine = machine, .link = linked()});
    s.frame([](PopoverView::Frame& f) { f.updateAvailable = ServerAPI::Release{"1.3.0", "12", "https://x/get"}; });
    click(s.view.dismissButton());
    click(s.view.openSettings());
    click(s.view.download());
    EXPECT_EQ(s.log.take(), (std::vector<std::string>{"dismissError", "openPrivacy Privacy_Microphone",
                                                      "openWebPage https://x/get"}));
}

// The control window is higher than the popover's content: the room goes below the content, and every
// part stands where it stands at the natural height (the account's check mark beside its text).
TEST(PopoverView, AHigherHostKeepsEveryPartAtItsNaturalPlace) {
    Scene s;
    s.show({.machine = machineOf(sampleStatus("idle")), .link = linked(), .serverProblem = "нет связи с сервером"});
    // Lets the view be shown and laid out without appearing on screen, so the geometry read below
    // comes from a real layout.
    s.view.setAttribute(Qt::WA_DontShowOnScreen);
    s.view.show();
    // Forces the layout, then records each visible descendant's rectangle in the view's
    // coordinates, so two layouts compare widget by widget.
    auto places = [&] {
        s.view.layout()->activate();
        std::vector<std::pair<const QWidget*, QRect>> out;
        for (const QWidget* part : s.view.findChildren<const QWidget*>())
            if (part->isVisibleTo(&s.view)) out.emplace_back(part, QRect(part->mapTo(&s.view, QPoint()), part->size()));
        return out;
    };
    // The natural height is what adjustSize gives. The view is then made 260 px taller and also
    // 1200 px tall, and every part must keep its rectangle, so the extra room can only go below
    // the content.
    s.view.adjustSize();
    const int natural = s.view.height();
    const auto atNatural = places();
    for (int height : {natural + 260, 1200}) {
        s.view.resize(PopoverView::fixedWidth, height);
        EXPECT_EQ(places(), atNatural) << "at " << height << " px";
    }
    ASSERT_TRUE(visible(s.view.accountRow()));
    const QRect text = s.view.accountText()->geometry();
    // Each SymbolView in the account row must have its vertical centre within 4 px of the account
    // text's.
    for (const QWidget* mark : s.view.accountRow()->findChildren<const SymbolView*>())
        EXPECT_LE(std::abs(mark->geometry().center().y() - text.center().y()), 4) << "the check mark beside its text";
    picture(s.view, "popover-control-window-height.png", PopoverView::fixedWidth);
}

// The recording card's buttons stay under the pointer when a track warning or the paused note comes or
// goes.
TEST(PopoverView, RecordingButtonsKeepTheirPlaceWhenAWarningComesOrGoes) {
    // Four warning cases and the paused state are compared against the button rectangles of a
    // plain recording.
    Scene s;
    s.view.setAttribute(Qt::WA_DontShowOnScreen);
    s.view.show();
    // Resizes to 900 px and activates the layout before reading, so each rectangle is taken at the
    // same size after the latest show.
    auto placeOf = [&](const QWidget* widget) {
        s.view.resize(PopoverView::fixedWidth, 900);
        s.view.layout()->activate();
        return QRect(widget->mapTo(&s.view, QPoint()), widget->size());
    };
    // Refetched after every recordingWith, so it points at the recording card the lesson card
    // holds after that show.
    RecordingCard* card = nullptr;
    auto recordingWith = [&](const std::function<void(RecorderStatus&)>& change) {
        RecorderStatus status = sampleStatus("recording", 75);
        change(status);
        s.show({.machine = machineOf(status), .link = linked()});
        card = s.view.lessonCard()->recordingCard();
    };
    recordingWith([](RecorderStatus&) {});
    ASSERT_TRUE(visible(card->stopPrimary()));
    const QRect stop = placeOf(card->stopPrimary()), pause = placeOf(card->pauseButton()),
                discard = placeOf(card->discard());

    struct Case {
        const char* name;
        std::function<void(RecorderStatus&)> change;
    };
    const Case cases[] = {
        {"the microphone silent for 25 s", [](RecorderStatus& r) { r.tracks["local_mic"].digitalSilenceS = 25; }},
        {"the call silent for 3 min", [](RecorderStatus& r) { r.tracks["remote_audio"].digitalSilenceS = 180; }},
        {"the microphone track down",
         [](RecorderStatus& r) {
             r.tracks["local_mic"].state = TrackState::down;
             r.tracks["local_mic"].downReason = "stream_error";
             r.tracks["local_mic"].downDetail = "cannot connect to the sound server: Connection refused";
         }},
        {"both warnings", [](RecorderStatus& r) {
             r.tracks["local_mic"].digitalSilenceS = 25;
             r.tracks["remote_audio"].digitalSilenceS = 180;
         }}};
    for (const Case& c : cases) {
        recordingWith(c.change);
        // Each case must raise at least one of the two warning labels. Without one, the place
        // checks would compare unchanged layouts.
        EXPECT_TRUE(visible(card->micWarningLabel()) || visible(card->callWarningLabel())) << c.name;
        EXPECT_EQ(placeOf(card->stopPrimary()), stop) << c.name;
        EXPECT_EQ(placeOf(card->pauseButton()), pause) << c.name;
        EXPECT_EQ(placeOf(card->discard()), discard) << c.name;
        if (std::string_view(c.name) == "both warnings") picture(s.view, "popover-recording-warnings.png", 340);
    }
    // Paused: «Продолжить» and «Стоп» take the places of «Пауза» and «Стоп», the note comes below them.
    s.show({.machine = machineOf(sampleStatus("paused", 75)), .link = linked()});
    // Resume takes the pause button's place: its rectangle contains the old pause centre, while
    // the discard button stays put.
    EXPECT_TRUE(placeOf(card->resumeButton()).contains(pause.center()));
    EXPECT_EQ(placeOf(card->discard()), discard);
    // The paused note sits below the discard button.
    EXPECT_GT(placeOf(card->pausedNoteLabel()).top(), placeOf(card->discard()).bottom());
}
