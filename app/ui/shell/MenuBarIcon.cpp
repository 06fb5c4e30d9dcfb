/*
 * Draws the tray icon on a 64-unit grid and turns it into images and a multi-size QIcon. `draw`
 * maps the target rectangle to whole device pixels, runs `drawOnGrid` on a transparent layer of
 * that size and lays the layer over the caller's painter. `image` renders one square size,
 * `tinted` recolours it, and `trayIcon` collects one pixmap per tray size. `MenuBarLabel::of` maps
 * each lesson phase to a kind and its tooltip text.
 */
#include "app/ui/shell/MenuBarIcon.h"

#include "app/ui/views/Logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <type_traits>

namespace morvaglint::app::ui {

namespace {

// Units of the drawing space `drawOnGrid` works in; `draw` scales it to the target, so an 18-pixel
// rectangle gives 18/64 pixel per unit.
constexpr double iconGrid = 64;
// Where the logo's 66 grid lands on the icon's 64 grid: p -> 1.5 p + offset.
constexpr double markScale = 1.5;
constexpr QPointF markOffset(-13.75, -16);

// One pixmap is rendered per size, so the QIcon can hand the tray the closest match to the size it
// asks for.
constexpr std::array trayPixels = {16, 18, 22, 24, 32, 36, 48};

QPainterPath triangle(QPointF a, QPointF b, QPointF c) {
    QPainterPath path;
    path.moveTo(a);
    path.lineTo(b);
    path.lineTo(c);
    path.closeSubpath();
    return path;
}

void fillAndStroke(QPainter& painter, const QPainterPath& path, const QColor& color, double width) {
    painter.fillPath(path, color);
    painter.strokePath(path, QPen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
}

// Paints the mark first; for any kind but idle it then clears a gap where the badge goes (a
// triangle for problem, a circle otherwise) and paints the badge into it. Clear leaves transparent
// pixels, so the painter's target must start transparent, as `draw`'s layer does.
void drawOnGrid(MenuBarIcon::Kind kind, QPainter& painter, const QColor& ink, Appearance appearance) {
    using Kind = MenuBarIcon::Kind;
    painter.setRenderHint(QPainter::Antialiasing);

    // Saved and restored so that the mark's offset and scale do not reach the badge, whose
    // coordinates are on the icon's own grid.
    painter.save();
    painter.translate(markOffset);
    painter.scale(markScale, markScale);
    painter.strokePath(BrandMark::bubble(), QPen(ink, 2.6, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    QPainterPath bars;
    for (const QRectF& bar : BrandMark::bars) bars.addRoundedRect(bar, 2, 2);
    painter.fillPath(bars, ink);
    painter.restore();

    if (kind == Kind::idle) return;

    QRectF disc(34, 34, 28, 28);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    if (kind == Kind::problem) {
        // The stroke of width 4 widens the cut by 2 beyond the triangle's edges, leaving a margin
        // around the badge triangle drawn below.
        fillAndStroke(painter, triangle({48, 28}, {69, 64}, {27, 64}), Qt::black, 4);
    } else {
        QPainterPath gap;
        // The gap's circle has centre 48,48 and radius 18.5; the disc has the same centre and
        // radius 14, so a ring 4.5 units wide stays clear around the badge.
        gap.addEllipse(QRectF(29.5, 29.5, 37, 37));
        painter.fillPath(gap, Qt::black);
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    QPainterPath badge;
    badge.addEllipse(disc);
    switch (kind) {
    // Idle has already returned; this case only keeps the switch complete.
    case Kind::idle: break;
    case Kind::recording: painter.fillPath(badge, Theme::systemRed(appearance)); break;
    case Kind::paused: {
        painter.fillPath(badge, Theme::systemOrange(appearance));
        QPainterPath pause;
        pause.addRoundedRect(QRectF(42, 41, 4, 14), 1.5, 1.5);
        pause.addRoundedRect(QRectF(50, 41, 4, 14), 1.5, 1.5);
        painter.fillPath(pause, Qt::white);
        break;
    }
    case Kind::uploading: {
        painter.fillPath(badge, ink);
        QPainterPath arrow;
        arrow.moveTo(48, 55);
        arrow.lineTo(48, 41);
        arrow.moveTo(41.5, 47.5);
        arrow.lineTo(48, 41);
        arrow.lineTo(54.5, 47.5);
        // The arrow is cut out of the ink disc rather than painted, so it stays transparent, and
        // `tinted` leaves it transparent too.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.strokePath(arrow, QPen(Qt::black, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        break;
    }
    case Kind::problem: {
        fillAndStroke(painter, triangle({48, 34}, {63, 60}, {33, 60}), ink, 3);
        QPainterPath mark;
        mark.addRoundedRect(QRectF(46.25, 42, 3.5, 10), 1.75, 1.75);
        mark.addEllipse(QRectF(46, 54, 4, 4));
        // The exclamation mark is cut out of the ink triangle for the same reason as the upload
        // arrow.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillPath(mark, Qt::black);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        break;
    }
    }
}

} // namespace

std::string_view MenuBarIcon::rawValue(Kind kind) {
    switch (kind) {
    case Kind::idle: return "idle";
    case Kind::recording: return "recording";
    case Kind::paused: return "paused";
    case Kind::uploading: return "uploading";
    case Kind::problem: return "problem";
    }
    // Reached only for a value outside the enum's named kinds.
    return "idle";
}

std::optional<MenuBarIcon::Kind> MenuBarIcon::parse(std::string_view raw) {
    // Linear search over every kind; since the names differ, `parse(rawValue(k))` gives back `k`
    // for each kind.
    for (Kind kind : allKinds)
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

// Recording and paused have fixed red and orange badges that tinting would paint over.
bool MenuBarIcon::isTemplate(Kind kind) { return kind != Kind::recording && kind != Kind::paused; }

void MenuBarIcon::draw(Kind kind, QPainter& painter, const QRectF& rect, const QColor& ink, Appearance appearance) {
    // The icon is drawn on a layer of its own, in device pixels, and laid over the target afterwards:
    // clearing on the layer can then never erase the target's pixels.
    QTransform toDevice = painter.deviceTransform();
    QRectF deviceRect = toDevice.mapRect(rect);
    // Rounding outwards covers every touched pixel: a rect from 0.5 to 36.5 device pixels gives
    // origin 0 and end 37, so a 37-pixel layer.
    QPoint origin(int(std::floor(deviceRect.left())), int(std::floor(deviceRect.top())));
    QPoint end(int(std::ceil(deviceRect.right())), int(std::ceil(deviceRect.bottom())));
    QSize size(end.x() - origin.x(), end.y() - origin.y());
    // A rect that maps to zero width or height leaves nothing to draw.
    if (size.isEmpty()) return;

    QImage layer(size, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter onLayer(&layer);
        // The painter's device transform shifted by minus the origin, so each logical point lands
        // on the same device pixel, counted from the layer's corner.
        onLayer.setTransform(toDevice * QTransform::fromTranslate(-origin.x(), -origin.y()));
        onLayer.translate(rect.topLeft());
        // For a 32-pixel image the scale is 0.5, so grid point 48 lands on pixel 24.
        onLayer.scale(rect.width() / iconGrid, rect.height() / iconGrid);
        drawOnGrid(kind, onLayer, ink, appearance);
    }

    painter.save();
    painter.resetTransform();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The layer is in device pixels already: undo the scale of a high-density device, which stays in
    // the device transform after the reset.
    painter.setTransform(painter.deviceTransform().inverted());
    painter.drawImage(origin, layer);
    painter.restore();
}

QImage MenuBarIcon::image(Kind kind, int pixels, Appearance appearance) {
    QImage picture(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    // Template kinds are drawn black because `tinted` replaces their colour afterwards.
    QColor ink = isTemplate(kind) ? QColor(Qt::black) : Theme::label(appearance);
    draw(kind, painter, QRectF(0, 0, pixels, pixels), ink, appearance);
    return picture;
}

QImage MenuBarIcon::tinted(QImage image, const QColor& color) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // SourceAtop keeps each pixel's alpha and replaces only its colour, so antialiased edges keep
    // their partial coverage.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(image.rect(), color);
    return image;
}

QIcon MenuBarIcon::trayIcon(Kind kind, Appearance panel) {
    QIcon icon;
    for (int pixels : trayPixels) {
        QImage picture = image(kind, pixels, panel);
        if (isTemplate(kind)) picture = tinted(picture, Theme::label(panel));
        icon.addPixmap(QPixmap::fromImage(picture));
    }
    return icon;
}

// RecorderDown and Failed share the problem icon, Uploading and Stopping the uploading one; every
// other phase falls to idle.
MenuBarLabel MenuBarLabel::of(const LessonMachine::Phase& phase) {
    using Kind = MenuBarIcon::Kind;
    return std::visit(
        [](const auto& p) -> MenuBarLabel {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, LessonMachine::RecorderDown> || std::is_same_v<P, LessonMachine::Failed>)
                return {Kind::problem, QStringLiteral("Morvaglint: сбой")};
            else if constexpr (std::is_same_v<P, LessonMachine::Recording>)
                return {Kind::recording, QStringLiteral("Morvaglint: идёт запись")};
            else if constexpr (std::is_same_v<P, LessonMachine::Paused>)
                return {Kind::paused, QStringLiteral("Morvaglint: пауза")};
            else if constexpr (std::is_same_v<P, LessonMachine::Uploading> ||
                               std::is_same_v<P, LessonMachine::Stopping>)
                return {Kind::uploading, QStringLiteral("Morvaglint: загрузка")};
            else
                return {Kind::idle, QStringLiteral("Morvaglint")};
        },
        phase);
}

} // namespace morvaglint::app::ui
