/*
 * Checks the text helpers of the views: formatElapsed writes seconds as m:ss or h:mm:ss,
 * countdownRemaining turns an optional start and a length into whole seconds left, countdownText
 * puts fixed words around that number, and CountdownText rewrites its label from a clock only when
 * the shared Ticker ticks.
 */
#include "app/ui/views/Texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace std::chrono_literals;

// Fractions are dropped, not rounded (59.9 gives 0:59, 3599.99 stays 59:59). The hour field
// appears only from 3600 on, minutes are unpadded below an hour (600 gives 10:00), and negative or
// NaN input reads as zero.
TEST(FormatElapsed, Table) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "0:00"},        {59.9, "0:59"},        {61, "1:01"},       {3599, "59:59"},
        {3599.99, "59:59"}, {3600, "1:00:00"},     {3661, "1:01:01"},  {36000, "10:00:00"},
        {-5, "0:00"},       {std::nan(""), "0:00"}, {-0.5, "0:00"},    {600, "10:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatElapsed(c.seconds), c.text) << c.seconds;
}

// Infinity and 1e300 must still give some text with no minus sign, so a huge value never wraps
// into a negative count.
TEST(FormatElapsed, HugeValuesStayFinite) {
    for (double huge : {std::numeric_limits<double>::infinity(), 1e300}) {
        std::string text = formatElapsed(huge);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('-'), std::string::npos) << text;
    }
}

TEST(Countdown, RemainingTable) {
    WallTime now = WallTime{} + std::chrono::hours(24 * 365 * 55);
    struct Case {
        std::optional<WallTime> since;
        double seconds;
        long long remaining;
    };
    // Worked: a 10 s countdown begun 3.2 s ago has 6.8 s left, shown as 7, and a start 2 s ahead
    // gives 10 + 2 = 12. NaN gives 0 and infinity comes out as 10^15.
    const Case cases[] = {
        {now - 3200ms, 10, 7},  // partial seconds round up
        {now - 10s, 10, 0},     // exactly over
        {now - 12s, 10, 0},     // never negative
        {now + 2s, 10, 12},     // a start in the future adds time
        {std::nullopt, 10, 10}, // no start: the whole countdown, always
        {std::nullopt, 9.2, 10},
        {now, std::nan(""), 0},
        {now, std::numeric_limits<double>::infinity(), 1'000'000'000'000'000},
    };
    for (const Case& c : cases) EXPECT_EQ(countdownRemaining(c.since, c.seconds, now), c.remaining) << c.seconds;
}

TEST(Countdown, TextAddsOnlyTheFixedWords) {
    EXPECT_EQ(countdownText("Закончу запись", 7, ", если не нажать «Продолжить»."),
              "Закончу запись через 7 с, если не нажать «Продолжить».");
    EXPECT_EQ(countdownText("", 0, ""), " через 0 с");
}

TEST(CountdownText, CountsDownOnEveryTick) {
    ManualClock clock;
    CountdownText text({.prefix = "Начну запись", .since = clock.now(), .seconds = 10, .suffix = "."}, clock);
    EXPECT_EQ(text.text(), QStringLiteral("Начну запись через 10 с."));
    clock.advance(3200ms);
    // Advancing the clock alone leaves the label as it was; the tick then recomputes 3.2 s into a
    // 10 s countdown as 7.
    EXPECT_EQ(text.text(), QStringLiteral("Начну запись через 10 с.")) << "redrawn only on a tick";
    Q_EMIT Ticker::shared().tick();
    EXPECT_EQ(text.text(), QStringLiteral("Начну запись через 7 с."));
    clock.advance(20s);
    Q_EMIT Ticker::shared().tick();
    EXPECT_EQ(text.text(), QStringLiteral("Начну запись через 0 с."));

    // setCountdown redraws at once without waiting for a tick, and an empty suffix leaves nothing
    // after the "с".
    text.setCountdown({.prefix = "Жду", .since = std::nullopt, .seconds = 15, .suffix = ""});
    EXPECT_EQ(text.text(), QStringLiteral("Жду через 15 с"));
    EXPECT_TRUE(text.wordWrap());
}
