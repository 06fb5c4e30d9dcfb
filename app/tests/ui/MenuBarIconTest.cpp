/*
 * Checks how lesson phases map to menu bar icon kinds and labels, and how MenuBarIcon draws each
 * kind, by probing pixels on the icon's 64-unit grid. onGrid turns a grid point into a pixel
 * inside any target rectangle, and the probe constants mark where a bubble's gap, a badge and its
 * cut-outs fall. The drawing tests paint onto transparent or opaque images and compare single
 * pixels within a tolerance. The strip tests read pictures written by Previews and work out the
 * blended colours each appearance should produce.
 */
#include "app/ui/shell/MenuBarIcon.h"
#include "app/ui/previews/Previews.h"
#include "ui/UiTesting.h"

#include <QPainter>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using morvaglint::app::ui::test::picturePath;
using morvaglint::app::ui::test::pixelIs;
using Kind = MenuBarIcon::Kind;

namespace {

// A point of the icon's 64 grid inside an icon drawn into `rect`.
QPoint onGrid(const QRectF& rect, double x, double y) {
    // Truncates to whole pixels. For the rectangle at 10,10 sized 36×36, grid 48,48 gives 10 + 48
    // × 36 / 64 = 37, which is pixel 37,37.
    return QPoint(int(rect.left() + x * rect.width() / 64), int(rect.top() + y * rect.height() / 64));
}

// A uniform image to draw on; premultiplied ARGB keeps an alpha value for every pixel, which the
// checks below read.
QImage filled(int w, int h, const QColor& color) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

const QColor transparent(0, 0, 0, 0);

// Probes of the icon's 64 grid: the bubble's bottom edge where the badge's gap cuts it, the middle of the
// badge (the arrow's shaft on `uploading`), the badge's body beside its cut-out.
constexpr QPointF bubbleInGap(33, 44.75);
// The problem kind's triangle cuts the bubble further to the right, so it gets its own gap probe.
constexpr QPointF bubbleInTriangleGap(38.5, 44.75);
constexpr QPointF badgeCentre(48, 48);
constexpr QPointF arrowBadgeBody(40, 52);
constexpr QPointF triangleBody(40, 57);
constexpr QPointF pausedDisc(48, 38);
constexpr QPointF pausedBar(44, 48);
constexpr QPointF barOfMark(28.25, 26.75); // the second bar, on the icon grid

} // namespace

// RecorderDown and Failed share the problem kind, and Stopping counts as uploading. Every other
// phase falls back to idle with the bare label. The variant index in the failure messages
// identifies which row failed.
TEST(MenuBarLabel, PhaseTable) {
    using M = LessonMachine;
    struct Case {
        M::Phase phase;
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {M::RecorderDown{"the recorder is not running"}, Kind::problem, "Morvaglint: сбой"},
        {M::Failed{"сервер не смог обработать урок"}, Kind::problem, "Morvaglint: сбой"},
        {M::Recording{42}, Kind::recording, "Morvaglint: идёт запись"},
        {M::Paused{42}, Kind::paused, "Morvaglint: пауза"},
        {M::Uploading{3, 10, true}, Kind::uploading, "Morvaglint: загрузка"},
        {M::Stopping{}, Kind::uploading, "Morvaglint: загрузка"},
        {M::Connecting{}, Kind::idle, "Morvaglint"},
        {M::Idle{}, Kind::idle, "Morvaglint"},
        {M::Starting{}, Kind::idle, "Morvaglint"},
        {M::Processing{"queued"}, Kind::idle, "Morvaglint"},
        {M::Ready{"https://x/"}, Kind::idle, "Morvaglint"},
        {M::Discarded{true}, Kind::idle, "Morvaglint"},
        {M::NotALesson{std::nullopt}, Kind::idle, "Morvaglint"},
    };
    for (const Case& c : cases) {
        MenuBarLabel label = MenuBarLabel::of(c.phase);
        EXPECT_EQ(label.kind, c.kind) << c.text << " #" << c.phase.index();
        EXPECT_EQ(label.text, QString::fromUtf8(c.text)) << c.phase.index();
    }
}

// rawValue and parse round-trip every kind. parse is case-sensitive, does not trim spaces, and
// rejects stopping even though the Stopping phase maps to uploading. Recording and paused, the two
// kinds with fixed-colour badges, are the only kinds not drawn as templates.
TEST(MenuBarIcon, KindNamesAndTemplates) {
    for (Kind kind : MenuBarIcon::allKinds) EXPECT_EQ(MenuBarIcon::parse(MenuBarIcon::rawValue(kind)), kind);
    EXPECT_EQ(MenuBarIcon::parse("uploading"), Kind::uploading);
    for (const char* wrong : {"Uploading", "IDLE", "", "problem ", "stopping"})
        EXPECT_EQ(MenuBarIcon::parse(wrong), std::nullopt) << wrong;
    EXPECT_TRUE(MenuBarIcon::isTemplate(Kind::idle));
    EXPECT_FALSE(MenuBarIcon::isTemplate(Kind::recording));
    EXPECT_FALSE(MenuBarIcon::isTemplate(Kind::paused));
    EXPECT_TRUE(MenuBarIcon::isTemplate(Kind::uploading));
    EXPECT_TRUE(MenuBarIcon::isTemplate(Kind::problem));
}

// Every pixel outside the target rectangle must stay exactly transparent, with tolerance 0, while
// the red badge lands where onGrid puts grid point 48,48.
TEST(MenuBarIcon, DrawsScaledIntoItsRectangleOnly) {
    QImage image = filled(60, 60, transparent);
    {
        QPainter painter(&image);
        MenuBarIcon::draw(Kind::recording, painter, QRectF(10, 10, 36, 36), Qt::black, Appearance::light);
    }
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 60; ++x) {
            if (x < 10 || y < 10 || x >= 46 || y >= 46) {
                ASSERT_TRUE(pixelIs(image, x, y, transparent, 0));
            }
        }
    }
    QPoint centre = onGrid(QRectF(10, 10, 36, 36), 48, 48);
    EXPECT_TRUE(pixelIs(image, centre.x(), centre.y(), Theme::systemRed(Appearance::light)));

    // A 64×32 rectangle scales each axis on its own: grid y 48 becomes pixel 24, and pixel row 40
    // lies below the icon.
    QImage squashed = filled(64, 64, transparent);
    {
        QPainter painter(&squashed);
        MenuBarIcon::draw(Kind::recording, painter, QRectF(0, 0, 64, 32), Qt::black, Appearance::light);
    }
    EXPECT_TRUE(pixelIs(squashed, 48, 24, Theme::systemRed(Appearance::light)));
    EXPECT_TRUE(pixelIs(squashed, 48, 40, transparent, 0)) << "nothing below the squashed icon";
}

// The recording badge stays system red, and the paused disc stays orange with a white bar,
// whatever ink is passed, in both appearances.
TEST(MenuBarIcon, BadgesKeepTheirColoursWhateverTheInk) {
    QRectF rect(0, 0, 64, 64);
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        QImage image = filled(64, 64, transparent);
        QImage paused = filled(64, 64, transparent);
        {
            QPainter painter(&image);
            MenuBarIcon::draw(Kind::recording, painter, rect, Qt::blue, appearance);
            QPainter painter2(&paused);
            MenuBarIcon::draw(Kind::paused, painter2, rect, Qt::red, appearance);
        }
        EXPECT_TRUE(pixelIs(image, 48, 48, Theme::systemRed(appearance)));
        EXPECT_TRUE(pixelIs(paused, 48, 38, Theme::systemOrange(appearance)));
        EXPECT_TRUE(pixelIs(paused, 44, 48, QColor(Qt::white)));
    }
}

// On an opaque green background every pixel must remain opaque, so cut-outs have to let the
// background show through rather than clear it. Idle has no gap, so its probe hits the bubble's
// black edge, within tolerance 40. On a 64-pixel rectangle the grid equals pixels, so raw
// coordinates are probed.
TEST(MenuBarIcon, NeverErasesWhatLiesUnder) {
    const QColor green(0, 160, 0);
    for (Kind kind : MenuBarIcon::allKinds) {
        SCOPED_TRACE(std::string(MenuBarIcon::rawValue(kind)));
        QImage image = filled(64, 64, green);
        {
            QPainter painter(&image);
            MenuBarIcon::draw(kind, painter, QRectF(0, 0, 64, 64), Qt::black, Appearance::light);
        }
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) ASSERT_EQ(image.pixelColor(x, y).alpha(), 255) << x << "," << y;
        QPointF gapPoint = kind == Kind::problem ? bubbleInTriangleGap : bubbleInGap;
        QPoint gap = onGrid(QRectF(0, 0, 64, 64), gapPoint.x(), gapPoint.y());
        if (kind == Kind::idle)
            EXPECT_TRUE(pixelIs(image, gap.x(), gap.y(), QColor(Qt::black), 40)) << "the bubble's edge";
        else
            EXPECT_TRUE(pixelIs(image, gap.x(), gap.y(), green)) << "the gap shows the background";
        if (kind == Kind::uploading) {
            EXPECT_TRUE(pixelIs(image, 48, 48, green)) << "the arrow is cut out";
            EXPECT_TRUE(pixelIs(image, 40, 52, QColor(Qt::black)));
        }
        if (kind == Kind::problem) {
            EXPECT_TRUE(pixelIs(image, 48, 47, green)) << "the exclamation mark is cut out";
            EXPECT_TRUE(pixelIs(image, 48, 56, green)) << "its dot";
            EXPECT_TRUE(pixelIs(image, 40, 57, QColor(Qt::black)));
        }
    }
}

// The strips are drawn at four pixels per point: 552 × 136 pixels is 138 × 34 points, which holds
// five 18-point icons 26 points apart with 8-point margins, since 8 + 4 × 26 + 18 + 8 = 138.
TEST(MenuBarStrips, DrawnAtFourPixelsPerPoint) {
    for (const Previews::StripVariant& variant : Previews::stripVariants) {
        SCOPED_TRACE(variant.name);
        QString dir = picturePath(QString());
        Previews::renderMenuBar(dir);
        QImage strip(QDir(dir).filePath(QStringLiteral("menubar-%1.png").arg(QLatin1String(variant.name))));
        ASSERT_EQ(strip.size(), QSize(552, 136));

        QColor background = QColor::fromRgb(variant.background);
        QColor label = Theme::label(variant.appearance);
        // Blends the label colour over the background at the given alpha, rounding each channel to
        // the nearest integer.
        auto mixed = [&](double alpha) {
            auto mix = [&](int a, int b) { return int(a * alpha + b * (1 - alpha) + 0.5); };
            return QColor(mix(label.red(), background.red()), mix(label.green(), background.green()),
                          mix(label.blue(), background.blue()));
        };
        // Marks drawn in the label colour lie over the strip; templates are tinted on their own black
        // pixels (source-atop), so a translucent label colour darkens towards black there.
        QColor ink = mixed(label.alphaF());
        // The label colour scaled by its own alpha, which is what it becomes when drawn over
        // black.
        QColor templateInk = QColor(int(label.red() * label.alphaF() + 0.5), int(label.green() * label.alphaF() + 0.5),
                                    int(label.blue() * label.alphaF() + 0.5));
        // The indices assume allKinds lists idle, recording, paused, uploading and problem in that
        // order, matching the probes below.
        auto inkOf = [&](int i) { return MenuBarIcon::isTemplate(MenuBarIcon::allKinds[i]) ? templateInk : ink; };
        // Icon i in pixels: 8 + 26 × i points from the left and 8 from the top, 18 points square,
        // all multiplied by four.
        auto icon = [](int i) { return QRectF(4 * (8 + 26 * i), 4 * 8, 4 * 18, 4 * 18); };
        auto probe = [&](int i, QPointF grid, const QColor& want) {
            QPoint p = onGrid(icon(i), grid.x(), grid.y());
            // The tolerance of 3 absorbs the rounding in the expected blended colours.
            return pixelIs(strip, p.x(), p.y(), want, 3);
        };
        // Two opposite corners must show the plain background.
        EXPECT_TRUE(pixelIs(strip, 2, 2, background));
        EXPECT_TRUE(pixelIs(strip, 550, 134, background));
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(probe(i, barOfMark, inkOf(i))) << "the mark in the label colour, icon " << i;
        EXPECT_TRUE(probe(0, bubbleInGap, templateInk)) << "idle has no gap";
        EXPECT_TRUE(probe(1, badgeCentre, Theme::systemRed(variant.appearance)));
        EXPECT_TRUE(probe(1, bubbleInGap, background));
        EXPECT_TRUE(probe(2, pausedDisc, Theme::systemOrange(variant.appearance)));
        EXPECT_TRUE(probe(2, pausedBar, QColor(Qt::white)));
        EXPECT_TRUE(probe(3, badgeCentre, background)) << "the arrow's shaft";
        EXPECT_TRUE(probe(3, arrowBadgeBody, templateInk));
        EXPECT_TRUE(probe(3, bubbleInGap, background));
        EXPECT_TRUE(probe(4, triangleBody, templateInk));
        EXPECT_TRUE(probe(4, QPointF(48, 47), background)) << "the exclamation mark";
        EXPECT_TRUE(probe(4, bubbleInTriangleGap, background));
    }
}

// MenuBarStrip is snapshotted at 200 × 34. The margins stay transparent, while the strip itself is
// grey: 237 for light, 41 for dark.
TEST(MenuBarStrips, SnapshotViewOnGrey) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        MenuBarStrip view(dark);
        QString path = picturePath(dark ? "menubar-snapshot-dark.png" : "menubar-snapshot-light.png");
        ASSERT_TRUE(Previews::snapshot(view, 200, path, 34));
        QImage strip(path);
        ASSERT_EQ(strip.size(), QSize(200, 34));
        int grey = dark ? 41 : 237;
        // The strip is 162 wide and sits in the middle of the 200 wide picture.
        EXPECT_TRUE(pixelIs(strip, 5, 17, transparent, 0));
        EXPECT_TRUE(pixelIs(strip, 20, 2, QColor(grey, grey, grey)));
        EXPECT_TRUE(pixelIs(strip, 194, 17, transparent, 0));
        // The strip starts at (200 − 162) / 2 = 19. The second icon's rectangle starts at 19 + 8 +
        // 32 = 59, so its badge lands at 59 + 13.5 and 8 + 13.5, truncated to pixel 72,21. The
        // expected red is the light appearance's red even in the dark snapshot.
        QRectF recording(19 + 8 + 32, 8, 18, 18);
        QPoint badge = onGrid(recording, 48, 48);
        EXPECT_TRUE(pixelIs(strip, badge.x(), badge.y(), Theme::systemRed(Appearance::light), 3));
        // Template icons in the foreground colour: their strongest pixel is black or white.
        QRect idle(19 + 8, 8, 18, 18);
        // Starts at the opposite extreme, then tracks the darkest grey on light or the brightest
        // grey on dark across the idle icon.
        int extreme = dark ? 0 : 255;
        for (int y = idle.top(); y <= idle.bottom(); ++y)
            for (int x = idle.left(); x <= idle.right(); ++x)
                extreme = dark ? std::max(extreme, qGray(strip.pixel(x, y))) : std::min(extreme, qGray(strip.pixel(x, y)));
        EXPECT_EQ(extreme, dark ? 255 : 0);
    }
}

// The tray icon carries seven sizes. At 48 pixels, the mark's bar must be the dark label colour
// scaled by its alpha, the same premultiplied tint used for template ink.
TEST(MenuBarIcon, TrayIconSizes) {
    QIcon icon = MenuBarIcon::trayIcon(Kind::idle, Appearance::dark);
    EXPECT_EQ(icon.availableSizes().size(), 7);
    QImage big = icon.pixmap(QSize(48, 48)).toImage();
    ASSERT_EQ(big.size(), QSize(48, 48));
    QPoint bar = onGrid(QRectF(0, 0, 48, 48), barOfMark.x(), barOfMark.y());
    QColor label = Theme::label(Appearance::dark);
    EXPECT_TRUE(pixelIs(big, bar.x(), bar.y(), QColor::fromRgbF(label.redF() * label.alphaF(), label.greenF() * label.alphaF(),
                                                               label.blueF() * label.alphaF()), 3))
        << "tinted for a dark panel";
}
