/*
 * Resolves the two-value colours into QColors for one appearance and decides which appearance a
 * widget is painted in: a property forced on the widget or its nearest ancestor wins, else the
 * process-wide desktop value. Changing the desktop value repaints the top-level windows, because
 * every colour is resolved again at paint time.
 */
#include "app/ui/views/Theme.h"

#include <QApplication>
#include <QVariant>
#include <QWidget>

#include <atomic>

namespace morvaglint::app::ui {

namespace {

constexpr const char* appearanceProperty = "morvaglintAppearance";

// Atomic, so it can be read from any thread; it stays light until setSystemAppearance is first
// called.
std::atomic<Appearance> desktopAppearance{Appearance::light};

} // namespace

QColor Theme::Color::resolve(Appearance appearance) const {
    uint32_t rgb = appearance == Appearance::dark ? dark : light;
    // Unpacks 0xRRGGBB: for example, 0x565E6B gives red 0x56, green 0x5E and blue 0x6B, and the
    // top byte is ignored.
    return QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

QColor Theme::Color::on(const QWidget* widget) const { return resolve(appearanceOf(widget)); }

QColor Theme::label(Appearance appearance) {
    return appearance == Appearance::dark ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
}

QColor Theme::systemRed(Appearance appearance) {
    return appearance == Appearance::dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
}

QColor Theme::systemOrange(Appearance appearance) {
    return appearance == Appearance::dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
}

Appearance Theme::appearanceOf(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        QVariant forced = w->property(appearanceProperty);
        // Any stored value other than dark's int reads as light.
        if (forced.isValid()) return forced.toInt() == int(Appearance::dark) ? Appearance::dark : Appearance::light;
    }
    return systemAppearance();
}

void Theme::forceAppearance(QWidget* widget, Appearance appearance) {
    widget->setProperty(appearanceProperty, int(appearance));
    widget->update();
}

Appearance Theme::systemAppearance() { return desktopAppearance.load(); }

void Theme::setSystemAppearance(Appearance appearance) {
    // exchange hands back the old value, so setting the same appearance again repaints nothing.
    if (desktopAppearance.exchange(appearance) == appearance) return;
    // Colours resolve at paint time, so a repaint is the whole switch.
    for (QWidget* window : QApplication::topLevelWidgets()) window->update();
}

} // namespace morvaglint::app::ui
