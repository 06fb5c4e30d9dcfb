#pragma once
// Maps the audio written in one segment to lesson time, watching buffer times for jumps and drift.
#include <optional>
#include <variant>

namespace morvaglint::recorder {

// A value owned by one track's segment; used on its session's thread.
struct TimelineMapper {
    static constexpr double discontinuityThreshold = 0.25;
    static constexpr double minSpanForRatio = 10;
    static constexpr double maxDeviation = 0.002;

    // The buffer starts later than the audio so far predicts; it was not counted.
    struct Discontinuity {
        double expected;
        double actual;
        bool operator==(const Discontinuity&) const = default;
    };
    // The buffer starts earlier than predicted; counted, but it changes neither ratio nor segment.
    struct Early {
        double expected;
        double actual;
        bool operator==(const Early&) const = default;
    };
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    using Observation = std::variant<Discontinuity, Early, Ok>;

    double anchor;
    double ratio = 1;
    double observedAudio = 0;

    explicit TimelineMapper(double anchor) : anchor(anchor) {}

    double time(double atAudio) const { return anchor + atAudio * ratio; }
    double driftPPM() const { return (ratio - 1) * 1'000'000; }
    // bufferTime absent: the buffer is counted and accepted as it comes.
    Observation observe(std::optional<double> bufferTime, double audioSeconds);
};

} // namespace morvaglint::recorder
