// The list of audio clients on the simulated hardware, with and without a responsible-process lookup.
#include "recorder/devices/AudioProcesses.h"
#include "recorder/devices/HostClock.h"
#include "recorder/devices/audio/simulated/SimAudioHardware.h"
#include "recorder/devices/dispatch/VirtualScheduler.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;

namespace {

class AudioProcessesTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the clock needs the scheduler, and the hardware
    // needs both.
    VirtualScheduler scheduler;
    SimHostClock clock{scheduler};
    SimAudioHardware sim{scheduler.queueFactory(), clock};
};

TEST_F(AudioProcessesTest, WithoutTheLookupNobodyHasAResponsibleProcess) {
    sim.addProcess({100, "us.zoom.Zoom", true, false});
    sim.addProcess({200, std::nullopt, false, true});
    // The test expects the system lookup to be unavailable, so every pid, even an invalid one, has
    // no owner and list fills no responsible fields.
    const auto system = Responsible::system();
    EXPECT_FALSE(system.available());
    for (int32_t pid : {-1, 0, 1, 100, 200}) EXPECT_EQ(system.pid(pid), std::nullopt);
    // MicUser fields as compared here: pid, bundle id, running input, running output, responsible
    // pid and responsible bundle id.
    EXPECT_EQ(AudioProcesses::list(sim),
              (std::vector<MicUser>{{100, "us.zoom.Zoom", true, false, std::nullopt, std::nullopt},
                                    {200, std::nullopt, false, true, std::nullopt, std::nullopt}}));
}

TEST_F(AudioProcessesTest, TheResponsibleProcessIsLookedUpForCapturingProcessesOnly) {
    struct Case {
        const char* what;
        SimProcess process;
        bool pidReadFails;
        std::optional<int32_t> responsiblePID;
        std::optional<std::string> responsibleBundleID;
        std::vector<int32_t> asked;
    };
    // The lookup: a helper 10 works for 900; 20 answers itself; 30 has no owner; 40's owner has no bundle.
    const std::map<int32_t, int32_t> owners = {{10, 900}, {20, 20}, {30, 0}, {40, 950}};
    // The last field lists the pids the owner lookup received. Only processes running input are
    // asked, and a process whose pid cannot be read shows as pid 0 and is never asked.
    const std::vector<Case> cases = {
        {"a helper of an application", {10, "com.helper", true, false}, false, 900, "com.app", {10}},
        {"its own responsible process", {20, "com.self", true, false}, false, std::nullopt, std::nullopt, {20}},
        {"no responsible process", {30, "com.none", true, false}, false, std::nullopt, std::nullopt, {30}},
        {"an owner without a bundle", {40, "com.tool", true, false}, false, 950, std::nullopt, {40}},
        {"only playing", {10, "com.helper", false, true}, false, std::nullopt, std::nullopt, {}},
        {"a pid that cannot be read", {10, "com.helper", true, false}, true, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own scheduler and hardware, so its one process is the only one
        // listed.
        VirtualScheduler scheduler;
        SimHostClock clock{scheduler};
        SimAudioHardware sim{scheduler.queueFactory(), clock};
        const ObjectID process = sim.addProcess(c.process);
        if (c.pidReadFails) sim.fail(SimStep::processPID, SimAudioHardware::badObject, process);
        std::vector<int32_t> asked;
        Responsible responsible(
            [&](int32_t pid) {
                asked.push_back(pid);
                auto it = owners.find(pid);
                return it == owners.end() ? 0 : it->second;
            },
            [](int32_t pid) { return pid == 900 ? std::optional<std::string>("com.app") : std::nullopt; });
        EXPECT_TRUE(responsible.available());
        const auto users = AudioProcesses::list(sim, responsible);
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].pid, c.pidReadFails ? 0 : c.process.pid);
        EXPECT_EQ(users[0].responsiblePID, c.responsiblePID);
        EXPECT_EQ(users[0].responsibleBundleID, c.responsibleBundleID);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(AudioProcessesTest, UnreadablePropertiesTakeTheirDefaults) {
    const ObjectID a = sim.addProcess({100, "com.a", true, true});
    sim.addProcess({200, "com.b", true, false});
    // These failures target process a only, so b still reads normally.
    sim.fail(SimStep::processBundleID, SimAudioHardware::badObject, a);
    sim.fail(SimStep::processIsRunningInput, SimAudioHardware::badObject, a);
    sim.fail(SimStep::processIsRunningOutput, SimAudioHardware::badObject, a);
    const auto users = AudioProcesses::list(sim);
    ASSERT_EQ(users.size(), 2u);
    // An unreadable bundle id becomes none and unreadable running flags become false, while the
    // pid still reads.
    EXPECT_EQ(users[0], (MicUser{100, std::nullopt, false, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(users[1].bundleID, "com.b");
    // When the process list itself cannot be read, the result is empty rather than an error.
    sim.fail(SimStep::processObjects, SimAudioHardware::badObject);
    EXPECT_TRUE(AudioProcesses::list(sim).empty());
}

} // namespace
