/*
 * Tests the onboarding page and its four numbered steps: linking, permissions, the sound check,
 * and the lesson settings. Each test builds a Page. A Page wires a controller fixture and an
 * interface state whose microphone reader, notification server and self-test are scripted, and
 * whose login entry lives in a temporary home. The Page reconnects the state's `changed` signal to
 * re-apply the view's model, as the real host does. Tests then set the controller or the interface
 * state, click widgets, and check what each step shows: the done markers, the check card's states,
 * the permission rows, the microphone polling, launch at login, and the layout geometry. Snapshots
 * of several states are written as pictures.
 */
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"
#include "app/ui/views/OnboardingView.h"

#include "app/kit/support/FileIO.h"
#include "app/ui/views/Logo.h"
#include "ui/PopoverTesting.h"
#include "ui/SelfTestTesting.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLayout>
#include <QScrollBar>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using morvaglint::app::test::Shown;
using morvaglint::app::test::showState;
using morvaglint::app::test::TempDir;
using CheckResult = SelfTestRunner::Result;

namespace {

// This width is used for every picture and for the layout checks. With 20-pixel margins the blocks
// end at x 539 (560 - 21), because QRect::right is left + width - 1.
constexpr int pictureWidth = 560;

LinkState linked() { return LinkState::Linked{"Анна", "anna@example.org", "Анна"}; }

// The failed check of the preview pictures: the microphone heard, the call's track silent.
CheckResult failedCheck() {
    // Exit code 2, microphone heard, call track silent. Of the four lines only the FAIL line and
    // its six-space "Fix" continuation survive failureDetails. The PASS line and the two-space
    // baseline line are dropped, as the check card test expects.
    return CheckResult{2, true, false,
                  {"PASS  local_mic records (Встроенный микрофон, room level -52.0 dBFS)",
                   "FAIL  remote_audio is digital silence while a sound was playing: system-audio recording is not "
                   "permitted.",
                   "      Fix: make sure the sound server lets this user record the output's monitor",
                   "  local_mic:    baseline -52.0 dBFS"}};
}

// Sets the microphone permission as the recorder's status reports it. This is separate from what
// the interface state's own reader answers.
RecorderStatus idleWithMic(const std::string& permission) {
    RecorderStatus status = sampleStatus("idle");
    status.micPermission = permission;
    return status;
}

// The page with its host's wiring: every change of the interface state is applied again.
struct Page {
    // Members are built in declaration order. `ui` captures `this` and reads `mic` and
    // `notificationServer`, which come before it. `view` needs `log`, `ui` and `c`, which are all
    // built earlier.
    TempDir home;
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    bool notificationServer = true;
    MicStatus mic = MicStatus::authorized; // what a microphone request reads
    ScriptedSelfTest checks; // outlives the state, which stops a check still running
    // The notification server answers at once with the current field value, so a test sets
    // `notificationServer` before anything asks. The login entry path sits inside the temporary
    // home.
    UIState ui{{.readMic = [this] { return mic; },
                .notificationServer = [this](std::function<void(bool)> answer) { answer(notificationServer); },
                .selfTest = checks.seam(),
                .loginItem = LoginItem(home / "autostart/morvaglint.desktop", "/opt/m/bin/Morvaglint")}};
    int selfTests = 0;
    int dones = 0;
    // `selfTests` counts presses that reach the view's callback, even when the interface state
    // then declines to start a second check.
    OnboardingView view{log, ui, {.runSelfTest = [this] { ui.runSelfTest(c); ++selfTests; }, .done = [this] { ++dones; }}};
    // The connection is kept so that a test can cut it and see how the view behaves with no host
    // re-applying changes.
    QMetaObject::Connection host;

    Page() {
        host = QObject::connect(&ui, &UIState::changed, &view, [this] { view.apply(OnboardingView::Model::of(c)); });
        // Every page starts from an idle recorder. Tests that need another state call show again.
        show({.machine = machineOf(sampleStatus("idle"))});
    }
    void show(Shown state) {
        showState(c, std::move(state));
        view.apply(OnboardingView::Model::of(c));
    }
    // Reads the done flags of step markers 1 to 4, in that order.
    std::vector<bool> marks() const {
        std::vector<bool> out;
        for (int i = 1; i <= 4; ++i) out.push_back(view.marker(i)->done());
        return out;
    }
    // The whole page as a picture, as high as its content at the picture's width.
    void picture(const QString& name, std::optional<int> height = std::nullopt) {
        // By default the picture is exactly as tall as the page needs at the picture width, so
        // nothing is cut off or padded.
        int h = height.value_or(view.page()->heightForWidth(pictureWidth));
        EXPECT_TRUE(Previews::snapshot(view, pictureWidth, picturePath(name), h)) << name.toStdString();
    }
};

// The geometry of `widget` in the page's coordinates.
QRect inPage(const OnboardingView& view, const QWidget* widget) {
    return QRect(widget->mapTo(view.page(), QPoint(0, 0)), widget->size());
}

} // namespace

TEST(OnboardingView, FailureDetailsKeepTheFailLinesAndTheirContinuations) {
    // The third case shows the filter. "FAIL  a", the six-space "Fix" line and "note: c" are kept.
    // Five leading spaces, "Note:" with a capital, a FAIL after a space, PASS and "failed" are all
    // dropped.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"PASS  local_mic records", "  local_mic:    baseline -52 dBFS"}, ""},
        {{"FAIL  a", "      Fix: b", "     five spaces", "note: c", "Note: d", " FAIL e", "PASS  f", "failed g"},
         "FAIL  a\n      Fix: b\nnote: c"},
        {{"FAIL", "      "}, "FAIL\n      "},
        {{std::string(UIState::recordingResultLine)}, ""},
    };
    for (const auto& [lines, want] : cases)
        EXPECT_EQ(OnboardingView::failureDetails(CheckResult{2, std::nullopt, std::nullopt, lines}), want) << want;
}

TEST(OnboardingView, DoneMarksFollowEachStepsCondition) {
    // In these cases step 1 is done only when linked, step 2 tracks the microphone status, and
    // step 3 needs a passed check. The fourth marker stays unset in every case.
    struct Case {
        const char* name;
        LinkState link;
        MicStatus mic;
        std::optional<CheckResult> check;
        std::vector<bool> marks;
    };
    const Case cases[] = {
        {"first run", LinkState::Unlinked{}, MicStatus::notDetermined, std::nullopt, {false, false, false, false}},
        {"linked", linked(), MicStatus::notDetermined, std::nullopt, {true, false, false, false}},
        {"waiting for the browser", LinkState::Waiting{"W3HT-8ZNB", "https://x/", {}, {}}, MicStatus::authorized,
         std::nullopt, {false, true, false, false}},
        {"denied", linked(), MicStatus::denied, CheckResult{0, true, true, {}}, {true, false, true, false}},
        {"restricted", linked(), MicStatus::restricted, std::nullopt, {true, false, false, false}},
        {"failed check", linked(), MicStatus::authorized, failedCheck(), {true, true, false, false}},
        {"refused during a recording", linked(), MicStatus::authorized,
         CheckResult{1, std::nullopt, std::nullopt, {std::string(UIState::recordingResultLine)}}, {true, true, false, false}},
        {"all done", linked(), MicStatus::authorized, CheckResult{0, true, true, {}}, {true, true, true, false}},
    };
    // One page is reused, so each case sets the microphone, the check result and the link afresh,
    // leaving nothing from the previous case.
    Page p;
    for (const Case& k : cases) {
        p.ui.setMicStatus(k.mic);
        p.ui.setSelfTest(k.check);
        p.show({.machine = machineOf(sampleStatus("idle")), .link = k.link});
        EXPECT_EQ(p.marks(), k.marks) << k.name;
    }
}

TEST(OnboardingView, SoundCheckCardThroughACheck) {
    Page p;
    // No result yet: the explanation and "Проверить" only.
    EXPECT_FALSE(visible(p.view.progressRow()));
    EXPECT_FALSE(visible(p.view.micResult()));
    EXPECT_EQ(p.view.checkButton()->text().toStdString(), "Проверить");
    EXPECT_TRUE(p.view.checkButton()->isEnabled());

    click(p.view.checkButton());
    // The scripted check records that it was started but gives no result until `finish` is called,
    // which holds the card in its running state.
    ASSERT_TRUE(p.checks.started(1));
    EXPECT_TRUE(visible(p.view.progressRow()));
    EXPECT_TRUE(shows(p.view.progressRow(), "Проверяю… 15 секунд"));
    EXPECT_FALSE(visible(p.view.micResult()));
    EXPECT_EQ(p.view.checkButton()->text().toStdString(), "Проверить");
    EXPECT_FALSE(p.view.checkButton()->isEnabled());
    // A disabled check button is drawn at 45% opacity, and clicking it does not reach the
    // runSelfTest callback.
    EXPECT_DOUBLE_EQ(p.view.checkButton()->opacity(), 0.45);
    click(p.view.checkButton());
    EXPECT_EQ(p.selfTests, 1) << "a disabled button does nothing";
    // The system-sound row's button stays live; the state ignores a second check while one runs.
    StyledButton* rowCheck = p.view.permissionRows()->systemSoundRow()->button();
    EXPECT_TRUE(visible(rowCheck));
    EXPECT_TRUE(rowCheck->isEnabled());
    // The row's button reaches the callback, so the count becomes 2, but the interface state still
    // holds one check.
    click(rowCheck);
    EXPECT_EQ(p.selfTests, 2);
    EXPECT_EQ(p.checks.count(), 1u);
    p.picture("onboarding-2-running.png");

    p.checks.finish(failedCheck());
    QDeadlineTimer deadline(5000);
    while (p.ui.selfTestRunning() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_FALSE(p.ui.selfTestRunning());
    EXPECT_FALSE(visible(p.view.progressRow()));
    EXPECT_EQ(p.view.micResult()->symbol(), "checkmark.circle.fill");
    EXPECT_EQ(p.view.micResult()->verdict()->text().toStdString(), "слышно");
    EXPECT_EQ(p.view.remoteResult()->symbol(), "xmark.octagon.fill");
    EXPECT_EQ(p.view.remoteResult()->verdict()->text().toStdString(), "не пишется");
    // The details keep only the FAIL line and its continuation, joined by a newline.
    EXPECT_EQ(p.view.details()->text().toStdString(),
              "FAIL  remote_audio is digital silence while a sound was playing: system-audio recording is not "
              "permitted.\n      Fix: make sure the sound server lets this user record the output's monitor");
    EXPECT_TRUE(p.view.details()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(p.view.details()->palette().color(QPalette::WindowText), Theme::err.resolve(Appearance::light));
    EXPECT_TRUE(visible(p.view.privacyLink()));
    EXPECT_FALSE(visible(p.view.passedText()));
    EXPECT_EQ(p.view.checkButton()->text().toStdString(), "Проверить ещё раз");
    EXPECT_TRUE(p.view.checkButton()->isEnabled());
    click(p.view.privacyLink());
    // The privacy link goes to the controller's action log with the screen-capture privacy pane,
    // not to the interface state.
    EXPECT_EQ(p.log.take(), (std::vector<std::string>{"openPrivacy Privacy_ScreenCapture"}));
}

TEST(OnboardingView, SoundCheckResultsTable) {
    struct Case {
        const char* name;
        CheckResult result;
        const char* micSymbol;
        const char* micVerdict;
        bool details;
        bool note;
        bool link;
        bool passed;
    };
    const Case cases[] = {
        {"passed", CheckResult{0, true, true, {"PASS  local_mic records", "note: quiet room"}}, "checkmark.circle.fill",
         "слышно", false, false, false, true},
        {"mic silent, call unknown", CheckResult{1, false, std::nullopt, {"FAIL  local_mic delivered no audio at all"}},
         "xmark.octagon.fill", "не пишется", true, false, false, false},
        {"mic unknown, call heard", CheckResult{1, std::nullopt, true, {"FAIL  x"}}, "questionmark.circle", "—", true, false,
         false, false},
        {"call not heard", failedCheck(), "checkmark.circle.fill", "слышно", true, false, true, false},
        {"refused during a recording", CheckResult{1, std::nullopt, std::nullopt, {std::string(UIState::recordingResultLine)}},
         "questionmark.circle", "—", false, true, false, false},
    };
    // No explicit apply is needed here: setSelfTest emits `changed`, and the Page's connection
    // re-applies the model.
    Page p;
    for (const Case& k : cases) {
        p.ui.setSelfTest(k.result);
        EXPECT_EQ(p.view.micResult()->symbol(), k.micSymbol) << k.name;
        EXPECT_EQ(p.view.micResult()->verdict()->text().toStdString(), k.micVerdict) << k.name;
        EXPECT_EQ(visible(p.view.details()), k.details) << k.name;
        EXPECT_EQ(visible(p.view.resultNote()), k.note) << k.name;
        EXPECT_EQ(visible(p.view.privacyLink()), k.link) << k.name;
        EXPECT_EQ(visible(p.view.passedText()), k.passed) << k.name;
        EXPECT_EQ(p.view.checkButton()->text().toStdString(), "Проверить ещё раз") << k.name;
    }
    // The note's text is left from the last case, the one refused during a recording.
    EXPECT_EQ(p.view.resultNote()->text().toStdString(), UIState::recordingResultLine);
    EXPECT_EQ(p.view.passedText()->color().light, Theme::ok.light);
}

TEST(OnboardingView, PermissionButtonsReachTheirOperations) {
    Page p;
    // Asking for the microphone calls the injected reader, which answers authorized, and the row's
    // button then hides.
    p.ui.setMicStatus(MicStatus::notDetermined);
    PermissionRows* rows = p.view.permissionRows();
    click(rows->microphoneRow()->button());
    EXPECT_EQ(p.ui.micStatus(), MicStatus::authorized) << "asked: the answer read back";
    EXPECT_FALSE(visible(rows->microphoneRow()->button()));

    // When denied, the button opens the system settings through the controller log instead of
    // asking again.
    p.ui.setMicStatus(MicStatus::denied);
    click(rows->microphoneRow()->button());
    EXPECT_EQ(p.log.take(), (std::vector<std::string>{"openPrivacy Privacy_Microphone"}));
    EXPECT_EQ(p.ui.micStatus(), MicStatus::denied) << "never asks again";

    EXPECT_EQ(p.ui.notificationsAllowed(), std::nullopt);
    // The request goes to the scripted server, which answers true. The state then holds true, and
    // the button hides.
    click(rows->notificationsRow()->button());
    EXPECT_EQ(p.ui.notificationsAllowed(), true);
    EXPECT_FALSE(visible(rows->notificationsRow()->button()));

    click(rows->systemSoundRow()->button());
    EXPECT_EQ(p.selfTests, 1);
    EXPECT_TRUE(p.ui.selfTestRunning());
}

TEST(OnboardingView, MicrophoneReReadWhileShown) {
    Page p;
    // The server will refuse, so the read on appearance records notifications as not allowed.
    p.notificationServer = false;
    p.show({.machine = machineOf(idleWithMic("denied"))});
    EXPECT_EQ(p.ui.micStatus(), MicStatus::authorized) << "nothing read before the page is shown";
    EXPECT_FALSE(p.view.micTimer().isActive());

    // WA_DontShowOnScreen lets show() run the page's show handling without a window on screen.
    p.view.setAttribute(Qt::WA_DontShowOnScreen);
    p.view.show();
    // The denied status comes from the recorder's reported permission: the injected reader would
    // have answered authorized.
    EXPECT_EQ(p.ui.micStatus(), MicStatus::denied);
    EXPECT_EQ(p.ui.notificationsAllowed(), false) << "read when the page appears";
    EXPECT_TRUE(p.view.micTimer().isActive());
    // While shown, the page re-reads the microphone every 2000 ms. The test calls refreshMic
    // directly to stand in for a tick.
    EXPECT_EQ(p.view.micTimer().interval(), 2000);
    EXPECT_FALSE(p.view.marker(2)->done());

    // The recorder reports the microphone allowed again; the next tick of the timer shows it.
    p.show({.machine = machineOf(idleWithMic("authorized"))});
    EXPECT_EQ(p.ui.micStatus(), MicStatus::denied) << "the model's own change does not re-read the microphone";
    p.view.refreshMic();
    EXPECT_EQ(p.ui.micStatus(), MicStatus::authorized);
    EXPECT_TRUE(p.view.marker(2)->done());
    EXPECT_EQ(p.view.permissionRows()->microphoneRow()->status()->text().toStdString(), "разрешено");

    // Hiding the page stops the polling.
    p.view.hide();
    EXPECT_FALSE(p.view.micTimer().isActive());
}

TEST(OnboardingView, LaunchAtLoginSpringsBackWhenTheEntryCannotBeWritten) {
    Page p;
    // "autostart" is a file: no entry can be made inside it.
    FileIO::atomicWrite("", p.home / "autostart");
    EXPECT_FALSE(p.view.launchToggle()->isChecked());
    EXPECT_FALSE(visible(p.view.launchError()));

    click(p.view.launchToggle());
    EXPECT_FALSE(p.view.launchToggle()->isChecked()) << "the state read back: off";
    EXPECT_TRUE(visible(p.view.launchError()));
    EXPECT_NE(p.view.launchError()->text().toStdString().find("Not a directory"), std::string::npos)
        << p.view.launchError()->text().toStdString();
    EXPECT_EQ(p.view.launchError()->color().light, Theme::err.light);
    p.picture("onboarding-5-login-failed.png");

    // Without a host that applies the change, the toggle still shows what was read back.
    QObject::disconnect(p.host);
    click(p.view.launchToggle());
    EXPECT_FALSE(p.view.launchToggle()->isChecked());

    std::filesystem::remove(p.home / "autostart");
    click(p.view.launchToggle());
    EXPECT_TRUE(p.view.launchToggle()->isChecked());
    EXPECT_TRUE(std::filesystem::exists(p.home / "autostart/morvaglint.desktop"));
    // The model is applied by hand because the host is disconnected, and the error label clears
    // once the write has succeeded.
    p.view.apply(OnboardingView::Model::of(p.c));
    EXPECT_FALSE(visible(p.view.launchError()));
    click(p.view.launchToggle());
    EXPECT_FALSE(p.view.launchToggle()->isChecked());
    EXPECT_FALSE(std::filesystem::exists(p.home / "autostart/morvaglint.desktop"));
    EXPECT_TRUE(p.log.take().empty()) << "the toggle goes to the interface state, not the controller";
}

TEST(OnboardingView, LessonSettingsAndTheDoneButton) {
    Page p;
    p.c.setRole("teacher");
    p.c.setLanguage("ja");
    p.c.setAutoStart(false);
    p.view.apply(OnboardingView::Model::of(p.c));
    // The "teacher" role is segment 1 of the role picker. The language picker lists 11 languages.
    EXPECT_EQ(p.view.rolePicker()->current(), 1);
    EXPECT_EQ(p.view.languagePicker()->currentText().toStdString(), "японский");
    EXPECT_EQ(p.view.languagePicker()->count(), 11);
    EXPECT_FALSE(p.view.autoStartToggle()->isChecked());
    EXPECT_TRUE(p.log.take().empty()) << "showing a value writes nothing";

    p.c.setRole("someone");
    p.c.setLanguage("xx");
    p.view.apply(OnboardingView::Model::of(p.c));
    // An unknown role or language leaves both pickers with no selection (-1) rather than a
    // default.
    EXPECT_EQ(p.view.rolePicker()->current(), -1);
    EXPECT_EQ(p.view.languagePicker()->currentIndex(), -1);

    // The page is sized and shown so that the segment rectangle has real geometry for the mouse
    // click.
    p.view.resize(pictureWidth, 1400);
    p.view.setAttribute(Qt::WA_DontShowOnScreen);
    p.view.show();
    QTest::mouseClick(p.view.rolePicker(), Qt::LeftButton, {}, p.view.rolePicker()->segmentRect(0).center());
    // Activating index 10, the last language, sets "ru", which is why the log reads "setLanguage
    // ru".
    Q_EMIT p.view.languagePicker()->activated(10);
    click(p.view.autoStartToggle());
    EXPECT_EQ(p.log.take(), (std::vector<std::string>{"setRole student", "setLanguage ru", "setAutoStart true"}));

    // Done whatever is done.
    click(p.view.doneButton());
    EXPECT_EQ(p.dones, 1);
    EXPECT_TRUE(p.view.doneButton()->isEnabled());
}

TEST(OnboardingView, EdgesOnTheWidgetTree) {
    Page p;
    // A failed check adds the details and the link, so the layout is measured with the sound card
    // at its tallest.
    p.ui.setSelfTest(failedCheck());
    p.view.resize(pictureWidth, 1400);
    p.view.setAttribute(Qt::WA_DontShowOnScreen);
    p.view.show();
    QCoreApplication::processEvents();

    EXPECT_EQ(p.view.minimumSize(), QSize(520, 560));
    EXPECT_EQ(p.view.scrollArea()->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(p.view.scrollArea()->verticalScrollBar()->maximum(), 0) << "the whole page fits 1400";
    EXPECT_FALSE(p.view.scrollArea()->verticalScrollBar()->isVisible());
    const QWidget* page = p.view.page();
    EXPECT_EQ(page->width(), pictureWidth);
    auto* stack = qobject_cast<QBoxLayout*>(page->layout());
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->contentsMargins(), QMargins(20, 20, 20, 20));
    EXPECT_EQ(stack->spacing(), 16);

    // Header, four steps, footer: each 20 from the sides, 16 apart, the first 20 from the top.
    std::vector<QRect> blocks;
    // Spacer items are skipped, leaving the header, the four step blocks and the footer.
    for (int i = 0; i < stack->count(); ++i)
        if (!stack->itemAt(i)->spacerItem()) blocks.push_back(stack->itemAt(i)->geometry());
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks.front().top(), 20);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].left(), 20) << i;
        EXPECT_EQ(blocks[i].right(), pictureWidth - 21) << i;
        if (i) {
            // The gap is top minus bottom minus one, because QRect::bottom is top + height - 1; 16
            // is the layout's spacing.
            EXPECT_EQ(blocks[i].top() - blocks[i - 1].bottom() - 1, 16) << i;
        }
    }

    const LogoMark* logo = page->findChild<LogoMark*>();
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->size(), QSize(34, 34));
    EXPECT_EQ(inPage(p.view, logo).left(), 20);

    // Each step: the marker, 8 to its title, 8 above the card; the card fills the width.
    const Card* cards[] = {p.view.linkCard(), dynamic_cast<const Card*>(p.view.permissionRows()->parentWidget()),
                           dynamic_cast<const Card*>(p.view.checkButton()->parentWidget()),
                           dynamic_cast<const Card*>(p.view.rolePicker()->parentWidget())};
    for (int step = 1; step <= 4; ++step) {
        const StepMarker* marker = p.view.marker(step);
        QRect m = inPage(p.view, marker);
        EXPECT_EQ(m.size(), QSize(22, 22)) << step;
        EXPECT_EQ(m.left(), 20) << step;
        const Card* card = cards[step - 1];
        ASSERT_TRUE(card) << step;
        QRect c = inPage(p.view, card);
        EXPECT_EQ(c.left(), 20) << step;
        EXPECT_EQ(c.width(), pictureWidth - 40) << step;
        // There must be at least 8 pixels from the bottom of the marker to the card. The title
        // lies between them, so the gap can be larger.
        EXPECT_GE(c.top() - m.bottom() - 1, 8) << step;
        EXPECT_EQ(card->content()->contentsMargins(), QMargins(14, 14, 14, 14)) << step;
        EXPECT_EQ(card->content()->spacing(), 10) << step;
    }

    // The rows' buttons, the language picker and "Готово" at their widths, inside the card's padding.
    QRect rowsRect = inPage(p.view, p.view.permissionRows());
    // The rows start inside the card's 14-pixel padding: 20 + 14 = 34 on the left and 539 - 14 =
    // 525 on the right.
    EXPECT_EQ(rowsRect.left(), 20 + 14);
    EXPECT_EQ(rowsRect.right(), pictureWidth - 21 - 14);
    QRect rowButton = inPage(p.view, p.view.permissionRows()->systemSoundRow()->button());
    EXPECT_EQ(rowButton.width(), 150);
    EXPECT_EQ(rowButton.right(), rowsRect.right()) << "the button ends the row";
    EXPECT_EQ(p.view.languagePicker()->width(), 170);
    EXPECT_EQ(inPage(p.view, p.view.languagePicker()).right(), pictureWidth - 21 - 14);
    QRect check = inPage(p.view, p.view.checkButton());
    // The check button is 560 - 40 - 28 = 492 wide: the page minus its margins minus the card's
    // padding.
    EXPECT_EQ(check.width(), pictureWidth - 40 - 28) << "the check button fills its card";
    EXPECT_GE(check.height(), 34);
    QRect done = inPage(p.view, p.view.doneButton());
    EXPECT_EQ(done.width(), 120);
    EXPECT_GE(done.height(), 34);
    EXPECT_EQ(done.right(), pictureWidth - 21);
}

TEST(OnboardingView, PicturesOfEachState) {
    {
        Page p; // first run: nothing linked, the microphone never asked, no check
        p.ui.setMicStatus(MicStatus::notDetermined);
        p.show({.machine = machineOf(idleWithMic("not_determined")), .link = LinkState::Unlinked{}});
        p.picture("onboarding-1-first-run.png");
        EXPECT_EQ(p.marks(), (std::vector<bool>{false, false, false, false}));
    }
    {
        Page p; // as the preview renderer draws it
        p.ui.setSelfTest(CheckResult{2, true, false,
                                {"FAIL  remote_audio is digital silence while a sound was playing: system-audio "
                                 "recording is not permitted.",
                                 "      Fix: make sure the sound server lets this user record the output's monitor"}});
        p.show({.machine = machineOf(sampleStatus("idle")), .link = LinkState::Unlinked{}});
        // The picture is taken at a fixed height of 1150, so the page must fit in it.
        EXPECT_LE(p.view.page()->heightForWidth(pictureWidth), 1150) << "the preview's picture holds the whole page";
        p.picture("onboarding-3-failed.png", 1150);
        EXPECT_TRUE(shows(p.view.page(), "нет доступа"));
        EXPECT_TRUE(shows(p.view.page(), "Проверить (шаг 3)"));
    }
    {
        Page p; // everything done; the microphone refused meanwhile
        p.notificationServer = false;
        p.ui.setSelfTest(CheckResult{0, true, true, {"PASS  local_mic records", "PASS  remote_audio hears the output"}});
        // The entry is written first so that the login item reads back as on when the state is
        // switched on.
        FileIO::atomicWrite(LoginItem::entryText("/opt/m/bin/Morvaglint"), p.home / "autostart/morvaglint.desktop");
        p.ui.setLaunchAtLogin(true);
        p.show({.machine = machineOf(idleWithMic("denied")), .link = linked()});
        p.picture("onboarding-4-passed.png");
        // The recorder's denied microphone leaves step 2 undone while steps 1 and 3 are done.
        EXPECT_EQ(p.marks(), (std::vector<bool>{true, false, true, false}));
        EXPECT_TRUE(p.view.launchToggle()->isChecked());
        EXPECT_TRUE(p.view.autoStartToggle()->isChecked());
    }
}
