// The device monitor on the simulated hardware, under virtual time.
#include "recorder/devices/DeviceMonitor.h"
#include "recorder/devices/HostClock.h"
#include "recorder/devices/audio/simulated/SimAudioHardware.h"
#include "recorder/devices/dispatch/VirtualScheduler.h"

#include <gtest/gtest.h>

#include <functional>

using namespace morvaglint::recorder;
using Change = DeviceMonitor::Change;

namespace {

// The simulator, plus a way to deliver a notification with nothing changed, as platforms sometimes do.
class Notifying final : public AudioHardware {
public:
    explicit Notifying(SimAudioHardware& sim) : sim(sim) {}
    // Posts every callback registered for this object and property to the queue it was registered
    // on. The monitor then gets a notification while nothing in the simulator has changed. With no
    // matching registration nothing is posted.
    void notify(ObjectID object, Listenable property) {
        for (auto& [key, entry] : listeners) {
            if (key.first == object && key.second == property) entry.first->async(*entry.second);
        }
    }

    // Every override here except listen passes straight to the simulator, so only listen and
    // notify behave differently from it.
    HwResult<ObjectID> defaultDevice(DefaultDevice w) override { return sim.defaultDevice(w); }
    Status setDefaultDevice(DefaultDevice w, ObjectID d) override { return sim.setDefaultDevice(w, d); }
    HwResult<std::vector<ObjectID>> devices() override { return sim.devices(); }
    HwResult<std::vector<ObjectID>> processObjects() override { return sim.processObjects(); }
    HwResult<ObjectID> processObject(std::int32_t pid) override { return sim.processObject(pid); }
    HwResult<std::string> name(ObjectID d) override { return sim.name(d); }
    HwResult<std::string> uid(ObjectID d) override { return sim.uid(d); }
    HwResult<std::uint32_t> alive(ObjectID d) override { return sim.alive(d); }
    HwResult<std::uint32_t> transportType(ObjectID d) override { return sim.transportType(d); }
    HwResult<std::vector<ObjectID>> inputStreams(ObjectID d) override { return sim.inputStreams(d); }
    HwResult<StreamFormat> streamFormat(ObjectID s) override { return sim.streamFormat(s); }
    HwResult<std::vector<std::uint32_t>> inputStreamConfiguration(ObjectID d) override {
        return sim.inputStreamConfiguration(d);
    }
    HwResult<std::int32_t> processPID(ObjectID p) override { return sim.processPID(p); }
    HwResult<std::uint32_t> processIsRunningInput(ObjectID p) override { return sim.processIsRunningInput(p); }
    HwResult<std::uint32_t> processIsRunningOutput(ObjectID p) override { return sim.processIsRunningOutput(p); }
    HwResult<std::string> processBundleID(ObjectID p) override { return sim.processBundleID(p); }
    HwResult<ObjectID> createProcessTap(const TapDescription& t) override { return sim.createProcessTap(t); }
    Status destroyProcessTap(ObjectID t) override { return sim.destroyProcessTap(t); }
    HwResult<StreamFormat> tapFormat(ObjectID t) override { return sim.tapFormat(t); }
    HwResult<ObjectID> createAggregateDevice(const AggregateDescription& a) override { return sim.createAggregateDevice(a); }
    Status destroyAggregateDevice(ObjectID d) override { return sim.destroyAggregateDevice(d); }
    HwResult<IOProcID> createIOProc(ObjectID d, const std::string& l, InputCallback c) override {
        return sim.createIOProc(d, l, std::move(c));
    }
    Status startDevice(ObjectID d, IOProcID p) override { return sim.startDevice(d, p); }
    Status stopDevice(ObjectID d, IOProcID p) override { return sim.stopDevice(d, p); }
    Status destroyIOProc(ObjectID d, IOProcID p) override { return sim.destroyIOProc(d, p); }
    std::unique_ptr<Registration> listen(ObjectID object, Listenable property, Executor& queue,
                                         std::function<void()> fired) override {
        // The wrapper keeps its own shared copy of the callback so notify can fire it later, and
        // the simulator gets the original. Only registrations the simulator grants are recorded,
        // so a refused property never fires through notify.
        auto shared = std::make_shared<std::function<void()>>(fired);
        auto registration = sim.listen(object, property, queue, std::move(fired));
        if (registration) listeners.emplace(std::pair(object, property), std::pair(&queue, shared));
        return registration;
    }

    SimAudioHardware& sim;
    // The map is a multimap because the same object and property may be registered more than once,
    // and notify fires each of them.
    std::multimap<std::pair<ObjectID, Listenable>, std::pair<Executor*, std::shared_ptr<std::function<void()>>>> listeners;
};

// Members are initialised in declaration order, and several initializers use members declared
// above them, so the order must be kept. The two devices are added after the monitor is built.
class DeviceMonitorTest : public ::testing::Test {
protected:
    VirtualScheduler scheduler;
    SimHostClock clock{scheduler};
    SimAudioHardware sim{scheduler.queueFactory(), clock};
    Notifying hw{sim};
    std::unique_ptr<Executor> queue = scheduler.makeQueue("app.morvaglint.session");
    std::vector<Change> changes;
    // The monitor reports each change by appending it to changes, which settle drains.
    std::unique_ptr<DeviceMonitor> monitor =
        std::make_unique<DeviceMonitor>(hw, *queue, [this](Change c) { changes.push_back(c); });

    // The mic has one input stream and the speakers none.
    ObjectID mic = sim.addDevice({"Mic", "mic-uid", fourCC("usb "), {StreamFormat{}}, false});
    ObjectID speakers = sim.addDevice({"Speakers", "spk-uid", fourCC("bltn"), {}, true});

    // Runs f on the monitor's queue and returns only after it has run; start, watch and unwatch
    // are always called this way here.
    void onQueue(const std::function<void()>& f) { queue->sync(f); }
    // Runs virtual time until nothing is pending, then hands back the collected changes and
    // empties the list. Each call therefore sees only what happened since the previous one.
    std::vector<Change> settle() {
        scheduler.runUntilIdle();
        return std::exchange(changes, {});
    }
};

TEST_F(DeviceMonitorTest, EachNotificationRaisesItsChange) {
    const ObjectID other = sim.addDevice({"Other", "other-uid", fourCC("usb "), {StreamFormat{}}, false});
    onQueue([&] {
        monitor->start();
        monitor->watch(mic);
    });
    // Discards whatever start and watch produced, so the first case starts from an empty list.
    settle();
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<Change> expected;
    };
    const std::vector<Case> cases = {
        {"default input", [&] { sim.setDefault(DefaultDevice::input, other); }, {Change::defaultInput()}},
        {"default output", [&] { sim.setDefault(DefaultDevice::output, speakers); }, {Change::defaultOutput()}},
        {"default system output", [&] { sim.setDefault(DefaultDevice::systemOutput, speakers); }, {Change::defaultOutput()}},
        {"a new device", [&] { sim.addDevice({"New", "new-uid", fourCC("usb "), {}, true}); }, {Change::deviceList()}},
        {"rate of a watched device", [&] { sim.changeNominalRate(mic); }, {Change::formatChanged(mic)}},
        {"layout of a watched device", [&] { sim.setInputStreams(mic, {StreamFormat{}, StreamFormat{}}); },
         {Change::formatChanged(mic)}},
        {"rate of a device nobody watches", [&] { sim.changeNominalRate(other); }, {}},
        {"a liveness notice while the device still reads alive", [&] { hw.notify(mic, Listenable::deviceAlive); }, {}},
        {"a liveness notice when the read fails",
         [&] {
             sim.fail(SimStep::alive, SimAudioHardware::badObject, mic);
             hw.notify(mic, Listenable::deviceAlive);
         },
         {Change::deviceGone(mic)}},
        {"the watched device removed",
         [&] {
             // Status 0 takes back the failure injected in the previous case, which would
             // otherwise still hold because all cases share one fixture.
             sim.fail(SimStep::alive, 0, mic);
             sim.removeDevice(mic);
         },
         {Change::deviceGone(mic), Change::deviceList()}},
    };
    // Cases run in order against the same monitor and simulator, so a case may depend on what
    // earlier ones left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_EQ(settle(), c.expected);
    }
}

TEST_F(DeviceMonitorTest, RegistrationsAreMadeOnceAndUndoneByStop) {
    onQueue([&] {
        monitor->start();
        monitor->start();
    });
    // start makes four registrations, and the second start adds none.
    EXPECT_EQ(sim.live().listeners, 4);
    onQueue([&] {
        monitor->watch(mic);
        monitor->watch(mic);
        monitor->unwatch(speakers);  // never watched
    });
    // Watching a device adds three registrations, a repeated watch adds none, and unwatching an
    // unknown device changes nothing: 4 + 3 = 7.
    EXPECT_EQ(sim.live().listeners, 7);
    onQueue([&] { monitor->unwatch(mic); });
    EXPECT_EQ(sim.live().listeners, 4);
    onQueue([&] { monitor->stop(); });
    EXPECT_EQ(sim.live().listeners, 0);
    // After stop, a default change reaches no listener, so settle finds nothing.
    sim.setDefault(DefaultDevice::input, mic);
    EXPECT_TRUE(settle().empty());
    onQueue([&] {
        monitor->start();
        monitor->watch(mic);
    });
    EXPECT_EQ(sim.live().listeners, 7);
    // Setting no default input (0) is still reported as a change.
    sim.setDefault(DefaultDevice::input, 0);
    EXPECT_EQ(settle(), std::vector{Change::defaultInput()});
}

TEST_F(DeviceMonitorTest, RefusedRegistrationsAreSkippedAndTheEntryIsKept) {
    sim.refuseListeners(Listenable::defaultSystemOutput);
    sim.refuseListeners(Listenable::deviceAlive);
    sim.refuseListeners(Listenable::nominalSampleRate);
    sim.refuseListeners(Listenable::inputStreamConfiguration);
    onQueue([&] {
        monitor->start();
        monitor->watch(mic);
    });
    // With four properties refused, start makes 3 of its 4 registrations and watch makes none of
    // its 3.
    EXPECT_EQ(sim.live().listeners, 3);
    // Allowed now, but the device already has its (empty) entry.
    sim.refuseListeners(Listenable::deviceAlive, false);
    // The device already has an entry, so watching it again does not retry the refused
    // registrations.
    onQueue([&] { monitor->watch(mic); });
    EXPECT_EQ(sim.live().listeners, 3);
    sim.changeNominalRate(mic);
    EXPECT_TRUE(settle().empty());
    onQueue([&] {
        monitor->unwatch(mic);
        // Dropping the entry and watching again registers afresh, and only deviceAlive is allowed
        // now: 3 + 1 = 4.
        monitor->watch(mic);
    });
    EXPECT_EQ(sim.live().listeners, 4);
}

TEST_F(DeviceMonitorTest, ANotificationAfterTheMonitorIsGoneDoesNothing) {
    onQueue([&] {
        monitor->start();
        monitor->watch(mic);
    });
    // Posted to the queue, not yet run, when the monitor goes.
    sim.removeDevice(mic);
    // Both the removal and this notice post work to the queue that has not run yet. The monitor is
    // destroyed before settle runs that work, and no change must arrive.
    hw.notify(AudioHardware::systemObject, Listenable::defaultInput);
    monitor.reset();
    EXPECT_TRUE(settle().empty());
}

} // namespace
