#pragma once
// Lesson time: seconds since a recording started, counted through system sleep.
#include <cstdint>

namespace morvaglint::recorder {

// One tick lasts numer/denom nanoseconds. On Linux ticks are nanoseconds.
struct Timebase {
    uint64_t numer = 1;
    uint64_t denom = 1;

    static const Timebase& current();
    double seconds(int64_t ticks) const;
    int64_t ticks(double seconds) const;
    bool operator==(const Timebase&) const = default;
};

// Counts through suspend (CLOCK_BOOTTIME), in ticks of Timebase::current().
uint64_t continuousTime();
// Stops in suspend (CLOCK_MONOTONIC); audio batches are stamped in this base.
uint64_t absoluteTime();

class RecordingClock {
public:
    virtual ~RecordingClock() = default;
    virtual double now() = 0;
    virtual double lessonTime(uint64_t hostTime) = 0;
};

// Immutable; any thread.
class LessonClock final : public RecordingClock {
public:
    LessonClock(uint64_t origin, Timebase timebase) : origin_(origin), timebase_(timebase) {}
    double now() override;
    double lessonTime(uint64_t hostTime) override;
    static double lessonSeconds(uint64_t hostTime, uint64_t sleepOffset, uint64_t origin, Timebase timebase);
    uint64_t origin() const { return origin_; }
    const Timebase& timebase() const { return timebase_; }

private:
    const uint64_t origin_;
    const Timebase timebase_;
};

// Settable clock for driving the engine without devices; its owner's thread only.
class ManualClock final : public RecordingClock {
public:
    explicit ManualClock(double t = 0) : t(t) {}
    double now() override { return t; }
    double lessonTime(uint64_t hostTime) override;
    double t;
};

} // namespace morvaglint::recorder
