#pragma once
// The product's faces: Inter for text, DejaVu Sans Mono for the monospaced texts, Material Icons for the
// symbols. Registered from the installed Debian packages at start, so every machine draws the same
// letters, offscreen renders included. Sizes are pixels: the look's point sizes are logical pixels.
#include <QFont>
#include <QString>

#include <optional>
#include <string_view>

class QPainter;
class QRectF;

namespace morvaglint::app::ui {

enum class Weight { regular, medium, semibold, bold };

class Fonts {
public:
    // Registers the three faces; a missing file is logged and the nearest installed face is used instead.
    // Returns true when all were found. Call once, after the application object exists.
    static bool registerAll();

    static QFont text(int pixelSize, Weight weight = Weight::regular);
    static QFont mono(int pixelSize, Weight weight = Weight::regular);
    static QFont symbols(int pixelSize);
};

// The symbol names the views use, mapped to their glyphs in the symbol face.
class Symbols {
public:
    // The glyph of a name; none for a name the table lacks or for a drawn composite.
    static std::optional<char16_t> glyph(std::string_view name);
    static bool known(std::string_view name);
    // Draws the symbol centred in `rect` at `pixelSize` in `color`; an unknown name draws nothing.
    static void paint(QPainter& painter, std::string_view name, const QRectF& rect, int pixelSize,
                      const QColor& color);
};

} // namespace morvaglint::app::ui
