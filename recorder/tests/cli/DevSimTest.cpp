/*
 * Tests the switch to a test device against a simulated sound system. Each test builds a World
 * with a default mic and speakers, then runs DevSim through a Host whose clock is fixed and whose
 * waits are recorded rather than slept. The tests then check the printed lines, the recorded
 * waits, the restored default, that no test device remains, and that the simulated hardware logged
 * no misuse. Planted signals and failing steps drive the interrupt and error paths.
 */
#include "recorder/cli/DevSim.h"
#include "recorder/cli/Process.h"

#include "devices/SimRig.h"
#include "recorder/cli/Socket.h"
#include "recorder/devices/CA.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sstream>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

// Every printed line is stamped with this instant, so whole outputs can be compared exactly.
const WallTime fixedTime = ISOTime::date("2025-03-01T10:00:00.000Z").value();

// A sound system with one microphone and one pair of speakers, both defaults.
struct World {
    SimRig rig;
    ObjectID mic = rig.addMic("Studio Mic");
    ObjectID speakers = rig.addSpeakers("Speakers");
    std::ostringstream out;
    // Each duration DevSim asked to wait, in call order: a run holding 3 s records 0.3, 3 and 0.5
    // for settle, hold and removal.
    std::vector<double> waits;
    // The signal that arrives during each wait (settle, hold, removal), if any.
    std::vector<std::optional<int>> signals;

    World() {
        rig.hw.setDefault(DefaultDevice::input, mic);
        rig.hw.setDefault(DefaultDevice::output, speakers);
    }

    DevSim simulator() {
        // The wait records its duration and returns the signal planted at the same call index;
        // calls past the end of signals get none. So signals = {nullopt, SIGINT} interrupts the
        // second wait, the hold.
        return DevSim(DevSim::Host{rig.hw, out, [] { return fixedTime; }, [this](double seconds) -> std::optional<int> {
                                       const size_t call = waits.size();
                                       waits.push_back(seconds);
                                       return call < signals.size() ? signals[call] : std::nullopt;
                                   }});
    }
    ObjectID defaultDevice(bool input) {
        return *rig.hw.defaultDevice(input ? DefaultDevice::input : DefaultDevice::output);
    }
    std::vector<ObjectID> testDevices() {
        std::vector<ObjectID> found;
        // A device list that fails reads as no devices, so this then reports none found.
        const auto devices = rig.hw.devices().valueOr({});
        for (ObjectID id : devices)
            if (rig.hw.uid(id)->starts_with(DevSim::uidPrefix)) found.push_back(id);
        return found;
    }
};

} // namespace

TEST(DevSim, SwitchesToATestDeviceAndBackThenRemovesIt) {
    struct Case {
        bool input;
        std::string previous;
    };
    for (const Case& c : {Case{true, "Studio Mic"}, Case{false, "Speakers"}}) {
        SCOPED_TRACE(c.previous);
        World w;
        const ObjectID before = w.defaultDevice(c.input);
        // Holds 3 s; status 0 means the switch and the restore both ran without an interrupt.
        ASSERT_EQ(w.simulator().run(c.input, 3), 0);

        const std::string which = c.input ? "input" : "output";
        EXPECT_EQ(w.out.str(), "2025-03-01T10:00:00.000Z default " + which + " -> Morvaglint test " + which + " (was " +
                                   c.previous + ")\n2025-03-01T10:00:00.000Z default " + which + " -> " + c.previous +
                                   " (restored)\n");
        EXPECT_EQ(w.waits, (std::vector<double>{0.3, 3, 0.5}));
        EXPECT_EQ(w.defaultDevice(c.input), before);
        EXPECT_TRUE(w.testDevices().empty());
        EXPECT_TRUE(w.rig.hw.misuse().empty());

        const auto made = w.rig.hw.lastAggregate().value();
        EXPECT_EQ(made.name, "Morvaglint test " + which);
        EXPECT_TRUE(made.uid.starts_with("app.morvaglint.devsim."));
        // The prefix is followed by 36 characters, the length of a UUID in text form, which the
        // planted device in a later test also uses.
        EXPECT_EQ(made.uid.size(), std::string("app.morvaglint.devsim.").size() + 36);
        EXPECT_FALSE(made.isPrivate);
        EXPECT_EQ(made.masterUID, c.previous + "-uid");
        EXPECT_EQ(made.subdeviceUIDs, std::vector<std::string>{c.previous + "-uid"});
        EXPECT_TRUE(made.taps.empty());
        // The recording saw the switch to the test device and the switch back.
        std::vector<std::string> switches;
        for (const auto& e : w.rig.hw.events())
            if (e.starts_with("set default")) switches.push_back(e);
        EXPECT_EQ(switches.size(), 2u);
    }
}

TEST(DevSim, EachRunUsesANewDevice) {
    World w;
    ASSERT_EQ(w.simulator().run(true, 0), 0);
    const auto first = w.rig.hw.lastAggregate()->uid;
    ASSERT_EQ(w.simulator().run(true, 0), 0);
    EXPECT_NE(w.rig.hw.lastAggregate()->uid, first);
}

TEST(DevSim, AnInterruptRestoresAndRemovesBeforeEnding) {
    struct Case {
        size_t during;  // 0 settle, 1 hold, 2 removal
        int signal;
        int status;
        size_t printed;
    };
    // Status is 128 plus the signal number: SIGTERM 15 gives 143, SIGINT 2 gives 130, SIGHUP 1
    // gives 129. The printed count is the number of lines written before the interrupt: none in
    // settle, the switch line in hold, and both lines in removal.
    for (const Case& c : {Case{0, SIGTERM, 143, 0}, Case{1, SIGINT, 130, 1}, Case{1, SIGHUP, 129, 1},
                          Case{2, SIGINT, 130, 2}}) {
        SCOPED_TRACE(c.signal);
        World w;
        // Every wait before the chosen phase gets no signal; only index during carries one.
        w.signals.resize(c.during + 1);
        w.signals[c.during] = c.signal;
        EXPECT_EQ(w.simulator().run(true, 8), c.status);
        // No further wait follows the interrupted one, so the wait count is the phase index plus
        // one, yet the default is still restored.
        EXPECT_EQ(w.waits.size(), c.during + 1);
        const std::string printed = w.out.str();
        EXPECT_EQ(static_cast<size_t>(std::count(printed.begin(), printed.end(), '\n')), c.printed);
        EXPECT_EQ(w.defaultDevice(true), w.mic);
        EXPECT_TRUE(w.testDevices().empty());
        EXPECT_TRUE(w.rig.hw.misuse().empty());
    }
}

TEST(DevSim, FailuresLeaveTheOldDefaultAndNoTestDevice) {
    {
        World w;
        // With the default input cleared, run refuses before it creates any device or prints
        // anything.
        w.rig.hw.setDefault(DefaultDevice::input, 0);
        try {
            w.simulator().run(true, 1);
            ADD_FAILURE();
        } catch (const CLIError& e) {
            EXPECT_EQ(e.description(), "no default input device");
        }
    }
    {
        World w;
        w.rig.hw.fail(SimStep::uid, -1, w.speakers);
        EXPECT_THROW(w.simulator().run(false, 1), CLIError);
    }
    {
        World w;
        w.rig.hw.fail(SimStep::createAggregateDevice, 1852797029);  // 'nope'
        try {
            w.simulator().run(true, 1);
            ADD_FAILURE();
        } catch (const CoreAudioError& e) {
            EXPECT_EQ(e.description(), "create aggregate failed: status 1852797029 'nope'");
        }
        EXPECT_EQ(w.out.str(), "");
    }
    // Switching to the test device fails, or switching back does.
    for (bool back : {false, true}) {
        SCOPED_TRACE(back);
        World w;
        w.rig.hw.fail(SimStep::setDefaultDevice, -50, 0);
        if (back) {
            w.rig.hw.fail(SimStep::setDefaultDevice, 0, 0);
            w.rig.hw.fail(SimStep::setDefaultDevice, -50, w.mic);
        }
        EXPECT_THROW(w.simulator().run(true, 1), CoreAudioError);
        // Output is empty only when the first switch fails; when the switch back fails, the switch
        // line has already been printed.
        EXPECT_EQ(w.out.str().empty(), !back);
        EXPECT_TRUE(w.testDevices().empty());
        if (!back) {
            EXPECT_EQ(w.defaultDevice(true), w.mic);
        }
    }
}

TEST(DevSim, RemovesTestDevicesLeftByAKilledRun) {
    World w;
    AggregateDescription left;
    left.name = "Morvaglint test input";
    left.uid = std::string(DevSim::uidPrefix) + "0B4F6F4A-2C41-4E6E-9D51-7A7F51A4E001";
    left.isPrivate = false;
    left.masterUID = "Studio Mic-uid";
    left.subdeviceUIDs = {"Studio Mic-uid"};
    // Plants an aggregate like one a killed run leaves behind. Run must remove it along with its
    // own, so no aggregates remain.
    ASSERT_TRUE(w.rig.hw.createAggregateDevice(left));
    ASSERT_EQ(w.testDevices().size(), 1u);

    ASSERT_EQ(w.simulator().run(true, 0), 0);
    EXPECT_TRUE(w.testDevices().empty());
    EXPECT_EQ(w.rig.hw.live().aggregates, 0);
}

TEST(DevSim, WaitForSignalTakesABlockedSignalOrTimesOut) {
    const sigset_t set = Process::interruptingSignals();
    sigset_t old;
    // The signals must be blocked on this thread so pthread_kill leaves them pending for
    // waitForSignal to take, instead of their normal action ending the test process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    // With nothing pending, both a short timeout and a zero one return no signal.
    EXPECT_EQ(DevSim::waitForSignal(0.05), std::nullopt);
    EXPECT_EQ(DevSim::waitForSignal(0), std::nullopt);
    pthread_kill(pthread_self(), SIGHUP);
    EXPECT_EQ(DevSim::waitForSignal(5), SIGHUP);
    pthread_kill(pthread_self(), SIGTERM);
    EXPECT_EQ(DevSim::waitForSignal(0), SIGTERM);  // a pending signal is taken even without waiting
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
