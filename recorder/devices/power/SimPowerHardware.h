/*
 * Declares the scripted power backend for tests: a PowerHardware whose messages are triggered by
 * canSleep, sleep and wake, whose registrations and assertions can be refused on demand, and whose
 * getters report what the code under test asked for and acknowledged.
 */
#pragma once
#include "recorder/devices/power/PowerHardware.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// Scripted power notifications and assertions. Any thread; messages are posted to the registered queue.
class SimPowerHardware final : public PowerHardware {
public:
    // One call of AllowPowerChange; afterHandlerReturned is false when the handler allowed the
    // change before returning.
    struct Acknowledgement {
        PowerMessage message;
        bool afterHandlerReturned;
    };

    SimPowerHardware();
    ~SimPowerHardware() override;

    std::unique_ptr<Registration> registerSystemPower(Executor& queue, Handler handler) override;
    std::optional<std::uint32_t> createIdleSleepAssertion(const std::string& reason) override;
    void releaseAssertion(std::uint32_t id) override;

    void canSleep();
    void sleep();
    void wake();
    // Affects only calls made afterwards; a refused registration returns nullptr, a refused
    // assertion returns no id.
    void refuseRegistration(bool refuse = true);
    void refuseAssertions(bool refuse = true);

    std::vector<Acknowledgement> acknowledgements() const;
    // Registrations made so far, and those still held.
    int registrations() const;
    int activeRegistrations() const;
    int heldAssertions() const;
    // Every reason passed to createIdleSleepAssertion, granted or refused, in call order.
    std::vector<std::string> assertionReasons() const;
    int badReleases() const;

private:
    struct State;
    class PowerRegistration;
    void send(PowerMessage message);
    // Shared so registrations and queued tasks can hold weak references that outlive this object.
    std::shared_ptr<State> state_;
};

} // namespace morvaglint::recorder
