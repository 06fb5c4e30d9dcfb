// The power monitor and the sleep assertion on the simulated power hardware, under virtual time.
#include "recorder/devices/PowerMonitor.h"
#include "recorder/devices/SleepAssertion.h"
#include "recorder/devices/dispatch/VirtualScheduler.h"
#include "recorder/devices/power/SimPowerHardware.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;
using Event = PowerMonitor::Event;

namespace {

// Fixture members are built in declaration order, so the monitor comes last, after the hardware
// and queue it uses, and is destroyed first. It sits in a unique_ptr so a test can destroy it
// early. The handler records each event together with the acknowledgement count at that moment,
// which shows whether an acknowledgement came before or after it.
class PowerMonitorTest : public ::testing::Test {
protected:
    VirtualScheduler scheduler;
    SimPowerHardware power;
    std::unique_ptr<Executor> queue = scheduler.makeQueue("app.morvaglint.power");
    std::vector<Event> events;
    // Acknowledgements already made when the handler ran.
    std::vector<size_t> acksWhenHandled;
    std::unique_ptr<PowerMonitor> monitor = std::make_unique<PowerMonitor>(power, *queue, [this](Event e) {
        events.push_back(e);
        acksWhenHandled.push_back(power.acknowledgements().size());
    });
};

TEST_F(PowerMonitorTest, MessagesAreHandledAndAcknowledgedInOrder) {
    monitor->start();
    struct Case {
        const char* what;
        void (SimPowerHardware::*send)();
        std::vector<Event> events;
        std::vector<size_t> acksWhenHandled;
        size_t acksAfter;
    };
    // The cases run in order on one monitor. canSleep is acknowledged at once (1). The willSleep
    // handler still sees that 1, and the willSleep acknowledgement follows it to make 2. A wake
    // adds none.
    const std::vector<Case> cases = {
        {"can sleep: acknowledged at once, no event", &SimPowerHardware::canSleep, {}, {}, 1},
        {"will sleep: acknowledged after the handler", &SimPowerHardware::sleep, {Event::willSleep}, {1}, 2},
        {"powered on: an event, nothing to acknowledge", &SimPowerHardware::wake, {Event::didWake}, {2}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (power.*c.send)();
        // Queued messages reach the monitor only when the virtual scheduler runs them.
        scheduler.runUntilIdle();
        // exchange empties both logs, so each case sees only its own entries.
        EXPECT_EQ(std::exchange(events, {}), c.events);
        EXPECT_EQ(std::exchange(acksWhenHandled, {}), c.acksWhenHandled);
        EXPECT_EQ(power.acknowledgements().size(), c.acksAfter);
    }
    const auto acks = power.acknowledgements();
    EXPECT_EQ(acks[0].message, PowerMessage::canSystemSleep);
    EXPECT_EQ(acks[1].message, PowerMessage::systemWillSleep);
}

TEST_F(PowerMonitorTest, StartAndStopAreIdempotent) {
    monitor->stop();  // never started
    monitor->start();
    monitor->start();
    EXPECT_EQ(power.registrations(), 1);
    EXPECT_TRUE(monitor->started());
    monitor->stop();
    monitor->stop();
    EXPECT_EQ(power.activeRegistrations(), 0);
    // A sleep while stopped reaches no handler. Restarting registers anew, and the wake then
    // arrives.
    power.sleep();
    scheduler.runUntilIdle();
    EXPECT_TRUE(events.empty());
    monitor->start();
    EXPECT_EQ(power.registrations(), 2);
    power.wake();
    scheduler.runUntilIdle();
    EXPECT_EQ(events, std::vector{Event::didWake});
}

TEST_F(PowerMonitorTest, WithoutNotificationsNothingArrives) {
    power.refuseRegistration();
    // With registration refused, start leaves the monitor unstarted, and a sleep reaches no
    // handler.
    monitor->start();
    EXPECT_FALSE(monitor->started());
    power.sleep();
    scheduler.runUntilIdle();
    EXPECT_TRUE(events.empty());
    monitor->stop();
}

TEST_F(PowerMonitorTest, AMessageQueuedWhenTheMonitorGoesIsIgnored) {
    monitor->start();
    power.wake();
    // The wake is still waiting on the queue when the monitor is destroyed; running the queue
    // afterwards must not call the handler.
    monitor.reset();
    scheduler.runUntilIdle();
    EXPECT_TRUE(events.empty());
}

TEST(SleepAssertion, HeldOnlyWhenGrantedAndReleasedOnce) {
    for (bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        SimPowerHardware power;
        // Refused in the second round, where held is false and no release may be counted as bad.
        power.refuseAssertions(!granted);
        {
            SleepAssertion assertion(power, SleepAssertion::recordingReason);
            EXPECT_EQ(assertion.held(), granted);
            EXPECT_EQ(power.heldAssertions(), granted ? 1 : 0);
            assertion.release();
            EXPECT_FALSE(assertion.held());
            assertion.release();
        }
        EXPECT_EQ(power.heldAssertions(), 0);
        EXPECT_EQ(power.badReleases(), 0);
        // The reason is recorded once even when refused, so the request is made in both rounds.
        EXPECT_EQ(power.assertionReasons(), std::vector<std::string>{"Morvaglint is recording a lesson"});
    }
    SimPowerHardware power;
    { SleepAssertion released(power, "gone with its owner"); }
    // The assertion in the block above held until its destructor released it.
    EXPECT_EQ(power.heldAssertions(), 0);
}

} // namespace
