/*
 * Tests Timebase's conversion between host ticks and seconds, LessonClock's mapping of host times
 * into lesson seconds with a sleep offset, and ManualClock, which reports whatever time it is set
 * to.
 */
#include "recorder/core/Clock.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;

TEST(Timebase, ConversionsFollowTheTickRatio) {
    // At 125/3 ns per tick, 24,000,000 ticks are 1,000,000,000 ns, which is 1 s.
    Timebase tb{125, 3};
    EXPECT_EQ(tb.seconds(24'000'000), 1.0);
    EXPECT_EQ(tb.ticks(1.0), 24'000'000);
    Timebase slow{2'000'000'000, 1};
    // At 2 s per tick, 3 s is 1.5 ticks. It becomes 2, and −3 s becomes −2, so halves round away
    // from zero.
    EXPECT_EQ(slow.ticks(3.0), 2);
    EXPECT_EQ(slow.ticks(-3.0), -2);
    EXPECT_EQ(Timebase::current(), (Timebase{1, 1}));
}

TEST(LessonClock, SleepOffsetMovesHostTimesIntoTheSleepCountingBase) {
    const Timebase tb{1, 1};
    const uint64_t origin = 1'000'000'000'000;
    // Before sleep: no offset; after a 60 s sleep the offset is 60 s and host time barely moved.
    const double before = LessonClock::lessonSeconds(origin + 5'000'000'000, 0, origin, tb);
    // The host moved 5.1 s past the origin and 60 s of sleep are added, giving 65.1 s, which is
    // 60.1 more than before.
    const double after = LessonClock::lessonSeconds(origin + 5'100'000'000, 60'000'000'000, origin, tb);
    EXPECT_DOUBLE_EQ(before, 5.0);
    EXPECT_NEAR(after - before, 60.1, 1e-9);
    // Host times before the origin give negative lesson seconds.
    EXPECT_LT(LessonClock::lessonSeconds(origin - 2'000'000'000, 0, origin, tb), 0);
}

TEST(LessonClock, NowAndHostTimesStartNearZero) {
    LessonClock clock(continuousTime(), Timebase::current());
    const double hostNow = clock.lessonTime(absoluteTime());
    EXPECT_GE(clock.now(), 0);
    EXPECT_LT(clock.now(), 1.0);
    EXPECT_NEAR(hostNow, 0, 1.0);
}

TEST(ManualClock, ReportsWhatItIsSet) {
    ManualClock c(12.5);
    EXPECT_EQ(c.now(), 12.5);
    c.t = 40;
    EXPECT_EQ(c.now(), 40);
    // With the sleep offset counted as zero, 3,000,000,000 ticks convert to 3 s.
    EXPECT_EQ(c.lessonTime(3'000'000'000), 3.0);
}
