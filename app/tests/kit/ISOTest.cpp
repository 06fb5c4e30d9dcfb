/*
 * Checks the ISO-8601 text helpers for WallTime. Formatting always gives UTC with exactly three
 * fraction digits and a Z. Parsing accepts a fraction of one to nine digits and either Z or a
 * ±hh:mm offset, and text the formatter wrote parses back to the same instant.
 */
#include "app/kit/support/ISO.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace std::chrono;

namespace {
// Builds a WallTime from milliseconds since the epoch; negative counts lie before it.
WallTime at(long long ms) { return WallTime(milliseconds(ms)); }
} // namespace

TEST(ISO, FormatsUTCWithMillisecondsTruncated) {
    // The added 999 µs are dropped rather than rounded, so .123 stays .123 instead of becoming
    // .124.
    EXPECT_EQ(ISO::string(at(1'709'634'030'123) + microseconds(999)), "2024-03-05T10:20:30.123Z");
    EXPECT_EQ(ISO::string(at(0)), "1970-01-01T00:00:00.000Z");
    // Minus 500 ms is written as the previous second plus .500, never as a negative fraction.
    EXPECT_EQ(ISO::string(at(-500)), "1969-12-31T23:59:59.500Z");
}

TEST(ISO, ParsesWithAndWithoutFractionAndRefusesOthers) {
    const WallTime base = at(1'709'634'030'000);
    struct Case { const char* text; std::optional<WallTime> expected; };
    // Offsets are undone to reach UTC. 12:20:30+02:00 minus two hours is 10:20:30Z, and
    // 08:50:30.5-01:30 plus ninety minutes is 10:20:30.5Z. A fraction of ten digits, a trailing
    // space, a space instead of T, or a missing zone are all refused.
    const Case cases[] = {
        {"2024-03-05T10:20:30.123Z", base + milliseconds(123)},
        {"2024-03-05T10:20:30Z", base},
        {"2024-03-05T10:20:30.1Z", base + milliseconds(100)},
        {"2024-03-05T10:20:30.123456789Z", base + milliseconds(123)},
        {"2024-03-05T12:20:30+02:00", base},
        {"2024-03-05T08:50:30.5-01:30", base + milliseconds(500)},
        {"2024-02-29T00:00:00Z", at(1'709'164'800'000)},
        {"2024-03-05", std::nullopt},
        {"2024-03-05T10:20Z", std::nullopt},
        {"2024-03-05T10:20:30", std::nullopt},
        {"2024-03-05T10:20:30.Z", std::nullopt},
        {"2024-03-05T10:20:30.1234567891Z", std::nullopt},
        {"2024-03-05T10:20:30Z ", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-03-05 10:20:30Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ISO::date(c.text), c.expected) << c.text;
}

TEST(ISO, RoundTripsItsOwnText) {
    const WallTime t = at(1'234'567'890'987);
    EXPECT_EQ(ISO::date(ISO::string(t)), t);
}
