/*
 * Tests the start card, the recording card and their small helpers. Each scenario follows the same
 * sequence: showState puts a lesson machine and link state into the controller, then Model::of
 * turns the controller into a model for apply. ActionLog records what each button sends as a text
 * line, and take() drains that record between checks. Static helpers such as trackProblem,
 * micWarning, reading and chunkLine are checked as tables, and the widgets are checked through
 * their visible text, colours and enabled state.
 */
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"
#include "app/ui/views/RecordingCard.h"
#include "app/ui/views/StartCard.h"
#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using morvaglint::app::test::Shown;
using morvaglint::app::test::showState;

namespace {

using Track = RecorderStatus::Track;

// Builds a track whose state text goes through parseTrackState, so an unrecognised word such as
// "?" becomes TrackState::unknown. The level is fixed at -20 dB, which is the level the meter
// expectations use.
Track track(std::string state, double silence = 0, std::optional<std::string> reason = std::nullopt,
            std::optional<std::string> detail = std::nullopt) {
    Track t;
    t.state = parseTrackState(state).value_or(TrackState::unknown);
    t.levelDB = -20;
    t.digitalSilenceS = silence;
    t.downReason = std::move(reason);
    t.downDetail = std::move(detail);
    return t;
}

LinkState linked() { return LinkState::Linked{"Анна", "anna@example.org", "Анна"}; }

} // namespace

// Pins both the order of the picker's languages and their Russian names, with index 9 being
// Turkish.
TEST(Languages, ElevenInPickerOrder) {
    std::string codes;
    for (const Language& language : languages) codes += std::string(language.code) + " ";
    EXPECT_EQ(codes, "es en de fr it pt zh ja ko tr ru ");
    EXPECT_EQ(languages[9].name, "турецкий");
}

TEST(StartCard, StartButtonFollowsCanStart) {
    struct Case {
        const char* name;
        LessonMachine machine;
        bool enabled;
    };
    // An idle recorder with a start already pending must still block the start button.
    LessonMachine pending = machineOf(sampleStatus("idle"));
    pending.pending = LessonMachine::Pending::starting;
    const Case cases[] = {
        {"idle", machineOf(sampleStatus("idle")), true},
        {"pending", pending, false},
        {"no status", LessonMachine{}, false},
        {"unreachable", machineOf(std::nullopt), false},
        {"recording", machineOf(sampleStatus("recording", 5)), false},
        {"paused", machineOf(sampleStatus("paused", 5)), false},
    };
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    // The third argument selects the compact layout; false gives the full card with its title.
    StartCard card(log, "Готов записать урок", false);
    for (const Case& k : cases) {
        showState(c, {.machine = k.machine, .link = linked()});
        card.apply(StartCard::Model::of(c));
        EXPECT_EQ(card.startButton()->isEnabled(), k.enabled) << k.name;
        // A disabled start button is drawn at 0.45 opacity, not just greyed by the style.
        EXPECT_DOUBLE_EQ(card.startButton()->opacity(), k.enabled ? 1.0 : 0.45) << k.name;
        // The click happens in every case, so a disabled button is proven to log nothing rather
        // than merely look off.
        click(card.startButton());
        EXPECT_EQ(log.take(), k.enabled ? std::vector<std::string>{"startLesson - manual -"} : std::vector<std::string>{})
            << k.name;
    }
}

TEST(StartCard, CompactHasNoTitleAndTheNoteOnlyWhenNotLinked) {
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    StartCard full(log, "Готов записать урок", false);
    StartCard compact(log, "Следующий урок", true);
    const std::string note = "Запись сохранится на этом компьютере и загрузится после входа.";

    showState(c, {.machine = machineOf(sampleStatus("idle")), .link = LinkState::Unlinked{}});
    full.apply(StartCard::Model::of(c));
    compact.apply(StartCard::Model::of(c));
    EXPECT_TRUE(shows(&full, "Готов записать урок"));
    // The compact card drops its title but keeps the start button, and both layouts show the
    // local-save note while the user is unlinked.
    EXPECT_FALSE(shows(&compact, "Следующий урок"));
    EXPECT_TRUE(shows(&compact, "Начать урок"));
    EXPECT_TRUE(shows(&full, note));
    EXPECT_TRUE(shows(&compact, note));
    picture(full, "start-full-unlinked.png", 312);

    showState(c, {.machine = machineOf(sampleStatus("idle")), .link = linked()});
    full.apply(StartCard::Model::of(c));
    compact.apply(StartCard::Model::of(c));
    EXPECT_FALSE(shows(&full, note));
    EXPECT_FALSE(shows(&compact, note));
    picture(compact, "start-compact-linked.png", 312);
}

TEST(StartCard, PickersShowAndWriteTheControllersChoice) {
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    StartCard card(log, "Готов записать урок", false);
    c.setRole("teacher");
    c.setLanguage("tr");
    card.apply(StartCard::Model::of(c));
    // The "teacher" role maps to segment 1 of the role picker.
    EXPECT_EQ(card.rolePicker()->current(), 1);
    EXPECT_EQ(card.languagePicker()->currentText().toStdString(), "турецкий");
    EXPECT_EQ(card.languagePicker()->width(), 150);
    // apply only displays the current choice and must not write it back through the log.
    EXPECT_TRUE(log.take().empty()) << "showing a value writes nothing";

    card.resize(312, card.heightForWidth(312));
    card.show();
    // Clicking segment 0 writes "student", and activating language row 1 writes "en", the second
    // code in the languages table.
    QTest::mouseClick(card.rolePicker(), Qt::LeftButton, {}, card.rolePicker()->segmentRect(0).center());
    Q_EMIT card.languagePicker()->activated(1);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"setRole student", "setLanguage en"}));

    c.setRole("someone");
    card.apply(StartCard::Model::of(c));
    // A role outside the picker's choices leaves no segment selected (-1) rather than keeping the
    // old one.
    EXPECT_EQ(card.rolePicker()->current(), -1);
}

TEST(SystemDesktop, HooksAreCalledWhenGivenAndNothingHappensWithoutThem) {
    // With no hooks given, each call must do nothing instead of failing.
    SystemDesktop bare({});
    bare.openPrivacy("Privacy_Microphone");
    bare.setLaunchAtLogin(true);
    bare.showOnboarding();
    bare.requestQuit();
    bare.checkUpdates();

    std::vector<std::string> hooks;
    SystemDesktop desktop({.openPrivacy = [&](const std::string& anchor) { hooks.push_back(anchor); },
                     .setLaunchAtLogin = [&](bool on) { hooks.push_back(on ? "login on" : "login off"); },
                     .showOnboarding = [&] { hooks.push_back("onboarding"); },
                     .requestQuit = [&] { hooks.push_back("quit"); },
                     .checkUpdates = [&] { hooks.push_back("check"); }});
    desktop.openPrivacy("Privacy_Microphone");
    desktop.setLaunchAtLogin(true);
    desktop.showOnboarding();
    desktop.requestQuit();
    desktop.checkUpdates();
    EXPECT_EQ(hooks, (std::vector<std::string>{"Privacy_Microphone", "login on", "onboarding", "quit", "check"}));
}

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
    // Covers scheme case (HTTPS accepted), foreign schemes, a scheme without host, empty text and
    // a missing value.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"https://morvaglint.example/lessons/7", true},
        {"http://localhost:8080/x", true},
        {"HTTPS://example.org/", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://example.org/", false},
        {"https://", false},
        {"", false},
        {"not a url", false},
        {std::nullopt, false},
    };
    for (const auto& [url, opens] : cases) EXPECT_EQ(webAddress(url).has_value(), opens) << url.value_or("none");
}

// "permission_denied" gets wording specific to the microphone (true) or the call track (false).
// Any other reason falls back to the generic "reason detail" line, which keeps a trailing space
// when there is no detail and shows "?" when there is no reason. The comparison is case-sensitive.
TEST(RecordingCard, TrackProblemTable) {
    EXPECT_EQ(RecordingCard::trackProblem(track("down", 0, "permission_denied", "x"), true),
              "Нет доступа к микрофону: звуковой сервер не даёт Morvaglint записывать — запустите его в своём сеансе "
              "рабочего стола.");
    EXPECT_EQ(RecordingCard::trackProblem(track("down", 0, "permission_denied"), false),
              "Нет доступа к звуку звонка: звуковой сервер не даёт записывать системный звук (монитор выхода).");
    EXPECT_EQ(RecordingCard::trackProblem(track("down", 0, "stream_error"), true), "Дорожка не пишется: stream_error ");
    EXPECT_EQ(RecordingCard::trackProblem(track("down", 0, "stream_error", "device gone"), false),
              "Дорожка не пишется: stream_error device gone");
    EXPECT_EQ(RecordingCard::trackProblem(track("down"), true), "Дорожка не пишется: ? ");
    EXPECT_EQ(RecordingCard::trackProblem(track("down", 0, "Permission_Denied"), true),
              "Дорожка не пишется: Permission_Denied ")
        << "the reason is compared exactly";
}

TEST(RecordingCard, WarningTable) {
    const std::string mic20 = "Микрофон молчит полностью уже 20 с: закрыта крышка ноутбука, выключен микрофон или нет "
                              "разрешения. Ваш голос сейчас не пишется.";
    auto call = [](int minutes) {
        return "Звук звонка: тишина " + std::to_string(minutes) +
               " мин. Если собеседник говорит, а полоска пустая, — звонок играет не на устройство вывода по умолчанию.";
    };
    struct Case {
        const char* name;
        bool mic;
        std::optional<Track> track;
        bool paused;
        std::optional<std::string> text;
        bool warnColour;
    };
    // The microphone warns only after more than 20 s of silence: 20.0 stays quiet, while 20.9
    // warns and is shown as 20 s. The call track warns only after more than 120 s and shows whole
    // minutes: 121 and 179 both give 2, and 180 gives 3. Pausing hides silence warnings but not a
    // down track.
    const Case cases[] = {
        {"mic absent", true, std::nullopt, false, std::nullopt, false},
        {"mic 20.0", true, track("recording", 20.0), false, std::nullopt, false},
        {"mic 20.9", true, track("recording", 20.9), false, mic20, false},
        {"mic 20.9 paused", true, track("recording", 20.9), true, std::nullopt, false},
        {"mic down paused", true, track("down", 0, "stream_error"), true, "Дорожка не пишется: stream_error ", false},
        {"call 120.0", false, track("recording", 120.0), false, std::nullopt, false},
        {"call 121", false, track("recording", 121), false, call(2), true},
        {"call 179", false, track("recording", 179), false, call(2), true},
        {"call 180", false, track("recording", 180), false, call(3), true},
        {"call 500 paused", false, track("recording", 500), true, std::nullopt, false},
        {"call down", false, track("down", 500, "permission_denied"),  false,
         "Нет доступа к звуку звонка: звуковой сервер не даёт записывать системный звук (монитор выхода).", false},
    };
    for (const Case& k : cases) {
        // An absent optional becomes nullptr, which is how the helpers are told the track is
        // missing.
        const Track* t = k.track ? &*k.track : nullptr;
        auto warning = k.mic ? RecordingCard::micWarning(t, k.paused) : RecordingCard::callWarning(t, k.paused);
        ASSERT_EQ(warning.has_value(), k.text.has_value()) << k.name;
        if (!warning) continue;
        EXPECT_EQ(warning->text, *k.text) << k.name;
        // Silence on the call track uses the warn colour, while every other warning uses the error
        // colour; only the light variant is compared.
        EXPECT_EQ(warning->color.light, (k.warnColour ? Theme::warn : Theme::err).light) << k.name;
    }
}

// A recording track reports its own level with the flag set, and down or unknown tracks keep the
// level with the flag cleared. A missing track reads -120. When paused, the reading is -120 with
// the flag set, whatever the track.
TEST(RecordingCard, MeterReadingTable) {
    Track writing = track("recording");
    Track down = track("down");
    Track unknown = track("?");
    using R = RecordingCard::Reading;
    EXPECT_EQ(RecordingCard::reading(&writing, false), (R{-20, true}));
    EXPECT_EQ(RecordingCard::reading(&down, false), (R{-20, false}));
    EXPECT_EQ(RecordingCard::reading(&unknown, false), (R{-20, false}));
    EXPECT_EQ(RecordingCard::reading(nullptr, false), (R{-120, false}));
    EXPECT_EQ(RecordingCard::reading(&down, true), (R{-120, true}));
    EXPECT_EQ(RecordingCard::reading(nullptr, true), (R{-120, true}));
}

TEST(RecordingCard, ChunkLineTable) {
    UploadItem item("r1", "/tmp/r1", {});
    // Without an item, or with a total of 0, there is no line at all.
    EXPECT_EQ(RecordingCard::chunkLine(nullptr, true), std::nullopt);
    EXPECT_EQ(RecordingCard::chunkLine(&item, true), std::nullopt) << "total 0";
    item.total = 7;
    item.sent = {"a", "b", "c", "d", "e"};
    // When linked, the line counts sent chunks (5 of the 7 total). When unlinked, it names only
    // the total saved locally, with no thousands separator (12000).
    EXPECT_EQ(RecordingCard::chunkLine(&item, true), "В облаке 5 из 7 фрагментов");
    EXPECT_EQ(RecordingCard::chunkLine(&item, false),
              "Сохраняю на этом компьютере: 7 фрагментов (загружу после входа)");
    item.total = 12000;
    EXPECT_EQ(RecordingCard::chunkLine(&item, false),
              "Сохраняю на этом компьютере: 12000 фрагментов (загружу после входа)");
}

TEST(RecordingCard, RecordingPausedAndAutomatic) {
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    RecordingCard card(log);

    showState(c, {.machine = machineOf(sampleStatus("recording", 2292)), .link = linked()});
    // The third argument is the paused flag; 2292 s is shown as 38:12, since 2292 = 38 × 60 + 12.
    card.apply(RecordingCard::Model::of(c), 2292, false);
    EXPECT_EQ(card.status()->text().toStdString(), "Идёт запись");
    EXPECT_EQ(card.role()->text().toStdString(), "я ученик");
    EXPECT_EQ(card.elapsed()->text().toStdString(), "38:12");
    EXPECT_EQ(card.dot()->color().light, Theme::rec.light);
    EXPECT_TRUE(visible(card.pauseButton()));
    EXPECT_TRUE(visible(card.stopPrimary()));
    EXPECT_FALSE(visible(card.resumeButton()));
    EXPECT_FALSE(visible(card.stopSecondary()));
    EXPECT_FALSE(shows(&card, "Этот кусок не записывается."));
    EXPECT_EQ(card.discard()->discardButton()->text().toStdString(), "Отменить и не сохранять");
    EXPECT_FALSE(visible(card.autoNotice()));
    picture(card, "recording-1-recording.png", 312);

    c.setRole("teacher");
    showState(c, {.machine = machineOf(sampleStatus("paused", 2292)), .link = linked()});
    card.apply(RecordingCard::Model::of(c), 2292, true);
    EXPECT_EQ(card.status()->text().toStdString(), "Пауза");
    EXPECT_EQ(card.role()->text().toStdString(), "я преподаватель");
    EXPECT_EQ(card.dot()->color().light, Theme::warn.light);
    EXPECT_TRUE(shows(&card, "Этот кусок не записывается."));
    EXPECT_TRUE(visible(card.resumeButton()));
    EXPECT_EQ(card.resumeButton()->style(), StyledButton::Style::primary);
    EXPECT_TRUE(visible(card.stopSecondary()));
    EXPECT_EQ(card.stopSecondary()->style(), StyledButton::Style::secondary);
    EXPECT_FALSE(visible(card.pauseButton()));
    picture(card, "recording-2-paused.png", 312);

    // An automatic start named after the app changes the status suffix and the discard wording,
    // and shows a notice naming that app.
    AutoRecording automatic{"Telegram", f.clock.now(), false, false};
    showState(c, {.machine = machineOf(sampleStatus("recording", 42)), .link = linked(), .autoRecording = automatic});
    card.apply(RecordingCard::Model::of(c), 42, false);
    EXPECT_EQ(card.status()->text().toStdString(), "Идёт запись (автоматически)");
    EXPECT_EQ(card.discard()->discardButton()->text().toStdString(), "Отменить и удалить");
    EXPECT_EQ(card.autoNotice()->text().toStdString(),
              "Запись началась сама: Telegram взял микрофон. Если это не урок — «Отменить и удалить».");
    picture(card, "recording-3-auto.png", 312);
}

TEST(RecordingCard, MetersAndWarningsFromTheTracks) {
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    RecordingCard card(log);
    RecorderStatus status = sampleStatus("recording", 65);
    // 31.5 s of microphone silence passes the 20 s threshold, and the remote track being down adds
    // a call warning, both at once.
    status.tracks["local_mic"].digitalSilenceS = 31.5;
    status.tracks["remote_audio"] = track("down", 0, "permission_denied");
    UploadItem item = sampleItem(f);
    item.total = 7;
    item.sent = {"1", "2", "3", "4", "5"};
    LessonMachine machine = machineOf(status);
    // The recording ID ties the uploaded item to the current lesson, which is what lets the card
    // show "5 из 7".
    machine.currentRecordingID = "r1";
    machine.handle(LessonMachine::UploadsChanged{{LessonUpload::of(item)}});
    showState(c, {.machine = machine, .link = linked(), .uploads = {item}});
    card.apply(RecordingCard::Model::of(c), 65, false);
    EXPECT_TRUE(visible(card.micWarningLabel()));
    EXPECT_EQ(card.micWarningLabel()->color().light, Theme::err.light);
    EXPECT_TRUE(visible(card.callWarningLabel()));
    EXPECT_TRUE(shows(&card, "В облаке 5 из 7 фрагментов"));
    picture(card, "recording-4-warnings.png", 312);

    status.tracks.erase("remote_audio");
    showState(c, {.machine = machineOf(status), .link = linked()});
    card.apply(RecordingCard::Model::of(c), 65, false);
    // Removing the remote track hides its warning but keeps its meter, and a machine with no
    // uploads hides the chunk line.
    EXPECT_FALSE(visible(card.callWarningLabel())) << "a missing track has its meter, but no warning";
    EXPECT_TRUE(visible(card.callMeter()));
    EXPECT_FALSE(visible(card.chunks()));
}

TEST(RecordingCard, ButtonsAndTheDiscardQuestion) {
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    RecordingCard card(log);
    showState(c, {.machine = machineOf(sampleStatus("recording", 10)), .link = linked()});
    card.apply(RecordingCard::Model::of(c), 10, false);
    click(card.pauseButton());
    click(card.stopPrimary());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"pauseLesson", "stopLesson user_stop"}));

    // Discarding asks first. «Нет» closes the question without logging, while the delete button
    // sends a single "discardLesson -" and closes it too.
    click(card.discard()->discardButton());
    EXPECT_TRUE(card.discard()->asking());
    click(card.discard()->noButton());
    EXPECT_FALSE(card.discard()->asking());
    EXPECT_TRUE(log.take().empty()) << "«Нет» never acts";
    click(card.discard()->discardButton());
    click(card.discard()->deleteButton());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"discardLesson -"}));
    EXPECT_FALSE(card.discard()->asking());

    showState(c, {.machine = machineOf(sampleStatus("paused", 10)), .link = linked()});
    card.apply(RecordingCard::Model::of(c), 10, true);
    click(card.resumeButton());
    click(card.stopSecondary());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"resumeLesson", "stopLesson user_stop"}));

    // A pause under way: pause, stop and discard wait for the recorder's answer.
    LessonMachine pausing = machineOf(sampleStatus("recording", 10));
    // While a pause is pending, pause, stop and discard are disabled, so their clicks log nothing.
    pausing.pending = LessonMachine::Pending::pausing;
    showState(c, {.machine = pausing, .link = linked()});
    card.apply(RecordingCard::Model::of(c), 10, false);
    EXPECT_FALSE(card.pauseButton()->isEnabled());
    EXPECT_FALSE(card.stopPrimary()->isEnabled());
    EXPECT_DOUBLE_EQ(card.stopPrimary()->opacity(), 0.45);
    EXPECT_FALSE(card.discard()->isEnabled());
    click(card.pauseButton());
    click(card.stopPrimary());
    click(card.discard()->discardButton());
    EXPECT_TRUE(log.take().empty());
}

// The recorder names the system audio in English; the interface says it in its own language.
TEST(RecordingCard, SystemAudioDeviceInTheInterfacesWords) {
    // Only the exact "system audio" forms are translated, with the device text inside the
    // parentheses kept as is. Near-misses, ordinary device names and empty text pass through
    // unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"system audio (output: Speakers)", "системный звук (выход: Speakers)"},
        {"system audio (output: USB Headset (Analog))", "системный звук (выход: USB Headset (Analog))"},
        {"system audio", "системный звук"},
        {"Built-in Audio Analog Stereo", "Built-in Audio Analog Stereo"},
        {"system audio monitor", "system audio monitor"},
        {"", ""},
    };
    for (const auto& [recorder, shown] : cases) EXPECT_EQ(linuxText::deviceName(recorder), shown) << recorder;
}
