/*
 * ManualClock keeps both readings under one mutex, so a reader on any thread never sees one moved
 * without the other; advance moves both by the same amount, while stepWall moves only the wall
 * reading.
 */
#include "app/kit/support/Clock.h"

namespace morvaglint::app {

// The steady reading starts one hour past its epoch, whatever wall start is given.
ManualClock::ManualClock(WallTime start) : wall_(start), steady_(SteadyTime{} + std::chrono::hours(1)) {}

WallTime ManualClock::now() const {
    std::lock_guard guard(lock_);
    return wall_;
}

SteadyTime ManualClock::uptime() const {
    std::lock_guard guard(lock_);
    return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard guard(lock_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
    steady_ += by;
}

void ManualClock::stepWall(std::chrono::nanoseconds by) {
    std::lock_guard guard(lock_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
}

} // namespace morvaglint::app
