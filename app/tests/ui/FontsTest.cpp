#include "app/ui/Fonts.h"

#include <QFontInfo>
#include <QFontMetrics>

#include <gtest/gtest.h>

using namespace morvaglint::app::ui;

TEST(Fonts, TheProductFacesAreTheOnesDrawn) {
    EXPECT_EQ(QFontInfo(Fonts::text(12)).family(), QStringLiteral("Inter"));
    EXPECT_EQ(QFontInfo(Fonts::mono(11)).family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(QFontInfo(Fonts::symbols(10)).family(), QStringLiteral("Material Icons"));
    EXPECT_EQ(QFontInfo(Fonts::text(12)).pixelSize(), 12) << "sizes are pixels";

    // Each weight has a face of its own, not a synthesised one.
    struct Case {
        Weight weight;
        const char* style;
    };
    for (const Case& c : {Case{Weight::regular, "Regular"}, Case{Weight::medium, "Medium"},
                          Case{Weight::semibold, "Semi Bold"}, Case{Weight::bold, "Bold"}})
        EXPECT_EQ(QFontInfo(Fonts::text(13, c.weight)).styleName(), QString::fromLatin1(c.style));
}

TEST(Symbols, EveryNameHasAGlyphInTheFace) {
    QFontMetrics metrics(Fonts::symbols(24));
    const char* names[] = {"trash", "record.circle", "pause", "arrow.up", "hourglass", "checkmark", "questionmark",
                           "exclamationmark", "bolt.fill", "hand.tap", "exclamationmark.octagon.fill", "xmark",
                           "mic.slash.fill", "arrow.down.circle.fill", "wifi.exclamationmark",
                           "checkmark.circle.fill", "ellipsis.circle", "exclamationmark.triangle.fill",
                           "questionmark.circle.fill", "exclamationmark.bubble.fill", "phone.arrow.up.right.fill",
                           "phone.down.fill", "questionmark.circle", "xmark.octagon.fill"};
    for (const char* name : names) {
        auto glyph = Symbols::glyph(name);
        ASSERT_TRUE(glyph) << name;
        EXPECT_TRUE(metrics.inFont(QChar(*glyph))) << name;
    }
    EXPECT_TRUE(Symbols::known("waveform.circle.fill")) << "drawn as a composite";
    EXPECT_FALSE(Symbols::glyph("waveform.circle.fill"));
    EXPECT_FALSE(Symbols::known("Trash"));
    EXPECT_FALSE(Symbols::known(""));
}
