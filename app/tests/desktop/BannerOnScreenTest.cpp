// The banner's window on a real X server of its own, with a window manager when the machine has one:
// where it appears, that it takes no focus, that its empty area is cut away, and that it goes when the
// question is answered.
#include "app/ui/banner/BannerController.h"
#include "app/ui/banner/BannerPanel.h"
#include "app/ui/views/Fonts.h"
#include "kit/ControllerTesting.h"
#include "ui/PopoverTesting.h"
#include "ui/XServer.h"

#include <QApplication>
#include <QCursor>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using morvaglint::app::test::Shown;
using morvaglint::app::test::showState;

// Qt's X11 platform looks for the desktop's session bus once, and libdbus keeps what it read for the
// process's lifetime.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

// One X server, window manager and application object for the whole run.
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        x_ = std::make_unique<XServer>();
        ASSERT_FALSE(x_->display().isEmpty()) << "needs Xvfb";
        wm_ = std::make_unique<WindowManager>(x_->display());
        wm_->managing();
        qputenv("DISPLAY", x_->display().toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");
        // The same look on every machine: none of a desktop's theme, style, font or scale settings.
        for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI", "QT_QPA_PLATFORMTHEME",
                                 "QT_STYLE_OVERRIDE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
            qunsetenv(name);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        ASSERT_TRUE(Fonts::registerAll());
        // A fresh window manager now and then never maps the first window it is asked to: map a throwaway
        // one until it takes, so that the tests start on a desktop that answers.
        QWidget probe;
        bool mapped = false;
        for (int attempt = 0; attempt < 10 && !mapped; ++attempt) {
            probe.show();
            mapped = QTest::qWaitFor([&] { return probe.windowHandle()->isExposed(); }, 2000);
            probe.hide();
        }
        ASSERT_TRUE(mapped) << "the X server never showed a window";
    }
    void TearDown() override {
        app_.reset();
        wm_.reset();
        x_.reset();
    }

    static QString display() { return instance->x_->display(); }
    static bool managed() { return instance->wm_->running(); }

    static QString xprop(const QStringList& arguments) {
        QProcess run;
        run.start(QStringLiteral("xprop"), QStringList{QStringLiteral("-display"), display()} + arguments);
        run.waitForFinished(waitMs);
        return QString::fromUtf8(run.readAllStandardOutput());
    }

    static DesktopEnvironment* instance;

private:
    std::unique_ptr<XServer> x_;
    std::unique_ptr<WindowManager> wm_;
    std::unique_ptr<QApplication> app_;
    int argc_ = 1;
    char name_[24] = "app_desktop_tests";
    char* argv_[2] = {name_, nullptr};
};

DesktopEnvironment* DesktopEnvironment::instance =
    static_cast<DesktopEnvironment*>(::testing::AddGlobalTestEnvironment(new DesktopEnvironment));

// Spins the event loop until `done` holds (events, not time, are what is waited for).
template <typename Done> bool until(Done done) { return QTest::qWaitFor(done, waitMs); }

// Where the X server has the window: its top-left corner on the root and its size.
QRect onServer(const QWidget& window) {
    QProcess run;
    run.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), DesktopEnvironment::display(),
                                           QStringLiteral("-id"), QString::number(window.winId())});
    run.waitForFinished(waitMs);
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    auto number = [&](const char* label) {
        auto match = QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)")).match(out);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
}

// The window the window manager says is active, as an X id; 0 when none.
unsigned long activeWindow() {
    auto match = QRegularExpression(QStringLiteral("window id # (0x[0-9a-f]+)"))
                     .match(DesktopEnvironment::xprop({QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")}));
    return match.hasMatch() ? match.captured(1).toULong(nullptr, 16) : 0;
}

BannerPanel* panel() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* found = dynamic_cast<BannerPanel*>(window)) return found;
    return nullptr;
}

} // namespace

TEST(BannerOnScreen, AppearsTopRightTakesNoFocusAndGoesWhenAnswered) {
    ControllerFixture f;
    AppController& c = f.make();
    morvaglint::app::test::LogCapture logs{f.data / "app"};
    SystemDesktop desktop({});
    ViewActions actions{c, c, c, c, desktop};
    BannerController banner(c, actions);

    // The application the user works in has the focus.
    QWidget front;
    front.setWindowTitle(QStringLiteral("front"));
    front.resize(400, 300);
    front.show();
    ASSERT_TRUE(until([&] { return front.windowHandle()->isExposed(); }));
    front.activateWindow();
    ASSERT_TRUE(until([&] { return QApplication::activeWindow() == &front; }));
    if (DesktopEnvironment::managed()) {
        ASSERT_TRUE(until([&] { return activeWindow() == front.winId(); }));
    }

    QScreen* screen = QGuiApplication::primaryScreen();
    QCursor::setPos(screen->geometry().center());
    showState(c, {.machine = machineOf(sampleStatus("idle")), .startProposal = "Safari"});
    BannerPanel* shown = panel();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(until([&] { return shown->windowHandle() && shown->windowHandle()->isExposed(); }));

    const QRect usable = screen->availableGeometry();
    const QRect want(usable.x() + usable.width() - 396 - 12, usable.y() + 10, 396, 250);
    EXPECT_TRUE(until([&] { return onServer(*shown) == want; })) << "at " << onServer(*shown).x() << ","
                                                                   << onServer(*shown).y();
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Morvaglint"));
    EXPECT_TRUE(shown->windowFlags().testFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                               Qt::WindowDoesNotAcceptFocus));
    // No compositor here: the window is cut to the card.
    EXPECT_FALSE(shown->composited());
    EXPECT_EQ(shown->mask().boundingRect(), shown->view()->cardRect());
    EXPECT_FALSE(shown->mask().contains(QPoint(2, 248)));

    ASSERT_TRUE(until([&] { return !logs.matching("banner: startCall visible").empty(); }));
    EXPECT_EQ(logs.matching("banner: startCall visible"), std::vector<std::string>{"banner: startCall visible: true"});
    EXPECT_EQ(QApplication::activeWindow(), &front);
    if (DesktopEnvironment::managed()) {
        EXPECT_EQ(activeWindow(), front.winId());
        const QString state = DesktopEnvironment::xprop(
            {QStringLiteral("-id"), QString::number(shown->winId()), QStringLiteral("_NET_WM_STATE"),
             QStringLiteral("_NET_WM_DESKTOP")});
        for (const char* each : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                 "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_DESKTOP(CARDINAL) = 4294967295"})
            EXPECT_TRUE(state.contains(each)) << each << " in " << state.toStdString();
    }
    EXPECT_FALSE(banner.accessoryForBanner()) << "shown and exposed counts as visible";

    // «Не урок» answers the question: the controller clears it and the banner goes.
    QTest::mouseClick(shown->view()->startCall().decline, Qt::LeftButton);
    EXPECT_EQ(c.startProposal(), std::nullopt);
    EXPECT_TRUE(until([&] { return !shown->isVisible(); }));
    EXPECT_EQ(QApplication::activeWindow(), &front);
    if (DesktopEnvironment::managed()) {
        EXPECT_EQ(activeWindow(), front.winId());
    }
}

TEST(BannerOnScreen, FollowsTheMouseToTheScreenItIsOn) {
    // One screen here: the banner is placed on it wherever the mouse is, even outside every screen.
    ControllerFixture f;
    AppController& c = f.make();
    SystemDesktop desktop({});
    ViewActions actions{c, c, c, c, desktop};
    BannerController banner(c, actions);
    QCursor::setPos(5, 5);
    showState(c, {.machine = machineOf(sampleStatus("recording", 42)),
                       .autoRecording = AutoRecording{"Safari", f.clock.now(), false, false}});
    BannerPanel* shown = panel();
    ASSERT_NE(shown, nullptr);
    const QRect usable = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(until([&] { return onServer(*shown).topLeft() == QPoint(usable.right() + 1 - 408, usable.y() + 10); }));
    showState(c, {.machine = machineOf(sampleStatus("recording", 42))});
    EXPECT_TRUE(until([&] { return !shown->isVisible(); }));
}

// The stand-in of leaving the Dock: the application's windows leave the task bar, and come back.
TEST(BannerOnScreen, TrayOnlyTakesTheOtherWindowsOutOfTheTaskBar) {
    if (!DesktopEnvironment::managed()) GTEST_SKIP() << "no window manager to keep the task-bar state";
    QWidget window;
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(until([&] { return window.windowHandle()->isExposed(); }));
    QWidget banner(nullptr, Qt::Tool);
    banner.show();
    auto skipsTaskBar = [](const QWidget& w) {
        return DesktopEnvironment::xprop({QStringLiteral("-id"), QString::number(w.winId()),
                                          QStringLiteral("_NET_WM_STATE")})
            .contains("_NET_WM_STATE_SKIP_TASKBAR");
    };
    setWindowsInTaskBar(false, &banner);
    EXPECT_TRUE(until([&] { return skipsTaskBar(window); }));
    setWindowsInTaskBar(true, &banner);
    EXPECT_TRUE(until([&] { return !skipsTaskBar(window); }));
}

// With a compositor the empty area is see-through instead of painted; it is cut to the card all the same.
TEST(BannerOnScreen, TranslucentWhereACompositorRuns) {
    QString program = QStandardPaths::findExecutable(QStringLiteral("xcompmgr"));
    if (program.isEmpty()) GTEST_SKIP() << "no compositor installed";
    EXPECT_FALSE(compositorRunning());
    Child compositor;
    compositor.process.start(program, {QStringLiteral("-d"), DesktopEnvironment::display()});
    ASSERT_TRUE(until([] { return compositorRunning(); }));
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    BannerPanel panel(log, f.clock);
    EXPECT_TRUE(panel.composited());
    EXPECT_TRUE(panel.testAttribute(Qt::WA_TranslucentBackground));
    showState(c, {.machine = machineOf(sampleStatus("idle")), .startProposal = "Safari"});
    panel.apply(OpenQuestions::of(c));
    EXPECT_EQ(panel.mask().boundingRect(), panel.view()->cardRect());
}

// The window manager forgets a window's desktop and states when it is hidden: every time the banner comes
// back it is again above the others, on every desktop and out of the task bar and pager, also when it
// comes back at once (one card after another).
TEST(BannerOnScreen, KeepsItsPlaceAmongTheWindowsEveryTimeItComesBack) {
    if (!DesktopEnvironment::managed()) GTEST_SKIP() << "no window manager to keep the window's states";
    ControllerFixture f;
    AppController& c = f.make();
    SystemDesktop desktop({});
    ViewActions actions{c, c, c, c, desktop};
    BannerController banner(c, actions);
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    other.resize(1280, 800);
    other.show();
    ASSERT_TRUE(until([&] { return other.windowHandle()->isExposed(); }));

    // On every desktop is the desktop number 0xFFFFFFFF (window managers need not list the sticky state).
    const std::vector<std::string> want = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                           "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_DESKTOP(CARDINAL) = 4294967295"};
    auto properties = [](const QWidget& window) {
        return DesktopEnvironment::xprop({QStringLiteral("-id"), QString::number(window.winId()),
                                          QStringLiteral("_NET_WM_STATE"), QStringLiteral("_NET_WM_DESKTOP")})
            .toStdString();
    };
    auto hasAll = [&](const QWidget& window) {
        const std::string found = properties(window);
        return std::all_of(want.begin(), want.end(), [&](const std::string& each) { return found.find(each) != std::string::npos; });
    };
    // The client windows from the bottom of the stack to its top.
    auto stacking = [] {
        const QString out = DesktopEnvironment::xprop({QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
        std::vector<unsigned long> ids;
        auto matches = QRegularExpression(QStringLiteral("0x[0-9a-f]+")).globalMatch(out);
        while (matches.hasNext()) ids.push_back(matches.next().captured(0).toULong(nullptr, 16));
        return ids;
    };
    auto above = [&](const QWidget& top, const QWidget& bottom) {
        const auto ids = stacking();
        auto t = std::find(ids.begin(), ids.end(), top.winId()), b = std::find(ids.begin(), ids.end(), bottom.winId());
        return t != ids.end() && b != ids.end() && t > b;
    };

    const Shown cards[] = {
        {.machine = machineOf(sampleStatus("idle")), .startProposal = "Firefox"},
        {.machine = machineOf(sampleStatus("recording", 42)),
         .autoRecording = AutoRecording{"Firefox", f.clock.now(), false, false}},
        {.machine = machineOf(sampleStatus("idle")), .startProposal = "Firefox"},
    };
    BannerPanel* shown = nullptr;
    for (size_t round = 0; round < 3; ++round) {
        showState(c, cards[round]);
        shown = panel();
        ASSERT_NE(shown, nullptr);
        ASSERT_TRUE(until([&] { return shown->isVisible() && shown->windowHandle()->isExposed(); })) << round;
        EXPECT_TRUE(until([&] { return hasAll(*shown); })) << "show " << round << ": " << properties(*shown);
        // A window raised over everything else stays below the banner.
        other.raise();
        other.activateWindow();
        EXPECT_TRUE(until([&] { return above(*shown, other); })) << "show " << round;
        if (round == 0) {
            // Gone, and back a moment later with the next card.
            showState(c, {.machine = machineOf(sampleStatus("idle"))});
            ASSERT_TRUE(until([&] { return !shown->isVisible(); }));
            QTest::qWait(200);
        } else if (round == 1) {
            // Gone and back at once: the window manager may still be busy forgetting.
            showState(c, {.machine = machineOf(sampleStatus("idle"))});
        }
    }
    showState(c, {.machine = machineOf(sampleStatus("idle"))});
    EXPECT_TRUE(until([&] { return !shown->isVisible(); }));
}
