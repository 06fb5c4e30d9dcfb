/*
 * Builds each shared control from the views, renders it offscreen, and checks exact pixels,
 * opacities, sizes and theme colours against fixed values. The gallery test lays out two columns
 * made by makeColumn, one forced light and one forced dark. It snapshots them through Previews
 * into one picture, then maps points inside chosen widgets to picture coordinates and compares the
 * colours there with the theme table. The smaller tests cover the level-meter width formula,
 * button opacities, the two-step discard button, switching the desktop appearance and the logo at
 * two sizes.
 */
#include "app/ui/views/Controls.h"
#include "app/ui/views/Logo.h"
#include "app/ui/previews/Previews.h"
#include "ui/UiTesting.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace morvaglint::app::ui;
using morvaglint::app::ui::test::picturePath;
using morvaglint::app::ui::test::pixelIs;

namespace {

// Blends top over bottom at the given alpha, channel by channel, with rounding; for example 255
// over 0 at 0.45 gives lround(114.75) = 115. It predicts how a control drawn at reduced opacity
// shows over the card surface.
QColor over(const QColor& top, double alpha, const QColor& bottom) {
    auto mix = [&](int a, int b) { return int(std::lround(a * alpha + b * (1 - alpha))); };
    return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

// Renders the widget and its children into a transparent premultiplied image of the widget's size
// without showing it, so any pixel the widget does not paint stays transparent.
QImage renderNow(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// A column of the page colour holding one card of every shared control.
class Page : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Fills its whole rectangle with the page colour resolved for this widget, so an appearance
    // forced on the page decides the backdrop.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::page.on(this)); }
};

// Pointers to the controls the gallery probes; the page's widget tree owns them through their Qt
// parents, so they stay valid only while the gallery widget lives.
struct Column {
    Page* page;
    StyledButton* primary;
    StyledButton* primaryOff;
    StyledButton* secondary;
    StyledButton* dangerFilled;
    StyledButton* danger;
    StyledButton* link;
    DiscardButton* asking;
    LevelMeter* meterOk;
    LevelMeter* meterLow;
    Pill* pill;
    LogoMark* logo;
};

Column makeColumn(QWidget* parent, Appearance appearance) {
    Column c{};
    c.page = new Page(parent);
    // The appearance is forced on the page, and the gallery expects every child inside it to draw
    // in that appearance as well.
    Theme::forceAppearance(c.page, appearance);
    auto* layout = new QVBoxLayout(c.page);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* card = new Card(c.page);
    layout->addWidget(card);
    layout->addStretch();

    auto* logos = new QHBoxLayout();
    c.logo = new LogoMark(66);
    logos->addWidget(c.logo);
    logos->addWidget(new LogoMark(33));
    logos->addStretch();
    card->content()->addLayout(logos);

    // The controls are made without a parent; adding them to the card reparents them into the
    // page's tree.
    card->addWidget(c.primary = new StyledButton(StyledButton::Style::primary, QStringLiteral("Начать запись")));
    card->addWidget(c.primaryOff = new StyledButton(StyledButton::Style::primary, QStringLiteral("Проверить")));
    // Only the look is dimmed; the opacity test shows the button stays enabled.
    c.primaryOff->setEnabledLook(false);
    card->addWidget(c.secondary = new StyledButton(StyledButton::Style::secondary, QStringLiteral("Пауза")));
    card->addWidget(c.dangerFilled = new StyledButton(StyledButton::Style::danger, QStringLiteral("Остановить")));
    c.dangerFilled->setFilled(true);
    card->addWidget(c.danger = new StyledButton(StyledButton::Style::danger, QStringLiteral("Не урок")));
    card->addWidget(c.link = new StyledButton(StyledButton::Style::link, QStringLiteral("Открыть кабинет")));
    card->addWidget(new DiscardButton(QStringLiteral("Удалить запись"), QStringLiteral("Удалить эту запись?")));
    c.asking = new DiscardButton(QStringLiteral("Удалить запись"),
                                 QStringLiteral("Удалить запись навсегда? Её нельзя будет вернуть."));
    // Clicking discard puts this button into its confirmation state before the snapshot, so the
    // picture shows the question; the gallery checks asking() afterwards.
    c.asking->discardButton()->click();
    card->addWidget(c.asking);

    auto* pills = new QHBoxLayout();
    pills->setSpacing(6);
    // This pill is the one probed: its errBg background is expected 3 px in from its left edge.
    pills->addWidget(c.pill = new Pill("record.circle", QStringLiteral("запись"), Theme::rec, Theme::errBg));
    pills->addWidget(new Pill("pause", QStringLiteral("пауза"), Theme::warn, Theme::warnBg));
    pills->addWidget(new Pill("arrow.up", QStringLiteral("загрузка"), Theme::info, Theme::infoBg));
    pills->addStretch();
    card->content()->addLayout(pills);
    auto* pills2 = new QHBoxLayout();
    pills2->setSpacing(6);
    pills2->addWidget(new Pill("hourglass", QStringLiteral("обработка"), Theme::info, Theme::infoBg));
    pills2->addWidget(new Pill("exclamationmark", QStringLiteral("сбой"), Theme::err, Theme::errBg));
    pills2->addWidget(new Pill("questionmark", QStringLiteral("не урок?"), Theme::warn, Theme::warnBg));
    pills2->addStretch();
    card->content()->addLayout(pills2);
    auto* pills3 = new QHBoxLayout();
    pills3->setSpacing(6);
    pills3->addWidget(new Pill("bolt.fill", QStringLiteral("автозапись вкл"), Theme::onAmber, Theme::amber));
    pills3->addWidget(new Pill("hand.tap", QStringLiteral("вручную"), Theme::mut, Theme::tint));
    pills3->addWidget(new Pill("checkmark", QStringLiteral("готово"), Theme::ok, Theme::okBg));
    pills3->addStretch();
    card->content()->addLayout(pills3);
    auto* pills4 = new QHBoxLayout();
    pills4->setSpacing(6);
    pills4->addWidget(new Pill("trash", QStringLiteral("удалено"), Theme::mut, Theme::tint));
    pills4->addStretch();
    card->content()->addLayout(pills4);

    // At -30 dB the bar fills half the track, which the gallery checks on either side of the
    // meter's middle.
    card->addWidget(c.meterOk = new LevelMeter(QStringLiteral("Микрофон"), QStringLiteral("MacBook Pro Microphone"),
                                               -30, true));
    // At -90 dB the bar is clamped to the 4 px stub.
    card->addWidget(c.meterLow = new LevelMeter(QStringLiteral("Звук собеседника"), std::nullopt, -90, false));
    // Long texts and a 0 dB level give a full bar in the narrowest layout; this meter is only
    // drawn, not probed.
    card->addWidget(new LevelMeter(QStringLiteral("Очень длинное название"),
                                   QStringLiteral("устройство с очень длинным именем, которое не помещается"), 0,
                                   true));
    card->addWidget(new CountdownText(
        {.prefix = "Закончу запись", .since = std::nullopt, .seconds = 7, .suffix = ", если не нажать «Продолжить»."}));
    card->addWidget(new ThemedLabel(QString::fromStdString("Идёт запись " + formatElapsed(2292)),
                                    Fonts::text(13, Weight::semibold), Theme::ink, false));
    return c;
}

} // namespace

TEST(LevelMeter, FillWidthTable) {
    struct Case {
        double db;
        double width;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The track is 200 px wide and the bar grows linearly from -60 dB to 0 dB: -30 gives 100, -58
    // gives 200·2/60 ≈ 6.67, and -59 gives 3.33, which the 4 px minimum raises to 4. Levels above
    // 0 stop at 200, and infinities and NaN fall to the stub.
    const Case cases[] = {{-60, 4}, {-90, 4}, {-30, 100}, {0, 200}, {6, 200}, {inf, 4}, {-inf, 4},
                          {std::nan(""), 4}, {-59, 200.0 / 60}, {-58, 200.0 * 2 / 60}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(LevelMeter::fillWidth(200, c.db), std::max(c.width, 4.0)) << c.db;
}

TEST(StyledButton, OpacityOnlyChangesWithPressAndLook) {
    StyledButton primary(StyledButton::Style::primary, QStringLiteral("Начать"));
    StyledButton secondary(StyledButton::Style::secondary, QStringLiteral("Пауза"));
    StyledButton danger(StyledButton::Style::danger, QStringLiteral("Стоп"));
    StyledButton link(StyledButton::Style::link, QStringLiteral("Открыть"));
    EXPECT_EQ(primary.opacity(), 1.0);
    primary.setDown(true);
    // A press dims the primary style to 0.8; a disabled look wins over the press and gives 0.45
    // either way.
    EXPECT_EQ(primary.opacity(), 0.8);
    primary.setEnabledLook(false);
    EXPECT_EQ(primary.opacity(), 0.45) << "a disabled look is the same pressed or not";
    primary.setDown(false);
    EXPECT_EQ(primary.opacity(), 0.45);
    EXPECT_TRUE(primary.isEnabled()) << "the look alone blocks nothing";

    // The other styles start at full opacity and drop only while pressed: 0.75 for secondary and
    // danger, 0.6 for link.
    for (auto [button, pressed] : {std::pair{&secondary, 0.75}, {&danger, 0.75}, {&link, 0.6}}) {
        EXPECT_EQ(button->opacity(), 1.0);
        button->setDown(true);
        EXPECT_EQ(button->opacity(), pressed);
    }
    EXPECT_GE(primary.sizeHint().height(), 34);
    EXPECT_GE(secondary.sizeHint().height(), 30);
    // Secondary buttons stretch across the row while links keep their natural width.
    EXPECT_EQ(secondary.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(link.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
}

TEST(DiscardButton, AsksBeforeActing) {
    DiscardButton button(QStringLiteral("Удалить"), QStringLiteral("Удалить запись?"));
    QSignalSpy confirmed(&button, &DiscardButton::confirmed);
    EXPECT_FALSE(button.asking());

    // The first click only asks: the discard button hides and the question with its two answers
    // takes its place.
    button.discardButton()->click();
    EXPECT_TRUE(button.asking());
    EXPECT_TRUE(button.discardButton()->isHidden());
    button.noButton()->click();
    EXPECT_FALSE(button.asking());
    EXPECT_EQ(confirmed.count(), 0) << "«Нет» never acts";

    bool askingWhenActed = true;
    // Records asking() from inside the confirmed slot, to prove the state is reset before the
    // signal goes out.
    QObject::connect(&button, &DiscardButton::confirmed, [&] { askingWhenActed = button.asking(); });
    button.discardButton()->click();
    button.deleteButton()->click();
    EXPECT_EQ(confirmed.count(), 1);
    EXPECT_FALSE(askingWhenActed) << "the flag is cleared before the action runs";
    EXPECT_FALSE(button.asking());
    EXPECT_FALSE(button.discardButton()->isHidden());

    button.discardButton()->click();
    // reset() leaves the question without acting, so confirmed stays at one.
    button.reset();
    EXPECT_FALSE(button.asking());
    EXPECT_EQ(confirmed.count(), 1);

    // Disabling the composite disables all three inner buttons.
    button.setEnabled(false);
    EXPECT_FALSE(button.discardButton()->isEnabled());
    EXPECT_FALSE(button.deleteButton()->isEnabled());
    EXPECT_FALSE(button.noButton()->isEnabled());
}

TEST(Theme, ColoursFollowTheDesktopWithoutARebuild) {
    Card card;
    card.resize(80, 60);
    // The test relies on the desktop starting light; the later switch to dark is undone right
    // after rendering, so tests after this one also start light.
    ASSERT_EQ(Theme::systemAppearance(), Appearance::light);
    EXPECT_TRUE(pixelIs(renderNow(card), 40, 30, QColor(0xFF, 0xFF, 0xFF)));
    Theme::setSystemAppearance(Appearance::dark);
    // The same card, rendered again after the switch, must pick up the dark colours with no widget
    // rebuilt.
    QImage dark = renderNow(card);
    Theme::setSystemAppearance(Appearance::light);
    EXPECT_TRUE(pixelIs(dark, 40, 30, QColor(0x14, 0x17, 0x1C)));
    // The top row is the card's hairline, compared with a looser extra argument of 40.
    EXPECT_TRUE(pixelIs(dark, 40, 0, QColor(0x27, 0x2C, 0x34), 40)) << "the hairline";

    // A part forced to one appearance keeps it whatever the desktop says.
    Theme::forceAppearance(&card, Appearance::dark);
    // The desktop is light again here, yet the forced card still renders dark.
    EXPECT_TRUE(pixelIs(renderNow(card), 40, 30, QColor(0x14, 0x17, 0x1C)));
}

TEST(Theme, TableValues) {
    // Amber is the one colour checked to be the same in both appearances.
    EXPECT_EQ(Theme::amber.resolve(Appearance::light), Theme::amber.resolve(Appearance::dark));
    EXPECT_EQ(Theme::onAmber.resolve(Appearance::dark), QColor(0x0C, 0x0F, 0x14));
    EXPECT_EQ(Theme::rec.resolve(Appearance::dark), QColor(0xFF, 0x63, 0x69));
    EXPECT_EQ(Theme::page.resolve(Appearance::light), QColor(0xF4, 0xF5, 0xF7));
    // The dark ink must be fully opaque.
    EXPECT_EQ(Theme::ink.resolve(Appearance::dark).alpha(), 255);
}

TEST(Gallery, EveryControlInLightAndDark) {
    QWidget gallery;
    auto* row = new QHBoxLayout(&gallery);
    // No margins or spacing, so the two pages sit edge to edge and mapTo gives exact picture
    // coordinates.
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    Column light = makeColumn(&gallery, Appearance::light);
    Column dark = makeColumn(&gallery, Appearance::dark);
    row->addWidget(light.page);
    row->addWidget(dark.page);

    QString path = picturePath("gallery.png");
    // The gallery is snapshotted at two 340 px columns, 680 px in all, and the checks below read
    // the saved file rather than the widget.
    ASSERT_TRUE(Previews::snapshot(gallery, 2 * 340, path));
    QImage image(path);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 680);
    EXPECT_GT(image.height(), 500);

    for (const auto& [c, a] : {std::pair{light, Appearance::light}, std::pair{dark, Appearance::dark}}) {
        SCOPED_TRACE(a == Appearance::light ? "light" : "dark");
        // Maps a point inside a control to gallery coordinates, which match the picture's
        // coordinates because of the snapshot width.
        auto at = [&](QWidget* w, int x, int y) { return w->mapTo(&gallery, QPoint(x, y)); };
        QColor surface = Theme::surface.resolve(a);
        QPoint p = at(c.page, 4, 4);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::page.resolve(a)));
        p = at(c.primary, 6, c.primary->height() / 2);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::amber.resolve(a)));
        p = at(c.primaryOff, 6, c.primaryOff->height() / 2);
        // The disabled primary is amber at opacity 0.45 over the card surface, computed by over().
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), over(Theme::amber.resolve(a), 0.45, surface)));
        p = at(c.secondary, 6, c.secondary->height() / 2);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::tint.resolve(a)));
        p = at(c.dangerFilled, 6, c.dangerFilled->height() / 2);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::err.resolve(a)));
        p = at(c.danger, 6, c.danger->height() / 2);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::errBg.resolve(a)));
        p = at(c.pill, 3, c.pill->height() / 2);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::errBg.resolve(a)));
        // The meters' bars: half full at -30 dB, a 4 px stub at -90 dB.
        int barY = c.meterOk->height() - 4;
        p = at(c.meterOk, 3, barY);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::ok.resolve(a)));
        p = at(c.meterOk, c.meterOk->width() / 2 - 3, barY);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::ok.resolve(a)));
        p = at(c.meterOk, c.meterOk->width() / 2 + 3, barY);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::tint.resolve(a)));
        // The stub's left end is rounded, so x 1 is compared with the looser extra argument of 60,
        // x 2 must be solid err, and x 8 is past the 4 px stub on the track tint.
        p = at(c.meterLow, 1, barY);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::err.resolve(a), 60)) << "the stub's rounded end";
        p = at(c.meterLow, 2, barY);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::err.resolve(a)));
        p = at(c.meterLow, 8, barY);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::tint.resolve(a)));
        p = at(c.logo, 6, 30);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::amber.resolve(a)));
        p = at(c.logo, 61, 30);
        EXPECT_TRUE(pixelIs(image, p.x(), p.y(), Theme::logoShadow.resolve(a)));
        // The question opened in makeColumn has to survive layout and the snapshot.
        EXPECT_TRUE(c.asking->asking());
    }
}

TEST(LogoMark, SameDrawingAtFullAndHalfScale) {
    struct Case {
        int size;
        const char* file;
    };
    for (const Case& c : {Case{66, "logo-66.png"}, Case{33, "logo-33.png"}}) {
        SCOPED_TRACE(c.file);
        LogoMark logo(c.size);
        QString path = picturePath(c.file);
        ASSERT_TRUE(Previews::snapshot(logo, c.size, path, c.size));
        QImage image(path);
        ASSERT_EQ(image.size(), QSize(c.size, c.size));
        // Probe points are given on the 66 px drawing and scaled, then truncated: at 33 px, (27.5,
        // 28) becomes (13, 14), while at 66 px it is (27, 28).
        double s = c.size / 66.0;
        auto probe = [&](double x, double y, const QColor& want) {
            return pixelIs(image, int(x * s), int(y * s), want);
        };
        // The corner lies outside the tile and must stay fully transparent.
        EXPECT_TRUE(probe(0, 0, QColor(0, 0, 0, 0))) << "outside the tile";
        EXPECT_TRUE(probe(6, 30, QColor(0xFF, 0xB2, 0x24))) << "the tile";
        EXPECT_TRUE(probe(61, 30, QColor(0x0C, 0x0F, 0x14))) << "the shadow";
        EXPECT_TRUE(probe(40, 19, QColor(Qt::white))) << "inside the bubble";
        EXPECT_TRUE(probe(27.5, 28, QColor(0x0C, 0x0F, 0x14))) << "a bar";
        EXPECT_TRUE(probe(27, 45, QColor(0xFF, 0xB2, 0x24))) << "beside the tail";
    }
}
