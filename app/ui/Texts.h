#pragma once
// Text pieces of the look: elapsed times, live countdown lines and a label that takes its colour from
// the theme at paint time.
#include "app/kit/Clock.h"
#include "app/ui/Fonts.h"
#include "app/ui/Theme.h"

#include <QLabel>
#include <QObject>
#include <QTimer>

#include <optional>
#include <string>

namespace morvaglint::app::ui {

// "m:ss" below an hour, "h:mm:ss" from an hour on; negative and not-a-number count as 0, fractions are
// dropped, and values too large for the clock are held at its end.
std::string formatElapsed(double seconds);

// Whole seconds left of a countdown of `seconds` that started at `since` (now when absent), rounded up,
// never negative.
long long countdownRemaining(std::optional<WallTime> since, double seconds, WallTime now);
// "<prefix> через <N> с<suffix>".
std::string countdownText(const std::string& prefix, long long remaining, const std::string& suffix);

// The one 1 s beat that every live text (countdowns, elapsed lines) redraws on. Main thread.
class Ticker : public QObject {
    Q_OBJECT
public:
    static Ticker& shared();

signals:
    void tick();

private:
    Ticker();
    QTimer timer_;
};

// A label drawn in a theme colour, resolved against the appearance at every paint. Main thread.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, QFont font, Theme::Color color, bool wraps, QWidget* parent = nullptr);
    void setColor(Theme::Color color);
    Theme::Color color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme::Color color_;
};

// A countdown line, 12 regular in mut, wrapping; redrawn on every tick. It only shows the time: what
// happens at zero is the model's business. Main thread.
class CountdownText : public ThemedLabel {
public:
    struct Countdown {
        std::string prefix;
        std::optional<WallTime> since;
        double seconds = 0;
        std::string suffix;
    };

    explicit CountdownText(Countdown countdown, const Clock& clock = systemClock(), QWidget* parent = nullptr);
    void setCountdown(Countdown countdown);
    static const Clock& systemClock();

private:
    void refresh();

    Countdown countdown_;
    const Clock& clock_;
};

} // namespace morvaglint::app::ui
