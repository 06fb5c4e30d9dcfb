/*
 * Formats elapsed times and countdowns and provides labels that paint their own text. Ticker is a
 * single shared one-second timer. Each CountdownText connects to it and, on every tick, recomputes
 * the seconds left from its countdown's start, length and clock. It rewrites its text only when
 * that text changes.
 */
#include "app/ui/views/Texts.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <cstdio>
#include <limits>

namespace morvaglint::app::ui {

namespace {

// Beyond this the result is only required to be finite; it keeps the integer conversions defined.
constexpr double longestSeconds = 1e15;

// A one-second tick matches the whole seconds the countdowns display.
constexpr auto tickPeriod = std::chrono::seconds(1);

} // namespace

// NaN and negative values become 0, and large values are capped. Under an hour the format is m:ss,
// otherwise h:mm:ss: 125 gives "2:05" and 3725 gives "1:02:05".
std::string formatElapsed(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    long long s = static_cast<long long>(std::min(seconds, longestSeconds));
    char text[64];
    if (s < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return text;
}

// With no start, timing begins now, so the whole length is left. Rounding up keeps 9.2 s left
// showing 10, so 0 appears only once time is up. NaN or a passed deadline gives 0.
long long countdownRemaining(std::optional<WallTime> since, double seconds, WallTime now) {
    WallTime start = since.value_or(now);
    double elapsed = std::chrono::duration<double>(now - start).count();
    double left = std::ceil(seconds - elapsed);
    if (std::isnan(left) || left < 0) return 0;
    return static_cast<long long>(std::min(left, longestSeconds));
}

std::string countdownText(const std::string& prefix, long long remaining, const std::string& suffix) {
    return prefix + " через " + std::to_string(remaining) + " с" + suffix;
}

Ticker& Ticker::shared() {
    // Owned by the application object, so it goes when the application does.
    static QPointer<Ticker> ticker;
    // QPointer becomes null if the application deletes the ticker, so a later call creates a new
    // one.
    if (!ticker) {
        ticker = new Ticker();
        ticker->setParent(QCoreApplication::instance());
    }
    return *ticker;
}

Ticker::Ticker() {
    timer_.setInterval(tickPeriod);
    connect(&timer_, &QTimer::timeout, this, &Ticker::tick);
    // The timer runs from construction for as long as the ticker exists.
    timer_.start();
}

ThemedLabel::ThemedLabel(const QString& text, QFont font, Theme::Color color, bool wraps, QWidget* parent)
    : QLabel(text, parent), color_(color) {
    setFont(font);
    setWordWrap(wraps);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void ThemedLabel::setColor(Theme::Color color) {
    color_ = color;
    update();
}

void ThemedLabel::paintEvent(QPaintEvent*) {
    // Drawn here rather than through the palette, so an appearance switch needs no palette change.
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(color_.on(this));
    // Wrapping follows the label's wordWrap setting, so painting breaks lines the same way the
    // size calculation does.
    int flags = int(alignment()) | (wordWrap() ? Qt::TextWordWrap : 0);
    painter.drawText(contentsRect(), flags, text());
}

CountdownText::CountdownText(Countdown countdown, const Clock& clock, QWidget* parent)
    : ThemedLabel(QString(), Fonts::text(12), Theme::mut, true, parent), countdown_(std::move(countdown)),
      clock_(clock) {
    // Each countdown is refreshed on every shared tick and also once at construction, so it never
    // shows empty text.
    connect(&Ticker::shared(), &Ticker::tick, this, [this] { refresh(); });
    refresh();
}

void CountdownText::setCountdown(Countdown countdown) {
    countdown_ = std::move(countdown);
    refresh();
}

const Clock& CountdownText::systemClock() {
    static const SystemClock clock;
    return clock;
}

void CountdownText::refresh() {
    long long n = countdownRemaining(countdown_.since, countdown_.seconds, clock_.now());
    QString text = QString::fromStdString(countdownText(countdown_.prefix, n, countdown_.suffix));
    // Comparing first avoids needless repaints and layout work on ticks that leave the text
    // unchanged.
    if (text != this->text()) setText(text);
}

} // namespace morvaglint::app::ui
