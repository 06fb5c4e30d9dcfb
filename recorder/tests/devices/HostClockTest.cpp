/*
 * Checks the host clocks on virtual time. The simulated clock keeps an absolute counter that stops
 * during a simulated suspend and a continuous counter that does not. The lesson clock built on it
 * counts seconds from its own creation, sleep included. The system clock is only checked for
 * nanosecond ticks and ordering.
 */
#include "recorder/devices/HostClock.h"

#include "recorder/devices/dispatch/VirtualScheduler.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;

TEST(SimHostClock, SuspendMovesOnlyTheContinuousCounter) {
    VirtualScheduler s;
    SimHostClock host(s);
    const uint64_t c0 = host.continuous(), a0 = host.absolute();
    EXPECT_EQ(c0, a0);
    EXPECT_NE(a0, 0u);
    // 1.5 virtual seconds shows up as 1,500,000,000 ticks, so one tick is a nanosecond.
    s.advance(1.5);
    EXPECT_EQ(host.absolute() - a0, 1'500'000'000u);
    host.suspend(60);
    EXPECT_EQ(host.absolute() - a0, 1'500'000'000u);
    // Only the continuous counter takes the 60 s of suspend: 1.5 + 60 = 61.5 s.
    EXPECT_EQ(host.continuous() - c0, 61'500'000'000u);
}

TEST(HostLessonClock, LessonTimeCountsSleepAndPlacesBuffersAfterIt) {
    VirtualScheduler s;
    SimHostClock host(s);
    s.advance(3);
    HostLessonClock clock(host);
    EXPECT_EQ(clock.now(), 0);
    s.advance(2);
    const uint64_t beforeSleep = host.absolute();
    EXPECT_DOUBLE_EQ(clock.now(), 2);
    EXPECT_DOUBLE_EQ(clock.lessonTime(beforeSleep), 2);
    host.suspend(30);
    s.advance(1);
    // A buffer stamped after the wake lies 30 s of sleep later in lesson time.
    EXPECT_DOUBLE_EQ(clock.now(), 33);
    EXPECT_DOUBLE_EQ(clock.lessonTime(host.absolute()), 33);
    // The stamp was 2 s, but the offset now includes the 30 s of sleep, so 2 + 30 = 32.
    EXPECT_DOUBLE_EQ(clock.lessonTime(beforeSleep), 32);  // old stamps are read with today's offset
}

TEST(SystemHostClock, CountersAreNanosecondsAndContinuousIsNeverBehind) {
    SystemHostClock host;
    const uint64_t a = host.absolute();
    const uint64_t c = host.continuous();
    EXPECT_GE(c, a);
    EXPECT_GE(host.absolute(), a);
    EXPECT_EQ(host.timebase(), (Timebase{1, 1}));
}
