/*
 * Turns system power messages into willSleep and didWake events for the owner's handler, with at
 * most one registration per monitor.
 */
#include "recorder/devices/PowerMonitor.h"

namespace morvaglint::recorder {

PowerMonitor::PowerMonitor(PowerHardware& power, Executor& queue, std::function<void(Event)> handler)
    : power_(power), queue_(queue), handler_(std::make_shared<std::function<void(Event)>>(std::move(handler))) {}

PowerMonitor::~PowerMonitor() { stop(); }

void PowerMonitor::start() {
    // A second start() adds no second registration. A refused registration leaves this null, so
    // started() is false and start() can be tried again.
    if (registration_) return;
    std::weak_ptr<std::function<void(Event)>> weak = handler_;
    registration_ = power_.registerSystemPower(queue_, [weak](PowerMessage message, PowerHardware::AllowPowerChange allow) {
        auto handler = weak.lock();
        if (!handler) return;
        switch (message) {
        case PowerMessage::canSystemSleep:
            // A sleep query is always allowed, so the monitor never vetoes sleep.
            allow();
            break;
        case PowerMessage::systemWillSleep:
            // The machine sleeps once this is acknowledged, so the owner finishes its work inside the handler.
            (*handler)(Event::willSleep);
            allow();
            break;
        case PowerMessage::systemHasPoweredOn:
            (*handler)(Event::didWake);
            // Waking needs no acknowledgement, so allow is not called.
            break;
        case PowerMessage::other:
            break;
        }
    });
}

void PowerMonitor::stop() { registration_.reset(); }

} // namespace morvaglint::recorder
