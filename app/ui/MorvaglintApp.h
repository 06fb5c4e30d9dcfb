#pragma once
// The interactive application's scene: the tray icon with its tooltip and menu, the panel a left click
// opens beside it, and the control window. Without a tray host the control window (reached by a second
// launch or the launcher) is the only way in.
#include "app/kit/LessonMachine.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace morvaglint::app::ui {

// Main thread.
class MorvaglintApp : public QObject {
    Q_OBJECT
public:
    static constexpr int panelWidth = 340;
    // Between the panel and the tray icon or the screen's edge.
    static constexpr int panelGap = 8;

    // Makes the content of the tray's panel or of the control window, parented to `parent`.
    using Content = std::function<QWidget*(QWidget* parent)>;
    struct Scene {
        Content panel = {};   // default: the placeholder
        Content control = {}; // default: the placeholder
        std::function<void()> showOnboarding = {}; // default: the control window
    };

    explicit MorvaglintApp(Scene scene, QObject* parent = nullptr);
    MorvaglintApp() : MorvaglintApp(Scene{}) {}
    ~MorvaglintApp() override;

    // Shows the tray icon when the desktop has a tray; false when it has none.
    bool showTray();
    // The tray's picture and tooltip for the lesson phase.
    void setPhase(const LessonMachine::Phase& phase);

    void showControl();
    void showOnboarding();
    // Opens the panel beside the tray icon, or closes it when open.
    void togglePanel();

    QSystemTrayIcon& tray() const { return *tray_; }
    QMenu& menu() const { return *menu_; }
    QWidget& panel() const { return *panel_; }
    QWidget& controlWindow() const { return *control_; }

    // Where the panel of `size` goes: centred under (or, low on the screen, over) a known icon, else near
    // the top right of `available`; always inside `available`.
    static QPoint panelPosition(const QRect& icon, const QSize& size, const QRect& available);

private:
    void addShowControlShortcut(QWidget& window);

    Scene scene_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QWidget> panel_;
    std::unique_ptr<QWidget> control_;
    QSystemTrayIcon* tray_;
};

} // namespace morvaglint::app::ui
