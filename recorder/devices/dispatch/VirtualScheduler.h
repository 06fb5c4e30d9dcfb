#pragma once
// Virtual time for tests: queues whose tasks, delays and timers share one time-ordered agenda, run on the
// thread that drives the scheduler (advance, runUntilIdle). Nothing sleeps; a timer 0.5 s apart fires
// exactly 0.5 virtual seconds apart.
#include "recorder/devices/dispatch/Executor.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvaglint::recorder {

class VirtualQueue;

// Test thread only; its queues and groups too. Queues must not outlive it.
class VirtualScheduler {
public:
    VirtualScheduler() = default;
    VirtualScheduler(const VirtualScheduler&) = delete;
    VirtualScheduler& operator=(const VirtualScheduler&) = delete;
    ~VirtualScheduler();

    // Virtual seconds since the scheduler was made; kept in whole nanoseconds so that sums of delays are
    // exact.
    double now() const { return static_cast<double>(now_) / 1e9; }
    int64_t nowNanoseconds() const { return now_; }

    std::unique_ptr<Executor> makeQueue(const std::string& label);
    std::unique_ptr<Group> makeGroup();
    QueueFactory queueFactory();
    GroupFactory groupFactory();

    // Runs every task due up to now + seconds in time order, then sets the time to that point.
    void advance(double seconds);
    void advanceTo(double time);
    // Runs the tasks due now, including those they post for now; returns how many ran.
    int runUntilIdle();
    // Tasks and timers waiting, due or not.
    std::size_t pending() const { return agenda_.size(); }

private:
    friend class VirtualQueue;
    friend class VirtualGroup;
    struct Key {
        int64_t due;
        uint64_t seq;
        bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
    };
    struct Entry {
        VirtualQueue* queue;
        std::function<void()> task;
    };

    void post(VirtualQueue* queue, int64_t due, std::function<void()> task);
    static int64_t nanoseconds(double seconds);
    // Runs the first due entry whose queue is not busy; false when none is due by `limit`.
    bool runNext(int64_t limit, const VirtualQueue* only = nullptr);
    void runEntry(VirtualQueue* queue, const std::function<void()>& task);
    void forget(VirtualQueue* queue);
    void runUntil(int64_t target);
    bool onStack(const VirtualQueue* queue) const;

    int64_t now_ = 0;
    uint64_t seq_ = 0;
    std::map<Key, Entry> agenda_;
    std::vector<const VirtualQueue*> stack_;  // queues whose task is running, innermost last
};

} // namespace morvaglint::recorder
