/*
 * Reads the Linux boot-time and monotonic clocks as nanosecond counts and converts between ticks
 * and seconds with a 1/1 timebase. A lesson clock subtracts the recording's origin from boot time.
 * Host times stamped on the monotonic clock first get the current gap between the two clocks
 * added, which is the time spent suspended.
 */
#include "recorder/core/Clock.h"

#include <cassert>
#include <cmath>
#include <ctime>

namespace morvaglint::recorder {

namespace {
uint64_t readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Seconds are scaled to nanoseconds; the sum fits in 64 bits for any realistic uptime.
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}
} // namespace

const Timebase& Timebase::current() {
    static const Timebase tb{1, 1};
    return tb;
}

double Timebase::seconds(int64_t ticks) const {
    return static_cast<double>(ticks) * static_cast<double>(numer) / static_cast<double>(denom) / 1e9;
}

int64_t Timebase::ticks(double seconds) const {
    // Rounds to the nearest tick. The assert stops values outside int64 in builds where asserts
    // are enabled.
    const double t = std::round(seconds * 1e9 * static_cast<double>(denom) / static_cast<double>(numer));
    assert(std::isfinite(t) && t >= -0x1p63 && t < 0x1p63);
    return static_cast<int64_t>(t);
}

uint64_t continuousTime() { return readClock(CLOCK_BOOTTIME); }
uint64_t absoluteTime() { return readClock(CLOCK_MONOTONIC); }

double LessonClock::now() { return timebase_.seconds(static_cast<int64_t>(continuousTime() - origin_)); }

double LessonClock::lessonTime(uint64_t hostTime) {
    // Both clocks are read back to back, so their difference is the suspend time accumulated so
    // far.
    const uint64_t cont = continuousTime();
    const uint64_t abs = absoluteTime();
    return lessonSeconds(hostTime, cont - abs, origin_, timebase_);
}

double LessonClock::lessonSeconds(uint64_t hostTime, uint64_t sleepOffset, uint64_t origin, Timebase timebase) {
    // The sum is computed unsigned and then read as signed, so a host time before the origin gives
    // negative seconds.
    return timebase.seconds(static_cast<int64_t>(hostTime + sleepOffset - origin));
}

double ManualClock::lessonTime(uint64_t hostTime) {
    assert(hostTime < (uint64_t{1} << 63));
    // The host time is taken as ticks since the manual clock's own zero, with no origin or sleep
    // offset.
    return Timebase::current().seconds(static_cast<int64_t>(hostTime));
}

} // namespace morvaglint::recorder
