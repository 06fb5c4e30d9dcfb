#pragma once
// The banner's window: a frameless tool window that stays above the others, takes no focus and is not
// activated when shown, holding one BannerView. Where a compositor draws the desktop its empty area is
// transparent; it is cut to the card in any case, so that the empty area takes no clicks and, without
// a compositor, draws no black. Main thread.
#include "app/ui/banner/BannerController.h"
#include "app/ui/banner/BannerView.h"

#include <QWidget>

namespace morvaglint::app::ui {

class BannerPanel : public QWidget {
public:
    static constexpr const char* title = "Morvaglint";

    BannerPanel(const ViewActions& actions, const Clock& clock, QWidget* parent = nullptr);

    // The card redraws, and the window is cut to it.
    void apply(const OpenQuestions& questions);

    BannerView* view() const { return view_; }
    bool composited() const { return composited_; }
    // Where the window takes clicks and draws: the card's rounded rectangle.
    QRegion cardRegion() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BannerView* view_;
    bool composited_;
};

// Whether a compositor draws the desktop (an X11 compositing manager holds its selection); false elsewhere.
bool compositorRunning();

// Marks the application's windows other than `except` as left out of (or back in) the task bar, where
// the desktop supports it: the stand-in of leaving and rejoining the Dock.
void setWindowsInTaskBar(bool inTaskBar, const QWidget* except);

} // namespace morvaglint::app::ui
