/*
 * Paints the logo into any rectangle by scaling its 66-unit grid: first an offset shadow, then the
 * amber rounded tile with its outline, then the white bubble with its outline, then the four bars
 * on top. The bubble's path is built once on first use and returned by reference to every caller.
 * LogoMark only passes its own rectangle and appearance to the static paint(), so any other
 * painter can draw the same logo.
 */
#include "app/ui/views/Logo.h"

#include <QPainter>

namespace morvaglint::app::ui {

const QPainterPath& BrandMark::bubble() {
    // A function-local static, so the path is built on the first call only and every later call
    // returns the same object.
    static const QPainterPath path = [] {
        // The corners are right angles, so each tangent arc of radius 5 is a quarter circle.
        QPainterPath p;
        p.moveTo(16.5, 16.5);
        p.lineTo(44.5, 16.5);
        // Each arc starts where the previous edge ends; a sweep of -90 runs clockwise on screen,
        // from the top of the corner to its side.
        p.arcTo(QRectF(39.5, 16.5, 10, 10), 90, -90);
        p.arcTo(QRectF(39.5, 30.5, 10, 10), 0, -90);
        // From the bottom-right corner (44.5, 40.5) the bottom edge runs left to the tail's right
        // root, down to the tip and back up to (20.5, 40.5).
        p.lineTo(29, 40.5);
        p.lineTo(20.5, 47.5);
        p.lineTo(20.5, 40.5);
        p.lineTo(16.5, 40.5);
        p.arcTo(QRectF(11.5, 30.5, 10, 10), 270, -90);
        p.arcTo(QRectF(11.5, 16.5, 10, 10), 180, -90);
        p.closeSubpath();
        return p;
    }();
    return path;
}

LogoMark::LogoMark(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QString());
}

void LogoMark::paint(QPainter& painter, const QRectF& rect, Appearance appearance) {
    // Saved and restored so the caller's transform, pen and hints are left as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.topLeft());
    // For example, a 34-pixel mark scales each grid unit to about 0.515 pixels, so the 57-unit
    // tile comes out about 29 pixels wide.
    painter.scale(rect.width() / BrandMark::grid, rect.height() / BrandMark::grid);

    QPainterPath tile;
    tile.addRoundedRect(QRectF(2, 2, 57, 57), 17, 17);
    // The shadow is painted first and shifted 4 units down and right, so the tile covers all of it
    // except a sliver along the bottom and right.
    painter.fillPath(tile.translated(4, 4), Theme::logoShadow.resolve(appearance));
    painter.fillPath(tile, Theme::amber.resolve(appearance));
    painter.strokePath(tile, QPen(Theme::logoLine.resolve(appearance), 2));

    painter.fillPath(BrandMark::bubble(), Qt::white);
    QPen line(Theme::logoLine.resolve(appearance), 2, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    line.setMiterLimit(10);
    painter.strokePath(BrandMark::bubble(), line);

    QPainterPath bars;
    for (const QRectF& bar : BrandMark::bars) bars.addRoundedRect(bar, 2, 2);
    painter.fillPath(bars, Theme::onAmber.resolve(appearance));
    painter.restore();
}

void LogoMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), Theme::appearanceOf(this));
}

} // namespace morvaglint::app::ui
