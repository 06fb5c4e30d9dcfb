#pragma once
// The product's colours: each named colour has a light and a dark value, resolved when it is painted
// against the appearance of the widget it is painted in, so a switch needs only a repaint.
#include <QColor>

#include <cstdint>

class QWidget;

namespace morvaglint::app::ui {

enum class Appearance { light, dark };

namespace Theme {

// The corner radius of the popover's cards and of the banner.
constexpr double cardRadius = 14;

struct Color {
    uint32_t light = 0; // 0xRRGGBB
    uint32_t dark = 0;

    QColor resolve(Appearance appearance) const;
    // Resolved against the appearance of `widget` (see appearanceOf).
    QColor on(const QWidget* widget) const;
};

constexpr Color dyn(uint32_t light, uint32_t dark) { return {light, dark}; }

inline constexpr Color page = dyn(0xF4F5F7, 0x0A0C0F);
inline constexpr Color surface = dyn(0xFFFFFF, 0x14171C);
inline constexpr Color tint = dyn(0xF1F2F5, 0x1B1E24);
inline constexpr Color hair = dyn(0xE1E4E9, 0x272C34);
inline constexpr Color ink = dyn(0x0C0F14, 0xEDEFF3);
inline constexpr Color mut = dyn(0x565E6B, 0x9AA2AE);
inline constexpr Color amber = dyn(0xFFB224, 0xFFB224);
inline constexpr Color onAmber = dyn(0x0C0F14, 0x0C0F14);
inline constexpr Color amberText = dyn(0x8A5A00, 0xFFC857);
inline constexpr Color logoLine = dyn(0x0C0F14, 0x8B94A3);
inline constexpr Color logoShadow = dyn(0x0C0F14, 0x000000);
inline constexpr Color ok = dyn(0x17744A, 0x52D696);
inline constexpr Color okBg = dyn(0xE2F4EA, 0x0F2A1D);
inline constexpr Color err = dyn(0xB42318, 0xFF918A);
inline constexpr Color errBg = dyn(0xFDECEB, 0x2D1616);
inline constexpr Color info = dyn(0x2F3D57, 0xB9C5DB);
inline constexpr Color infoBg = dyn(0xECF0F6, 0x1A2130);
inline constexpr Color warn = dyn(0x7A4F00, 0xFFC857);
inline constexpr Color warnBg = dyn(0xFFF3D6, 0x3A2C0C);
inline constexpr Color rec = dyn(0xD93036, 0xFF6369);

// The desktop's colours that have no name in the table: text on a panel and the two badge colours of
// the tray icon, fixed per appearance.
QColor label(Appearance appearance);
QColor systemRed(Appearance appearance);
QColor systemOrange(Appearance appearance);

// The appearance a widget is painted in: the nearest one forced on it or an ancestor (render modes
// force light; a picture may force dark on a part), else the desktop's.
Appearance appearanceOf(const QWidget* widget);
void forceAppearance(QWidget* widget, Appearance appearance);

// The desktop's appearance (process-wide; set by AppearanceWatcher). Setting it repaints every window.
Appearance systemAppearance();
void setSystemAppearance(Appearance appearance);

} // namespace Theme

} // namespace morvaglint::app::ui
