/*
 * Tests a serial task queue on real threads. The queue runs posted work in order on one named
 * worker thread, returns values and exceptions through sync, orders delayed work by deadline, and
 * lets a repeating timer cancel itself. On destruction it drains posted tasks and drops delayed
 * ones, and groups can wait on their jobs with a timeout. An empty sync acts as a barrier
 * throughout: it returns only after every earlier task has run, so results can then be read on the
 * test thread.
 */
#include "recorder/devices/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace morvaglint::recorder;

// Real threads: only ordering and hand-over are checked here, never durations.

TEST(SerialQueue, RunsTasksInOrderOnOneNamedThread) {
    SerialQueue q("app.morvaglint.session");
    std::vector<int> seen;
    std::thread::id first;
    std::string name;
    for (int i = 0; i < 100; ++i) {
        // Each task captures its own i by value, so the order of the values in seen is the order
        // in which the tasks ran.
        q.async([&, i] {
            if (i == 0) {
                first = std::this_thread::get_id();
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                name = buf;
            }
            EXPECT_EQ(std::this_thread::get_id(), first);
            seen.push_back(i);
        });
    }
    q.sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    // The tasks ran on the worker, not on the thread that posted them.
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_EQ(name, "app.morvaglint.");  // thread names hold 15 characters
}

TEST(SerialQueue, SyncReturnsResultsAndExceptionsAndKnowsItsQueue) {
    SerialQueue q("q");
    EXPECT_FALSE(q.isCurrent());
    // isCurrent is true only inside a task, so the lambda yields 7 here while the earlier outside
    // check gave false.
    EXPECT_EQ(q.syncResult([&] { return q.isCurrent() ? 7 : -1; }), 7);
    EXPECT_THROW(q.sync([] { throw std::runtime_error("from the queue"); }), std::runtime_error);
    // The queue keeps working after a task threw through sync.
    EXPECT_EQ(q.syncResult([] { return std::string("alive"); }), "alive");
}

TEST(SerialQueue, DelayedWorkRunsInDeadlineOrderAndTimersStopWhenCancelled) {
    SerialQueue q("q");
    std::vector<int> order;
    std::promise<void> done;
    q.asyncAfter(0.06, [&] {
        order.push_back(3);
        done.set_value();
    });
    // Posted after the 0.06 task and before the plain async, yet the expected order is 1, 2, 3:
    // undelayed work first, then by deadline.
    q.asyncAfter(0.02, [&] { order.push_back(2); });
    q.async([&] { order.push_back(1); });
    done.get_future().wait();
    // done is set inside the last task, so this barrier waits for that task to return before order
    // is read.
    q.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    std::atomic<int> fired{0};
    std::promise<void> thrice;
    std::unique_ptr<Timer> timer;
    // Made on the queue, so the handle exists before the first firing can read it.
    q.sync([&] {
        timer = q.repeating(0, 0.005, [&] {
            if (++fired == 3) {
                timer->cancel();  // from inside its own handler
                thrice.set_value();
            }
        });
    });
    thrice.get_future().wait();
    // Gives any firing after the cancel 50 ms to show up, so a count still at 3 shows the timer
    // stopped.
    q.asyncAfter(0.05, [] {});
    q.sync([] {});
    EXPECT_EQ(fired.load(), 3);
}

TEST(SerialQueue, DestructionRunsPostedTasksAndDropsDelayedOnes) {
    std::atomic<int> ran{0};
    std::atomic<bool> delayedRan{false};
    {
        SerialQueue q("q");
        // The 20 ms sleep keeps the ten counting tasks still queued when the scope ends.
        q.async([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 10; ++i) q.async([&] { ++ran; });
        // Its 60 s deadline is far past the end of the scope, so destruction must drop it, not
        // wait.
        q.asyncAfter(60, [&] { delayedRan = true; });
    }
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(delayedRan.load());
}

TEST(SerialQueue, GroupWaitsForItsJobsOrTimesOut) {
    SerialQueue teardown("teardown");
    Group group;
    std::atomic<int> done{0};
    // Each job stays pending in the group until it has run.
    for (int i = 0; i < 5; ++i) teardown.async(group, [&] { ++done; });
    EXPECT_TRUE(group.wait(30));
    EXPECT_EQ(done.load(), 5);

    std::promise<void> release;
    auto released = release.get_future().share();
    // The job blocks on the shared future, so the group keeps one pending job until release is
    // set.
    teardown.async(group, [released] { released.wait(); });
    EXPECT_FALSE(group.wait(0.01));  // a hanging job: the wait gives up
    EXPECT_EQ(group.pending(), 1);
    release.set_value();
    EXPECT_TRUE(group.wait(30));
}

#ifndef NDEBUG
// Only in debug builds: a nested sync on the queue's own thread must abort with a message
// containing "running".
TEST(SerialQueueDeathTest, SyncFromItsOwnThreadIsCaught) {
    EXPECT_DEATH(
        {
            SerialQueue q("q");
            q.sync([&] { q.sync([] {}); });
        },
        "running");
}
#endif
