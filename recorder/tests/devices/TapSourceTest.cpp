/*
 * Tests the system-audio tap source against the simulated hardware. A start creates a private
 * process tap and wraps it in a private aggregate device around the default output. It then
 * registers an IOProc and starts the device, and stop and destruction undo those steps in reverse.
 * TapRig adds three processes and hands out numbered UUIDs, and startError turns a start into a
 * string. The hardware's event log and live counts show what was created and what was left behind.
 */
#include "recorder/devices/TapSource.h"

#include "recorder/devices/CA.h"
#include "SimRig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {
// The recorder's own pid. Each test passes it in the exclusion list, and the tap must exclude its
// process object.
constexpr int32_t ownPID = 4000;

struct TapRig : SimRig {
    int uuids = 0;
    // The count is kept per rig: the first UUID drawn is UUID-1 (the tap) and the second is UUID-2
    // (the aggregate uid's suffix).
    std::function<std::string()> newUUID = [this] { return "UUID-" + std::to_string(++uuids); };
    ObjectID self = hw.addProcess({ownPID, "app.morvaglint.recorder", true, true, SimSignal::samples({0.5f})});
    ObjectID call = hw.addProcess({5000, "us.zoom.xos", true, true, SimSignal::samples({0.25f})});
    ObjectID quiet = hw.addProcess({5001, "com.example.quiet", false, false, SimSignal::samples({0.125f})});

    std::vector<std::string> eventsAfter(std::size_t n) const {
        auto all = hw.events();
        // n is clamped to the log size, so a stale, larger count yields an empty list rather than
        // an iterator past the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
    }
    bool nothingLeft() const {
        const auto live = hw.live();
        // True only when no tap, aggregate or IOProc is still live and the hardware recorded no
        // misuse.
        return live.taps == 0 && live.aggregates == 0 && live.ioProcs == 0 && hw.misuse().empty();
    }
};

// Returns "started" or the CoreAudioError's text, so one comparison checks both the outcome and
// the exact message. batches is optional because the failure cases only need the text.
std::string startError(TapSource& tap, std::vector<AudioBatch>* batches = nullptr) {
    try {
        tap.start([batches](AudioBatch b) {
            if (batches) batches->push_back(std::move(b));
        });
    } catch (const CoreAudioError& e) {
        return e.description();
    }
    return "started";
}
} // namespace

TEST(TapSource, RecordsEveryOtherProcessThroughAPrivateAggregateAroundTheOutput) {
    TapRig rig;
    const ObjectID speakers = rig.addSpeakers("Speakers");
    rig.hw.setDefault(DefaultDevice::output, speakers);
    TapSource tap(rig.hw, {ownPID, 31337}, rig.newUUID);  // 31337 has no audio object
    EXPECT_EQ(tap.deviceName(), "system audio (output: Speakers)");
    // Before a start there is no aggregate, so the device id reads 0 and no output device is
    // known.
    EXPECT_EQ(tap.deviceID(), 0u);
    EXPECT_EQ(tap.outputDeviceID(), std::nullopt);

    std::vector<AudioBatch> batches;
    ASSERT_EQ(startError(tap, &batches), "started");
    // Each batch holds 480 frames at 48 kHz, i.e. 10 ms, so 0.1 s of virtual time yields the 10
    // batches checked below.
    rig.scheduler.advance(0.1);

    const auto tapDescription = rig.hw.lastTap();
    ASSERT_TRUE(tapDescription);
    EXPECT_EQ(tapDescription->uuid, "UUID-1");
    EXPECT_EQ(tapDescription->name, "Morvaglint remote_audio");
    EXPECT_EQ(tapDescription->excludedProcesses, std::vector<ObjectID>{rig.self});
    EXPECT_TRUE(tapDescription->mono);
    EXPECT_TRUE(tapDescription->isPrivate);
    EXPECT_FALSE(tapDescription->muted);

    const auto aggregate = rig.hw.lastAggregate();
    ASSERT_TRUE(aggregate);
    EXPECT_EQ(aggregate->name, "Morvaglint system audio");
    EXPECT_EQ(aggregate->uid, "app.morvaglint.tap.UUID-2");
    EXPECT_TRUE(aggregate->isPrivate);
    EXPECT_FALSE(aggregate->stacked);
    EXPECT_FALSE(aggregate->tapAutoStart);
    ASSERT_EQ(aggregate->taps.size(), 1u);
    EXPECT_EQ(aggregate->taps[0].uid, "UUID-1");
    EXPECT_TRUE(aggregate->taps[0].driftCompensation);
    EXPECT_EQ(aggregate->masterUID, "Speakers-uid");
    EXPECT_EQ(aggregate->subdeviceUIDs, std::vector<std::string>{"Speakers-uid"});

    EXPECT_NE(tap.tapID(), 0u);
    EXPECT_EQ(tap.deviceID(), tap.aggregateID());
    EXPECT_EQ(tap.outputDeviceID(), speakers);
    EXPECT_EQ(tap.outputName(), "Speakers");
    ASSERT_NE(tap.runner(), nullptr);
    EXPECT_EQ(tap.runner()->label(), "morvaglint.io.remote");
    EXPECT_EQ(tap.runner()->bufferIndex, 0);

    // Only the call plays into the tap: our own process is excluded, the quiet one plays nothing.
    ASSERT_EQ(batches.size(), 10u);
    EXPECT_EQ(batches[0].samples, std::vector<float>(480, 0.25f));
    EXPECT_EQ(batches[0].rate, 48000);
    EXPECT_TRUE(batches[0].hostTime);

    const auto before = rig.hw.events().size();
    const auto aggregateID = std::to_string(tap.aggregateID()), tapID = std::to_string(tap.tapID());
    // The second stop must add nothing. The log below holds exactly one teardown, in reverse order
    // of creation: stop, IOProc, aggregate, tap.
    tap.stop();
    tap.stop();
    EXPECT_EQ(rig.eventsAfter(before), (std::vector<std::string>{"stop " + aggregateID + "/1",
                                                                 "destroy ioproc " + aggregateID + "/1",
                                                                 "destroy aggregate " + aggregateID,
                                                                 "destroy tap " + tapID}));
    EXPECT_EQ(tap.tapID(), 0u);
    EXPECT_EQ(tap.deviceID(), 0u);
    EXPECT_TRUE(rig.nothingLeft());
    // Advancing time after stop must deliver no further batches.
    rig.scheduler.advance(1);
    EXPECT_EQ(batches.size(), 10u);
}

TEST(TapSource, AHeadsetsOwnInputStreamsComeFirstAndTheTapIsReadFromTheLast) {
    TapRig rig;
    const ObjectID headset = rig.addSpeakers("Headset", {floatFormat(1), floatFormat(2)});
    rig.hw.setSignal(headset, SimSignal::samples({0.75f}));
    rig.hw.setDefault(DefaultDevice::output, headset);
    TapSource tap(rig.hw, {ownPID}, rig.newUUID);
    std::vector<AudioBatch> batches;
    ASSERT_EQ(startError(tap, &batches), "started");
    // The headset's two own input streams occupy buffers 0 and 1, so the tap's stream is read from
    // buffer 2.
    EXPECT_EQ(tap.runner()->bufferIndex, 2);
    rig.scheduler.advance(0.05);
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.back().samples, std::vector<float>(480, 0.25f));  // the tap's mix, not the headset mic

    // Without the tap's stream the aggregate holds only the headset's: nothing may be left behind.
    TapRig broken;
    const ObjectID other = broken.addSpeakers("Headset", {floatFormat(1)});
    broken.hw.setDefault(DefaultDevice::output, other);
    // The aggregate now lacks the tap's stream, so start fails after tap and aggregate exist. The
    // checks below require both gone and every id reset.
    broken.hw.setTapStreamMissing(true);
    TapSource failing(broken.hw, {ownPID}, broken.newUUID);
    EXPECT_EQ(startError(failing), "tap stream not found in the aggregate device failed: status -1");
    EXPECT_EQ(failing.tapID(), 0u);
    EXPECT_EQ(failing.aggregateID(), 0u);
    EXPECT_EQ(failing.runner(), nullptr);
    EXPECT_TRUE(broken.nothingLeft());
}

TEST(TapSource, TheOutputDeviceDecidesNameAndSubdevice) {
    struct Case {
        const char* name;
        bool hasOutput;
        bool uidReadable;
        const char* deviceName;
    };
    // Without a default output the name has no suffix; with an unreadable uid the output is still
    // named. In both cases the aggregate gets no master or subdevice, and the tap is buffer 0.
    for (const Case& c : {Case{"no default output", false, true, "system audio"},
                          Case{"uid unreadable", true, false, "system audio (output: Speakers)"}}) {
        TapRig rig;
        const ObjectID speakers = rig.addSpeakers("Speakers");
        if (c.hasOutput) rig.hw.setDefault(DefaultDevice::output, speakers);
        if (!c.uidReadable) rig.hw.fail(SimStep::uid, -1, speakers);
        TapSource tap(rig.hw, {ownPID}, rig.newUUID);
        ASSERT_EQ(startError(tap), "started") << c.name;
        EXPECT_EQ(tap.deviceName(), c.deviceName) << c.name;
        EXPECT_EQ(tap.outputDeviceID(), c.hasOutput ? std::optional<ObjectID>(speakers) : std::nullopt) << c.name;
        const auto aggregate = rig.hw.lastAggregate();
        EXPECT_EQ(aggregate->masterUID, std::nullopt) << c.name;
        EXPECT_TRUE(aggregate->subdeviceUIDs.empty()) << c.name;
        EXPECT_EQ(tap.runner()->bufferIndex, 0) << c.name;
    }

    // The name is read at construction and again when the start succeeds.
    TapRig rig;
    const ObjectID speakers = rig.addSpeakers("Speakers");
    const ObjectID hdmi = rig.addSpeakers("HDMI");
    rig.hw.setDefault(DefaultDevice::output, speakers);
    TapSource tap(rig.hw, {ownPID}, rig.newUUID);
    // Changing the default after construction leaves the name alone until a start succeeds; that
    // start also takes the new output's id.
    rig.hw.setDefault(DefaultDevice::output, hdmi);
    EXPECT_EQ(tap.deviceName(), "system audio (output: Speakers)");
    ASSERT_EQ(startError(tap), "started");
    EXPECT_EQ(tap.deviceName(), "system audio (output: HDMI)");
    EXPECT_EQ(tap.outputDeviceID(), hdmi);
}

TEST(TapSource, EveryFailedStepThrowsItsTextAndCleansUp) {
    struct Case {
        const char* name;
        std::function<void(SimAudioHardware&)> breakIt;
        const char* error;
        std::vector<std::string> destroyed;  // in order, after the failure
    };
    // Each case breaks one step. destroyed is what must then be undone, newest first: nothing for
    // a refused tap, the tap once the aggregate is refused, and the IOProc as well once start
    // itself fails.
    const std::vector<Case> cases{
        {"tap refused", [](SimAudioHardware& hw) { hw.fail(SimStep::createProcessTap, fourCC("perm")); },
         "create process tap failed: status 1885696621 'perm'", {}},
        {"aggregate refused", [](SimAudioHardware& hw) { hw.fail(SimStep::createAggregateDevice, -10851); },
         "create aggregate device failed: status -10851", {"destroy tap"}},
        {"tap format unreadable", [](SimAudioHardware& hw) { hw.fail(SimStep::tapFormat, 560947818); },
         "get property failed: status 560947818 '!obj'", {"destroy aggregate", "destroy tap"}},
        {"tap format not float", [](SimAudioHardware& hw) { hw.setTapFormat(int16Format(1)); },
         "unsupported stream format (need 32-bit float PCM, got flags 12, 16 bit) failed: status -1",
         {"destroy aggregate", "destroy tap"}},
        {"IOProc refused", [](SimAudioHardware& hw) { hw.fail(SimStep::createIOProc, 1); },
         "create IOProc failed: status 1", {"destroy aggregate", "destroy tap"}},
        {"start refused", [](SimAudioHardware& hw) { hw.fail(SimStep::startDevice, -1); },
         "start device failed: status -1", {"destroy ioproc", "destroy aggregate", "destroy tap"}},
    };
    for (const auto& c : cases) {
        TapRig rig;
        rig.hw.setDefault(DefaultDevice::output, rig.addSpeakers("Speakers"));
        // The fault is set before construction, so it is in place for the first start.
        c.breakIt(rig.hw);
        TapSource tap(rig.hw, {ownPID}, rig.newUUID);
        const auto before = rig.hw.events().size();
        EXPECT_EQ(startError(tap), c.error) << c.name;
        std::vector<std::string> destroyed;
        for (const auto& e : rig.eventsAfter(before)) {
            // Keeps only destroy events and cuts the trailing id, so "destroy aggregate 7" becomes
            // "destroy aggregate" and cases compare without knowing ids.
            if (e.rfind("destroy", 0) == 0) destroyed.push_back(e.substr(0, e.rfind(' ')));
        }
        EXPECT_EQ(destroyed, c.destroyed) << c.name;
        EXPECT_EQ(tap.tapID(), 0u) << c.name;
        EXPECT_EQ(tap.aggregateID(), 0u) << c.name;
        EXPECT_EQ(tap.outputDeviceID(), std::nullopt) << c.name;
        // A stop after a failed start must neither misuse the hardware nor leave anything live.
        tap.stop();
        EXPECT_TRUE(rig.nothingLeft()) << c.name;
    }
}

TEST(TapSource, ReleasingAStartedSourceTearsItDown) {
    TapRig rig;
    rig.hw.setDefault(DefaultDevice::output, rig.addSpeakers("Speakers"));
    {
        TapSource never(rig.hw, {ownPID}, rig.newUUID);
        // Stopping and destroying a source that never started must also leave nothing behind.
        never.stop();
    }
    {
        TapSource tap(rig.hw, {ownPID}, rig.newUUID);
        ASSERT_EQ(startError(tap), "started");
        // Leaving the scope destroys a started source. The destructor alone must release tap,
        // aggregate and IOProc.
        EXPECT_EQ(rig.hw.live().taps, 1);
    }
    EXPECT_TRUE(rig.nothingLeft());
}
