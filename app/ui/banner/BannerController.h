#pragma once
// Puts the proposal banner on screen: one floating panel at the top right of the screen under the mouse,
// shown, switched or hidden on every change of the controller by the card that is due. A panel found not
// visible shortly after it is shown makes the application a tray-only one (its windows leave the task
// bar) and is shown again; the application takes its task-bar place back when no card is due any more.
// Every decision is logged with the prefix "banner: ". Main thread.
#include "app/kit/AppController.h"
#include "app/ui/banner/BannerView.h"
#include "app/ui/views/ViewActions.h"

#include <QObject>
#include <QPoint>
#include <QRect>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app::ui {

// The panel and the desktop around it, so that the controller's decisions can be made without a
// display. Coordinates are the desktop's, top-left origin. Main thread.
class BannerPlatform {
public:
    struct Screen {
        std::string name;
        QRect geometry;  // the whole screen
        QRect available; // less the panels and docks of the desktop
    };
    enum class Policy { regular, accessory };

    virtual ~BannerPlatform() = default;

    // The panel, made hidden; called once.
    virtual void makePanel() = 0;
    // The panel's card redraws from the controller's open questions.
    virtual void apply(const OpenQuestions& questions) = 0;
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual void setFrame(const QRect& frame) = 0;
    // The screen the panel is on; none when it is on none.
    virtual std::optional<Screen> panelScreen() const = 0;
    // Whether the panel can be seen now.
    virtual bool panelVisible() const = 0;

    // Every screen in the desktop's order, and which of them is the primary one.
    virtual std::vector<Screen> screens() const = 0;
    virtual std::optional<size_t> primaryScreen() const = 0;
    virtual QPoint cursor() const = 0;

    virtual void setActivationPolicy(Policy policy) = 0;
    // Runs `task` on the main thread after `delay`.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

class BannerController : public QObject {
public:
    static constexpr std::chrono::milliseconds visibilityCheckAfter{600};
    static constexpr int rightMargin = 12, topMargin = 10;

    // Subscribes itself to controller.changed(); evaluates nothing at creation. The controller must
    // outlive it.
    BannerController(AppController& controller, const ViewActions& actions, QObject* parent = nullptr);
    // The same on another panel and desktop.
    BannerController(AppController& controller, std::unique_ptr<BannerPlatform> platform, QObject* parent = nullptr);
    ~BannerController() override;

    void refresh();

    std::optional<BannerView::Kind> shown() const { return shown_; }
    bool accessoryForBanner() const { return accessoryForBanner_; }

    // "no screen", or "<name> <W>x<H>".
    static std::string screenName(const std::optional<BannerPlatform::Screen>& screen);
    // The panel's frame at the top right of `screen`'s usable area.
    static QRect frameOn(const BannerPlatform::Screen& screen);
    // The screen under `cursor`, else the primary one, else the first; none when there are none.
    static std::optional<BannerPlatform::Screen> screenUnder(QPoint cursor,
                                                             const std::vector<BannerPlatform::Screen>& screens,
                                                             std::optional<size_t> primary);

private:
    void ensureVisible(BannerView::Kind kind);
    void place();

    AppController& controller_;
    std::unique_ptr<BannerPlatform> platform_;
    uint64_t subscription_;
    bool panelMade_ = false;
    bool accessoryForBanner_ = false;
    std::optional<BannerView::Kind> shown_;
};

// The Qt panel: a frameless tool window that stays on top, takes no focus and is not activated when
// shown, translucent where a compositor draws it and otherwise cut to the card so that its empty area
// neither takes clicks nor draws black.
std::unique_ptr<BannerPlatform> makeQtBannerPlatform(const ViewActions& actions,
                                                     const Clock& clock = CountdownText::systemClock());

} // namespace morvaglint::app::ui
