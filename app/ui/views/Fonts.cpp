/*
 * Builds the application's fonts and draws named symbols. registerAll adds a fixed list of font
 * files to the application font database and logs each one that cannot be added. Fonts::text, mono
 * and symbols then ask for their families by name at a pixel size and weight. Symbols looks each
 * name up in the table to find one glyph of the symbol face, and draws two names,
 * waveformCircleFill and wifiExclamationmark, from painter paths instead.
 */
#include "app/ui/views/Fonts.h"

#include "app/kit/support/Log.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include <array>
#include <utility>

namespace morvaglint::app::ui {

namespace {

constexpr const char* textFamily = "Inter";
constexpr const char* monoFamily = "DejaVu Sans Mono";
constexpr const char* symbolFamily = "Material Icons";

// The files of fonts-inter, fonts-dejavu-core and fonts-material-design-icons-iconfont.
constexpr std::array fontFiles = {
    "/usr/share/fonts/opentype/inter/Inter-Regular.otf",
    "/usr/share/fonts/opentype/inter/Inter-Medium.otf",
    "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf",
    "/usr/share/fonts/opentype/inter/Inter-Bold.otf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
};

// Anything the switch does not return for falls back to Normal.
QFont::Weight qtWeight(Weight weight) {
    switch (weight) {
    case Weight::regular: return QFont::Normal;
    case Weight::medium: return QFont::Medium;
    case Weight::semibold: return QFont::DemiBold;
    case Weight::bold: return QFont::Bold;
    }
    return QFont::Normal;
}

QFont make(const char* family, int pixelSize, Weight weight) {
    QFont font(QString::fromLatin1(family));
    // The size is set in pixels, not points, so fonts match the pixel constants the controls lay
    // out with.
    font.setPixelSize(pixelSize);
    font.setWeight(qtWeight(weight));
    return font;
}

constexpr char waveformCircleFill[] = "waveform.circle.fill";
constexpr char wifiExclamationmark[] = "wifi.exclamationmark";

// Searched by a linear scan that returns the first match, so each name must appear only once.
constexpr std::array<std::pair<std::string_view, char16_t>, 23> symbolTable = {{
    {"trash", 0xE872},                         // delete
    {"record.circle", 0xE837},                 // radio_button_checked
    {"pause", 0xE034},                         // pause
    {"arrow.up", 0xE5D8},                      // arrow_upward
    {"hourglass", 0xE88B},                     // hourglass_empty
    {"checkmark", 0xE5CA},                     // check
    {"questionmark", 0xEB8B},                  // question_mark
    {"exclamationmark", 0xE645},               // priority_high
    {"bolt.fill", 0xEA0B},                     // bolt
    {"hand.tap", 0xE913},                      // touch_app
    {"exclamationmark.octagon.fill", 0xE160},  // report
    {"xmark", 0xE5CD},                         // close
    {"mic.slash.fill", 0xE02B},                // mic_off
    {"arrow.down.circle.fill", 0xF181},        // arrow_circle_down
    {"checkmark.circle.fill", 0xE86C},         // check_circle
    {"ellipsis.circle", 0xEF64},               // pending
    {"exclamationmark.triangle.fill", 0xE002}, // warning
    {"questionmark.circle.fill", 0xE887},      // help
    {"exclamationmark.bubble.fill", 0xE87F},   // feedback
    {"phone.arrow.up.right.fill", 0xE61C},     // phone_forwarded
    {"phone.down.fill", 0xE0B1},               // call_end
    {"questionmark.circle", 0xE8FD},           // help_outline
    {"xmark.octagon.fill", 0xE99A},            // dangerous
}};

constexpr char16_t graphicEq = 0xE1B8;

} // namespace

bool Fonts::registerAll() {
    bool all = true;
    for (const char* file : fontFiles) {
        // addApplicationFont returns -1 for a file it cannot load. Each failure is logged and the
        // rest still load, and the result is true only when every file was added.
        if (QFontDatabase::addApplicationFont(QString::fromUtf8(file)) < 0) {
            log(std::string("ui: font not found, using the nearest installed face: ") + file);
            all = false;
        }
    }
    return all;
}

QFont Fonts::text(int pixelSize, Weight weight) { return make(textFamily, pixelSize, weight); }

QFont Fonts::mono(int pixelSize, Weight weight) { return make(monoFamily, pixelSize, weight); }

QFont Fonts::symbols(int pixelSize) {
    QFont font = make(symbolFamily, pixelSize, Weight::regular);
    // The face has one weight; synthesised bold would only smear the outlines.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

std::optional<char16_t> Symbols::glyph(std::string_view name) {
    for (const auto& [symbol, code] : symbolTable)
        if (symbol == name) return code;
    return std::nullopt;
}

bool Symbols::known(std::string_view name) {
    // The two drawn names are not in the table but still count as known.
    return glyph(name) || name == waveformCircleFill || name == wifiExclamationmark;
}

void Symbols::paint(QPainter& painter, std::string_view name, const QRectF& rect, int pixelSize,
                    const QColor& color) {
    // save and restore leave the caller's pen, brush, font and hints as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (name == waveformCircleFill) {
        // No filled waveform disc in the face: a disc with the equaliser glyph cut out of it.
        QRectF disc(0, 0, pixelSize, pixelSize);
        disc.moveCenter(rect.center());
        QPainterPath glyphPath;
        QFont font = Fonts::symbols(int(pixelSize * 0.7));
        glyphPath.addText(0, 0, font, QString(QChar(graphicEq)));
        QRectF bounds = glyphPath.boundingRect();
        glyphPath.translate(rect.center() - bounds.center());
        QPainterPath shape;
        shape.addEllipse(disc);
        // Subtracting the glyph path leaves a hole in its shape, so the background shows through.
        painter.fillPath(shape.subtracted(glyphPath), color);
    } else if (name == wifiExclamationmark) {
        // The face's filled wedge is a blob at text size: two open arcs and a dot, and an exclamation mark
        // beside them, drawn with strokes that stay apart even at 13 px.
        const double s = pixelSize;
        QRectF box(0, 0, s, s);
        box.moveCenter(rect.center());
        // Stroke width is 11 % of the size but never below 1.3 px: 13 px gives 1.43, and 10 px
        // gives 1.3.
        QPen pen(color, std::max(1.3, s * 0.11), Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Both arcs centre on a point low on the left. drawArc takes sixteenths of a degree, so
        // each sweeps 90 degrees starting at 45, the upper quarter of its circle.
        const QPointF base(box.left() + 0.38 * s, box.top() + 0.84 * s);
        for (double radius : {0.34 * s, 0.64 * s}) {
            QRectF arc(base.x() - radius, base.y() - radius, 2 * radius, 2 * radius);
            painter.drawArc(arc, 45 * 16, 90 * 16);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(base, 0.1 * s, 0.1 * s);
        // The exclamation mark stands at 0.9 of the box width, as a stroke from 0.2 to 0.58 with a
        // dot at 0.84, level with the arcs' dot.
        const double bangX = box.left() + 0.9 * s;
        painter.setPen(pen);
        painter.drawLine(QPointF(bangX, box.top() + 0.2 * s), QPointF(bangX, box.top() + 0.58 * s));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(bangX, box.top() + 0.84 * s), 0.09 * s, 0.09 * s);
    } else if (auto code = glyph(name)) {
        painter.setFont(Fonts::symbols(pixelSize));
        painter.setPen(color);
        painter.drawText(rect, Qt::AlignCenter, QString(QChar(*code)));
    }
    painter.restore();
}

} // namespace morvaglint::app::ui
