#pragma once
// System sleep and wake for the live recorder, which closes its chunks before the machine sleeps.
#include "recorder/devices/power/PowerHardware.h"

#include <functional>
#include <memory>

namespace morvaglint::recorder {

// start() and stop() from one thread at a time (the capture queue); events arrive on the given queue.
class PowerMonitor {
public:
    enum class Event { willSleep, didWake };

    PowerMonitor(PowerHardware& power, Executor& queue, std::function<void(Event)> handler);
    ~PowerMonitor();  // stop()
    PowerMonitor(const PowerMonitor&) = delete;
    PowerMonitor& operator=(const PowerMonitor&) = delete;

    // No notifications when the platform refuses them; both calls are idempotent.
    void start();
    void stop();
    bool started() const { return registration_ != nullptr; }

private:
    PowerHardware& power_;
    Executor& queue_;
    // The notification callback holds it weakly: a message after the monitor is gone is ignored.
    std::shared_ptr<std::function<void(Event)>> handler_;
    std::unique_ptr<Registration> registration_;
};

} // namespace morvaglint::recorder
