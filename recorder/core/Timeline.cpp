/*
 * Predicts each buffer's start as anchor plus counted audio times ratio; a start over 0.25 s later
 * is reported uncounted, over 0.25 s earlier is counted unchanged, otherwise the ratio may be
 * refit.
 */
#include "recorder/core/Timeline.h"

#include <algorithm>

namespace morvaglint::recorder {

TimelineMapper::Observation TimelineMapper::observe(std::optional<double> bufferTime, double audioSeconds) {
    if (!bufferTime) {
        observedAudio += audioSeconds;
        return Ok{};
    }
    const double actual = *bufferTime;
    const double expected = anchor + observedAudio * ratio;
    if (actual - expected > discontinuityThreshold) return Discontinuity{expected, actual};
    if (expected - actual > discontinuityThreshold) {
        observedAudio += audioSeconds;
        return Early{expected, actual};
    }
    if (observedAudio >= minSpanForRatio)
        ratio = std::clamp((actual - anchor) / observedAudio, 1 - maxDeviation, 1 + maxDeviation);
    observedAudio += audioSeconds;
    return Ok{};
}

} // namespace morvaglint::recorder
