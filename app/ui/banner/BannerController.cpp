/*
 * Shows a banner panel while the controller's open questions call for a kind of banner, and hides
 * it when they no longer do. Each controller change runs refresh, which makes the panel lazily on
 * the first show, places it on the screen under the cursor and brings it to the front. A delayed
 * check then asks whether the panel is really visible. If it is not, the check switches the
 * activation policy to accessory once and shows the panel again. When the banner is later hidden,
 * the policy goes back to regular. All window work is done through BannerPlatform.
 */
#include "app/ui/banner/BannerController.h"

#include "app/kit/support/Log.h"

#include <QPointer>

#include <utility>

namespace morvaglint::app::ui {

namespace {

std::string kindName(BannerView::Kind kind) { return std::string(BannerView::rawValue(kind)); }
std::string boolText(bool value) { return value ? "true" : "false"; }

} // namespace

// Delegates to the main constructor with the Qt platform built from `actions`.
BannerController::BannerController(AppController& controller, const ViewActions& actions, QObject* parent)
    : BannerController(controller, makeQtBannerPlatform(actions), parent) {}

BannerController::BannerController(AppController& controller, std::unique_ptr<BannerPlatform> platform,
                                   QObject* parent)
    : QObject(parent), controller_(controller), platform_(std::move(platform)) {
    // The subscription is kept so that the destructor can disconnect it and changes stop reaching
    // a destroyed controller.
    subscription_ = controller_.changed().connect([this] { refresh(); });
}

BannerController::~BannerController() { controller_.changed().disconnect(subscription_); }

// A screen named "A" with a 1920×1080 geometry gives "A 1920x1080".
std::string BannerController::screenName(const std::optional<BannerPlatform::Screen>& screen) {
    if (!screen) return "no screen";
    return screen->name + " " + std::to_string(screen->geometry.width()) + "x" +
           std::to_string(screen->geometry.height());
}

// The frame sits at the top right of the usable area, inset by the margins. With usable x = 0,
// width = 1440 and y = 25, it lands at x = 1440 − width − rightMargin and y = 25 + topMargin.
QRect BannerController::frameOn(const BannerPlatform::Screen& screen) {
    const QRect& usable = screen.available;
    return {usable.x() + usable.width() - BannerView::width - rightMargin, usable.y() + topMargin, BannerView::width,
            BannerView::height};
}

// The screen that contains the cursor wins, then the primary screen when its index is valid, then
// the first screen; with no screens there is none.
std::optional<BannerPlatform::Screen> BannerController::screenUnder(QPoint cursor,
                                                                   const std::vector<BannerPlatform::Screen>& screens,
                                                                   std::optional<size_t> primary) {
    for (const auto& screen : screens)
        if (screen.geometry.contains(cursor)) return screen;
    if (primary && *primary < screens.size()) return screens[*primary];
    if (!screens.empty()) return screens.front();
    return std::nullopt;
}

void BannerController::refresh() {
    const OpenQuestions questions = OpenQuestions::of(controller_);
    const std::optional<BannerView::Kind> kind = BannerView::kindFor(questions);
    // The card follows every change, as a view that observes the controller would.
    if (panelMade_) platform_->apply(questions);

    if (!kind) {
        // Nothing is shown, so there is nothing to order out or log.
        if (!shown_) return;
        shown_.reset();
        if (panelMade_) platform_->orderOut();
        log("banner: hidden");
        // The policy is restored only when this controller was the one that switched it.
        if (accessoryForBanner_) {
            accessoryForBanner_ = false;
            platform_->setActivationPolicy(BannerPlatform::Policy::regular);
            log("banner: back to a Dock app");
        }
        return;
    }
    // The same kind is already up, so it is neither placed nor brought forward again.
    if (shown_ == kind) return;

    const std::optional<BannerView::Kind> previous = std::exchange(shown_, kind);
    // The first show makes the panel and feeds it, since the apply above was skipped while no
    // panel existed.
    if (!panelMade_) {
        platform_->makePanel();
        panelMade_ = true;
        platform_->apply(questions);
    }
    place();
    platform_->orderFront();
    const std::string screen = screenName(platform_->panelScreen());
    if (previous)
        log("banner: " + kindName(*kind) + " shown (was " + kindName(*previous) + ") on " + screen);
    else
        log("banner: " + kindName(*kind) + " shown on " + screen);

    // QPointer skips the check if this controller is gone by then; the captured kind lets
    // ensureVisible ignore a check for a kind that has since changed.
    platform_->after(visibilityCheckAfter, [self = QPointer(this), k = *kind] {
        if (self) self->ensureVisible(k);
    });
}

void BannerController::ensureVisible(BannerView::Kind kind) {
    if (shown_ != kind || !panelMade_) return;
    const bool visible = platform_->panelVisible();
    log("banner: " + kindName(kind) + " visible: " + boolText(visible));
    // Once switched, it is not switched a second time, so only one switch is ever made per
    // showing.
    if (visible || accessoryForBanner_) return;

    log("banner: " + kindName(kind) +
        " is NOT visible (a full-screen app on this Space?) — showing it as a menu-bar app");
    accessoryForBanner_ = true;
    platform_->setActivationPolicy(BannerPlatform::Policy::accessory);
    platform_->orderOut();
    place();
    platform_->orderFront();
    // The second check only logs the result; no further attempt follows.
    platform_->after(visibilityCheckAfter, [self = QPointer(this), kind] {
        if (!self || !self->panelMade_) return;
        log("banner: " + kindName(kind) + " visible after the switch: " + boolText(self->platform_->panelVisible()));
    });
}

void BannerController::place() {
    auto screen = screenUnder(platform_->cursor(), platform_->screens(), platform_->primaryScreen());
    if (!screen) return; // nowhere to go: it stays where it is
    platform_->setFrame(frameOn(*screen));
}

} // namespace morvaglint::app::ui
