/*
 * Runs tasks on one dedicated thread. Plain tasks go straight to a FIFO list, while delayed tasks
 * and timer firings wait in a heap ordered by due time, then post order; the thread's loop moves
 * whatever is due into the list before running its head. Tasks run outside the mutex, so they may
 * post more work. A timer's state is shared by its handle, its heap entry and any queued firing,
 * so cancelling from any thread stops the chain.
 */
#include "recorder/devices/dispatch/SerialQueue.h"

#include <atomic>
#include <cassert>
#include <exception>
#include <future>
#include <pthread.h>

namespace morvaglint::recorder {

struct SerialQueue::TimerState {
    // Atomic because cancel() may run on any thread while the queue thread reads it.
    std::atomic<bool> cancelled{false};
    Clock::duration interval;
    std::function<void()> handler;
};

class SerialQueue::RepeatingTimer final : public Timer {
public:
    explicit RepeatingTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    ~RepeatingTimer() override { cancel(); }
    void cancel() override { state_->cancelled = true; }

private:
    std::shared_ptr<TimerState> state_;
};

namespace {
// Set by run() on the queue's own thread, so isCurrent() is true only inside that thread's loop.
thread_local const SerialQueue* currentQueue = nullptr;

std::chrono::steady_clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}
} // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    // thread_ is the last member, so the mutex, lists and label exist before run() starts; Linux
    // thread names hold at most 15 characters.
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    assert(!isCurrent() && "a SerialQueue destroyed from its own thread");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

QueueFactory SerialQueue::factory() {
    return [](const std::string& label) -> std::unique_ptr<Executor> { return std::make_unique<SerialQueue>(label); };
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    assert(!isCurrent() && "sync onto the queue that is running");
    if (isCurrent()) {  // would deadlock; run in place in release builds
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Holding the promise and task by reference works because the caller stays blocked in get()
    // until the promise is set.
    async([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void SerialQueue::schedule(Delayed d) {
    {
        std::lock_guard lock(mutex_);
        // Entries with the same due time keep the order they were scheduled in: the lower seq
        // sorts first.
        d.seq = seq_++;
        delayed_.push(std::move(d));
    }
    wake_.notify_one();
}

void SerialQueue::asyncAfter(double seconds, std::function<void()> task) {
    schedule(Delayed{Clock::now() + toDuration(seconds), 0, std::move(task), nullptr});
}

std::unique_ptr<Timer> SerialQueue::repeating(double first, double interval, std::function<void()> handler) {
    auto state = std::make_shared<TimerState>();
    state->interval = toDuration(interval);
    state->handler = std::move(handler);
    // A zero interval would make the catch-up loop in run() never end.
    assert(state->interval.count() > 0);
    schedule(Delayed{Clock::now() + toDuration(first), 0, nullptr, state});
    return std::make_unique<RepeatingTimer>(std::move(state));
}

void SerialQueue::run() {
    currentQueue = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Delayed work that is due joins the task list in deadline order.
        const auto now = Clock::now();
        while (!delayed_.empty() && delayed_.top().due <= now) {
            // top() is const; the entry is moved out and popped at once, before the heap is used
            // again.
            Delayed d = std::move(const_cast<Delayed&>(delayed_.top()));
            delayed_.pop();
            if (d.timer) {
                // A cancelled timer drops its entry here and is never rescheduled.
                if (d.timer->cancelled) continue;
                auto timer = d.timer;
                // Fires missed while the queue was busy collapse into one.
                auto next = d.due + timer->interval;
                while (next <= now) next += timer->interval;
                // Example: due 0 ms, interval 100 ms, now 350 ms queue one firing now and schedule
                // the next for 400 ms.
                delayed_.push(Delayed{next, seq_++, nullptr, timer});
                tasks_.push_back([timer] {
                    // Checked again because cancel() may come after the firing was queued.
                    if (!timer->cancelled) timer->handler();
                });
            } else {
                tasks_.push_back(std::move(d.task));
            }
        }
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // captured state dies on the queue, outside the lock
            lock.lock();
            continue;
        }
        // Stopping takes effect only once the task list is empty, so tasks posted before
        // destruction still run.
        if (stopping_) break;
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, delayed_.top().due);
        }
    }
    // Delayed tasks and timers die with the queue, outside the lock.
    auto dropped = std::move(delayed_);
    lock.unlock();
    currentQueue = nullptr;
}

} // namespace morvaglint::recorder
