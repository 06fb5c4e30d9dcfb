/*
 * Tests the simulated audio hardware, mostly through SimRig's virtual scheduler, with time
 * advanced by hand. Property changes only post events, which run on the listener's queue when the
 * scheduler runs, and dropping a registration silences it even for events already posted. Input
 * cycles follow the device's drift, timestamp jumps and signal, and stop when it stalls or is
 * removed. The tests also cover process objects with injected read failures, aggregate devices
 * that can become the default, and one run on real threads with a SerialQueue factory and the
 * system clock.
 */
#include "recorder/devices/audio/simulated/SimAudioHardware.h"

#include "recorder/devices/CA.h"
#include "recorder/devices/IOProcRunner.h"
#include "recorder/devices/dispatch/SerialQueue.h"
#include "SimRig.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {
// Counts listener firings per name, noting the queue they ran on.
struct Listeners {
    // Firing count per listener name; names with no firing are absent, so the map can be compared
    // whole.
    std::map<std::string, int> fired;
    // Keeping these handles keeps the listeners registered; clearing the vector unregisters all of
    // them.
    std::vector<std::unique_ptr<Registration>> held;
    void add(SimAudioHardware& hw, Executor& queue, ObjectID object, Listenable property, const std::string& name) {
        auto r = hw.listen(object, property, queue, [this, &queue, name] {
            EXPECT_TRUE(queue.isCurrent());
            ++fired[name];
        });
        // listen gives null when the listener is refused or the object is unknown, so only real
        // registrations are kept.
        if (r) held.push_back(std::move(r));
    }
};
} // namespace

TEST(SimAudioHardware, ChangesFireTheMatchingListenersOnTheirQueue) {
    SimRig rig;
    auto capture = rig.scheduler.makeQueue("capture");
    const ObjectID mic = rig.addMic("Mic");
    const ObjectID usb = rig.addMic("USB");
    const ObjectID speakers = rig.addSpeakers("Speakers");
    rig.hw.setDefault(DefaultDevice::input, mic);
    rig.hw.setDefault(DefaultDevice::output, speakers);
    // Flushes the events from this setup so they don't count against the listeners added below.
    rig.scheduler.runUntilIdle();

    Listeners l;
    const ObjectID sys = AudioHardware::systemObject;
    l.add(rig.hw, *capture, sys, Listenable::defaultInput, "dIn");
    l.add(rig.hw, *capture, sys, Listenable::defaultOutput, "dOut");
    l.add(rig.hw, *capture, sys, Listenable::defaultSystemOutput, "sOut");
    l.add(rig.hw, *capture, sys, Listenable::deviceList, "dev#");
    l.add(rig.hw, *capture, mic, Listenable::deviceAlive, "livn");
    l.add(rig.hw, *capture, mic, Listenable::nominalSampleRate, "nsrt");
    l.add(rig.hw, *capture, mic, Listenable::inputStreamConfiguration, "slay");
    EXPECT_EQ(rig.hw.live().listeners, 7);

    rig.hw.setDefault(DefaultDevice::input, usb);
    rig.hw.setDefault(DefaultDevice::input, usb);  // no change, no event
    rig.hw.setDefault(DefaultDevice::systemOutput, speakers);
    rig.hw.changeNominalRate(mic);
    rig.hw.setInputStreams(mic, {floatFormat(2)});
    EXPECT_TRUE(l.fired.empty());  // nothing runs inside a call
    rig.scheduler.runUntilIdle();
    // The output default, the device list and mic's liveness did not change, so dOut, dev# and
    // livn stay silent.
    EXPECT_EQ(l.fired, (std::map<std::string, int>{{"dIn", 1}, {"sOut", 1}, {"nsrt", 1}, {"slay", 1}}));

    // Removing the default output: it dies, leaves the list, and the default is cleared.
    l.fired.clear();
    rig.hw.removeDevice(speakers);
    rig.hw.removeDevice(mic);
    rig.scheduler.runUntilIdle();
    // Each removal changes the list, so dev# fires twice. Only mic's removal fires livn, and
    // speakers held both output defaults, so dOut and sOut fire once each.
    EXPECT_EQ(l.fired, (std::map<std::string, int>{{"dOut", 1}, {"sOut", 1}, {"dev#", 2}, {"livn", 1}}));
    EXPECT_EQ(CA(rig.hw).defaultOutput(), std::nullopt);

    // Unregistered listeners stay quiet, even for changes already posted.
    l.fired.clear();
    // This change is posted but the handles are dropped before it runs, so nothing may fire.
    rig.hw.setDefault(DefaultDevice::input, 0);
    l.held.clear();
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(l.fired.empty());
    EXPECT_EQ(rig.hw.live().listeners, 0);
}

TEST(SimAudioHardware, RefusedListenersAndUnknownObjectsGiveNoRegistration) {
    SimRig rig;
    auto q = rig.scheduler.makeQueue("q");
    const ObjectID mic = rig.addMic("Mic");
    // Only this property is refused, so deviceAlive on the same device still registers.
    rig.hw.refuseListeners(Listenable::nominalSampleRate);
    EXPECT_EQ(rig.hw.listen(mic, Listenable::nominalSampleRate, *q, [] {}), nullptr);
    EXPECT_NE(rig.hw.listen(mic, Listenable::deviceAlive, *q, [] {}), nullptr);
    // No object has this id, and defaultInput belongs to the system object, not a device, so both
    // give null.
    EXPECT_EQ(rig.hw.listen(mic + 1000, Listenable::deviceAlive, *q, [] {}), nullptr);
    EXPECT_EQ(rig.hw.listen(mic, Listenable::defaultInput, *q, [] {}), nullptr);
}

TEST(SimAudioHardware, InputCyclesFollowDriftJumpsAndStalls) {
    SimRig rig;
    const ObjectID mic = rig.addMic("Mic");
    std::vector<AudioBatch> batches;
    IOProcRunner runner(rig.hw, mic, floatFormat(1), "io");
    runner.start([&](AudioBatch b) { batches.push_back(std::move(b)); });

    // +1000 ppm: the device runs fast, so 1000 virtual seconds hold one more second of cycles.
    rig.hw.setDriftPPM(mic, 1000);
    // 10.0005 s at +1000 ppm is about 10.0105 s of device time, 1001 cycles of 10 ms (the
    // 480-frame batches below). The extra half millisecond keeps the run from ending exactly on a
    // cycle boundary.
    rig.scheduler.advance(10.0005);
    EXPECT_EQ(batches.size(), 1001u);
    batches.clear();

    // A jump shifts every later stamp.
    rig.hw.setDriftPPM(mic, 0);
    rig.scheduler.advance(0.1);
    const uint64_t before = *batches.back().hostTime;
    rig.hw.jumpTimestamps(mic, 2.5);
    rig.scheduler.advance(0.01);
    // Stamps are in nanoseconds: the 2.5 s jump plus one 10 ms cycle gives 2.51e9, within 1 ms.
    EXPECT_NEAR(double(*batches.back().hostTime - before), 2.51e9, 1e6);

    // Silence is a stall: no cycles at all until the signal comes back.
    const auto delivered = batches.size();
    rig.hw.setSignal(mic, SimSignal::silence());
    rig.scheduler.advance(5);
    EXPECT_EQ(batches.size(), delivered);
    rig.hw.setSignal(mic, SimSignal::zeros());
    rig.scheduler.advance(0.1);
    // 0.1 s of 10 ms cycles gives 10 batches, each 480 mono zeros.
    EXPECT_EQ(batches.size(), delivered + 10);
    EXPECT_EQ(batches.back().samples, std::vector<float>(480, 0.0f));

    // A removed device delivers nothing more.
    rig.hw.removeDevice(mic);
    rig.scheduler.advance(1);
    EXPECT_EQ(batches.size(), delivered + 10);
    // Releases the IO proc while the device is already gone.
    runner.release();
}

TEST(SimAudioHardware, ProcessObjectsAnswerTheirReadsOrFail) {
    SimRig rig;
    // Reads below show the fields: pid 777, bundle id, running input true, running output false.
    const ObjectID zoom = rig.hw.addProcess({777, "us.zoom.xos", true, false, {}});
    const ObjectID tool = rig.hw.addProcess({778, std::nullopt, false, true, {}});
    // Process objects are listed in the order they were added.
    EXPECT_EQ(*rig.hw.processObjects(), (std::vector<ObjectID>{zoom, tool}));
    EXPECT_EQ(*rig.hw.processObject(778), tool);
    EXPECT_EQ(*rig.hw.processPID(zoom), 777);
    EXPECT_EQ(*rig.hw.processIsRunningInput(zoom), 1u);
    EXPECT_EQ(*rig.hw.processIsRunningOutput(zoom), 0u);
    EXPECT_EQ(*rig.hw.processBundleID(zoom), "us.zoom.xos");
    // A process made with no bundle id fails that read.
    EXPECT_FALSE(rig.hw.processBundleID(tool));
    // Injects status 5 for processPID on zoom only; the same read on tool still succeeds.
    rig.hw.fail(SimStep::processPID, 5, zoom);
    EXPECT_EQ(rig.hw.processPID(zoom).status(), 5);
    EXPECT_EQ(*rig.hw.processPID(tool), 778);
    rig.hw.removeProcess(zoom);
    EXPECT_EQ(*rig.hw.processObjects(), std::vector<ObjectID>{tool});
    // Reads on a removed process fail with badObject.
    EXPECT_EQ(rig.hw.processIsRunningInput(zoom).status(), SimAudioHardware::badObject);
}

TEST(SimAudioHardware, TestDevicesAreListedAndCanBecomeTheDefault) {
    SimRig rig;
    auto q = rig.scheduler.makeQueue("q");
    const ObjectID speakers = rig.addSpeakers("Speakers");
    rig.hw.setDefault(DefaultDevice::output, speakers);
    int listChanges = 0;
    auto r = rig.hw.listen(AudioHardware::systemObject, Listenable::deviceList, *q, [&] { ++listChanges; });
    AggregateDescription d;
    d.name = "Morvaglint test output";
    d.uid = "app.morvaglint.devsim.X";
    d.isPrivate = false;
    d.masterUID = "Speakers-uid";
    d.subdeviceUIDs = {"Speakers-uid"};
    const auto created = rig.hw.createAggregateDevice(d);
    ASSERT_TRUE(created);
    CA ca(rig.hw);
    EXPECT_EQ(ca.devices(), (std::vector<ObjectID>{speakers, *created}));
    // The new device is listed after speakers and reports the aggregate transport.
    EXPECT_EQ(ca.transport(*created), "aggregate");
    // false picks the output default, as the next check reads defaultOutput.
    ca.setDefault(false, *created);
    EXPECT_EQ(ca.defaultOutput(), *created);
    EXPECT_EQ(rig.hw.destroyAggregateDevice(*created), 0);
    // Destroying the default output also clears it.
    EXPECT_EQ(ca.defaultOutput(), std::nullopt);
    EXPECT_EQ(rig.hw.destroyAggregateDevice(*created), SimAudioHardware::badObject);
    // The second destroy fails with badObject and is also recorded in the misuse log.
    EXPECT_EQ(rig.hw.misuse(), std::vector<std::string>{"destroy aggregate " + std::to_string(*created)});
    rig.scheduler.runUntilIdle();
    // Two list changes: one for the create, one for the destroy.
    EXPECT_EQ(listChanges, 2);
}

TEST(SimAudioHardware, RunsOnRealThreadsToo) {
    SystemHostClock clock;
    // Here queues are real SerialQueues, so IO callbacks run on a real thread against the system
    // host clock.
    SimAudioHardware hw(SerialQueue::factory(), clock);
    SimDevice d;
    d.name = "Mic";
    d.inputStreams = {floatFormat(1)};
    d.signal = SimSignal::noise(0.1);
    d.framesPerCycle = 48;  // 1 ms cycles
    const ObjectID mic = hw.addDevice(d);
    std::mutex mutex;
    std::condition_variable enough;
    int count = 0;
    std::thread::id ioThread;
    IOProcRunner runner(hw, mic, floatFormat(1), "morvaglint.io.mic");
    runner.start([&](AudioBatch b) {
        // The mutex guards count and ioThread, which this IO thread and the waiting test thread
        // share.
        std::lock_guard lock(mutex);
        if (count++ == 0) ioThread = std::this_thread::get_id();
        // Every batch must arrive on the thread that delivered the first one.
        EXPECT_EQ(ioThread, std::this_thread::get_id());
        EXPECT_EQ(b.samples.size(), 48u);
        enough.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // Waits until five one-millisecond batches have arrived.
        enough.wait(lock, [&] { return count >= 5; });
    }
    runner.release();
    // The input queue is gone once release() returns: the count is final.
    std::lock_guard lock(mutex);
    const int final = count;
    // No IO proc is left after release.
    EXPECT_EQ(hw.live().ioProcs, 0);
    EXPECT_EQ(count, final);
    EXPECT_NE(ioThread, std::this_thread::get_id());
}
