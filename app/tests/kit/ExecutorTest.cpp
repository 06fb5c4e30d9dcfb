/*
 * Tests the executor kit: a manually driven executor on a fake clock, a run loop that runs on the
 * calling thread, a serial queue with its own named thread, a one-shot Flag, and sleeps and waits
 * that end on a stop token. Each test posts work, drives it, and then checks the order of what
 * ran, which thread it ran on, or how long a wait took.
 */
#include "app/kit/support/Executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace morvaglint::app;
using namespace std::chrono_literals;

TEST(ManualExecutor, RunsTasksInOrderAndTimersAtTheirTimeOnTheFakeClock) {
    ManualClock clock;
    ManualExecutor main(clock);
    std::vector<std::string> order;
    main.postAfter(10s, [&] { order.push_back("10s"); });
    main.postAfter(3s, [&] {
        order.push_back("3s");
        EXPECT_TRUE(main.isCurrent());
        main.postAfter(3s, [&] { order.push_back("6s"); });
    });
    main.postAfter(3s, [&] { order.push_back("3s second"); });
    main.post([&] { order.push_back("now"); });
    EXPECT_FALSE(main.isCurrent());
    // Only the plain post runs here. Timers are not yet due at time zero, so the count is 1.
    EXPECT_EQ(main.runPending(), 1u);
    const auto start = clock.now();
    // At 2999 ms, both 3 s timers are still one millisecond short.
    main.advance(2999ms);
    EXPECT_EQ(order, std::vector<std::string>{"now"});
    // The two 3 s timers run in the order they were posted. The nested timer, posted from inside
    // the first one at 3 s, is due at 6 s.
    main.advance(1ms);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "3s", "3s second"}));
    // Advancing 7 s reaches 10 s. The 6 s timer, posted during an earlier advance, still fires
    // before the 10 s one, so timers run in order of due time.
    main.advance(7s);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "3s", "3s second", "6s", "10s"}));
    // The clock moved by exactly the sum of the steps: 2999 ms + 1 ms + 7 s = 10 s.
    EXPECT_EQ(clock.now() - start, 10s);
}

TEST(RunLoop, RunsPostedAndDelayedTasksUntilStopped) {
    RunLoop loop;
    std::vector<int> order;
    loop.postAfter(30ms, [&] {
        order.push_back(3);
        loop.stop();
    });
    loop.postAfter(10ms, [&] { order.push_back(2); });
    loop.post([&] {
        EXPECT_TRUE(loop.isCurrent());
        order.push_back(1);
    });
    // The post from another thread is made before run() starts, so it is queued and must still be
    // run.
    std::thread other([&] { loop.post([&] { order.push_back(0); }); });
    other.join();
    // Blocks this thread, running tasks and due timers, until the 30 ms task calls stop().
    loop.run();
    // Only the count and the last entry are checked, not the position of the cross-thread post.
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), 3);
    EXPECT_FALSE(loop.isCurrent());
}

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThread) {
    SerialQueue queue("app.morvaglint.recorder-client", "rec-client");
    std::vector<int> seen;
    // Each task captures i by value but shares seen. The following sync waits behind all 100 tasks
    // on the serial queue.
    for (int i = 0; i < 100; ++i) queue.post([&, i] { seen.push_back(i); });
    bool onQueue = false;
    queue.sync([&] {
        onQueue = queue.isCurrent();
        queue.sync([] {}); // re-entrant sync runs at once
        // 16 bytes is the Linux thread-name limit including the terminator; "rec-client" fits
        // within it.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "rec-client");
    });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(seen, expected);
}

TEST(SerialQueue, RepeatsUntilCancelledAndDropsWorkWhenDestroyed) {
    std::atomic<int> ticks{0};
    std::atomic<bool> late{false};
    {
        SerialQueue queue("app.morvaglint.test", "test");
        std::promise<void> three;
        auto timer = queue.scheduleRepeating(5ms, [&] {
            // The count reaches 3 only once, so the promise is set exactly once.
            if (++ticks == 3) three.set_value();
        });
        three.get_future().wait();
        // The timer is cancelled on the queue's own thread, so no tick can run alongside the
        // cancel.
        queue.sync([&] { timer->cancel(); });
        // Snapshot of the tick count after cancelling; it must not grow afterwards.
        const int stopped = ticks;
        queue.postAfter(20ms, [] {});
        queue.sync([] {});
        EXPECT_EQ(ticks, stopped);
        // This task is still pending when the queue is destroyed at the end of the block; the
        // check after the block shows destruction dropped it unrun.
        queue.postAfter(1h, [&] { late = true; });
    }
    EXPECT_FALSE(late);
}

TEST(Flag, WakesAWaiterAndIsTakenOnce) {
    Flag flag;
    std::stop_source stop;
    // Nobody has set the flag, so the wait times out after 1 ms and returns false.
    EXPECT_FALSE(flag.waitFor(1ms, stop.get_token()));
    std::thread kicker([&] { flag.set(); });
    EXPECT_TRUE(flag.waitFor(10s, stop.get_token()));
    kicker.join();
    // waitFor returned true without clearing the flag, so the first take sees it set and the
    // second finds it already taken.
    EXPECT_TRUE(flag.takeIfSet());
    EXPECT_FALSE(flag.takeIfSet());
}

TEST(Cancellation, EndsSleepsAndWaitsAtOnce) {
    std::stop_source stop;
    Flag flag;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    // The stop request arrives after about 20 ms and ends the hour-long sleep, which then returns
    // false.
    EXPECT_FALSE(sleepFor(1h, stop.get_token()));
    // The token is already stopped here, so this wait returns false at once.
    EXPECT_FALSE(flag.waitFor(1h, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    canceller.join();
    // A fresh source is never stopped, so the sleep runs its full 1 ms and reports true.
    EXPECT_TRUE(sleepFor(1ms, std::stop_source().get_token()));
}
