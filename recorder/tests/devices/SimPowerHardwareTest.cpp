/*
 * Tests the simulated power hardware: system power messages reach their handler on the registered
 * queue, and acknowledgements record whether allow ran inside the handler or after it returned.
 * Dropping or refusing a registration stops delivery. Idle-sleep assertions are counted while
 * held, double releases are tallied, and every requested reason is kept, even for refused ones.
 */
#include "recorder/devices/power/SimPowerHardware.h"

#include "recorder/devices/dispatch/VirtualScheduler.h"

#include <gtest/gtest.h>

#include <vector>

using namespace morvaglint::recorder;

TEST(SimPowerHardware, RecordsWhetherSleepWasAllowedAfterTheHandlerReturned) {
    VirtualScheduler s;
    auto power = s.makeQueue("app.morvaglint.power");
    SimPowerHardware hw;
    std::vector<PowerMessage> seen;
    auto registration = hw.registerSystemPower(*power, [&](PowerMessage m, PowerHardware::AllowPowerChange allow) {
        EXPECT_TRUE(power->isCurrent());
        seen.push_back(m);
        if (m == PowerMessage::canSystemSleep) allow();  // at once, inside the handler
        if (m == PowerMessage::systemWillSleep) power->async(allow);  // after the handler returned
    });
    ASSERT_NE(registration, nullptr);
    hw.canSleep();
    hw.sleep();
    hw.wake();
    // Messages only run on the queue when the scheduler runs.
    s.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<PowerMessage>{PowerMessage::canSystemSleep, PowerMessage::systemWillSleep,
                                               PowerMessage::systemHasPoweredOn}));
    // The handler never allows systemHasPoweredOn, so only two acknowledgements exist.
    const auto acks = hw.acknowledgements();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].message, PowerMessage::canSystemSleep);
    EXPECT_FALSE(acks[0].afterHandlerReturned);
    EXPECT_EQ(acks[1].message, PowerMessage::systemWillSleep);
    EXPECT_TRUE(acks[1].afterHandlerReturned);

    registration.reset();
    hw.sleep();
    s.runUntilIdle();
    // After reset, the later sleep reaches no handler.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(hw.activeRegistrations(), 0);
    hw.refuseRegistration();
    EXPECT_EQ(hw.registerSystemPower(*power, [](PowerMessage, PowerHardware::AllowPowerChange) {}), nullptr);
    // The refused attempt isn't counted; only the first registration is.
    EXPECT_EQ(hw.registrations(), 1);
}

TEST(SimPowerHardware, AssertionsAreCountedWhileHeld) {
    SimPowerHardware hw;
    const auto id = hw.createIdleSleepAssertion("Morvaglint is recording a lesson");
    ASSERT_TRUE(id);
    EXPECT_EQ(hw.heldAssertions(), 1);
    hw.releaseAssertion(*id);
    hw.releaseAssertion(*id);
    EXPECT_EQ(hw.heldAssertions(), 0);
    // Releasing an id that is already released counts as a bad release.
    EXPECT_EQ(hw.badReleases(), 1);
    hw.refuseAssertions();
    EXPECT_EQ(hw.createIdleSleepAssertion("again"), std::nullopt);
    // Reasons are kept even for the refused attempt.
    EXPECT_EQ(hw.assertionReasons(), (std::vector<std::string>{"Morvaglint is recording a lesson", "again"}));
}
