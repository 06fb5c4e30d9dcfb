/*
 * Checks AppDelegate's decision functions through tables of named cases, each name printed when
 * its expectation fails: which window comes first, what quitting does, when the recorder is told
 * to quit, and how a newer installed build is handled. The rest drives a MorvaglintApp scene:
 * windows built on first use and reused, centred only on their first show, hidden on close, the
 * recording mark in the title, the tray menu's quit action, and the centring arithmetic with its
 * height clamp.
 */
#include "app/ui/shell/AppDelegate.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;

namespace {

using Window = AppDelegate::Window;
using QuitStep = AppDelegate::QuitStep;
using QuitSource = AppDelegate::QuitSource;
using Replaced = AppDelegate::Replaced;

} // namespace

// The control window wins only when setup is done, the app is linked or a token is stored, and the
// setup window is not on screen; every other mix gives onboarding.
TEST(AppDelegate, MainWindowRule) {
    struct Case {
        const char* name;
        AppDelegate::MainFacts facts;
        Window want;
    };
    const Case cases[] = {
        {"first launch: no token, setup not done", {}, Window::onboarding},
        {"linked, setup not done", {.linked = true}, Window::onboarding},
        {"token stored, setup not done", {.tokenPresent = true}, Window::onboarding},
        {"setup done but signed out", {.onboardingDone = true}, Window::onboarding},
        {"linked and done", {.linked = true, .onboardingDone = true}, Window::control},
        {"token (link not known yet) and done", {.tokenPresent = true, .onboardingDone = true}, Window::control},
        {"the setup window on screen comes first",
         {.onboardingVisible = true, .linked = true, .tokenPresent = true, .onboardingDone = true},
         Window::onboarding},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppDelegate::mainWindow(c.facts), c.want) << c.name;
}

// A session quit ends the app even while an update waits or a command is pending. Otherwise an
// idle recorder with an update waiting and nothing else running installs first. Recording, paused,
// no status, a pending command or a sound check cancels and refuses, and no waiting update means a
// plain quit.
TEST(AppDelegate, QuitRule) {
    struct Case {
        const char* name;
        AppDelegate::QuitFacts facts;
        QuitStep want;
    };
    // An unset recorderState stands for having no status at all; the rule treats that like a busy
    // recorder.
    const std::optional<RecorderState> idle = RecorderState::idle, recording = RecorderState::recording;
    const Case cases[] = {
        {"no update wrapper, recording", {.recorderState = recording}, QuitStep::quit},
        {"no update waiting, recording", {.updater = true, .recorderState = recording}, QuitStep::quit},
        {"no update waiting, no status", {.updater = true}, QuitStep::quit},
        {"update waits, idle: ask for the installation",
         {.updater = true, .installWaiting = true, .recorderState = idle},
         QuitStep::installThenQuit},
        {"installation under way, idle",
         {.updater = true, .installWaiting = true, .installing = true, .recorderState = idle},
         QuitStep::quit},
        {"update waits, recording",
         {.updater = true, .installWaiting = true, .recorderState = recording},
         QuitStep::cancelAndRefuse},
        {"installing, but a recording began", {.updater = true, .installing = true, .recorderState = recording},
         QuitStep::cancelAndRefuse},
        {"update waits, no status", {.updater = true, .installWaiting = true}, QuitStep::cancelAndRefuse},
        {"update waits, paused", {.updater = true, .installWaiting = true, .recorderState = RecorderState::paused},
         QuitStep::cancelAndRefuse},
        {"update waits, idle, a command pending",
         {.updater = true, .installWaiting = true, .recorderState = idle, .pending = true},
         QuitStep::cancelAndRefuse},
        {"update waits, idle, sound check",
         {.updater = true, .installWaiting = true, .recorderState = idle, .selfTest = true},
         QuitStep::cancelAndRefuse},
        {"session end while an update waits and a recording runs",
         {.source = QuitSource::session, .updater = true, .installWaiting = true, .recorderState = recording},
         QuitStep::quit},
        {"signal while installing and a command is pending",
         {.source = QuitSource::session, .updater = true, .installing = true, .recorderState = idle, .pending = true},
         QuitStep::quit},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppDelegate::quitStep(c.facts), c.want) << c.name;
}

// Only a status that parses to idle lets the recorder be told to quit. A missing status, or a
// state string this build does not know such as "finishing", keeps it running.
TEST(AppDelegate, RecorderIsToldToQuitOnlyAfterAnIdleStatus) {
    struct Case {
        const char* name;
        std::optional<std::string> state;
        bool want;
    };
    const Case cases[] = {
        {"idle", "idle", true},
        {"no status (unreachable or timed out)", std::nullopt, false},
        {"recording", "recording", false},
        {"paused", "paused", false},
        {"a state this build does not know", "finishing", false},
    };
    for (const Case& c : cases) {
        LessonMachine machine;
        // The machine gets a recorder status only when the case has a state, so the nullopt case
        // checks the no-status path.
        if (c.state) machine.recorder = RecorderStatus(Json{{"state", *c.state}});
        EXPECT_EQ(AppDelegate::quitsRecorder(machine), c.want) << c.name;
    }
}

// Builds are compared part by part as numbers, so "2024.10.2" beats "2024.9.30" because 10 > 9,
// while non-numeric builds such as "dev" never count as newer. When busy, a newer build is
// deferred to after the recording instead of relaunching.
TEST(AppDelegate, ReplacedBuildDecision) {
    struct Case {
        const char* name;
        std::optional<InstalledBuild> installed;
        const char* running;
        bool busy;
        Replaced want;
    };
    const Case cases[] = {
        {"no build-info", std::nullopt, "41", false, Replaced::no},
        {"the same build", InstalledBuild{"1.2", "41"}, "41", false, Replaced::no},
        {"an older build", InstalledBuild{"1.1", "40"}, "41", false, Replaced::no},
        {"a newer build", InstalledBuild{"1.3", "42"}, "41", false, Replaced::relaunch},
        {"10 is newer than 9 (by number, not by text)", InstalledBuild{"1.3", "10"}, "9", false, Replaced::relaunch},
        {"9 is older than 10", InstalledBuild{"1.3", "9"}, "10", false, Replaced::no},
        {"dotted builds", InstalledBuild{"1.3", "2024.10.2"}, "2024.9.30", false, Replaced::relaunch},
        {"a newer build while busy", InstalledBuild{"1.3", "42"}, "41", true, Replaced::afterRecording},
        {"the same build while busy: nothing to wait for", InstalledBuild{"1.2", "41"}, "41", true, Replaced::no},
        {"builds without numbers", InstalledBuild{"0.1.0", "dev"}, "dev", false, Replaced::no},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppDelegate::replacedBuild(c.installed, c.running, c.busy), c.want) << c.name;
}

TEST(AppDelegate, WindowsAreMadeOnceCentredOnceAndHiddenOnClose) {
    int made = 0;
    // The factory counts how often the setup window is built; made staying 1 at the end shows the
    // second show reused the window.
    MorvaglintApp scene({.onboarding = [&](QWidget* parent) {
        ++made;
        return new QWidget(parent);
    }});
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(scene.onboardingWindow(), nullptr) << "made on first use";

    scene.showOnboarding();
    QWidget* setup = scene.onboardingWindow();
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->isVisible());
    EXPECT_EQ(setup->windowTitle(), "Morvaglint — настройка");
    // The window's place is its frame's; the frame's size is not known before the first show.
    EXPECT_EQ(QRect(setup->pos(), setup->size()),
              MorvaglintApp::centred(QRect(QPoint(), MorvaglintApp::onboardingSize), screen));

    // Moving by (37, 11) before closing and showing again checks that a later show keeps the
    // user's position instead of centring again.
    setup->move(setup->pos() + QPoint(37, 11));
    const QPoint moved = setup->pos();
    setup->close();
    EXPECT_FALSE(setup->isVisible());
    scene.showOnboarding();
    EXPECT_EQ(scene.onboardingWindow(), setup) << "the same window again";
    EXPECT_TRUE(setup->isVisible());
    EXPECT_EQ(setup->pos(), moved) << "only the first show centres";
    EXPECT_EQ(made, 1);

    QWidget& control = scene.controlWindow();
    scene.showControl();
    EXPECT_TRUE(control.isVisible());
    // The control window is centred at its own size, not at a fixed size like the setup window.
    EXPECT_EQ(QRect(control.pos(), control.size()), MorvaglintApp::centred(QRect(QPoint(), control.size()), screen));
    control.move(control.pos() + QPoint(-20, 5));
    const QPoint controlMoved = control.pos();
    control.close();
    scene.showControl();
    EXPECT_EQ(control.pos(), controlMoved);
    EXPECT_GE(control.minimumHeight(), MorvaglintApp::controlMinHeight);
}

// A recording puts "● " before the control window's title, and stopping removes it.
TEST(AppDelegate, ControlTitleMarksARecording) {
    MorvaglintApp scene;
    scene.setRecording(true);
    EXPECT_EQ(scene.controlWindow().windowTitle(), "● Morvaglint");
    scene.setRecording(false);
    EXPECT_EQ(scene.controlWindow().windowTitle(), "Morvaglint");
}

TEST(AppDelegate, TrayMenuQuitGoesThroughTheQuitRule) {
    int asked = 0;
    MorvaglintApp scene({.quit = [&] { ++asked; }});
    const auto actions = scene.menu().actions();
    // The quit action is taken as the fourth of exactly four menu entries, so reordering or adding
    // entries changes which action this triggers.
    ASSERT_EQ(actions.size(), 4);
    actions[3]->trigger();
    EXPECT_EQ(asked, 1);
}

// Worked numbers: a 340×600 window on 1280×800 gives x = (1280−340)/2 = 470 and y = (800−600)/2 =
// 100. Below a 28-pixel panel, y = 28 + (772−600)/2 = 114. A 700-high window on a 600-high screen
// is clamped to 600 at y = 0, with x = (1024−560)/2 = 232. On a second screen at x 1280, x = 1280
// + (1920−340)/2 and y = (1080−600)/2 = 240.
TEST(AppDelegate, CentringClampsTheHeight) {
    struct Case {
        const char* name;
        QSize size;
        QRect available;
        QRect want;
    };
    const Case cases[] = {
        {"fits", {340, 600}, {0, 0, 1280, 800}, {470, 100, 340, 600}},
        {"below a top panel", {340, 600}, {0, 28, 1280, 772}, {470, 114, 340, 600}},
        {"taller than the screen", {560, 700}, {0, 0, 1024, 600}, {232, 0, 560, 600}},
        {"second screen", {340, 600}, {1280, 0, 1920, 1080}, {1280 + 960 - 170, 240, 340, 600}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MorvaglintApp::centred(QRect(QPoint(), c.size), c.available), c.want) << c.name;
}
