#pragma once
// The interactive application's scene: the tray icon with its tooltip and menu, the panel a left click
// opens beside it, the control window and the setup window. Without a tray host the windows (reached by a
// second launch or the launcher) are the only way in. Each window is made once and only hidden when
// closed; only the first show centres it, later ones keep where the user left it.
#include "app/kit/lesson/LessonMachine.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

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
        // The setup window's content; without it the setup command is `showOnboarding`'s.
        Content onboarding = {};
        std::function<void()> showOnboarding = {}; // default: the control window
        std::function<void()> quit = {};           // the menu's quit; default: the event loop's
    };

    // The control window's height, and its width unless its content needs more (a scroll bar beside the
    // surface).
    static constexpr QSize controlSize{340, 600};
    static constexpr int controlMinHeight = 320;
    static constexpr QSize onboardingSize{560, 700};
    static inline const QString controlTitle = QStringLiteral("Morvaglint");
    static inline const QString onboardingTitle = QStringLiteral("Morvaglint — настройка");
    // Put before the control window's title while a recording runs (the badge of a dock icon elsewhere).
    static inline const QString recordingMark = QStringLiteral("● ");

    explicit MorvaglintApp(Scene scene, QObject* parent = nullptr);
    MorvaglintApp() : MorvaglintApp(Scene{}) {}
    ~MorvaglintApp() override;

    // Shows the tray icon when the desktop has a tray; false when it has none.
    bool showTray();
    // The tray's picture and tooltip for the lesson phase.
    void setPhase(const LessonMachine::Phase& phase);

    // The control window's title tells whether a recording runs.
    void setRecording(bool recording);

    void showControl();
    // The setup window, made on first use.
    void showOnboarding();
    // The setup window when it has been made, else null.
    QWidget* onboardingWindow() const { return onboarding_.get(); }
    // Opens the panel beside the tray icon, or closes it when open.
    void togglePanel();

    QSystemTrayIcon& tray() const { return *tray_; }
    QMenu& menu() const { return *menu_; }
    QWidget& panel() const { return *panel_; }
    QWidget& controlWindow() const { return *control_; }

    // Where the panel of `size` goes: centred under (or, low on the screen, over) a known icon, else near
    // the top right of `available`; always inside `available`.
    static QPoint panelPosition(const QRect& icon, const QSize& size, const QRect& available);
    // A window of `frame` centred in `available`, its height cut to fit.
    static QRect centred(const QRect& frame, const QRect& available);
    // Lays the window out and centres it on the primary screen's available area.
    static void placeCentered(QWidget& window);
    // Un-minimises, shows, raises and activates the window.
    static void bringToFront(QWidget& window);
    // The control window's content: `surface` at its own width and natural height, centred, with a
    // vertical scroll bar beside it when the window is lower than it. Parented to `parent`.
    static QWidget* scrolling(QWidget* surface, QWidget* parent);

private:
    void addShowControlShortcut(QWidget& window);

    Scene scene_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QWidget> panel_;
    std::unique_ptr<QWidget> control_;
    std::unique_ptr<QWidget> onboarding_;
    bool controlPlaced_ = false;
    QSystemTrayIcon* tray_;
};

} // namespace morvaglint::app::ui
