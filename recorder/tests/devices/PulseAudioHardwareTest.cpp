// The PulseAudio backend against a real, private sound server (scripts/sound-server).
#include "recorder/core/Clock.h"
#include "recorder/devices/AudioProcesses.h"
#include "recorder/devices/CA.h"
#include "recorder/devices/DeviceMonitor.h"
#include "recorder/devices/MicSource.h"
#include "recorder/devices/TapSource.h"
#include "recorder/devices/audio/pulse/PulseAudioHardware.h"
#include "recorder/devices/dispatch/SerialQueue.h"

#include "devices/SoundServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;
using namespace std::chrono_literals;

namespace {

// Collects batches under a mutex, because the audio callback and the polling test can run on
// different threads.
struct Batches {
    std::mutex mutex;
    std::vector<AudioBatch> list;

    BatchCallback callback() {
        return [this](AudioBatch batch) {
            std::lock_guard lock(mutex);
            list.push_back(std::move(batch));
        };
    }
    std::vector<AudioBatch> take() {
        std::lock_guard lock(mutex);
        return std::move(list);
    }
    // Length of audio so far: each batch adds samples / rate, so 480 samples at 48000 Hz add 0.01
    // s.
    double seconds() {
        std::lock_guard lock(mutex);
        double total = 0;
        for (const auto& b : list) total += static_cast<double>(b.samples.size()) / b.rate;
        return total;
    }
};

// Levels of consecutive 100 ms blocks, dBFS rms.
std::vector<double> blockLevels(const std::vector<AudioBatch>& batches) {
    // Joins all samples and measures 4800-sample blocks, 100 ms at 48000 Hz, dropping a trailing
    // partial block. The 1e-30 keeps an all-zero block finite, at -300 dB.
    std::vector<float> all;
    for (const auto& b : batches) all.insert(all.end(), b.samples.begin(), b.samples.end());
    std::vector<double> levels;
    for (size_t start = 0; start + 4800 <= all.size(); start += 4800) {
        double sum = 0;
        for (size_t i = start; i < start + 4800; ++i) sum += double(all[i]) * all[i];
        levels.push_back(10 * std::log10(sum / 4800 + 1e-30));
    }
    return levels;
}

// Counts up from 1 into the last twelve digits, so the first call gives
// 00000000-0000-4000-8000-000000000001. The atomic keeps concurrent calls distinct within one run.
std::string newUUID() {
    static std::atomic<int> n{0};
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++n);
    return text;
}

// Members are built in order: the server starts before the hardware connects to its address, and
// CA wraps that hardware.
class PulseAudioHardwareTest : public ::testing::Test {
protected:
    SoundServer sound;
    PulseAudioHardware hw{sound.address()};
    CA ca{hw};
    SerialQueue queue{"listeners"};
};

TEST_F(PulseAudioHardwareTest, DefaultDevicesHaveNamesFormatsAndStableIDs) {
    auto mic = ca.defaultInput();
    auto speakers = ca.defaultOutput();
    ASSERT_TRUE(mic && speakers);
    EXPECT_GE(*mic, 2u);
    EXPECT_NE(*mic, *speakers);
    EXPECT_EQ(ca.defaultInput(), mic);  // the same object keeps its id

    EXPECT_EQ(ca.name(*mic), "VirtualMic");
    EXPECT_EQ(ca.uid(*mic), "virtmic");
    EXPECT_EQ(ca.transport(*mic), "virtual");
    EXPECT_TRUE(ca.isAlive(*mic));
    EXPECT_EQ(ca.inputChannels(*mic), 1u);
    // MicSource accepts only 32-bit float PCM, so this is a format it can record.
    const StreamFormat format = ca.inputFormat(*mic);
    EXPECT_EQ(format.formatID, StreamFormat::linearPCM);
    EXPECT_EQ(format.formatFlags & StreamFormat::flagIsFloat, StreamFormat::flagIsFloat);
    EXPECT_FALSE(format.nonInterleaved());
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.bitsPerChannel, 32u);

    EXPECT_EQ(ca.name(*speakers), "Speakers");
    EXPECT_EQ(ca.uid(*speakers), "speakers");
    // A sink has no input streams of its own.
    EXPECT_TRUE(ca.inputStreams(*speakers).empty());
    EXPECT_EQ(ca.inputChannels(*speakers), 0u);
    // Reading a sink's input format must throw; ADD_FAILURE records the case where it does not.
    try {
        ca.inputFormat(*speakers);
        ADD_FAILURE() << "a sink has no input format";
    } catch (const CoreAudioError& e) {
        EXPECT_STREQ(e.what(), "device has no input stream failed: status -1");
    }

    // Monitors are not devices of their own.
    std::vector<std::string> uids;
    // A device whose uid cannot be read shows as "?", which fails the comparison. Sorting makes
    // the check independent of list order.
    for (ObjectID id : ca.devices()) uids.push_back(ca.uid(id).value_or("?"));
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::string>{"micfeed", "silence", "sinemic", "speakers", "virtmic"}));
    // Unknown ids read as failures, which the helpers turn into their fallbacks.
    EXPECT_EQ(ca.name(9999), "device 9999");
    EXPECT_FALSE(ca.isAlive(9999));
}

TEST_F(PulseAudioHardwareTest, DefaultInputIsNeverAMonitor) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> commands;
        std::optional<std::string> expected;  // the default input's uid
    };
    // The cases share one server and run in order, so each starts from the commands of the ones
    // before it. The third unloads source modules until, as its name says, only monitors are left.
    const std::vector<Case> cases = {
        {"a microphone", {{"set-default-source", "sinemic"}}, "sinemic"},
        {"a monitor set as default", {{"set-default-source", "speakers.monitor"}}, std::nullopt},
        {"only monitors left",
         {{"unload-module", "module-remap-source"}, {"unload-module", "module-sine-source"},
          {"unload-module", "module-loopback"}, {"unload-module", "module-null-source"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each command must exit with 0, or the case stops.
        for (const auto& command : c.commands) ASSERT_EQ(sound.pactl(command), 0);
        auto input = ca.defaultInput();
        // A monitor is never reported, even when it is the server's default, so having no default
        // input reads as nullopt.
        EXPECT_EQ(input ? ca.uid(*input) : std::nullopt, c.expected);
    }
}

TEST_F(PulseAudioHardwareTest, MicrophoneDeliversFedAudioInTimedBatches) {
    auto mic = ca.defaultInput();
    ASSERT_TRUE(mic);
    MicSource source(hw, *mic);
    EXPECT_EQ(source.deviceName(), "VirtualMic");
    Batches batches;
    source.start(batches.callback());
    // The thread is joined at once, so play finishes before polling begins.
    auto player = std::thread([&] { sound.play(tone(440, 0.5, 0.6), "micfeed"); });
    player.join();
    ASSERT_TRUE(eventually([&] { return batches.seconds() >= 0.8; }));
    source.stop();
    const auto list = batches.take();

    const uint64_t now = absoluteTime();
    std::optional<uint64_t> previous;
    std::vector<size_t> sizes;
    float peak = 0;
    for (const auto& batch : list) {
        EXPECT_EQ(batch.rate, 48000);
        // Once one batch has a host time, every later one must have one too; unstamped batches may
        // only come first.
        ASSERT_TRUE(batch.hostTime.has_value() || !previous) << "host times stop once they started";
        if (batch.hostTime) {
            if (previous) {
                EXPECT_GT(*batch.hostTime, *previous);
            }
            // The smoothed clock may run a little ahead of a starved thread's reading; it stays bounded.
            EXPECT_LT(*batch.hostTime, now + 100'000'000);
            previous = batch.hostTime;
        }
        sizes.push_back(batch.samples.size());
        for (float s : batch.samples) peak = std::max(peak, std::abs(s));
    }
    ASSERT_TRUE(previous.has_value());
    // Small fragments: a default record stream would hand over seconds at a time.
    std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
    EXPECT_LE(sizes[sizes.size() / 2], 2400u);
    EXPECT_NEAR(peak, 0.5, 0.05);
    // Stopped means stopped.
    const double heard = batches.seconds();
    // Sleeps 100 ms so that a late callback would have time to add audio.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(batches.seconds(), heard);
}

TEST_F(PulseAudioHardwareTest, SystemTapHearsTheDefaultOutputAtItsLevel) {
    TapSource tap(hw, {getpid()}, newUUID);
    EXPECT_EQ(tap.deviceName(), "system audio (output: Speakers)");
    Batches batches;
    tap.start(batches.callback());
    // The tap has a device id only while it runs: nonzero here, 0 after the stop.
    EXPECT_NE(tap.deviceID(), 0u);
    EXPECT_EQ(tap.outputDeviceID(), ca.defaultOutput());
    EXPECT_EQ(tap.runner()->bufferIndex, 0);
    EXPECT_EQ(tap.runner()->format().channelsPerFrame, 2u);
    EXPECT_TRUE(ca.isAlive(tap.deviceID()));

    ASSERT_EQ(sound.play(tone(1000, 0.25, 1.0), "speakers"), 0);
    ASSERT_TRUE(eventually([&] { return batches.seconds() >= 1.5; }));
    tap.stop();
    EXPECT_EQ(tap.deviceID(), 0u);

    // A 0.25 sine is -15.05 dBFS rms; the mono mix of the two equal channels keeps it.
    std::vector<double> loud;
    for (double level : blockLevels(batches.take())) {
        // Blocks above -40 dBFS are taken as the tone, which drops the silence before and after
        // it. At least six such blocks, 600 ms, are needed.
        if (level > -40) loud.push_back(level);
    }
    ASSERT_GE(loud.size(), 6u) << "the tone was not heard for long enough";
    std::nth_element(loud.begin(), loud.begin() + loud.size() / 2, loud.end());
    // The mean square of a 0.25 sine is 0.25²/2 = 0.03125, and 10·log10(0.03125) = -15.05. The
    // median loud block must be within 0.5 dB of that.
    EXPECT_NEAR(loud[loud.size() / 2], -15.05, 0.5);
}

TEST_F(PulseAudioHardwareTest, WithoutADefaultOutputThereIsNoTap) {
    // Unloading these modules leaves no sink, so there is no default output to tap.
    ASSERT_EQ(sound.pactl({"unload-module", "module-loopback"}), 0);
    ASSERT_EQ(sound.pactl({"unload-module", "module-remap-source"}), 0);
    ASSERT_EQ(sound.pactl({"unload-module", "module-null-sink"}), 0);
    TapSource tap(hw, {}, newUUID);
    EXPECT_EQ(tap.deviceName(), "system audio");
    try {
        tap.start([](AudioBatch) {});
        ADD_FAILURE() << "started without a sink";
    } catch (const CoreAudioError& e) {
        EXPECT_STREQ(e.what(), "create process tap failed: status -1");
        // The server is still reachable, so the failure comes from the missing sink, not from the
        // connection.
        EXPECT_EQ(hw.unreachable(), std::nullopt);
    }
    // No tap id is kept from the failed start.
    EXPECT_EQ(tap.tapID(), 0u);
}

// Counts callbacks by name across threads. Reading a name that was never seen inserts it at 0.
struct Counter {
    std::mutex mutex;
    std::map<std::string, int> counts;
    std::function<void()> count(const std::string& what) {
        return [this, what] {
            std::lock_guard lock(mutex);
            ++counts[what];
        };
    }
    int operator[](const std::string& what) {
        std::lock_guard lock(mutex);
        return counts[what];
    }
};

TEST_F(PulseAudioHardwareTest, ListenersFireForRealChangesOnly) {
    const ObjectID mic = *ca.defaultInput();
    Counter seen;
    std::vector<std::unique_ptr<Registration>> registrations;
    // Each registration is kept alive in registrations; a null one fails, reported under its name.
    auto listen = [&](ObjectID object, Listenable property, const std::string& name) {
        auto registration = hw.listen(object, property, queue, seen.count(name));
        EXPECT_TRUE(registration) << name;
        registrations.push_back(std::move(registration));
    };
    const ObjectID system = AudioHardware::systemObject;
    listen(system, Listenable::defaultInput, "defaultInput");
    listen(system, Listenable::defaultOutput, "defaultOutput");
    listen(system, Listenable::deviceList, "deviceList");
    listen(mic, Listenable::deviceAlive, "alive");
    listen(mic, Listenable::nominalSampleRate, "rate");
    listen(mic, Listenable::inputStreamConfiguration, "layout");
    // The server has no alert output of its own.
    EXPECT_EQ(hw.listen(system, Listenable::defaultSystemOutput, queue, [] {}), nullptr);

    // Every step ends with a default output switch: once that is heard, everything before it was handled.
    int outputs = 0;
    // Alternates the default sink so each call is a real change, then waits until the default
    // output count equals the number of switches: 2 after the second call.
    auto settle = [&] {
        ASSERT_EQ(sound.pactl({"set-default-sink", outputs % 2 == 0 ? "micfeed" : "speakers"}), 0);
        ++outputs;
        ASSERT_TRUE(eventually([&] { return seen["defaultOutput"] == outputs; }));
    };

    // Volume, mute, and our own stream waking the source up all send "change" events.
    auto proc = hw.createIOProc(mic, "morvaglint.io.mic", [](auto, auto&) {});
    ASSERT_TRUE(proc);
    ASSERT_EQ(hw.startDevice(mic, *proc), 0);
    ASSERT_EQ(sound.pactl({"set-source-volume", "virtmic", "50%"}), 0);
    ASSERT_EQ(sound.pactl({"set-source-mute", "virtmic", "1"}), 0);
    // The proc is destroyed before settling, so both the stream's start and its end fall within
    // this step.
    ASSERT_EQ(hw.destroyIOProc(mic, *proc), 0);
    settle();
    // None of the other listeners fired for the volume, the mute or the stream.
    EXPECT_EQ(seen["rate"] + seen["layout"] + seen["alive"] + seen["defaultInput"] + seen["deviceList"], 0);

    ASSERT_EQ(sound.pactl({"set-default-source", "sinemic"}), 0);
    settle();
    // Exactly one event for one switch of the default source.
    EXPECT_EQ(seen["defaultInput"], 1);

    sound.loadModule({"module-null-sink", "sink_name=extra"});
    settle();
    // Loading a sink may fire the device list more than once, so at least one is required.
    EXPECT_GE(seen["deviceList"], 1);

    // A destroyed registration is silent.
    registrations.clear();
    ASSERT_EQ(sound.pactl({"set-default-source", "virtmic"}), 0);
    // virtmic is a remap source, so unloading module-remap-source makes the mic vanish. The alive
    // count below stays 0 only because that registration is gone.
    ASSERT_EQ(sound.pactl({"unload-module", "module-remap-source"}), 0);
    // A fresh registration serves as the marker, since the old default output one is gone.
    auto marker = hw.listen(system, Listenable::defaultOutput, queue, seen.count("marker"));
    ASSERT_EQ(sound.pactl({"set-default-sink", outputs % 2 == 0 ? "micfeed" : "speakers"}), 0);
    ASSERT_TRUE(eventually([&] { return seen["marker"] == 1; }));
    EXPECT_EQ(seen["defaultInput"], 1);
    EXPECT_EQ(seen["alive"], 0);
}

TEST_F(PulseAudioHardwareTest, UnloadingAWatchedSourceRaisesDeviceGone) {
    // The returned string is what unload-module takes below.
    const std::string module = sound.loadModule({"module-remap-source", "master=sinemic", "source_name=usbmic"});
    ASSERT_EQ(sound.pactl({"set-default-source", "usbmic"}), 0);
    ObjectID usb = 0;
    for (ObjectID id : ca.devices()) {
        // The last device with uid usbmic wins. If none matches, 0 is left, which the next line
        // rejects.
        if (ca.uid(id) == "usbmic") usb = id;
    }
    ASSERT_NE(usb, 0u);
    std::mutex mutex;
    std::vector<DeviceMonitor::Change> changes;
    DeviceMonitor monitor(hw, queue, [&](DeviceMonitor::Change change) {
        std::lock_guard lock(mutex);
        changes.push_back(change);
    });
    // Starting and watching run on the monitor's own queue, and sync waits for them to finish.
    queue.sync([&] {
        monitor.start();
        monitor.watch(usb);
    });
    ASSERT_EQ(sound.pactl({"unload-module", module}), 0);
    // Reads the change list under the same lock that the callback takes on the queue.
    auto saw = [&](DeviceMonitor::Change wanted) {
        std::lock_guard lock(mutex);
        return std::find(changes.begin(), changes.end(), wanted) != changes.end();
    };
    // Unloading the watched default source brings its deviceGone, a device list change and a
    // default input change, in any order, but no format change.
    EXPECT_TRUE(eventually([&] { return saw(DeviceMonitor::Change::deviceGone(usb)); }));
    EXPECT_TRUE(eventually([&] { return saw(DeviceMonitor::Change::deviceList()); }));
    EXPECT_TRUE(eventually([&] { return saw(DeviceMonitor::Change::defaultInput()); }));
    EXPECT_FALSE(saw(DeviceMonitor::Change::formatChanged(usb)));
    EXPECT_FALSE(ca.isAlive(usb));
    queue.sync([&] { monitor.stop(); });
}

TEST_F(PulseAudioHardwareTest, AudioClientsAreListedByProcessWithTheirIdentity) {
    struct Client {
        std::string what;
        std::vector<std::string> argv;
        std::string props;
        std::optional<std::string> bundleID;
        bool input, output;
    };
    // Bundle ids, going by these cases: an application.id in reverse-domain form is kept, a plain
    // id gives way to the binary name, and control characters become '?'. A recording of a sink's
    // monitor counts as neither input nor output.
    const std::vector<Client> clients = {
        {"a call application", {"parec", "--device=virtmic", "/dev/null"},
         "application.process.binary=zoom application.id=us.zoom.Zoom", "us.zoom.Zoom", true, false},
        {"a screen recorder on the speakers' monitor", {"parec", "--device=speakers.monitor", "/dev/null"},
         "application.process.binary=obs", "obs", false, false},
        {"a player with a plain application id", {"pacat", "--playback", "--device=speakers", "/dev/zero"},
         "application.process.binary=firefox-esr application.id=firefox", "firefox-esr", false, true},
        {"control characters in what a client says", {"parec", "--device=sinemic", "/dev/null"},
         "application.process.binary=\x1b[2Jevil\x7f", "?[2Jevil?", true, false},
    };
    std::vector<std::unique_ptr<ChildProcess>> running;
    // Each client starts with its properties passed in PULSE_PROP.
    for (const auto& c : clients) running.push_back(sound.start(c.argv, {{"PULSE_PROP", c.props}}));
    // The recorder's own capture is listed too (the status filter drops it later).
    const ObjectID mic = *ca.defaultInput();
    auto proc = hw.createIOProc(mic, "morvaglint.io.mic", [](auto, auto&) {});
    ASSERT_EQ(hw.startDevice(mic, *proc), 0);

    std::vector<MicUser> users;
    // Returns a pointer into users, which stays valid only until the next listing replaces it.
    auto find = [&](pid_t pid) -> const MicUser* {
        for (const auto& u : users) {
            if (u.pid == pid) return &u;
        }
        return nullptr;
    };
    // Polls until every child shows up in the list; users keeps the last listing.
    ASSERT_TRUE(eventually([&] {
        users = AudioProcesses::list(hw);
        return std::all_of(running.begin(), running.end(), [&](const auto& p) { return find(p->pid()) != nullptr; });
    }));
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(clients[i].what);
        const MicUser* user = find(running[i]->pid());
        ASSERT_TRUE(user);
        EXPECT_EQ(user->bundleID, clients[i].bundleID);
        EXPECT_EQ(user->runningInput, clients[i].input);
        EXPECT_EQ(user->runningOutput, clients[i].output);
        // No client here has a responsible process.
        EXPECT_FALSE(user->responsiblePID.has_value());
    }
    const MicUser* self = find(getpid());
    ASSERT_TRUE(self);
    // The recorder's own capture names itself with the app's bundle id and shows as running input.
    EXPECT_EQ(self->bundleID, "app.morvaglint.recorder");
    EXPECT_TRUE(self->runningInput);
    // Streams the server's own modules make (the remap under virtmic, the silence feeds) have no process.
    EXPECT_EQ(users.size(), clients.size() + 1);
    // A listed client's pid maps to a process object; an unknown pid gives 0.
    EXPECT_EQ(ca.processObject(running[0]->pid()) != 0, true);
    EXPECT_EQ(ca.processObject(999999), 0u);
    hw.destroyIOProc(mic, *proc);
}

TEST_F(PulseAudioHardwareTest, TestDevicesRemapTheirMasterAndGoAway) {
    struct Case {
        bool input;
        std::string master;
        std::string name;
    };
    // The input device remaps virtmic and the output device remaps speakers. Each is made, set as
    // default, put back, and destroyed.
    for (const Case& c : {Case{true, "virtmic", "Morvaglint test input"}, Case{false, "speakers", "Morvaglint test output"}}) {
        SCOPED_TRACE(c.name);
        AggregateDescription description;
        description.name = c.name;
        description.uid = "app.morvaglint.devsim." + newUUID();
        description.isPrivate = false;
        description.masterUID = c.master;
        description.subdeviceUIDs = {c.master};
        auto made = hw.createAggregateDevice(description);
        ASSERT_TRUE(made) << made.status();
        EXPECT_EQ(ca.name(*made), c.name);
        EXPECT_EQ(ca.uid(*made), description.uid);
        EXPECT_EQ(ca.transport(*made), "virtual");
        // The old default is saved so it can be restored before the device goes.
        const ObjectID previous = c.input ? *ca.defaultInput() : *ca.defaultOutput();
        ca.setDefault(c.input, *made);
        // made.optional() turns the result into an optional id, so it can be compared with the
        // default.
        EXPECT_EQ(c.input ? ca.defaultInput() : ca.defaultOutput(), made.optional());
        ca.setDefault(c.input, previous);
        EXPECT_EQ(hw.destroyAggregateDevice(*made), 0);
        // The 7 fallback means only a read that succeeds with 0 passes. A second destroy finds
        // nothing and returns PA_ERR_NOENTITY.
        EXPECT_EQ(hw.alive(*made).valueOr(7), 0u);
        EXPECT_EQ(hw.destroyAggregateDevice(*made), PA_ERR_NOENTITY);
    }
}

TEST_F(PulseAudioHardwareTest, TestDeviceArgumentsAreCheckedBeforeTheServerSeesThem) {
    struct Case {
        std::string what;
        std::string master, uid, name;
        Status status;
    };
    // Blanks and quotes are rejected with PA_ERR_INVALID. An unknown master, or a monitor as
    // master, gives PA_ERR_NOENTITY.
    const std::vector<Case> cases = {
        {"a uid with blanks", "virtmic", "x source_properties=evil", "Morvaglint test input", PA_ERR_INVALID},
        {"a name with quotes", "virtmic", "app.morvaglint.devsim.1", "Morvaglint' master='speakers", PA_ERR_INVALID},
        {"an unknown master", "nothere", "app.morvaglint.devsim.2", "Morvaglint test input", PA_ERR_NOENTITY},
        {"a monitor as master", "speakers.monitor", "app.morvaglint.devsim.3", "Morvaglint test input",
         PA_ERR_NOENTITY},
    };
    const auto before = ca.devices().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AggregateDescription description;
        description.name = c.name;
        description.uid = c.uid;
        description.masterUID = c.master;
        EXPECT_EQ(hw.createAggregateDevice(description).status(), c.status);
    }
    // The device count is unchanged, so no case left a device behind.
    EXPECT_EQ(ca.devices().size(), before);
}

TEST_F(PulseAudioHardwareTest, LeftoverTestDevicesAreRemovedWithTheHardware) {
    {
        // A second hardware object on the same server. Its destructor, at the end of the block,
        // removes the device it made, so the fixture's hw no longer sees that uid.
        PulseAudioHardware other(sound.address());
        AggregateDescription description;
        description.name = "Morvaglint test input";
        description.uid = "app.morvaglint.devsim.leftover";
        description.masterUID = "virtmic";
        ASSERT_TRUE(other.createAggregateDevice(description));
    }
    for (ObjectID id : ca.devices()) EXPECT_NE(ca.uid(id), "app.morvaglint.devsim.leftover");
}

TEST_F(PulseAudioHardwareTest, TestDevicesOfAProgramThatWasKilledCanBeRemoved) {
    // As a killed program leaves it: a remap module nobody here made.
    sound.loadModule({"module-remap-source", "master=virtmic", "source_name=app.morvaglint.devsim.killed",
                      "source_properties=device.description=Left"});
    std::optional<ObjectID> left, sine;
    for (ObjectID id : ca.devices()) {
        if (ca.uid(id) == "app.morvaglint.devsim.killed") left = id;
        if (ca.uid(id) == "sinemic") sine = id;
    }
    ASSERT_TRUE(left && sine);
    // The remap module was loaded directly on the server, not through hw, yet hw can still destroy
    // it.
    EXPECT_EQ(hw.destroyAggregateDevice(*left), 0);
    EXPECT_EQ(hw.alive(*left).valueOr(7), 0u);
    // A device some other module made is no test device.
    EXPECT_EQ(hw.destroyAggregateDevice(*sine), PA_ERR_NOENTITY);
    EXPECT_TRUE(ca.isAlive(*sine));
}

TEST_F(PulseAudioHardwareTest, AServerRestartRetiresOldIDsAndRebuildsListeners) {
    const ObjectID mic = *ca.defaultInput();
    Counter seen;
    auto input = hw.listen(AudioHardware::systemObject, Listenable::defaultInput, queue, seen.count("defaultInput"));
    auto gone = hw.listen(mic, Listenable::deviceAlive, queue, seen.count("alive"));
    ASSERT_TRUE(input && gone);

    // Restarting the server ends every old device, so the alive listener on the old mic fires.
    sound.restart();
    EXPECT_TRUE(eventually([&] { return seen["alive"] >= 1; }));
    // The new server has a microphone of the same name, but it is a new object.
    auto again = ca.defaultInput();
    ASSERT_TRUE(again);
    // Same uid, new id: the old server's ids are not reused.
    EXPECT_NE(*again, mic);
    EXPECT_EQ(ca.uid(*again), "virtmic");
    EXPECT_EQ(hw.alive(mic).valueOr(7), 0u);
    // The default input listener was rebuilt on the new server and fires there.
    EXPECT_TRUE(eventually([&] { return seen["defaultInput"] >= 1; }));
}

// On a server set up by hand, the null sinks' monitors wait out their 2 s block and a stream's first
// timing describes a source that is not delivering yet: both tracks must still start at once and their
// host times follow their samples.
TEST(PulseAudioHardwareOnPlainServer, MonitorsOfPlayingNullSinksDeliverAtOnceWithSteadyHostTimes) {
    SoundServer sound(SoundServer::Setup::plain);
    sound.loadModule({"module-sine", "sink=speakers", "frequency=440"});
    // Sines play into both sinks, so both virtmic and the tap have audio from the start.
    sound.loadModule({"module-sine", "sink=micfeed", "frequency=660"});
    PulseAudioHardware hw{sound.address()};
    CA ca{hw};
    auto mic = ca.defaultInput();
    ASSERT_TRUE(mic);
    MicSource micSource(hw, *mic);  // "virtmic": a remap of the micfeed sink's monitor
    TapSource tap(hw, {getpid()}, newUUID);
    // Each source runs on its own in turn, with a fresh Batches.
    for (AudioSource* source : std::initializer_list<AudioSource*>{&micSource, &tap}) {
        SCOPED_TRACE(source->deviceName());
        Batches batches;
        const uint64_t started = absoluteTime();
        source->start(batches.callback());
        ASSERT_TRUE(eventually([&] { return batches.seconds() >= 2.0; }));
        source->stop();

        std::optional<uint64_t> first;
        double before = 0;  // seconds of audio ahead of the batch
        double worst = 0;
        for (const auto& batch : batches.take()) {
            if (batch.hostTime) {
                // The first stamp, less the audio before its batch, estimates when sample zero
                // played. For example, a first stamp at 5.00 s after 0.02 s of unstamped audio
                // gives 4.98 s.
                if (!first) first = *batch.hostTime - static_cast<uint64_t>(before * 1e9);
                const double predicted = static_cast<double>(*first) / 1e9 + before;
                // Each stamp is compared with that start plus its own audio offset; worst keeps
                // the largest gap, in seconds.
                worst = std::max(worst, std::abs(static_cast<double>(*batch.hostTime) / 1e9 - predicted));
            }
            before += static_cast<double>(batch.samples.size()) / batch.rate;
        }
        ASSERT_TRUE(first.has_value());
        // Subtracting as unsigned and then casting to int64 turns a first sample earlier than
        // started into a small negative number instead of a huge one.
        EXPECT_LT(static_cast<double>(static_cast<int64_t>(*first - started)) / 1e9, 0.5) << "a late first sample";
        EXPECT_LT(worst, 0.1) << "host times strayed from the samples";
    }
}

// Once a stream's timing has settled it hands on longer batches, 30 ms or more, however short the
// server's packets (the test server's keep-alives hold its null sinks at short blocks, the plain one does
// not), and their host times keep following their samples across the change.
TEST(PulseAudioHardwareOnBothServers, SettledStreamsHandOnLongBatchesWithSteadyHostTimes) {
    // Each server setup gets its own server, hardware and sources.
    for (auto setup : {SoundServer::Setup::test, SoundServer::Setup::plain}) {
        SCOPED_TRACE(setup == SoundServer::Setup::plain ? "plain server" : "test server");
        SoundServer sound(setup);
        sound.loadModule({"module-sine", "sink=speakers", "frequency=440"});
        sound.loadModule({"module-sine", "sink=micfeed", "frequency=660"});
        PulseAudioHardware hw{sound.address()};
        CA ca{hw};
        auto mic = ca.defaultInput();
        ASSERT_TRUE(mic);
        MicSource micSource(hw, *mic);
        TapSource tap(hw, {getpid()}, newUUID);
        for (AudioSource* source : std::initializer_list<AudioSource*>{&micSource, &tap}) {
            SCOPED_TRACE(source->deviceName());
            Batches batches;
            source->start(batches.callback());
            // Allows up to 10 s to gather 3.5 s of audio.
            ASSERT_TRUE(eventually([&] { return batches.seconds() >= 3.5; }, 10s));
            source->stop();

            std::optional<uint64_t> first;
            double before = 0;
            double worst = 0;
            std::vector<double> late;  // lengths of the batches that start after 2 s of audio, seconds
            for (const auto& batch : batches.take()) {
                const double length = static_cast<double>(batch.samples.size()) / batch.rate;
                if (batch.hostTime) {
                    if (!first) first = *batch.hostTime - static_cast<uint64_t>(before * 1e9);
                    const double predicted = static_cast<double>(*first) / 1e9 + before;
                    worst = std::max(worst, std::abs(static_cast<double>(*batch.hostTime) / 1e9 - predicted));
                }
                // A batch counts as late if at least 2 s of audio came before it.
                if (before >= 2.0) late.push_back(length);
                before += length;
            }
            ASSERT_TRUE(first.has_value());
            EXPECT_LT(worst, 0.1) << "host times strayed from the samples";
            // Three late batches still leave at least two after the last one is dropped.
            ASSERT_GE(late.size(), 3u);
            // The last batch may be cut short by the stop.
            late.pop_back();
            for (double length : late) {
                EXPECT_GE(length, 0.03);
                EXPECT_LE(length, 0.2);
            }
        }
    }
}

TEST(PulseAudioHardwareWithoutServer, EverythingFallsBackAndNothingWaits) {
    // A socket path that does not exist, so connecting fails.
    PulseAudioHardware hw("unix:/nonexistent/morvaglint/native");
    CA ca(hw);
    EXPECT_FALSE(ca.defaultInput());
    EXPECT_FALSE(ca.defaultOutput());
    EXPECT_TRUE(ca.devices().empty());
    EXPECT_TRUE(AudioProcesses::list(hw).empty());
    // Failures say that the server cannot be reached, and why.
    const std::string refused = "cannot connect to the sound server: Connection refused";
    // unreachable() gives the reason once a connection has failed.
    EXPECT_EQ(hw.unreachable(), refused);
    // The tap is built without error; only its start fails.
    TapSource tap(hw, {getpid()}, newUUID);
    try {
        tap.start([](AudioBatch) {});
        ADD_FAILURE() << "a tap without a server";
    } catch (const CoreAudioError& e) {
        // The tap error carries that same reason in place of a status number.
        EXPECT_EQ(e.description(), "create process tap failed: " + refused);
    }
    SerialQueue queue("listeners");
    // System listeners wait for a server; device listeners have no device.
    EXPECT_NE(hw.listen(AudioHardware::systemObject, Listenable::defaultInput, queue, [] {}), nullptr);
    EXPECT_EQ(hw.listen(5, Listenable::deviceAlive, queue, [] {}), nullptr);
    // No server is not a refusal of the microphone.
    PulseMicAuthorization authorization(hw);
    EXPECT_EQ(MicSource::permission(authorization), MicSource::Permission::authorized);
    std::atomic<int> answers{0};
    std::atomic<bool> granted{false};
    // The answer comes on another thread, hence the atomics. It must arrive once, as a grant.
    authorization.request([&](bool g) {
        granted = g;
        ++answers;
    });
    EXPECT_TRUE(eventually([&] { return answers == 1; }));
    EXPECT_TRUE(granted);
}

} // namespace
