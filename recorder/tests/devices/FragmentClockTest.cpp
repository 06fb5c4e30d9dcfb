// Host times of captured fragments, from jittery measurements; no server needed.
#include "recorder/devices/audio/pulse/PulseCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace morvaglint::recorder;

namespace {

constexpr int64_t ms = 1'000'000;  // ticks are nanoseconds
constexpr int64_t fragment = 20 * ms;

TEST(FragmentClock, NothingBeforeTheFirstMeasurementThenEveryFragmentFollows) {
    FragmentClock clock(200 * ms);
    EXPECT_EQ(clock.stamp(std::nullopt, fragment), std::nullopt);
    EXPECT_EQ(clock.stamp(1000 * ms, fragment), 1000 * ms);
    EXPECT_EQ(clock.stamp(std::nullopt, fragment), 1020 * ms);
    EXPECT_EQ(clock.stamp(std::nullopt, 5 * ms), 1040 * ms);
    EXPECT_EQ(clock.stamp(std::nullopt, fragment), 1045 * ms);
    clock.reset();
    EXPECT_EQ(clock.stamp(std::nullopt, fragment), std::nullopt);
}

// A starved reader gets fragments of any length; an early measurement must not pull a long one back
// before the short one that came just before it.
TEST(FragmentClock, FragmentsOfMixedLengthsAlwaysMoveForward) {
    FragmentClock clock(200 * ms);
    std::mt19937 random(3);
    std::uniform_int_distribution<int64_t> length(1, 100 * ms);
    std::uniform_real_distribution<double> jitter(-60, 60);
    double truth = 5000.0 * ms;
    std::optional<int64_t> previous;
    for (int i = 0; i < 5000; ++i) {
        const int64_t duration = i % 2 ? length(random) : ms / 10;
        const int64_t at = *clock.stamp(static_cast<int64_t>(truth - 100 * ms + jitter(random) * ms), duration);
        if (previous) {
            EXPECT_GT(at, *previous) << i;
        }
        previous = at;
        truth += static_cast<double>(duration);
    }
}

TEST(FragmentClock, JitterIsSmoothedDriftIsFollowedAndJumpsPass) {
    struct Case {
        const char* what;
        double jitterMs;   // uniform, either way
        double driftPPM;   // the device clock against the host's
        int64_t jumpAt;    // fragment where the true time jumps, or -1
        int64_t jump;
        double settledWithinMs;  // the worst error once settled
    };
    const std::vector<Case> cases = {
        {"busy machine", 80, 0, -1, 0, 20},
        {"fast device clock", 2, 1000, -1, 0, 2},
        {"dropped audio", 2, 0, 300, 500 * ms, 2},
        {"stamps going back", 2, 0, 300, -400 * ms, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FragmentClock clock(200 * ms);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> jitter(-c.jitterMs, c.jitterMs);
        double truth = 5000.0 * ms;
        std::optional<int64_t> previous;
        double worst = 0;  // once settled
        for (int64_t i = 0; i < 1000; ++i) {
            if (i == c.jumpAt) truth += static_cast<double>(c.jump);
            const auto measured = static_cast<int64_t>(truth + jitter(random) * ms);
            const int64_t at = *clock.stamp(measured, fragment);
            if (previous && i != c.jumpAt) {
                EXPECT_GE(at - *previous, fragment * 3 / 4) << i;
                EXPECT_LE(at - *previous, fragment * 5 / 4) << i;
            }
            if (i == c.jumpAt) {
                EXPECT_NEAR(at - *previous - fragment, c.jump, 5 * ms);
            }
            if (i > 200 && (c.jumpAt < 0 || i > c.jumpAt + 200)) {
                worst = std::max(worst, std::abs(static_cast<double>(at) - truth));
            }
            previous = at;
            truth += fragment * (1 + c.driftPPM / 1e6);
        }
        EXPECT_LT(worst, c.settledWithinMs * ms);
    }
}

} // namespace
