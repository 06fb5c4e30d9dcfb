#pragma once
// Time as the application's logic sees it: a wall clock and a steady clock, injectable for tests.
#include "app/kit/support/ISO.h"

#include <chrono>
#include <mutex>

namespace morvaglint::app {

using SteadyTime = std::chrono::steady_clock::time_point;
using Seconds = std::chrono::duration<double>;

// The time from `earlier` to `later` on either clock, negative when `later` comes first.
template <class Time>
Seconds secondsBetween(Time earlier, Time later) {
    return Seconds(later - earlier);
}

// Thread: any.
class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual SteadyTime uptime() const = 0;
};

class SystemClock : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime uptime() const override { return std::chrono::steady_clock::now(); }
};

// Moves only when told; both readings advance together. Thread: any.
class ManualClock : public Clock {
public:
    explicit ManualClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 55));
    WallTime now() const override;
    SteadyTime uptime() const override;
    void advance(std::chrono::nanoseconds by);
    // Steps the wall clock alone, as a time adjustment does; either way.
    void stepWall(std::chrono::nanoseconds by);

private:
    mutable std::mutex lock_;
    WallTime wall_;
    SteadyTime steady_;
};

} // namespace morvaglint::app
