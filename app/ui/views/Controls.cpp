/*
 * Paints the shared controls by hand. Each widget computes its size hint from font metrics and
 * fixed spacing constants and paints with Theme colours resolved for itself through on(this).
 * StyledButton picks a frame look, font, colour and opacity per style. DiscardButton combines
 * three StyledButtons and switches between the single danger button and a question box. Pill and
 * LevelMeter draw capsules, and Card is a padded QVBoxLayout on a rounded surface. LevelMeter
 * eases its bar with a QVariantAnimation when the level changes while visible.
 */
#include "app/ui/views/Controls.h"

#include <QEasingCurve>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace morvaglint::app::ui {

namespace {

// The look of one button style: the label's face and the frame around it (none for links).
struct FrameLook {
    int minHeight;
    double radius;
    double borderWidth;
};

// Primary is taller and rounder with a heavier border; secondary and danger share one look.
constexpr FrameLook primaryFrame{34, 10, 1.2};
constexpr FrameLook secondaryFrame{30, 9, 1};
constexpr FrameLook dangerFrame{30, 9, 1};

constexpr int symbolSpacing = 6; // between a button's symbol and its text
constexpr int stackSpacing = 8;  // the default gap between neighbours in a row

constexpr int pillPaddingH = 8;
constexpr int pillPaddingV = 3;
constexpr int pillSpacing = 4;
constexpr int pillSymbolSize = 10;

constexpr int cardPadding = 14;
constexpr int cardSpacing = 10;

constexpr int meterSpacing = 4;
constexpr int meterBarHeight = 7;
constexpr int meterAnimationMs = 250;

// Null for links, and every caller reads null as no frame: no fill, no border, no minimum height
// and a fixed size policy.
const FrameLook* frameOf(StyledButton::Style style) {
    switch (style) {
    case StyledButton::Style::primary: return &primaryFrame;
    case StyledButton::Style::secondary: return &secondaryFrame;
    case StyledButton::Style::danger: return &dangerFrame;
    case StyledButton::Style::link: return nullptr;
    }
    return nullptr;
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

StyledButton::StyledButton(Style style, const QString& text, QWidget* parent, std::string symbol)
    : QAbstractButton(parent), style_(style), symbol_(std::move(symbol)) {
    setText(text);
    setFont(labelFont());
    setAttribute(Qt::WA_TranslucentBackground);
    // Framed buttons fill their row's width, while links keep their text's width.
    if (frameOf(style_))
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    else
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StyledButton::setEnabledLook(bool enabled) {
    enabledLook_ = enabled;
    update();
}

void StyledButton::setFilled(bool filled) {
    filled_ = filled;
    update();
}

double StyledButton::opacity() const {
    switch (style_) {
    // A primary button with the disabled look stays at 0.45 even when pressed; only primary has a
    // disabled look here.
    case Style::primary: return !enabledLook_ ? 0.45 : isDown() ? 0.8 : 1.0;
    case Style::secondary:
    case Style::danger: return isDown() ? 0.75 : 1.0;
    case Style::link: return isDown() ? 0.6 : 1.0;
    }
    return 1.0;
}

QFont StyledButton::labelFont() const {
    switch (style_) {
    case Style::primary: return Fonts::text(14, Weight::semibold);
    case Style::secondary: return Fonts::text(13, Weight::medium);
    case Style::danger: return Fonts::text(13, Weight::semibold);
    case Style::link: return Fonts::text(12, Weight::medium);
    }
    return Fonts::text(13);
}

Theme::Color StyledButton::labelColor() const {
    switch (style_) {
    case Style::primary: return Theme::onAmber;
    case Style::secondary: return Theme::ink;
    // Filled, the danger label uses one colour in both themes on the error fill; unfilled, it uses
    // the error colour on the pale error background.
    case Style::danger: return filled_ ? Theme::dyn(0xFFFFFF, 0xFFFFFF) : Theme::err;
    case Style::link: return Theme::amberText;
    }
    return Theme::ink;
}

QSize StyledButton::sizeHint() const {
    QFontMetricsF metrics(font());
    // Text width is rounded up, then a symbol adds one font pixel size plus the 6 px gap. For
    // example, 13 px text 80.3 wide with a symbol gives 81 + 13 + 6 = 100.
    int width = int(std::ceil(metrics.horizontalAdvance(text())));
    if (!symbol_.empty()) width += font().pixelSize() + symbolSpacing;
    int height = int(std::ceil(metrics.height()));
    // Framed styles never report less than their minimum height, so primary reports 34 even when
    // the font line is 17.
    if (const FrameLook* frame = frameOf(style_)) height = std::max(height, frame->minHeight);
    return {width, height};
}

QSize StyledButton::minimumSizeHint() const {
    QSize hint = sizeHint();
    // A full-width button may be narrower than its text only when the row has no room; the text is cut.
    return frameOf(style_) ? QSize(0, hint.height()) : hint;
}

void StyledButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity());
    if (const FrameLook* frame = frameOf(style_)) {
        // Insetting by half the border width keeps the stroke, which is centred on the path,
        // inside the widget: a 1.2 px border is drawn 0.6 px in.
        double inset = frame->borderWidth / 2;
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), frame->radius, frame->radius);
        // Secondary keeps the tint fill and hairline border set here.
        Theme::Color fill = Theme::tint;
        QColor border = Theme::hair.on(this);
        if (style_ == Style::primary) {
            fill = Theme::amber;
            border = withAlpha(Theme::ink.on(this), 0.85);
        } else if (style_ == Style::danger) {
            fill = filled_ ? Theme::err : Theme::errBg;
            border = withAlpha(Theme::err.on(this), 0.7);
        }
        painter.fillPath(shape, fill.on(this));
        painter.strokePath(shape, QPen(border, frame->borderWidth));
    }

    QColor color = labelColor().on(this);
    QFontMetricsF metrics(font());
    double symbolWidth = symbol_.empty() ? 0 : font().pixelSize() + symbolSpacing;
    // room is the width left for text after the symbol and gap. Symbol and text are centred
    // together, so width 120, symbol 19 and text 60 give left = (120 - 19 - 60) / 2 = 20.5.
    double room = width() - symbolWidth;
    double textWidth = metrics.horizontalAdvance(text());
    // Cut only what really does not fit: the whole-pixel width of the hint may round the text's down.
    QString shown = textWidth <= room + 1 ? text() : metrics.elidedText(text(), Qt::ElideRight, room);
    // Clamping to room puts a cut label at left = 0, flush with the widget's edge.
    textWidth = std::min(textWidth, room);
    double left = (width() - symbolWidth - textWidth) / 2.0;
    if (!symbol_.empty())
        Symbols::paint(painter, symbol_, QRectF(left, 0, font().pixelSize(), height()), font().pixelSize(), color);
    painter.setFont(font());
    painter.setPen(color);
    painter.drawText(QRectF(left + symbolWidth, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
}

DiscardButton::DiscardButton(const QString& title, const QString& question, QWidget* parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The two answers live in askingBox_, which is hidden until asked, so only one of the two
    // states shows at a time.
    discard_ = new StyledButton(StyledButton::Style::danger, title, this, "trash");
    column->addWidget(discard_);

    auto* asking = askingBox_ = new QWidget(this);
    auto* stack = new QVBoxLayout(asking);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    stack->addWidget(new ThemedLabel(question, Fonts::text(12, Weight::medium), Theme::err, true, asking));
    auto* row = new QHBoxLayout();
    row->setSpacing(stackSpacing);
    delete_ = new StyledButton(StyledButton::Style::danger, QStringLiteral("Удалить"), asking);
    delete_->setFilled(true);
    no_ = new StyledButton(StyledButton::Style::secondary, QStringLiteral("Нет"), asking);
    row->addWidget(delete_);
    row->addWidget(no_);
    stack->addLayout(row);
    column->addWidget(asking);
    asking->hide();

    connect(discard_, &QAbstractButton::clicked, this, [this] { setAsking(true); });
    connect(no_, &QAbstractButton::clicked, this, [this] { setAsking(false); });
    // The flag is cleared before confirmed is emitted, so a slot that reads asking() sees false.
    connect(delete_, &QAbstractButton::clicked, this, [this] {
        setAsking(false);
        Q_EMIT confirmed();
    });
}

void DiscardButton::reset() { setAsking(false); }

void DiscardButton::setAsking(bool asking) {
    // Setting the same state again does nothing, so reset() on a plain button changes no
    // visibility.
    if (asking_ == asking) return;
    asking_ = asking;
    discard_->setVisible(!asking);
    askingBox_->setVisible(asking);
}

Pill::Pill(std::string icon, const QString& text, Theme::Color fg, Theme::Color bg, QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), text_(text), fg_(fg), bg_(bg) {
    setFont(Fonts::text(11, Weight::semibold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Pill::set(std::string icon, const QString& text, Theme::Color fg, Theme::Color bg) {
    icon_ = std::move(icon);
    text_ = text;
    fg_ = fg;
    bg_ = bg;
    // updateGeometry is needed because the new text may change the width in the size hint.
    updateGeometry();
    update();
}

QSize Pill::sizeHint() const {
    QFontMetrics metrics(font());
    // Width is 8 + 10 + 4 + text + 8, so a 40 px text gives 70. Height is 3 + the taller of the
    // line and the 10 px symbol + 3.
    int width = pillPaddingH + pillSymbolSize + pillSpacing + metrics.horizontalAdvance(text_) + pillPaddingH;
    int height = pillPaddingV + std::max(metrics.height(), pillSymbolSize) + pillPaddingV;
    return {width, height};
}

void Pill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF area(rect());
    QPainterPath capsule;
    // A corner radius of half the height makes both ends full semicircles at any height.
    capsule.addRoundedRect(area, area.height() / 2, area.height() / 2);
    painter.fillPath(capsule, bg_.on(this));
    QColor color = fg_.on(this);
    QRectF content = area.adjusted(pillPaddingH, pillPaddingV, -pillPaddingH, -pillPaddingV);
    // The symbol gets a 10 px column the full content height, so it centres vertically with the
    // text.
    Symbols::paint(painter, icon_, QRectF(content.left(), content.top(), pillSymbolSize, content.height()),
                   pillSymbolSize, color);
    painter.setFont(font());
    painter.setPen(color);
    painter.drawText(content.adjusted(pillSymbolSize + pillSpacing, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     text_);
}

Card::Card(QWidget* parent) : QFrame(parent) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    content_->setSpacing(cardSpacing);
    // No alignment on the layout itself: an aligned layout is given its plain size hint, which is too short
    // for text that wraps onto more lines at the card's real width. Leading alignment is per item.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Card::addWidget(QWidget* widget) {
    // Full-width pieces (buttons, meters) stretch; the others keep their size at the leading edge.
    bool stretches = widget->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag;
    content_->addWidget(widget, 0, stretches ? Qt::Alignment() : Qt::AlignLeft);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The half-pixel inset puts the 1 px hairline on whole pixels instead of splitting it across
    // two.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), Theme::cardRadius, Theme::cardRadius);
    painter.fillPath(shape, Theme::surface.on(this));
    painter.strokePath(shape, QPen(Theme::hair.on(this), 1));
}

LevelMeter::LevelMeter(const QString& title, std::optional<QString> subtitle, double db, bool ok, QWidget* parent)
    : QWidget(parent), title_(title), subtitle_(std::move(subtitle)), db_(db), ok_(ok),
      shownFraction_(fraction(db)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    animation_.setDuration(meterAnimationMs);
    animation_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        shownFraction_ = value.toDouble();
        update();
    });
}

void LevelMeter::set(const QString& title, std::optional<QString> subtitle, double db, bool ok) {
    // NaN never equals itself, so two NaN levels are counted as equal here; otherwise every set
    // with a NaN level would restart the animation.
    bool levelChanged = !(db == db_ || (std::isnan(db) && std::isnan(db_)));
    title_ = title;
    subtitle_ = std::move(subtitle);
    db_ = db;
    ok_ = ok;
    if (levelChanged) {
        animation_.stop();
        // Only a change on screen eases; a meter not shown yet (a picture being made) draws its value at once.
        if (isVisible()) {
            // Starts from the fraction now drawn, not the old target, so a change in mid-animation
            // carries on from where the bar is.
            animation_.setStartValue(shownFraction_);
            animation_.setEndValue(fraction(db));
            animation_.start();
        } else {
            shownFraction_ = fraction(db);
        }
    }
    // Repaints even when only the texts or ok changed.
    update();
}

double LevelMeter::fraction(double db) {
    // NaN and infinities draw the empty bar. Finite levels map -60 dB to 0 and 0 dB to 1, so -15
    // dB gives 45 / 60 = 0.75, and anything above 0 dB clamps to 1.
    if (!std::isfinite(db)) return 0;
    return std::clamp((db + 60) / 60, 0.0, 1.0);
}

double LevelMeter::fillWidth(double barWidth, double db) {
    // Never narrower than the stub: on a 200 px bar, -60 dB gives max(0, 4) = 4 and -30 dB gives
    // 100.
    return std::max(barWidth * fraction(db), stubWidth);
}

QSize LevelMeter::sizeHint() const {
    // One text row, as tall as the taller of the title and subtitle fonts, sits above the spacing
    // and the bar; 120 is only the preferred width.
    int row = std::max(QFontMetrics(Fonts::text(12, Weight::medium)).height(),
                       QFontMetrics(Fonts::text(11)).height());
    return {120, row + meterSpacing + meterBarHeight};
}

// May shrink to the stub's width but keeps its full height.
QSize LevelMeter::minimumSizeHint() const { return {int(stubWidth), sizeHint().height()}; }

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont titleFont = Fonts::text(12, Weight::medium);
    QFont subtitleFont = Fonts::text(11);
    // The text row takes all the height above the bar, so extra height goes to the text and the
    // bar stays 7 px.
    int row = height() - meterSpacing - meterBarHeight;

    painter.setFont(titleFont);
    painter.setPen(Theme::ink.on(this));
    int titleWidth = QFontMetrics(titleFont).horizontalAdvance(title_);
    painter.drawText(QRect(0, 0, titleWidth, row), Qt::AlignVCenter | Qt::AlignLeft, title_);
    if (subtitle_) {
        QFontMetrics metrics(subtitleFont);
        // The subtitle gets what is left after the title and two 8 px gaps, right-aligned and
        // elided: width 200 with a 90 px title leaves 94.
        int room = std::max(0, width() - titleWidth - 2 * stackSpacing);
        painter.setFont(subtitleFont);
        painter.setPen(Theme::mut.on(this));
        painter.drawText(QRect(width() - room, 0, room, row), Qt::AlignVCenter | Qt::AlignRight,
                         metrics.elidedText(*subtitle_, Qt::ElideRight, room));
    }

    QRectF bar(0, row + meterSpacing, width(), meterBarHeight);
    double radius = meterBarHeight / 2.0;
    QPainterPath track;
    track.addRoundedRect(bar, radius, radius);
    painter.fillPath(track, Theme::tint.on(this));
    QPainterPath fill;
    double fillWidth = std::max(bar.width() * shownFraction_, stubWidth);
    // The horizontal radius is capped at half the fill width, so the 4 px stub is rounded at 2 px;
    // the vertical radius stays half the bar height.
    fill.addRoundedRect(QRectF(bar.left(), bar.top(), fillWidth, bar.height()), std::min(radius, fillWidth / 2), radius);
    painter.fillPath(fill, (ok_ ? Theme::ok : Theme::err).on(this));
}

} // namespace morvaglint::app::ui
