/*
 * Checks TimelineMapper, which predicts a buffer's time as the anchor plus the observed audio
 * times a ratio. Times close to that prediction are Ok and counted, later jumps are
 * Discontinuities and are not counted, and earlier ones are Early but still counted. Once enough
 * audio has been seen, the ratio follows the measured drift within a clamp.
 */
#include "recorder/core/Timeline.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;

namespace {
using Obs = TimelineMapper::Observation;
}

TEST(TimelineMapper, JudgesEachBufferAgainstTheAudioSoFar) {
    // Anchor 5, 2 s of audio already observed: the next buffer is expected at 7.
    struct Case { std::optional<double> time; Obs verdict; double observedAfter; };
    // With 0.5 s buffers, the cases put the tolerance between 0.25 and 0.3 s on either side of 7.
    // A missing time counts as Ok and its audio is added.
    const Case cases[] = {
        {std::nullopt, TimelineMapper::Ok{}, 2.5},
        {7.0, TimelineMapper::Ok{}, 2.5},
        {7.25, TimelineMapper::Ok{}, 2.5},
        {7.3, TimelineMapper::Discontinuity{7, 7.3}, 2.0},   // not counted
        {6.75, TimelineMapper::Ok{}, 2.5},
        {6.7, TimelineMapper::Early{7, 6.7}, 2.5},           // counted
        {1.0, TimelineMapper::Early{7, 1.0}, 2.5},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh mapper, so one verdict cannot feed into the next.
        TimelineMapper m(5);
        m.observedAudio = 2;
        EXPECT_EQ(m.observe(c.time, 0.5), c.verdict) << c.time.value_or(-1);
        EXPECT_DOUBLE_EQ(m.observedAudio, c.observedAfter);
        EXPECT_EQ(m.ratio, 1);
    }
}

TEST(TimelineMapper, EstimatesDriftOnlyAfterTenSecondsAndClampsIt) {
    // Buffers of 1 s of audio whose times run at `rate` lesson seconds per audio second.
    struct Case { double rate; double ratioAfter9; double ratioAfter12; double ppm; };
    // The ratio is clamped to ±0.002, so 1.01 and 0.99 land on the bounds. driftPPM is (ratio − 1)
    // × 10⁶; for example, 1.0005 gives 500.
    const Case cases[] = {
        {1.0005, 1.0, 1.0005, 500},
        {1.01, 1.0, 1.002, 2000},
        {0.99, 1.0, 0.998, -2000},
        {0.998, 1.0, 0.998, -2000},
    };
    for (const auto& c : cases) {
        TimelineMapper m(3);
        for (int i = 0; i < 12; ++i) {
            // Keep every buffer within the threshold of the prediction.
            const double t = 3 + i * c.rate;
            // Stops before any buffer the mapper would call a discontinuity, so only Ok buffers
            // shape the ratio.
            if (std::abs(t - m.time(m.observedAudio)) > TimelineMapper::discontinuityThreshold) break;
            EXPECT_EQ(m.observe(t, 1.0), Obs(TimelineMapper::Ok{}));
            // After i = 9 the mapper has seen 10 s of audio and still holds ratio 1, so the
            // estimate starts only after more than that.
            if (i == 9) {
                EXPECT_EQ(m.ratio, c.ratioAfter9) << c.rate;
            }
        }
        EXPECT_NEAR(m.ratio, c.ratioAfter12, 1e-12) << c.rate;
        EXPECT_NEAR(m.driftPPM(), c.ppm, 1e-6) << c.rate;
        EXPECT_NEAR(m.time(10), 3 + 10 * m.ratio, 1e-12);
    }
}

TEST(TimelineMapper, EarlyBufferKeepsTheRatio) {
    TimelineMapper m(0);
    // 12 s and then 1 s of audio give 13 s in total, which is enough for an estimate, so the ratio
    // leaves 1.
    EXPECT_EQ(m.observe(0.0, 12), Obs(TimelineMapper::Ok{}));
    EXPECT_EQ(m.observe(12.001, 1), Obs(TimelineMapper::Ok{}));
    const double ratio = m.ratio;
    EXPECT_NE(ratio, 1);
    // The prediction is anchor 0 plus 13 s times the ratio. The value 10.0 falls earlier than the
    // tolerance allows, yet the ratio stays as it was.
    EXPECT_EQ(m.observe(10.0, 1), Obs(TimelineMapper::Early{13 * ratio, 10.0}));
    EXPECT_EQ(m.ratio, ratio);
}
