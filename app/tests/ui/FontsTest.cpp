/*
 * Checks that the font helpers resolve to the bundled faces at pixel sizes, that every weight
 * picks a face of its own, that every symbol name in use maps to a glyph the symbols face really
 * has, and that the one composite symbol stays readable when painted at its 13 px size. QFontInfo
 * reports the face Qt actually matched, not the one asked for, so a face that failed to load shows
 * up as a different family or style.
 */
#include "app/ui/views/Fonts.h"
#include "ui/UiTesting.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace morvaglint::app::ui;

TEST(Fonts, TheProductFacesAreTheOnesDrawn) {
    EXPECT_EQ(QFontInfo(Fonts::text(12)).family(), QStringLiteral("Inter"));
    EXPECT_EQ(QFontInfo(Fonts::mono(11)).family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(QFontInfo(Fonts::symbols(10)).family(), QStringLiteral("Material Icons"));
    // A point size would give a pixel size that depends on the screen's DPI, so an exact 12 only
    // holds if the helper sets pixels.
    EXPECT_EQ(QFontInfo(Fonts::text(12)).pixelSize(), 12) << "sizes are pixels";

    // Each weight has a face of its own, not a synthesised one.
    struct Case {
        // Compared below with QFontInfo::styleName, which names the matched face, so each weight
        // must resolve to its own face file.
        Weight weight;
        const char* style;
    };
    for (const Case& c : {Case{Weight::regular, "Regular"}, Case{Weight::medium, "Medium"},
                          Case{Weight::semibold, "Semi Bold"}, Case{Weight::bold, "Bold"}})
        EXPECT_EQ(QFontInfo(Fonts::text(13, c.weight)).styleName(), QString::fromLatin1(c.style));
}

// Symbols::glyph yields an optional code point; inFont then checks that the symbols face has that
// character.
TEST(Symbols, EveryNameHasAGlyphInTheFace) {
    QFontMetrics metrics(Fonts::symbols(24));
    const char* names[] = {"trash", "record.circle", "pause", "arrow.up", "hourglass", "checkmark", "questionmark",
                           "exclamationmark", "bolt.fill", "hand.tap", "exclamationmark.octagon.fill", "xmark",
                           "mic.slash.fill", "arrow.down.circle.fill",
                           "checkmark.circle.fill", "ellipsis.circle", "exclamationmark.triangle.fill",
                           "questionmark.circle.fill", "exclamationmark.bubble.fill", "phone.arrow.up.right.fill",
                           "phone.down.fill", "questionmark.circle", "xmark.octagon.fill"};
    for (const char* name : names) {
        auto glyph = Symbols::glyph(name);
        ASSERT_TRUE(glyph) << name;
        EXPECT_TRUE(metrics.inFont(QChar(*glyph))) << name;
    }
    // Composite names are known to Symbols but have no single glyph, since they are painted from
    // several parts.
    for (const char* drawn : {"waveform.circle.fill", "wifi.exclamationmark"}) {
        EXPECT_TRUE(Symbols::known(drawn)) << drawn << " is drawn as a composite";
        EXPECT_FALSE(Symbols::glyph(drawn)) << drawn;
    }
    // Lookup is case-sensitive, and an empty name is not known.
    EXPECT_FALSE(Symbols::known("Trash"));
    EXPECT_FALSE(Symbols::known(""));
}

// The server-problem symbol at the 13 px it is shown at: open strokes with gaps between them (the
// exclamation mark's bar apart from its dot), not a filled blob.
TEST(Symbols, ServerProblemSymbolIsLegibleAtThirteenPixels) {
    constexpr int size = 13;
    // Starting fully transparent means any alpha left afterwards is ink from the symbol alone.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        Symbols::paint(painter, "wifi.exclamationmark", QRectF(0, 0, size, size), size, Qt::black);
    }
    // Alpha above 96 of 255 counts only well-covered pixels, so a faint antialiased fringe does
    // not count as ink.
    auto ink = [&](int x, int y) { return qAlpha(image.pixel(x, y)) > 96; };
    int inked = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) inked += ink(x, y);
    // With 169 pixels the ink must cover more than 16 (169 / 10) and fewer than 59 (169 * 35 /
    // 100).
    EXPECT_GT(inked, size * size / 10) << "it draws";
    EXPECT_LT(inked, size * size * 35 / 100) << "strokes, not a blob";
    // The exclamation mark's column: bar, gap, dot.
    const int bang = int(0.9 * size);
    auto column = [&](int y) { return ink(bang, y) || ink(bang - 1, y); };
    // Rows int(4.55) = 4 for the bar, int(9.1) = 9 for the gap and int(10.92) = 10 for the dot.
    EXPECT_TRUE(column(int(0.35 * size))) << "the bar";
    EXPECT_FALSE(column(int(0.7 * size))) << "the gap";
    EXPECT_TRUE(column(int(0.84 * size))) << "the dot";
    // Nearest-neighbour scaling by 10 keeps each pixel a crisp square in the saved picture.
    image.scaled(size * 10, size * 10, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .save(morvaglint::app::ui::test::picturePath(QStringLiteral("symbol-server-problem-13px-x10.png")));
}
