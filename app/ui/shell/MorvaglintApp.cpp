/*
 * Builds and drives the shell: one QMenu as the tray's context menu, a frameless popup panel, the
 * control window and, on demand, the setup window, each a PageWindow holding the Scene's content
 * or a placeholder. A tray click toggles the panel; the menu items and the shortcut added to each
 * window call `showControl` or `showOnboarding`; `setPhase` redraws the tray icon. Placement is
 * split into static helpers: `panelPosition` and `centred` only compute rectangles, while
 * `placeCentered` and `bringToFront` act on a window.
 */
#include "app/ui/shell/MorvaglintApp.h"

#include "app/ui/shell/MenuBarIcon.h"
#include "app/ui/shell/ShellPlaceholder.h"
#include "app/ui/views/Texts.h"
#include "app/ui/views/Theme.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <algorithm>

namespace morvaglint::app::ui {

namespace {

// Shared by the menu's open item and the shortcut added to the panel, the control window and the
// setup window.
const QKeySequence showControlKeys(Qt::CTRL | Qt::Key_0);

// A window whose background is the page colour of its appearance.
class PageWindow : public QWidget {
public:
    // Null content gets the placeholder; zero margins let the content reach the window's edges.
    PageWindow(Qt::WindowFlags flags, const MorvaglintApp::Content& content) : QWidget(nullptr, flags) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content ? content(this) : new ShellPlaceholder(this));
        // `paintEvent` fills the background instead, with the theme's page colour for this widget.
        setAutoFillBackground(false);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::page.on(this));
    }
};

// The screen under the point, else the primary screen, else a 1024×768 area at the origin when no
// screen exists.
QRect availableNear(const QPoint& point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

} // namespace

MorvaglintApp::MorvaglintApp(Scene scene, QObject* parent)
    : QObject(parent), scene_(std::move(scene)), menu_(std::make_unique<QMenu>()),
      panel_(std::make_unique<PageWindow>(Qt::Popup | Qt::FramelessWindowHint, scene_.panel)),
      control_(std::make_unique<PageWindow>(Qt::Window, scene_.control)), tray_(new QSystemTrayIcon(this)) {
    panel_->setFixedWidth(panelWidth);
    control_->setWindowTitle(controlTitle);
    // An explicit minimum overrides the layout's: it must hold the content, scroll bar included.
    const int controlWidth = std::max(controlSize.width(), control_->minimumSizeHint().width());
    control_->setMinimumSize(controlWidth, controlMinHeight);
    // With a content hint of 356 the window becomes 356×600; a hint of 300 keeps 340×600.
    control_->resize(controlWidth, controlSize.height());
    addShowControlShortcut(*panel_);
    addShowControlShortcut(*control_);

    QAction* open = menu_->addAction(QString::fromUtf8(UserText::openControl), this, &MorvaglintApp::showControl);
    open->setShortcut(showControlKeys);
    menu_->addAction(QString::fromUtf8(UserText::setup), this, &MorvaglintApp::showOnboarding);
    menu_->addSeparator();
    menu_->addAction(QString::fromUtf8(UserText::quit), this, [this] {
        if (scene_.quit)
            scene_.quit();
        else
            QCoreApplication::quit();
    });

    // The tray only points at the menu; `menu_` owns it.
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click toggles the panel; Qt opens the context menu on its own for a context
        // click.
        if (reason == QSystemTrayIcon::Trigger) togglePanel();
    });
    // A fresh machine's phase gives the tray an icon and tooltip before the first real phase
    // arrives.
    setPhase(LessonMachine().phase());
}

// The menu must be detached here, because `menu_` is destroyed before ~QObject deletes the tray.
MorvaglintApp::~MorvaglintApp() { tray_->setContextMenu(nullptr); }

bool MorvaglintApp::showTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    tray_->show();
    return true;
}

void MorvaglintApp::setPhase(const LessonMachine::Phase& phase) {
    MenuBarLabel label = MenuBarLabel::of(phase);
    tray_->setIcon(MenuBarIcon::trayIcon(label.kind, Theme::systemAppearance()));
    tray_->setToolTip(label.text);
}

void MorvaglintApp::setRecording(bool recording) {
    control_->setWindowTitle(recording ? recordingMark + controlTitle : controlTitle);
}

void MorvaglintApp::showControl() {
    panel_->hide();
    if (!controlPlaced_) {
        controlPlaced_ = true;
        placeCentered(*control_);
    }
    bringToFront(*control_);
}

void MorvaglintApp::showOnboarding() {
    // Without setup content: the scene's callback when set, else the control window.
    if (!scene_.onboarding) {
        if (scene_.showOnboarding)
            scene_.showOnboarding();
        else
            showControl();
        return;
    }
    panel_->hide();
    if (!onboarding_) {
        onboarding_ = std::make_unique<PageWindow>(Qt::Window, scene_.onboarding);
        onboarding_->setWindowTitle(onboardingTitle);
        onboarding_->resize(onboardingSize);
        addShowControlShortcut(*onboarding_);
        placeCentered(*onboarding_);
    }
    bringToFront(*onboarding_);
}

void MorvaglintApp::togglePanel() {
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    // Resized to its content first, so that `size()` is current when the position is computed.
    panel_->adjustSize();
    const QRect icon = tray_->geometry();
    // An empty tray geometry means the tray did not report one; the screen under the cursor is
    // used instead.
    const QRect available = availableNear(icon.isEmpty() ? QCursor::pos() : icon.center());
    panel_->move(panelPosition(icon, panel_->size(), available));
    panel_->show();
    panel_->activateWindow();
}

QPoint MorvaglintApp::panelPosition(const QRect& icon, const QSize& size, const QRect& available) {
    QPoint at;
    // Example for an empty icon: a 340×400 panel in 0,0,1920×1080 goes to 1572,8.
    if (icon.isEmpty()) {
        at = QPoint(available.x() + available.width() - size.width() - panelGap, available.y() + panelGap);
    } else {
        const bool iconHigh = icon.y() + icon.height() / 2 < available.y() + available.height() / 2;
        // Example: icon 1000,0,24×24, panel 340×400, area 1920×1080; the icon is high, so x = 1012
        // − 170 = 842 and y = 24 + 8 = 32, both inside the clamp.
        at = QPoint(icon.x() + icon.width() / 2 - size.width() / 2,
                    iconHigh ? icon.y() + icon.height() + panelGap : icon.y() - size.height() - panelGap);
    }
    // `max(0, …)` keeps each clamp range valid when the panel is larger than the area; the panel
    // then sits at the area's top left.
    const int maxX = available.x() + std::max(0, available.width() - size.width());
    const int maxY = available.y() + std::max(0, available.height() - size.height());
    return QPoint(std::clamp(at.x(), available.x(), maxX), std::clamp(at.y(), available.y(), maxY));
}

QRect MorvaglintApp::centred(const QRect& frame, const QRect& available) {
    // Only the height is cut to fit; the width stays as given.
    const int height = std::min(frame.height(), available.height());
    // From the edges: QRect::center() is one short on even sizes.
    const int midX = available.x() + available.width() / 2, midY = available.y() + available.height() / 2;
    // Example: frame 560×700 in 0,0,1366×600 gives height 600 and the rect 403,0,560×600.
    return QRect(midX - frame.width() / 2, midY - height / 2, frame.width(), height);
}

void MorvaglintApp::placeCentered(QWidget& window) {
    window.ensurePolished();
    // Polishing and activating the layout first makes `size()` the laid-out size before it is
    // centred.
    if (window.layout()) window.layout()->activate();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        const QList<QScreen*> screens = QGuiApplication::screens();
        if (screens.isEmpty()) return; // the window system places it
        screen = screens.first();
    }
    // The frame the window system adds is known only once the window is shown; the content is centred.
    const QRect place = centred(QRect(QPoint(), window.size()), screen->availableGeometry());
    window.resize(place.size());
    window.move(place.topLeft());
}

void MorvaglintApp::bringToFront(QWidget& window) {
    // Only the minimised bit is cleared, so a maximised or full-screen state is kept.
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

QWidget* MorvaglintApp::scrolling(QWidget* surface, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    auto* area = new QScrollArea(holder);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setWidgetResizable(true);
    area->setWidget(surface);
    // A transparent viewport lets the PageWindow's page colour show through.
    area->viewport()->setAutoFillBackground(false);
    // Room for the scroll bar whether or not it shows, so that the surface never changes width.
    const int bar = area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, area);
    // Example: a surface 320 wide with a 12-pixel bar gives an area 332 wide.
    area->setFixedWidth(std::max(surface->minimumWidth(), surface->minimumSizeHint().width()) + bar);
    // The stretches on both sides centre the fixed-width area when the window is wider.
    row->addStretch(1);
    row->addWidget(area);
    row->addStretch(1);
    return holder;
}

void MorvaglintApp::addShowControlShortcut(QWidget& window) {
    auto* shortcut = new QShortcut(showControlKeys, &window);
    // Parented to the window, the shortcut goes with it; WindowShortcut fires it only while that
    // window is active.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &MorvaglintApp::showControl);
}

} // namespace morvaglint::app::ui
