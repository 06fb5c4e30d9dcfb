/*
 * Host clocks for real and virtual time. SimHostClock derives both counters from a virtual
 * scheduler plus a start offset and adds simulated sleep to the continuous counter only.
 * HostLessonClock measures time from the continuous counter at its construction and converts host
 * stamps using the current gap between the two counters.
 */
#include "recorder/devices/HostClock.h"

#include "recorder/devices/dispatch/VirtualScheduler.h"

#include <cmath>

namespace morvaglint::recorder {

namespace {
// Rounds to the nearest nanosecond instead of truncating, so 2.5e-9 s becomes 3 rather than 2.
uint64_t nanoseconds(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e9)); }
} // namespace

SimHostClock::SimHostClock(const VirtualScheduler& scheduler, uint64_t start) : scheduler_(scheduler), start_(start) {}

uint64_t SimHostClock::absolute() { return start_ + static_cast<uint64_t>(scheduler_.nowNanoseconds()); }

// continuous minus absolute always equals the total simulated sleep.
uint64_t SimHostClock::continuous() { return absolute() + slept_; }

void SimHostClock::suspend(double seconds) {
    // Zero and negative durations are ignored, so the continuous counter never runs backwards.
    if (seconds > 0) slept_ += nanoseconds(seconds);
}

HostLessonClock::HostLessonClock(HostClock& host)
    : host_(host), timebase_(host.timebase()), origin_(host.continuous()) {}

double HostLessonClock::now() { return timebase_.seconds(static_cast<int64_t>(host_.continuous() - origin_)); }

double HostLessonClock::lessonTime(uint64_t hostTime) {
    const uint64_t continuous = host_.continuous();
    const uint64_t absolute = host_.absolute();
    // continuous - absolute is the sleep so far. For example, after suspend(3.0) on SimHostClock
    // it is 3'000'000'000, and that offset goes to lessonSeconds with the origin and timebase.
    return LessonClock::lessonSeconds(hostTime, continuous - absolute, origin_, timebase_);
}

} // namespace morvaglint::recorder
