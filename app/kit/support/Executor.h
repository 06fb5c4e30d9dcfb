#pragma once
// Where work runs: the main executor (the Qt event loop in the interactive application, a RunLoop or a
// ManualExecutor elsewhere), serial queues, a wake flag and cancellable sleeps.
#include "app/kit/support/Clock.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace morvaglint::app {

using Task = std::function<void()>;
using CancelToken = std::stop_token;

// Runs posted tasks one at a time, in order, on one thread.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(Task task) = 0;
    virtual void postAfter(std::chrono::nanoseconds delay, Task task) = 0;
    // True on the thread that runs this executor's tasks.
    virtual bool isCurrent() const = 0;
};

// Delayed tasks in due order, ties in posting order. Thread: its owner's lock.
class TimerHeap {
public:
    void add(SteadyTime due, Task task);
    bool empty() const { return heap_.empty(); }
    SteadyTime nextDue() const { return heap_.top().due; }
    Task pop();

private:
    struct Entry {
        SteadyTime due;
        uint64_t order;
        Task task;
        bool operator>(const Entry& other) const {
            return due != other.due ? due > other.due : order > other.order;
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
    uint64_t nextOrder_ = 0;
};

// Ready tasks and timers under one lock, run by whichever thread calls run(). Thread: run() on one
// thread; the rest from any.
class TaskLoop {
public:
    // Dropped once the loop has stopped.
    void post(Task task);
    void postAfter(std::chrono::nanoseconds delay, Task task);
    // Runs tasks in order until stop() (also when stop() came first); pending tasks are then dropped.
    void run();
    void stop();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    TimerHeap timers_;
    bool stopped_ = false;
};

// A main loop of our own on the thread that calls run(); a loop runs once.
// Thread: tasks on the run() thread; everything else from any.
class RunLoop : public Executor {
public:
    void post(Task task) override { loop_.post(std::move(task)); }
    void postAfter(std::chrono::nanoseconds delay, Task task) override { loop_.postAfter(delay, std::move(task)); }
    bool isCurrent() const override { return runner_ == std::this_thread::get_id(); }
    void run();
    void stop() { loop_.stop(); }

private:
    TaskLoop loop_;
    std::atomic<std::thread::id> runner_{};
};

// Runs only when pumped, on a ManualClock, so timing rules are tested without sleeping.
// Thread: the test's (the pumping thread counts as current); post from any.
class ManualExecutor : public Executor {
public:
    explicit ManualExecutor(ManualClock& clock) : clock_(clock) {}
    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;
    // Runs every task that is due now, including those they post; returns how many ran.
    size_t runPending();
    // Moves the clock forward, running each delayed task at its due time.
    void advance(std::chrono::nanoseconds by);

private:
    ManualClock& clock_;
    mutable std::mutex lock_;
    std::deque<Task> ready_;
    TimerHeap timers_;
    std::thread::id pumping_;
};

// One thread running tasks in order; label like "app.morvaglint.recorder-client", the thread named
// with at most 15 bytes of it. The destructor drops pending work after the running task and joins.
// Thread: tasks on its own thread; everything else from any.
class SerialQueue : public Executor {
public:
    // Stops a repeating task: after cancel() returns (from any other thread) it does not run again.
    class Repeating {
    public:
        void cancel();

    private:
        friend class SerialQueue;
        std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    };

    SerialQueue(std::string label, std::string threadName);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task) override { loop_.post(std::move(task)); }
    void postAfter(std::chrono::nanoseconds delay, Task task) override { loop_.postAfter(delay, std::move(task)); }
    bool isCurrent() const override { return thread_.get_id() == std::this_thread::get_id(); }
    // Runs `task` on the queue and waits for it; called on the queue itself it runs at once.
    void sync(const Task& task);
    // Runs `task` every `interval`, the first time after one interval.
    std::shared_ptr<Repeating> scheduleRepeating(std::chrono::nanoseconds interval, Task task);
    const std::string& label() const { return label_; }

private:
    void repeat(std::chrono::nanoseconds interval, std::shared_ptr<Repeating> handle, Task task);

    std::string label_;
    TaskLoop loop_;
    std::thread thread_;
};

// A kick: set from anywhere, taken by one waiter. Thread: any.
class Flag {
public:
    void set();
    // True when it was set; clears it.
    bool takeIfSet();
    // Waits up to `timeout` for the flag (left set) or cancellation; true when set.
    bool waitFor(std::chrono::nanoseconds timeout, CancelToken cancel);

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    bool set_ = false;
};

// Sleeps for `duration` unless cancelled first; false when cancelled.
bool sleepFor(std::chrono::nanoseconds duration, CancelToken cancel);

} // namespace morvaglint::app
