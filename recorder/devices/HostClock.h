#pragma once
// The host's two tick counters, injected so that suspension and drift can be played under virtual time.
#include "recorder/core/Clock.h"

#include <cstdint>

namespace morvaglint::recorder {

class VirtualScheduler;

class HostClock {
public:
    virtual ~HostClock() = default;
    // Counts through system sleep.
    virtual uint64_t continuous() = 0;
    // Stops during system sleep; input buffers are stamped in this base.
    virtual uint64_t absolute() = 0;
    virtual Timebase timebase() = 0;
};

// CLOCK_BOOTTIME / CLOCK_MONOTONIC in nanoseconds. Any thread.
class SystemHostClock final : public HostClock {
public:
    uint64_t continuous() override { return continuousTime(); }
    uint64_t absolute() override { return absoluteTime(); }
    Timebase timebase() override { return Timebase::current(); }
};

// Follows a virtual scheduler's time; suspend() moves only the continuous counter, as a machine that
// slept would. Test thread only.
class SimHostClock final : public HostClock {
public:
    // Both counters start at `start` nanoseconds, so host times are never 0.
    explicit SimHostClock(const VirtualScheduler& scheduler, uint64_t start = 1'000'000'000'000);
    uint64_t continuous() override;
    uint64_t absolute() override;
    Timebase timebase() override { return Timebase{1, 1}; }
    void suspend(double seconds);

private:
    const VirtualScheduler& scheduler_;
    const uint64_t start_;
    uint64_t slept_ = 0;
};

// A recording's lesson clock over an injected host clock. Thread of whoever owns the host clock.
class HostLessonClock final : public RecordingClock {
public:
    // The origin is the continuous time now.
    explicit HostLessonClock(HostClock& host);
    double now() override;
    double lessonTime(uint64_t hostTime) override;
    uint64_t origin() const { return origin_; }

private:
    HostClock& host_;
    const Timebase timebase_;
    const uint64_t origin_;
};

} // namespace morvaglint::recorder
