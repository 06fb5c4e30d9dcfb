/*
 * Tests BannerController, which turns the controller's open questions into a floating panel
 * through a BannerPlatform. FakePlatform records each platform call into a BannerDesktop that the
 * test both configures (screens, primary index, cursor, what the visibility check finds) and
 * inspects (panels made, applies, frame, front state, activation policies). Its delayed tasks go
 * onto the fixture's manual executor, so the visibility check 600 ms after showing runs only when
 * the test advances time. The tests cover placement on the screen under the mouse, the "banner: "
 * log lines, one switch to an accessory policy when a shown panel is not visible and back when no
 * banner is due, and changes that keep the same card.
 */
#include "app/ui/banner/BannerController.h"
#include "kit/ControllerTesting.h"
#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using morvaglint::app::test::LogCapture;
using Screen = BannerPlatform::Screen;
using namespace std::chrono_literals;
using morvaglint::app::test::Shown;
using morvaglint::app::test::showState;

namespace {

// Two screens side by side; the primary one on the right, with a panel 28 high on top.
const Screen left{"HDMI-1", {0, 0, 1280, 1024}, {0, 0, 1280, 1024}};
// Each Screen is a name, the full geometry, then the usable area. The right screen's usable area
// starts 28 below its top and is 28 shorter.
const Screen right{"eDP-1", {1280, 0, 1920, 1080}, {1280, 28, 1920, 1052}};

// The desktop a fake panel lives on; the test sets it and reads what the controller did to it.
struct BannerDesktop {
    std::vector<Screen> screens{left, right};
    // An index into screens, so 1 makes the right screen primary.
    std::optional<size_t> primary = 1;
    QPoint cursor{1500, 500};
    bool visibleWhenShown = true;   // what the visibility check finds
    bool visibleAfterSwitch = true; // ... once the application went tray-only

    int made = 0;
    int applied = 0;
    bool front = false;
    std::optional<QRect> frame;
    std::vector<std::string> policies;
};

struct FakePlatform : BannerPlatform {
    BannerDesktop& d;
    ManualExecutor& main;
    FakePlatform(BannerDesktop& desktop, ManualExecutor& executor) : d(desktop), main(executor) {}

    void makePanel() override { ++d.made; }
    void apply(const OpenQuestions&) override { ++d.applied; }
    void orderFront() override { d.front = true; }
    void orderOut() override { d.front = false; }
    void setFrame(const QRect& frame) override { d.frame = frame; }
    // Finds the panel's screen from the frame's centre. Gives nullopt before any frame is set, or
    // when the centre lies off every screen.
    std::optional<Screen> panelScreen() const override {
        if (!d.frame) return std::nullopt;
        for (const auto& screen : d.screens)
            if (screen.geometry.contains(d.frame->center())) return screen;
        return std::nullopt;
    }
    // Visible only while ordered front. Once any "accessory" policy has been recorded, the second
    // flag decides, so a test can model a banner that is seen, or not, after the switch.
    bool panelVisible() const override {
        bool switched = std::find(d.policies.begin(), d.policies.end(), "accessory") != d.policies.end();
        return d.front && (switched ? d.visibleAfterSwitch : d.visibleWhenShown);
    }
    std::vector<Screen> screens() const override { return d.screens; }
    std::optional<size_t> primaryScreen() const override { return d.primary; }
    QPoint cursor() const override { return d.cursor; }
    void setActivationPolicy(Policy policy) override {
        d.policies.push_back(policy == Policy::regular ? "regular" : "accessory");
    }
    // Delays go onto the manual executor, so delayed checks fire only when a test advances it.
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        main.postAfter(delay, std::move(task));
    }
};

struct BannerScene {
    ControllerFixture f;
    // Members initialise in declaration order, so the controller exists before the log capture and
    // the banner that use it.
    AppController& c = f.make();
    LogCapture logs{f.data / "app"};
    BannerDesktop d;
    std::unique_ptr<BannerController> banner =
        std::make_unique<BannerController>(c, std::make_unique<FakePlatform>(d, f.main));

    void set(Shown state) {
        // Unless the state is recording, the machine is replaced by an idle status before the
        // state is shown.
        if (!state.machine.isRecording()) state.machine = machineOf(sampleStatus("idle"));
        showState(c, std::move(state));
    }
    void ask() { set({.startProposal = "Zoom"}); }
    void answer() { set({}); }
    void wait(std::chrono::milliseconds by) { f.main.advance(by); }
    std::vector<std::string> lines() const { return logs.matching("banner: "); }
};

// The top right of the right screen's usable area.
const QRect rightFrame{1280 + 1920 - 396 - 12, 28 + 10, 396, 250};

} // namespace

TEST(BannerController, NothingHappensUntilTheControllerChanges) {
    ControllerFixture f;
    AppController& c = f.make();
    LogCapture logs{f.data / "app"};
    showState(c, {.machine = machineOf(sampleStatus("idle")), .startProposal = "Zoom"});
    BannerDesktop d;
    BannerController banner(c, std::make_unique<FakePlatform>(d, f.main));
    // A state already present when the banner is built makes no panel; only the first change after
    // that shows one.
    EXPECT_EQ(d.made, 0);
    EXPECT_TRUE(logs.matching("banner: ").empty());
    showState(c, {.machine = machineOf(sampleStatus("idle")), .startProposal = "Zoom"});
    EXPECT_EQ(d.made, 1);
    EXPECT_EQ(banner.shown(), BannerView::Kind::startCall);
}

TEST(BannerController, AVisibleBannerIsShownCheckedAndHidden) {
    BannerScene s;
    s.ask();
    EXPECT_TRUE(s.d.front);
    // rightFrame puts the panel 12 in from the right edge and 10 below the usable top: x = 1280 +
    // 1920 − 396 − 12 = 2792, y = 28 + 10 = 38.
    EXPECT_EQ(s.d.frame, rightFrame);
    // At 599 ms no check has run; the visibility line appears once 600 ms have passed.
    s.wait(599ms);
    EXPECT_EQ(s.lines(), std::vector<std::string>{"banner: startCall shown on eDP-1 1920x1080"});
    s.wait(1ms);
    s.answer();
    s.wait(2s);
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"banner: startCall shown on eDP-1 1920x1080",
                                                   "banner: startCall visible: true", "banner: hidden"}));
    EXPECT_FALSE(s.d.front);
    // A banner found visible causes no policy switch, and hiding it keeps the same panel (made
    // stays 1).
    EXPECT_TRUE(s.d.policies.empty());
    EXPECT_EQ(s.d.made, 1);
}

TEST(BannerController, ABannerNotSeenGoesTrayOnlyOnceAndBackWhenNoneIsDue) {
    for (bool seenAfterSwitch : {true, false}) {
        BannerScene s;
        s.d.visibleWhenShown = false;
        s.d.visibleAfterSwitch = seenAfterSwitch;
        s.ask();
        s.d.cursor = {10, 10}; // the panel is placed again on the screen now under the mouse
        s.wait(600ms);
        // After the check finds the panel hidden, the panel is placed again under the moved cursor
        // on the left screen: x = 1280 − 396 − 12 = 872, y = 0 + 10.
        EXPECT_EQ(s.d.frame, QRect(1280 - 396 - 12, 10, 396, 250));
        EXPECT_TRUE(s.d.front);
        s.wait(600ms);
        // A different card while already accessory moves to HDMI-1 and is logged as replacing
        // startCall, but causes no second switch.
        s.set({.notLesson = NotLessonAlert{"r1", "Zoom", std::nullopt, s.f.clock.uptime(), std::nullopt}});
        s.wait(600ms); // no second switch
        s.answer();
        const std::string after = seenAfterSwitch ? "true" : "false";
        EXPECT_EQ(s.lines(), (std::vector<std::string>{
                                 "banner: startCall shown on eDP-1 1920x1080",
                                 "banner: startCall visible: false",
                                 "banner: startCall is NOT visible (a full-screen app on this Space?) — showing "
                                 "it as a menu-bar app",
                                 "banner: startCall visible after the switch: " + after,
                                 "banner: notLesson shown (was startCall) on HDMI-1 1280x1024",
                                 "banner: notLesson visible: " + after,
                                 "banner: hidden",
                                 "banner: back to a Dock app",
                             }));
        // Exactly one switch each way, whatever the check after the switch found.
        EXPECT_EQ(s.d.policies, (std::vector<std::string>{"accessory", "regular"}));
        EXPECT_FALSE(s.banner->accessoryForBanner());
    }
}

TEST(BannerController, AQuestionAnsweredBeforeTheCheckIsNotChecked) {
    BannerScene s;
    s.ask();
    s.wait(300ms);
    s.answer();
    s.set({.stopProposal = "Zoom"}); // another card before the first check is due
    s.wait(300ms);
    s.wait(300ms);
    // Answering before the 600 ms check cancels it. The next card's check runs 600 ms after that
    // card was shown (900 ms in all), so only stopCall logs a visibility line.
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"banner: startCall shown on eDP-1 1920x1080", "banner: hidden",
                                                   "banner: stopCall shown on eDP-1 1920x1080",
                                                   "banner: stopCall visible: true"}));
}

TEST(BannerController, TheSameCardNeitherMovesNorLogs) {
    BannerScene s;
    s.ask();
    s.wait(600ms);
    const int applied = s.d.applied;
    s.d.cursor = {10, 10};
    s.ask();
    s.set({.startProposal = "Zoom", .serverProblem = "нет связи"});
    EXPECT_EQ(s.d.frame, rightFrame);
    EXPECT_EQ(s.lines().size(), 2u);
    // The same card kind is neither moved, even with the cursor elsewhere, nor logged again, yet
    // apply runs for both updates.
    EXPECT_EQ(s.d.applied, applied + 2) << "the card itself follows every change";
}

TEST(BannerController, AControllerGoneBeforeItsCheckLeavesNoTrace) {
    BannerScene s;
    s.ask();
    // The banner is destroyed while its check is pending; the check's later firing and the next
    // state change add nothing to the log.
    s.banner.reset();
    s.wait(2s);
    s.answer();
    EXPECT_EQ(s.lines(), std::vector<std::string>{"banner: startCall shown on eDP-1 1920x1080"});
}

TEST(BannerController, ThePanelGoesToTheScreenUnderTheMouse) {
    const struct {
        std::vector<Screen> screens;
        std::optional<size_t> primary;
        QPoint cursor;
        std::optional<QRect> frame;
        std::string logged;
    } cases[] = {
        {{left, right}, 1, {1500, 500}, rightFrame, "eDP-1 1920x1080"},
        {{left, right}, 1, {0, 0}, QRect(1280 - 408, 10, 396, 250), "HDMI-1 1280x1024"},
        {{left, right}, 1, {1279, 1023}, QRect(1280 - 408, 10, 396, 250), "HDMI-1 1280x1024"},
        {{left, right}, 1, {1280, 1050}, rightFrame, "eDP-1 1920x1080"},
        {{left, right}, 0, {1280, 1070}, rightFrame, "eDP-1 1920x1080"},
        {{left, right}, 1, {-5, 2000}, rightFrame, "eDP-1 1920x1080"},   // under none: the primary one
        {{left, right}, std::nullopt, {-5, 2000}, QRect(1280 - 408, 10, 396, 250), "HDMI-1 1280x1024"},
        {{}, std::nullopt, {10, 10}, std::nullopt, "no screen"}, // left where it is
    };
    // (1279, 1023) is inside the left screen, and (1280, 1050) is inside the right screen's
    // geometry though below its usable area. Off every screen, the primary is used, or the first
    // screen when there is none. With no screens, the frame stays unset.
    for (const auto& [screens, primary, cursor, frame, logged] : cases) {
        BannerScene s;
        s.d.screens = screens;
        s.d.primary = primary;
        s.d.cursor = cursor;
        s.ask();
        EXPECT_EQ(s.d.frame, frame) << logged;
        EXPECT_EQ(s.lines(), std::vector<std::string>{"banner: startCall shown on " + logged});
    }
}

TEST(BannerController, ScreenNames) {
    EXPECT_EQ(BannerController::screenName(std::nullopt), "no screen");
    EXPECT_EQ(BannerController::screenName(right), "eDP-1 1920x1080");
    // The name, a space, then the geometry's width x height; an empty name leaves only the leading
    // space.
    EXPECT_EQ(BannerController::screenName(Screen{"", {0, 0, 800, 600}, {}}), " 800x600");
}
