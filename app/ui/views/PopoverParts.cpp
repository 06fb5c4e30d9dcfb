/*
 * Paints the popover's small widgets by hand with QPainter in theme colours, each reporting size
 * hints that match what it paints. TextLabel splits its text through lines(), and sizeHint,
 * heightForWidth and paintEvent all use that same split, so measured and painted lines agree. The
 * other widgets keep one value, such as a step, a fraction, a chosen segment, a text or a colour,
 * and repaint when it changes. Free helpers build margin-less box layouts, toggle visibility,
 * change a first letter's case and push size changes up through the layouts.
 */
#include "app/ui/views/PopoverParts.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace morvaglint::app::ui {

namespace {

constexpr int symbolGap = 6;    // between a label's symbol and its text
// Twelve spokes stepped every 80 ms make one full turn about every 960 ms.
constexpr int spinnerSteps = 12;
constexpr auto spinnerPeriod = std::chrono::milliseconds(80);
constexpr int segmentHeight = 26;
constexpr int segmentPadding = 12;
constexpr double segmentRadius = 7;

} // namespace

TextLabel::TextLabel(const QString& text, QFont font, Theme::Color color, Shape shape, QWidget* parent)
    : ThemedLabel(text, std::move(font), color, shape.wraps, parent), shape_(shape) {
    // Wrapping texts fill the width of their card; the others keep their own width.
    QSizePolicy policy(shape.wraps || shape.middle ? QSizePolicy::Expanding : QSizePolicy::Preferred,
                       QSizePolicy::Preferred);
    // Only a wrapping text tells layouts its height depends on width, so only for it do they call
    // heightForWidth.
    policy.setHeightForWidth(shape.wraps);
    setSizePolicy(policy);
}

void TextLabel::setShownText(const QString& text) {
    // An unchanged text returns early, so no geometry update or repaint follows.
    if (text == this->text()) return;
    setText(text);
    updateGeometry();
}

QStringList TextLabel::lines(int width) const {
    QStringList out;
    QFontMetricsF metrics(font());
    if (!shape_.wraps) {
        // A non-wrapping text is one line: the middle-elided form at this width when middle is
        // set, else the full text.
        out << (shape_.middle ? metrics.elidedText(text(), Qt::ElideMiddle, width) : text());
        return out;
    }
    for (const QString& paragraph : text().split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font());
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // On the last allowed line, if the paragraph runs past it, the rest of the paragraph
            // is elided into that line and the split ends. For example, maxLines 2 and a paragraph
            // that wraps to four lines give its first line, then everything from the second line
            // on, cut with an ellipsis at width.
            if (shape_.maxLines > 0 && out.size() + 1 == shape_.maxLines && line.textStart() + line.textLength() < paragraph.size()) {
                out << metrics.elidedText(paragraph.mid(line.textStart()), Qt::ElideRight, width);
                layout.endLayout();
                return out;
            }
            // Trimming drops the spaces left at a wrap point.
            out << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        // Once the limit is reached at a paragraph's end, later paragraphs are not laid out.
        if (shape_.maxLines > 0 && out.size() >= shape_.maxLines) break;
    }
    // If no line came out, one empty line is returned so the label keeps one line of height.
    if (out.isEmpty()) out << QString();
    return out;
}

int TextLabel::heightForWidth(int width) const {
    QFontMetricsF metrics(font());
    // A width of 0 or less is raised to 1 before splitting. Three lines at a spacing of 15.5 give
    // ceil(46.5) = 47 pixels.
    auto count = lines(std::max(width, 1)).size();
    return int(std::ceil(count * metrics.lineSpacing()));
}

QSize TextLabel::sizeHint() const {
    QFontMetricsF metrics(font());
    // The natural width is the whole text on one line plus one pixel; wrapping texts ask for at
    // most 300 and take the height of their lines at that width.
    int width = int(std::ceil(metrics.horizontalAdvance(text()))) + 1;
    if (shape_.wraps) width = std::min(width, 300);
    int height = shape_.wraps ? heightForWidth(width) : int(std::ceil(metrics.height()));
    return {width, height};
}

QSize TextLabel::minimumSizeHint() const {
    // Wrapping and middle-cut texts may shrink to 20 pixels and one line; any other text cannot go
    // below its full one-line size.
    if (shape_.wraps || shape_.middle) return {20, QFontMetrics(font()).height()};
    return sizeHint();
}

void TextLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(color().on(this));
    QFontMetricsF metrics(font());
    double y = 0;
    // Painting splits at the actual width with the same lines() used for measuring, one line
    // spacing per line from the top.
    for (const QString& line : lines(width())) {
        painter.drawText(QRectF(0, y, width() + 1, metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}

SymbolView::SymbolView(std::string name, int pixelSize, Theme::Color color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), pixelSize_(pixelSize), color_(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setColor(Theme::Color color) {
    color_ = color;
    update();
}

QSize SymbolView::sizeHint() const { return {pixelSize_ + 2, pixelSize_ + 2}; }

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Symbols::paint(painter, name_, QRectF(rect()), pixelSize_, color_.on(this));
}

SymbolLabel::SymbolLabel(std::string symbol, const QString& text, QFont font, Theme::Color color, QWidget* parent)
    : QWidget(parent) {
    auto* layout = row(symbolGap);
    setLayout(layout);
    // The symbol takes the font's pixel size so that it matches the text.
    int size = font.pixelSize();
    auto* symbolView = new SymbolView(std::move(symbol), size, color, this);
    label_ = new TextLabel(text, std::move(font), color, this);
    // Top alignment keeps the symbol beside the first line when the text wraps; the text takes the
    // remaining width.
    layout->addWidget(symbolView, 0, Qt::AlignTop);
    layout->addWidget(label_, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_.setInterval(spinnerPeriod);
    // step_ runs from 0 to 11 and wraps; the timer runs only between showEvent and hideEvent.
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % spinnerSteps;
        update();
    });
}

void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    double radius = std::min(width(), height()) / 2.0;
    QColor base = Theme::mut.on(this);
    for (int i = 0; i < spinnerSteps; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade.
        int age = (step_ - i + spinnerSteps) % spinnerSteps;
        QColor color = base;
        color.setAlphaF(float(1.0 - 0.8 * age / spinnerSteps));
        painter.save();
        painter.rotate(360.0 * i / spinnerSteps);
        painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        painter.restore();
    }
}

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressBar::setValue(double value) {
    // NaN and infinities become 0 and other values are clamped, so 1.7 shows a full bar and -0.2
    // an empty one.
    value_ = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    update();
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 6-pixel track centred vertically; its 3-pixel corners make the ends round.
    QRectF bar(0, (height() - 6) / 2.0, width(), 6);
    QPainterPath track;
    track.addRoundedRect(bar, 3, 3);
    painter.fillPath(track, Theme::tint.on(this));
    if (value_ > 0) {
        QPainterPath fill;
        // The fill is at least 6 pixels wide, so any value above 0 shows as a round dot instead of
        // vanishing.
        fill.addRoundedRect(QRectF(bar.left(), bar.top(), std::max(bar.width() * value_, 6.0), bar.height()), 3, 3);
        painter.fillPath(fill, Theme::amber.on(this));
    }
}

Segmented::Segmented(const QStringList& items, QWidget* parent) : QWidget(parent), items_(items) {
    setFont(Fonts::text(12, Weight::medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void Segmented::setCurrent(int index) {
    // An index outside -1 to size - 1 is treated as -1, no segment chosen; an unchanged index
    // skips the repaint.
    if (index < -1 || index >= items_.size()) index = -1;
    if (index == current_) return;
    current_ = index;
    update();
}

QSize Segmented::sizeHint() const {
    QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& item : items_) widest = std::max(widest, metrics.horizontalAdvance(item));
    // Each segment is as wide as the widest item plus padding on both sides, plus 2 for the frame:
    // two items whose widest is 40 give 2 * (40 + 24) + 2 = 130 by 26.
    return {int(items_.size()) * (widest + 2 * segmentPadding) + 2, segmentHeight};
}

QRect Segmented::segmentRect(int index) const {
    int count = std::max<int>(1, int(items_.size()));
    // Segments share the width inside the 1-pixel frame equally: a width of 131 gives 64 each, at
    // x 1 and 65, with any remainder left at the right. With no items the count is taken as 1, so
    // nothing is divided by zero.
    int width = (this->width() - 2) / count;
    return QRect(1 + index * width, 1, width, height() - 2);
}

void Segmented::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    // The half-pixel inset puts the 1-pixel stroke on whole pixels.
    frame.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), segmentRadius, segmentRadius);
    painter.fillPath(frame, Theme::tint.on(this));
    painter.strokePath(frame, QPen(Theme::hair.on(this), 1));
    painter.setFont(font());
    for (int i = 0; i < items_.size(); ++i) {
        QRectF segment(segmentRect(i));
        if (i == current_) {
            QPainterPath chosen;
            // The chosen segment is inset 1.5 pixels with a radius 2 smaller, so it nests inside
            // the frame's corners.
            chosen.addRoundedRect(segment.adjusted(1.5, 1.5, -1.5, -1.5), segmentRadius - 2, segmentRadius - 2);
            painter.fillPath(chosen, Theme::surface.on(this));
            painter.strokePath(chosen, QPen(Theme::hair.on(this), 1));
        }
        painter.setPen((i == current_ ? Theme::ink : Theme::mut).on(this));
        painter.drawText(segment, Qt::AlignCenter, items_[i]);
    }
}

void Segmented::mouseReleaseEvent(QMouseEvent* event) {
    // Emits for the segment under the release point, the current one included; current_ is not
    // changed here, so the receiver must call setCurrent. A release on the frame outside every
    // segment emits nothing.
    for (int i = 0; i < items_.size(); ++i)
        if (segmentRect(i).contains(event->position().toPoint())) {
            Q_EMIT chosen(i);
            return;
        }
}

ElapsedLabel::ElapsedLabel(QWidget* parent) : ElapsedLabel(Fonts::text(34, Weight::semibold), Theme::ink, parent) {}

ElapsedLabel::ElapsedLabel(QFont font, Theme::Color color, QWidget* parent) : QWidget(parent), color_(color) {
    setFont(std::move(font));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElapsedLabel::setText(const QString& text) {
    // A new text may change the width, so the geometry is updated as well as the picture.
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

double ElapsedLabel::digitWidth() const {
    QFontMetricsF metrics(font());
    double widest = 0;
    // Every digit gets the widest of the ten digits' advances as its cell.
    for (char digit = '0'; digit <= '9'; ++digit) widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(digit)));
    return widest;
}

QSize ElapsedLabel::sizeHint() const {
    QFontMetricsF metrics(font());
    double width = 0;
    // Digits count one cell each and other characters their own advance, so 12:05 is four cells
    // plus a colon.
    for (QChar c : text_) width += c.isDigit() ? digitWidth() : metrics.horizontalAdvance(c);
    return {int(std::ceil(width)) + 1, int(std::ceil(metrics.height()))};
}

void ElapsedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(color_.on(this));
    QFontMetricsF metrics(font());
    double cell = digitWidth();
    double x = 0;
    for (QChar c : text_) {
        double width = c.isDigit() ? cell : metrics.horizontalAdvance(c);
        // Each character is centred in its own cell, so narrow digits do not shift the characters
        // after them.
        painter.drawText(QRectF(x, 0, width, height()), Qt::AlignCenter, QString(c));
        x += width;
    }
}

Dot::Dot(int size, Theme::Color color, QWidget* parent) : QWidget(parent), color_(color) {
    setFixedSize(size, size);
}

void Dot::setColor(Theme::Color color) {
    color_ = color;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_.on(this));
    painter.drawEllipse(QRectF(rect()));
}

QBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout();
    // The layout has no parent; setLayout or addLayout makes the widget or layout it is given to
    // its owner.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QBoxLayout* column(int spacing) {
    auto* layout = new QVBoxLayout();
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

bool reveal(QWidget* widget, bool shown) {
    // isHidden reads the widget's own flag, not whether it is on screen. setVisible is called only
    // on a change, and true comes back only for a change from hidden to shown.
    bool was = !widget->isHidden();
    if (was != shown) widget->setVisible(shown);
    return shown && !was;
}

} // namespace morvaglint::app::ui

namespace morvaglint::app::ui {

namespace {

std::string withFirst(const std::string& text, bool upper) {
    QString all = QString::fromStdString(text);
    if (all.isEmpty()) return text;
    // A surrogate pair is one character in two UTF-16 units, so both units are cased together; an
    // empty text is returned unchanged.
    qsizetype length = all.size() > 1 && all[0].isHighSurrogate() && all[1].isLowSurrogate() ? 2 : 1;
    QString first = all.left(length);
    return (upper ? first.toUpper() : first.toLower()).toStdString() + all.mid(length).toStdString();
}

} // namespace

std::string withFirstUpper(const std::string& text) { return withFirst(text, true); }
std::string withFirstLower(const std::string& text) { return withFirst(text, false); }

} // namespace morvaglint::app::ui

namespace morvaglint::app::ui {

void relayout(QWidget* root) {
    for (QWidget* child : root->findChildren<QWidget*>())
        if (child->layout()) child->updateGeometry();
    root->updateGeometry();
}

} // namespace morvaglint::app::ui
