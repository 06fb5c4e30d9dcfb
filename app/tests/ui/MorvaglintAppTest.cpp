/*
 * Tests the tray shell of the app: the pure placement rule that puts the panel beside the tray
 * icon, the tray's menu, the tray's click handling, and the control window's scrolling. Each test
 * builds its own MorvaglintApp, sometimes with hooks for the panel content, the control content or
 * the setup command. Each test then drives the app through tray signals, menu actions and key
 * clicks and reads back what is visible. Widget snapshots are written to picture files for the
 * preview pictures.
 */
#include "app/ui/shell/MorvaglintApp.h"

#include "app/ui/shell/MenuBarIcon.h"
#include "app/ui/previews/Previews.h"
#include "app/ui/views/Texts.h"
#include "ui/UiTesting.h"

#include <QAction>
#include <QMenu>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using morvaglint::app::ui::test::picturePath;

// Each case's expected point follows from a 340 by 400 panel and an 8-pixel gap. With an icon at x
// 600 and width 24 the centre is 612, so the panel starts at 612 - 170 = 442. The panel goes 8
// below a top icon (24 + 8) or 8 above a bottom one (776 - 400 - 8 = 368).
TEST(MorvaglintApp, PanelPosition) {
    const QSize size(340, 400);
    const QRect screen(0, 0, 1280, 800);
    struct Case {
        const char* name;
        QRect icon;
        QRect available;
        QPoint want;
    };
    // The cases hold the panel inside the available rect. An icon at 1260 gives 1270 - 170 = 1100,
    // which is pulled back to 1280 - 340 = 940. An icon at 0 gives -160, which is raised to 0. On
    // the second screen the left bound is 1280, not 0. Without icon geometry the panel sits 8 in
    // from the top-right corner of the available area, and a screen smaller than the panel gets
    // its top-left corner.
    const Case cases[] = {
        {"no icon geometry: top right", {}, screen, {1280 - 340 - 8, 8}},
        {"no icon, a panel at the top", {}, QRect(0, 28, 1280, 772), {1280 - 340 - 8, 36}},
        {"icon in a top panel: centred below", QRect(600, 0, 24, 24), screen, {612 - 170, 24 + 8}},
        {"icon in a bottom panel: above", QRect(600, 776, 24, 24), screen, {612 - 170, 776 - 400 - 8}},
        {"icon at the right edge: kept on screen", QRect(1260, 0, 20, 20), screen, {1280 - 340, 28}},
        {"icon at the left edge", QRect(0, 0, 20, 20), screen, {0, 28}},
        {"second screen, icon at its left edge", QRect(1300, 0, 20, 20), QRect(1280, 0, 1920, 1080), {1280, 28}},
        {"second screen", QRect(2000, 0, 20, 20), QRect(1280, 0, 1920, 1080), {2010 - 170, 28}},
        {"a screen smaller than the panel", {}, QRect(0, 0, 300, 300), {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MorvaglintApp::panelPosition(c.icon, size, c.available), c.want) << c.name;
}

// The menu has exactly four entries, with a separator before the quit entry. The first entry also
// carries Ctrl+0 and opens the control window.
TEST(MorvaglintApp, TrayMenuCommands) {
    MorvaglintApp app;
    const auto actions = app.menu().actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Открыть Morvaglint");
    EXPECT_EQ(actions[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
    EXPECT_EQ(actions[1]->text(), "Настройка и проверка звука");
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), QString::fromUtf8(UserText::quit));
    EXPECT_EQ(app.tray().contextMenu(), &app.menu());
    EXPECT_FALSE(app.tray().toolTip().isEmpty());
    EXPECT_FALSE(app.tray().icon().isNull());

    actions[0]->trigger();
    EXPECT_TRUE(app.controlWindow().isVisible());
    EXPECT_EQ(app.controlWindow().windowTitle(), "Morvaglint");
}

// With a showOnboarding hook the second menu entry calls only that hook, once, and leaves the
// control window hidden.
TEST(MorvaglintApp, SetupCommandOpensTheSetupWindow) {
    int opened = 0;
    MorvaglintApp app({.showOnboarding = [&] { ++opened; }});
    app.menu().actions()[1]->trigger();
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(app.controlWindow().isVisible());
}

// The panel factory receives the panel as parent. The object name lets the test find the content
// inside the panel.
TEST(MorvaglintApp, ClickOpensThePanelAndCtrlZeroTheControlWindow) {
    MorvaglintApp app({.panel = [](QWidget* parent) {
        auto* content = new QWidget(parent);
        content->setObjectName("panel content");
        content->setMinimumHeight(120);
        return content;
    }});
    ASSERT_NE(app.panel().findChild<QWidget*>("panel content"), nullptr);

    // A context-menu activation must not open the panel; only a Trigger activation does.
    Q_EMIT app.tray().activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(app.panel().isVisible());
    Q_EMIT app.tray().activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(app.panel().isVisible());
    EXPECT_EQ(app.panel().width(), 340);
    EXPECT_TRUE(app.panel().windowFlags() & Qt::Popup);
    EXPECT_TRUE(app.panel().windowFlags() & Qt::FramelessWindowHint);

    // Ctrl+0 pressed inside the open panel opens the control window and hides the panel.
    QTest::keyClick(&app.panel(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_TRUE(app.controlWindow().isVisible());
    EXPECT_FALSE(app.panel().isVisible()) << "the panel gives way to the window";

    // After Ctrl+0 hid the panel, the first click opens it again and the second closes it, so the
    // panel toggles on Trigger.
    Q_EMIT app.tray().activated(QSystemTrayIcon::Trigger);
    Q_EMIT app.tray().activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(app.panel().isVisible()) << "a second click closes it";
}

TEST(MorvaglintApp, TrayFollowsThePhase) {
    MorvaglintApp app;
    const QString idle = app.tray().toolTip();
    LessonMachine machine;
    // A recorder reporting "recording" moves the lesson machine out of idle, so the tooltip must
    // change to that phase's menu bar label.
    machine.recorder = RecorderStatus(Json{{"state", "recording"}, {"recording_id", "0f1e2d3c-0000-4000-8000-000000000001"}});
    app.setPhase(machine.phase());
    EXPECT_EQ(app.tray().toolTip(), MenuBarLabel::of(machine.phase()).text);
    EXPECT_NE(app.tray().toolTip(), idle);
}

TEST(MorvaglintApp, Pictures) {
    MorvaglintApp app;
    ASSERT_TRUE(Previews::snapshot(app.panel(), MorvaglintApp::panelWidth, picturePath("shell-panel.png")));
    ASSERT_TRUE(Previews::snapshot(app.controlWindow(), 420, picturePath("shell-control.png"), 200));
}

// The control window holds its scroll area whole, scroll bar included, at every size it can take: content
// taller than the window scrolls with the bar inside the window, beside the surface and not over it.
TEST(MorvaglintApp, ControlWindowHoldsItsScrollBar) {
    // The content is made wider than nothing and 1500 tall so that every window size tested needs
    // a vertical scroll bar.
    QWidget* surface = nullptr;
    MorvaglintApp app({.control = [&](QWidget* parent) {
        surface = new QWidget;
        surface->setFixedWidth(MorvaglintApp::panelWidth);
        surface->setMinimumHeight(1500);
        return MorvaglintApp::scrolling(surface, parent);
    }});
    QWidget& window = app.controlWindow();
    app.showControl();
    auto* area = window.findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    QScrollBar* bar = area->verticalScrollBar();
    auto inWindow = [&](const QWidget* widget) { return QRect(widget->mapTo(&window, QPoint()), widget->size()); };
    // The window is tried at three sizes: as first shown, at its minimum size, and 200 wider than
    // the minimum at 900 tall.
    for (QSize size : {window.size(), window.minimumSize(), QSize(window.minimumWidth() + 200, 900)}) {
        window.resize(size);
        // The layout is activated and events are allowed to run for 50 ms so that the scroll area
        // and the bar have their final geometry before they are measured.
        window.layout()->activate();
        QTest::qWait(50);
        const std::string name = std::to_string(window.width()) + " x " + std::to_string(window.height());
        EXPECT_TRUE(window.rect().contains(inWindow(area))) << name;
        EXPECT_TRUE(bar->isVisible()) << name;
        EXPECT_TRUE(window.rect().contains(inWindow(bar))) << name;
        EXPECT_FALSE(inWindow(surface).intersects(inWindow(bar))) << name;
        EXPECT_EQ(surface->width(), MorvaglintApp::panelWidth) << name;
        EXPECT_GT(bar->maximum(), 0) << name << ": the rest of the content is reachable";
    }
    // The window cannot be narrower than the fixed surface plus the bar, which is what keeps the
    // bar beside the surface at the minimum size.
    EXPECT_GE(window.minimumWidth(), MorvaglintApp::panelWidth + bar->width());
    // The last size tried in the loop is 900 tall, and the window must have kept it.
    EXPECT_EQ(window.height(), 900);
}
