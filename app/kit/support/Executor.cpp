/*
 * Implements the executors over two shared parts: TimerHeap orders delayed tasks, and TaskLoop
 * keeps ready tasks and timers under one lock for whichever thread runs it. RunLoop and
 * SerialQueue wrap a TaskLoop, and SerialQueue runs its loop on a thread started in its
 * constructor. ManualExecutor keeps its own queue against a ManualClock and runs tasks only when
 * pumped. Flag and sleepFor wait on condition variables that a stop token can interrupt.
 */
#include "app/kit/support/Executor.h"

#include <pthread.h>

#include <future>
#include <utility>

namespace morvaglint::app {

// The running counter breaks ties, so tasks with equal due times pop in posting order.
void TimerHeap::add(SteadyTime due, Task task) { heap_.push(Entry{due, nextOrder_++, std::move(task)}); }

Task TimerHeap::pop() {
    // top() is const; moving the task out is harmless because the entry is popped next, and
    // ordering never looks at the task.
    Task task = std::move(const_cast<Entry&>(heap_.top()).task);
    heap_.pop();
    return task;
}

// TaskLoop

void TaskLoop::post(Task task) {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    ready_.push_back(std::move(task));
    wake_.notify_one();
}

void TaskLoop::postAfter(std::chrono::nanoseconds delay, Task task) {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    timers_.add(std::chrono::steady_clock::now() + delay, std::move(task));
    wake_.notify_one();
}

void TaskLoop::run() {
    std::unique_lock guard(lock_);
    while (!stopped_) {
        auto now = std::chrono::steady_clock::now();
        while (!timers_.empty() && timers_.nextDue() <= now) ready_.push_back(timers_.pop());
        if (!ready_.empty()) {
            Task task = std::move(ready_.front());
            ready_.pop_front();
            // The lock is released while a task runs, so the task can post to this loop without
            // deadlocking.
            guard.unlock();
            task();
            task = nullptr; // its captures go on this thread, before the lock is taken again
            guard.lock();
            continue;
        }
        if (timers_.empty())
            wake_.wait(guard);
        else
            wake_.wait_until(guard, timers_.nextDue());
    }
    // Moving the leftovers out lets their captures be destroyed after unlocking, so a destructor
    // that posts here cannot deadlock; such a post is dropped because stopped_ is set.
    std::deque<Task> dropped = std::move(ready_);
    TimerHeap droppedTimers = std::move(timers_);
    guard.unlock();
}

void TaskLoop::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    wake_.notify_one();
}

// RunLoop

void RunLoop::run() {
    runner_ = std::this_thread::get_id();
    loop_.run();
    runner_ = std::thread::id();
}

// ManualExecutor

void ManualExecutor::post(Task task) {
    std::lock_guard guard(lock_);
    ready_.push_back(std::move(task));
}

void ManualExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    std::lock_guard guard(lock_);
    timers_.add(clock_.uptime() + delay, std::move(task));
}

bool ManualExecutor::isCurrent() const {
    std::lock_guard guard(lock_);
    return pumping_ == std::this_thread::get_id();
}

size_t ManualExecutor::runPending() {
    size_t ran = 0;
    std::unique_lock guard(lock_);
    pumping_ = std::this_thread::get_id();
    for (;;) {
        const auto now = clock_.uptime();
        while (!timers_.empty() && timers_.nextDue() <= now) ready_.push_back(timers_.pop());
        if (ready_.empty()) break;
        Task task = std::move(ready_.front());
        ready_.pop_front();
        guard.unlock();
        task();
        ++ran;
        guard.lock();
    }
    return ran;
}

void ManualExecutor::advance(std::chrono::nanoseconds by) {
    // Example: with timers due at +3 s and +12 s, advance(10 s) runs the first with the clock at
    // +3 s, leaves the second queued, and ends with the clock at +10 s.
    const auto end = clock_.uptime() + by;
    runPending();
    for (;;) {
        SteadyTime due;
        {
            std::lock_guard guard(lock_);
            if (timers_.empty() || timers_.nextDue() > end) break;
            due = timers_.nextDue();
        }
        // The clock only moves forward; an overdue timer runs at the current time.
        if (due > clock_.uptime()) clock_.advance(due - clock_.uptime());
        runPending();
    }
    if (end > clock_.uptime()) clock_.advance(end - clock_.uptime());
    runPending();
}

// SerialQueue

SerialQueue::SerialQueue(std::string label, std::string threadName) : label_(std::move(label)) {
    // Linux thread names hold at most 15 bytes plus the terminator.
    if (threadName.size() > 15) threadName.resize(15);
    thread_ = std::thread([this, name = std::move(threadName)] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        loop_.run();
    });
}

SerialQueue::~SerialQueue() {
    loop_.stop();
    if (isCurrent())
        thread_.detach(); // destroyed by its own task: the loop ends after it
    else
        thread_.join();
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Capturing task by reference holds because this call waits until the task has run or been
    // dropped.
    post([&task, done] {
        task();
        done->set_value();
    });
    // If the task is dropped, the last copy of the promise is destroyed unfulfilled, so get()
    // throws instead of hanging.
    try {
        finished.get();
    } catch (const std::future_error&) {
        // The queue stopped and dropped the task unrun.
    }
}

void SerialQueue::Repeating::cancel() { *cancelled_ = true; }

std::shared_ptr<SerialQueue::Repeating> SerialQueue::scheduleRepeating(std::chrono::nanoseconds interval, Task task) {
    auto handle = std::make_shared<Repeating>();
    repeat(interval, handle, std::move(task));
    return handle;
}

void SerialQueue::repeat(std::chrono::nanoseconds interval, std::shared_ptr<Repeating> handle, Task task) {
    postAfter(interval, [this, interval, handle, task = std::move(task)]() mutable {
        // Cancellation is checked both before and after each run, so a cancel() made during a run
        // stops the next one.
        if (*handle->cancelled_) return;
        task();
        if (!*handle->cancelled_) repeat(interval, std::move(handle), std::move(task));
    });
}

// Flag

void Flag::set() {
    std::lock_guard guard(lock_);
    set_ = true;
    changed_.notify_all();
}

bool Flag::takeIfSet() {
    std::lock_guard guard(lock_);
    return std::exchange(set_, false);
}

bool Flag::waitFor(std::chrono::nanoseconds timeout, CancelToken cancel) {
    std::unique_lock guard(lock_);
    // A stop request ends the wait early, but the result still reports true if the flag was set
    // meanwhile.
    changed_.wait_for(guard, cancel, timeout, [this] { return set_; });
    return set_;
}

bool sleepFor(std::chrono::nanoseconds duration, CancelToken cancel) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock guard(lock);
    // The predicate never holds, so only the timeout or a stop request ends the wait.
    never.wait_for(guard, cancel, duration, [] { return false; });
    return !cancel.stop_requested();
}

} // namespace morvaglint::app
