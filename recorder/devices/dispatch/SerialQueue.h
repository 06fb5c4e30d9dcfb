#pragma once
// A serial queue backed by one thread of its own, named after the label (cut to 15 characters).
#include "recorder/devices/dispatch/Executor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace morvaglint::recorder {

// Any thread. Destroying it runs the tasks already posted, drops delayed tasks and timers, and joins the
// thread; it must not be destroyed from its own thread.
class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const override { return label_; }
    void async(std::function<void()> task) override;
    void sync(const std::function<void()>& task) override;
    void asyncAfter(double seconds, std::function<void()> task) override;
    std::unique_ptr<Timer> repeating(double first, double interval, std::function<void()> handler) override;
    bool isCurrent() const override;
    using Executor::async;

    static QueueFactory factory();

private:
    using Clock = std::chrono::steady_clock;
    struct TimerState;
    struct Delayed {
        Clock::time_point due;
        uint64_t seq;
        std::function<void()> task;              // one-shot
        std::shared_ptr<TimerState> timer;       // repeating
        bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    class RepeatingTimer;

    void run();
    void schedule(Delayed d);

    const std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
    uint64_t seq_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace morvaglint::recorder
