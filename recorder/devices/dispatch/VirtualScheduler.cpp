/*
 * Every virtual queue posts into one agenda kept by the scheduler, keyed by due time in
 * nanoseconds and post order. runNext() takes the earliest due entry whose queue is not already
 * running further up the call stack, moves the clock to its due time and runs it inline. sync(),
 * group waits and advance() all drive work through runNext, so nested runs happen on the same
 * thread and stack_ keeps each queue serial. Timers are self-reposting tasks guarded by a shared
 * cancel flag.
 */
#include "recorder/devices/dispatch/VirtualScheduler.h"

#include <algorithm>
#include <cmath>
#include <cassert>
#include <exception>
#include <stdexcept>

namespace morvaglint::recorder {

class VirtualQueue final : public Executor {
public:
    VirtualQueue(VirtualScheduler& scheduler, std::string label) : scheduler_(scheduler), label_(std::move(label)) {}
    // Removing its pending tasks keeps the agenda from pointing at a destroyed queue.
    ~VirtualQueue() override { scheduler_.forget(this); }

    const std::string& label() const override { return label_; }
    void async(std::function<void()> task) override { scheduler_.post(this, scheduler_.now_, std::move(task)); }
    void asyncAfter(double seconds, std::function<void()> task) override {
        scheduler_.post(this, scheduler_.now_ + VirtualScheduler::nanoseconds(seconds), std::move(task));
    }
    using Executor::async;

    void sync(const std::function<void()>& task) override {
        if (scheduler_.onStack(this)) {
            assert(!"sync onto a queue that is running");
            // In release builds the call throws and the task does not run.
            throw std::logic_error("sync onto the running queue " + label_);
        }
        // Work posted before the call runs first, as it would on a real queue.
        while (scheduler_.runNext(scheduler_.now_, this)) {
        }
        scheduler_.runEntry(this, task);
    }

    std::unique_ptr<Timer> repeating(double first, double interval, std::function<void()> handler) override;

    bool isCurrent() const override { return scheduler_.onStack(this); }

private:
    friend class VirtualScheduler;
    class VirtualTimer;
    void fire(std::shared_ptr<bool> cancelled, int64_t interval, std::shared_ptr<std::function<void()>> handler);

    VirtualScheduler& scheduler_;
    const std::string label_;
};

class VirtualQueue::VirtualTimer final : public Timer {
public:
    explicit VirtualTimer(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    ~VirtualTimer() override { cancel(); }
    void cancel() override { *cancelled_ = true; }

private:
    std::shared_ptr<bool> cancelled_;
};

std::unique_ptr<Timer> VirtualQueue::repeating(double first, double interval, std::function<void()> handler) {
    assert(interval > 0);
    auto cancelled = std::make_shared<bool>(false);
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    // At least 1 ns, so a timer cannot repost itself at the same instant and keep runUntilIdle()
    // busy forever.
    const int64_t step = std::max<int64_t>(VirtualScheduler::nanoseconds(interval), 1);
    scheduler_.post(this, scheduler_.now_ + VirtualScheduler::nanoseconds(first),
                    [this, cancelled, step, shared] { fire(cancelled, step, shared); });
    return std::make_unique<VirtualTimer>(std::move(cancelled));
}

void VirtualQueue::fire(std::shared_ptr<bool> cancelled, int64_t interval,
                        std::shared_ptr<std::function<void()>> handler) {
    // cancel() only sets the flag; the firing already posted sees it here and stops reposting,
    // which ends the chain.
    if (*cancelled) return;
    // The next firing is due one interval after this one was, whatever the handler does.
    scheduler_.post(this, scheduler_.now_ + interval,
                    [this, cancelled, interval, handler] { fire(cancelled, interval, handler); });
    (*handler)();
}

class VirtualGroup final : public Group {
public:
    explicit VirtualGroup(VirtualScheduler& scheduler) : scheduler_(scheduler) {}

    // Runs other queues' work in virtual time until the jobs are done or the timeout has passed.
    bool wait(double timeoutSeconds) override {
        // Example: now 1 s and timeout 2 s give a deadline of 3,000,000,000 ns.
        const int64_t deadline = scheduler_.now_ + VirtualScheduler::nanoseconds(timeoutSeconds);
        while (pending() > 0) {
            // Nothing left due by the deadline: time jumps to it, and the result says whether the
            // jobs finished anyway.
            if (!scheduler_.runNext(deadline)) {
                scheduler_.now_ = std::max(scheduler_.now_, deadline);
                return pending() == 0;
            }
        }
        return true;
    }

private:
    VirtualScheduler& scheduler_;
};

VirtualScheduler::~VirtualScheduler() {
    // Tasks may own things whose destructors post; drop them outside the agenda.
    auto dropped = std::move(agenda_);
    // Clearing the moved-from map leaves agenda_ empty while the dropped tasks are destroyed at
    // the end of the body.
    agenda_.clear();
}

std::unique_ptr<Executor> VirtualScheduler::makeQueue(const std::string& label) {
    return std::make_unique<VirtualQueue>(*this, label);
}

std::unique_ptr<Group> VirtualScheduler::makeGroup() { return std::make_unique<VirtualGroup>(*this); }

QueueFactory VirtualScheduler::queueFactory() {
    return [this](const std::string& label) { return makeQueue(label); };
}

GroupFactory VirtualScheduler::groupFactory() {
    return [this] { return makeGroup(); };
}

int64_t VirtualScheduler::nanoseconds(double seconds) {
    // Non-positive values give 0; llround takes the nearest nanosecond, so 0.5 s becomes
    // 500,000,000.
    return seconds > 0 ? static_cast<int64_t>(std::llround(seconds * 1e9)) : 0;
}

void VirtualScheduler::post(VirtualQueue* queue, int64_t due, std::function<void()> task) {
    // seq_ breaks ties, so tasks due at the same time run in post order.
    agenda_.emplace(Key{due, seq_++}, Entry{queue, std::move(task)});
}

bool VirtualScheduler::onStack(const VirtualQueue* queue) const {
    return std::find(stack_.begin(), stack_.end(), queue) != stack_.end();
}

bool VirtualScheduler::runNext(int64_t limit, const VirtualQueue* only) {
    for (auto it = agenda_.begin(); it != agenda_.end() && it->first.due <= limit; ++it) {
        VirtualQueue* queue = it->second.queue;
        if (only && queue != only) continue;
        // Skipping instead of stopping lets a later entry of another queue run while this queue is
        // busy.
        if (onStack(queue)) continue;  // serial: it is busy further up the stack
        // max keeps time from going back when the entry is overdue.
        now_ = std::max(now_, it->first.due);
        auto task = std::move(it->second.task);
        // The task is moved out and erased before it runs, so it may post or erase entries freely;
        // the loop returns right after, never touching the iterator again.
        agenda_.erase(it);
        runEntry(queue, task);
        return true;
    }
    return false;
}

void VirtualScheduler::runEntry(VirtualQueue* queue, const std::function<void()>& task) {
    stack_.push_back(queue);
    try {
        task();
    } catch (...) {
        // Popped before rethrowing, so an exception leaves onStack() accurate.
        stack_.pop_back();
        throw;
    }
    stack_.pop_back();
}

void VirtualScheduler::forget(VirtualQueue* queue) {
    // A dropped task may own another queue, whose end forgets its own tasks: drop them after the walk.
    std::vector<std::function<void()>> dropped;
    for (auto it = agenda_.begin(); it != agenda_.end();) {
        if (it->second.queue == queue) {
            dropped.push_back(std::move(it->second.task));
            it = agenda_.erase(it);
        } else {
            ++it;
        }
    }
}

void VirtualScheduler::runUntil(int64_t target) {
    while (runNext(target)) {
    }
    // Time never moves backward, even for a target in the past.
    now_ = std::max(now_, target);
}

void VirtualScheduler::advanceTo(double time) { runUntil(static_cast<int64_t>(std::llround(time * 1e9))); }

void VirtualScheduler::advance(double seconds) { runUntil(now_ + nanoseconds(seconds)); }

int VirtualScheduler::runUntilIdle() {
    int ran = 0;
    while (runNext(now_)) ++ran;
    return ran;
}

} // namespace morvaglint::recorder
