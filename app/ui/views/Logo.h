#pragma once
// The logo, drawn in code: an amber tile with a shadow and a speech bubble holding four level bars.
// BrandMark is the bubble's geometry in the logo's 66 x 66 grid (y downwards); the tray icon draws it too.
#include "app/ui/views/Theme.h"

#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include <array>

class QPainter;

namespace morvaglint::app::ui {

class BrandMark {
public:
    static constexpr double grid = 66;

    // The bubble's outline: a rectangle (11.5, 16.5)-(49.5, 40.5) with corners of radius 5 and a tail
    // below its left half whose tip is at (20.5, 47.5). Built once.
    static const QPainterPath& bubble();
    // The four bars, each 4 wide, 7 apart, centred on y = 28.5.
    static constexpr std::array<QRectF, 4> bars = {QRectF(19, 25, 4, 7), QRectF(26, 21, 4, 15),
                                                   QRectF(33, 23.5, 4, 10), QRectF(40, 26.5, 4, 4)};
};

// The logo at `size` x `size` pixels; hidden from accessibility.
class LogoMark : public QWidget {
public:
    explicit LogoMark(int size, QWidget* parent = nullptr);

    // Draws the logo scaled from the 66 grid into `rect`.
    static void paint(QPainter& painter, const QRectF& rect, Appearance appearance);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace morvaglint::app::ui
