/*
 * Tests the virtual-time scheduler. Time moves only through advance or a waiting group. Due work
 * runs in time order, then in posting order across all queues. sync runs inline after the target
 * queue's due work. Destroying a queue or a timer handle drops whatever it had pending.
 */
#include "recorder/devices/dispatch/VirtualScheduler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace morvaglint::recorder;

namespace {
struct Log {
    VirtualScheduler* scheduler;
    std::vector<std::string> lines;
    // Stamps each entry with virtual milliseconds; a task run at 0.25 s logs "a25@250".
    void add(const std::string& what) { lines.push_back(what + "@" + std::to_string(int(scheduler->now() * 1000))); }
};
} // namespace

TEST(VirtualScheduler, RunsWorkInTimeOrderThenPostingOrderAcrossQueues) {
    VirtualScheduler s;
    Log log{&s, {}};
    auto a = s.makeQueue("a");
    auto b = s.makeQueue("b");
    a->asyncAfter(0.3, [&] { log.add("a3"); });
    b->asyncAfter(0.1, [&] { log.add("b1"); });
    a->async([&] { log.add("a0"); });
    b->async([&] { log.add("b0"); });
    // Due at 0.1 like b1 but posted later, so it runs after b1 even though queue a was created
    // first.
    a->asyncAfter(0.1, [&] { log.add("a1"); });
    // Only the two untimed tasks are due at time 0. Running until idle runs them and leaves the
    // clock at 0.
    EXPECT_EQ(s.runUntilIdle(), 2);
    EXPECT_EQ(s.now(), 0);
    s.advance(0.2);
    EXPECT_EQ(s.now(), 0.2);
    // Posted at 0.2 with a 0.05 delay, so it is due at 0.25 and runs before a3.
    a->asyncAfter(0.05, [&] { log.add("a25"); });
    s.advance(1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a0@0", "b0@0", "b1@100", "a1@100", "a25@250", "a3@300"}));
    EXPECT_EQ(s.pending(), 0u);
}

TEST(VirtualScheduler, RepeatingTimerKeepsItsCadenceAndStopsOnCancel) {
    VirtualScheduler s;
    auto q = s.makeQueue("tick");
    std::vector<double> fired;
    std::unique_ptr<Timer> timer;
    // Fires first at 0.5 and then every 0.5. The handler cancels the timer on its fourth run, at
    // 2.0.
    timer = q->repeating(0.5, 0.5, [&] {
        fired.push_back(s.now());
        // A slow handler posting more work does not shift the cadence.
        q->asyncAfter(0.2, [] {});
        if (fired.size() == 4) timer->cancel();
    });
    s.advance(1.0);
    EXPECT_EQ(fired, (std::vector<double>{0.5, 1.0}));  // exactly at the boundary fires
    s.advance(10);
    EXPECT_EQ(fired, (std::vector<double>{0.5, 1.0, 1.5, 2.0}));

    // Destroying the handle cancels too.
    int count = 0;
    // Fires at 0, 1 and 2 within 2.5 s, hence a count of 3 once resetting the handle stops it.
    auto other = q->repeating(0, 1, [&] { ++count; });
    s.advance(2.5);
    other.reset();
    s.advance(5);
    EXPECT_EQ(count, 3);
}

TEST(VirtualScheduler, SyncRunsAfterPendingWorkOfThatQueueAndReturnsResults) {
    VirtualScheduler s;
    auto capture = s.makeQueue("capture");
    auto power = s.makeQueue("power");
    std::vector<std::string> order;
    capture->async([&] { order.push_back("posted first"); });
    // Due only at time 1, so the sync does not wait for it, and runUntilIdle leaves it pending.
    capture->asyncAfter(1, [&] { order.push_back("later"); });
    power->async([&] {
        EXPECT_TRUE(power->isCurrent());
        // The power queue waits on the capture queue: capture runs inline, after its due work.
        capture->sync([&] {
            EXPECT_TRUE(capture->isCurrent());
            order.push_back("sync");
        });
        order.push_back("power done");
    });
    s.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"posted first", "sync", "power done"}));
    EXPECT_EQ(capture->syncResult([] { return 42; }), 42);
    // An exception from the synced block reaches the caller, and afterwards the caller is not on
    // the capture queue.
    EXPECT_THROW(capture->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_FALSE(capture->isCurrent());
    s.advance(1);
    EXPECT_EQ(order.back(), "later");
}

TEST(VirtualScheduler, SyncOntoTheRunningQueueIsCaught) {
    VirtualScheduler s;
    auto q = s.makeQueue("q");
    auto other = s.makeQueue("other");
    // Both lambdas wait on a queue that is already running. Builds without NDEBUG die with a
    // message containing "running"; NDEBUG builds throw logic_error.
    auto selfSync = [&] { q->sync([] {}); };
    // A cycle through another queue deadlocks just the same.
    auto cycleSync = [&] { other->sync([&] { q->sync([] {}); }); };
#ifdef NDEBUG
    q->async([&] {
        EXPECT_THROW(selfSync(), std::logic_error);
        EXPECT_THROW(cycleSync(), std::logic_error);
    });
    s.runUntilIdle();
#else
    EXPECT_DEATH(
        {
            q->async(selfSync);
            s.runUntilIdle();
        },
        "running");
    EXPECT_DEATH(
        {
            q->async(cycleSync);
            s.runUntilIdle();
        },
        "running");
#endif
}

TEST(VirtualScheduler, GroupWaitDrivesOtherQueuesAndGivesUpAtTheTimeout) {
    struct Case {
        double jobTakes;
        bool done;
        double waitEnds;
    };
    // A job finishing within the timeout ends the wait when it is done; a hanging one costs the timeout.
    for (const Case c : {Case{0.5, true, 0.5}, Case{10, false, 3}}) {
        VirtualScheduler s;
        auto capture = s.makeQueue("capture");
        auto teardown = s.makeQueue("teardown");
        auto group = s.makeGroup();
        int finished = 0;
        // The grouped task only posts the job and returns at once. The group's outstanding count
        // therefore comes from enter and the delayed leave.
        teardown->async(*group, [&] { teardown->asyncAfter(c.jobTakes, [&] { ++finished; }); });
        group->enter();
        teardown->asyncAfter(c.jobTakes, [&] { group->leave(); });
        bool result = !c.done;
        // The wait runs on capture and drives the teardown queue's timed work itself, which is how
        // virtual time reaches 0.5 or 3 inside runUntilIdle.
        capture->async([&] { result = group->wait(3.0); });
        s.runUntilIdle();
        EXPECT_EQ(result, c.done) << c.jobTakes;
        EXPECT_DOUBLE_EQ(s.now(), c.waitEnds) << c.jobTakes;
        s.advance(20);
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(group->pending(), 0);
    }
}

TEST(VirtualScheduler, DestroyingAQueueDropsItsWork) {
    VirtualScheduler s;
    int ran = 0;
    auto q = s.makeQueue("gone");
    q->asyncAfter(1, [&] { ++ran; });
    auto timer = q->repeating(0, 0.1, [&] { ++ran; });
    // Dropping the queue discards both its one-shot task and its repeating timer's firings, so
    // nothing stays pending.
    q.reset();
    s.advance(5);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(s.pending(), 0u);
}

TEST(VirtualScheduler, DroppedWorkMayOwnOtherQueues) {
    VirtualScheduler s;
    bool bRan = false, cRan = false;
    auto a = s.makeQueue("a");
    std::shared_ptr<Executor> b = s.makeQueue("b");
    Executor& bRef = *b;
    // a's task holds the last reference to b. Dropping a's work therefore destroys b during
    // cleanup, and b's own queued task must be dropped without touching c.
    a->asyncAfter(1, [b = std::move(b)] {});  // the last owner of b
    // bRef still reaches b after its shared_ptr has moved into a's lambda.
    bRef.asyncAfter(1, [&] { bRan = true; });  // right after it in the agenda
    auto c = s.makeQueue("c");
    c->asyncAfter(1, [&] { cRan = true; });
    a.reset();
    s.advance(5);
    EXPECT_FALSE(bRan);
    EXPECT_TRUE(cRan);
    EXPECT_EQ(s.pending(), 0u);
}
