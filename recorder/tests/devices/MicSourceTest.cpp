/*
 * Checks MicSource on a simulated rig under virtual time: capture from a device into mono batches
 * stamped with host time, the error text and cleanup of failed starts, and the mapping of
 * authorization status to Permission values and their raw strings. Advancing the rig's scheduler
 * makes the IO proc deliver a fixed number of batches. Afterwards the simulated hardware is asked
 * for live IO procs and misuse records. startError turns a start into a string that can be
 * compared: the thrown CoreAudioError's description, or "started".
 */
#include "recorder/devices/MicSource.h"

#include "recorder/devices/CA.h"
#include "recorder/devices/audio/simulated/SimMicAuthorization.h"
#include "SimRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {
// Only CoreAudioError is caught; any other exception escapes and fails the calling test.
std::string startError(AudioSource& source) {
    try {
        source.start([](AudioBatch) {});
    } catch (const CoreAudioError& e) {
        return e.description();
    }
    return "started";
}
} // namespace

TEST(MicSource, RecordsTheDeviceAsMonoBatchesStampedInHostTime) {
    SimRig rig;
    const ObjectID headset = rig.addMic("Headset", floatFormat(2, true), fourCC("blue"));
    rig.hw.setSignal(headset, SimSignal::sine(1000, 0.5));
    MicSource mic(rig.hw, headset);
    EXPECT_EQ(mic.deviceName(), "Headset");
    EXPECT_EQ(mic.deviceID(), headset);
    EXPECT_EQ(mic.transport(), "bluetooth");
    EXPECT_EQ(mic.runner(), nullptr);

    std::vector<AudioBatch> batches;
    mic.start([&](AudioBatch b) { batches.push_back(std::move(b)); });
    ASSERT_NE(mic.runner(), nullptr);
    EXPECT_EQ(mic.runner()->label(), "morvaglint.io.mic");
    // One virtual second gives 100 batches, so each holds 10 ms: 480 frames at 48000 Hz.
    rig.scheduler.advance(1.0);
    ASSERT_EQ(batches.size(), 100u);
    // The two channels carry the same sine, so their mean is the sine itself; stamps advance 10 ms a cycle.
    for (std::size_t i = 0; i < 480; ++i) {
        // Batch 1 holds frames 480 to 959, hence 480 + i in the phase. For i = 0 that is
        // sin(2π·1000·480/48000) = sin(20π) = 0.
        EXPECT_NEAR(batches[1].samples[i], 0.5 * std::sin(2 * M_PI * 1000 * double(480 + i) / 48000), 1e-6);
    }
    for (std::size_t i = 1; i < batches.size(); ++i) {
        ASSERT_TRUE(batches[i].hostTime);
        // Stamps count nanoseconds: 480 frames at 48000 Hz is 10 ms, which is 10'000'000.
        EXPECT_EQ(*batches[i].hostTime - *batches[i - 1].hostTime, 10'000'000u);
        EXPECT_EQ(batches[i].rate, 48000);
    }

    mic.stop();
    // The second stop must do nothing.
    mic.stop();
    EXPECT_EQ(mic.runner(), nullptr);
    // Time passing after the stop brings no further batch.
    rig.scheduler.advance(1.0);
    EXPECT_EQ(batches.size(), 100u);
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    EXPECT_TRUE(rig.hw.misuse().empty());
}

TEST(MicSource, HostTimesAreDroppedUnlessValidAndNonZero) {
    // Each mode gets a fresh rig. 0.05 virtual seconds is five 10 ms batches, and only a valid
    // stamp survives; invalid and zero stamps both come out empty.
    for (const auto mode : {SimHostTime::valid, SimHostTime::invalid, SimHostTime::zero}) {
        SimRig rig;
        const ObjectID id = rig.addMic("Mic");
        rig.hw.setHostTime(id, mode);
        MicSource mic(rig.hw, id);
        std::vector<AudioBatch> batches;
        mic.start([&](AudioBatch b) { batches.push_back(std::move(b)); });
        rig.scheduler.advance(0.05);
        ASSERT_EQ(batches.size(), 5u);
        EXPECT_EQ(batches.back().hostTime.has_value(), mode == SimHostTime::valid);
    }
}

TEST(MicSource, FailedStartsThrowTheirTextAndKeepNothing) {
    struct Case {
        const char* name;
        std::function<ObjectID(SimRig&)> setUp;
        const char* error;
    };
    const std::vector<Case> cases{
        {"output-only device", [](SimRig& r) { return r.addSpeakers("Speakers"); },
         "device has no input stream failed: status -1"},
        {"16-bit device", [](SimRig& r) { return r.addMic("Old USB", int16Format(1)); },
         "unsupported stream format (need 32-bit float PCM, got flags 12, 16 bit) failed: status -1"},
        {"format unreadable",
         [](SimRig& r) {
             const ObjectID id = r.addMic("Mic");
             r.hw.fail(SimStep::streamFormat, SimAudioHardware::badObject, id);
             return id;
         },
         "get property failed: status 560947818 '!obj'"},
        {"vanished device",
         [](SimRig& r) {
             const ObjectID id = r.addMic("Mic");
             // A removed device fails with the same text as one that never had an input stream.
             r.hw.removeDevice(id);
             return id;
         },
         "device has no input stream failed: status -1"},
        {"start refused",
         [](SimRig& r) {
             const ObjectID id = r.addMic("Mic");
             // This case fails only at the start step, so the zero IO procs check below covers
             // whatever the earlier steps set up.
             r.hw.fail(SimStep::startDevice, -66681);
             return id;
         },
         "start device failed: status -66681"},
    };
    for (const auto& c : cases) {
        SimRig rig;
        MicSource mic(rig.hw, c.setUp(rig));
        EXPECT_EQ(startError(mic), c.error) << c.name;
        EXPECT_EQ(mic.runner(), nullptr) << c.name;
        mic.stop();
        EXPECT_EQ(rig.hw.live().ioProcs, 0) << c.name;
        EXPECT_TRUE(rig.hw.misuse().empty()) << c.name;
    }
    SimRig rig;
    const ObjectID gone = rig.addMic("Mic");
    rig.hw.removeDevice(gone);
    // With the device gone, the name falls back to its id: id 7 would read "device 7".
    EXPECT_EQ(MicSource(rig.hw, gone).deviceName(), "device " + std::to_string(gone));
}

TEST(MicSource, PermissionStatesAndTheirRawValues) {
    VirtualScheduler s;
    auto answers = s.makeQueue("permission");
    SimMicAuthorization auth(*answers);
    struct Case {
        int status;
        MicSource::Permission permission;
        const char* raw;
    };
    // Statuses 0 to 3 each have their own state, while 4 and -1 fall to denied. Each raw string
    // parses back to its state.
    for (const Case& c : {Case{0, MicSource::Permission::notDetermined, "not_determined"},
                          Case{1, MicSource::Permission::restricted, "restricted"},
                          Case{2, MicSource::Permission::denied, "denied"},
                          Case{3, MicSource::Permission::authorized, "authorized"},
                          Case{4, MicSource::Permission::denied, "denied"},
                          Case{-1, MicSource::Permission::denied, "denied"}}) {
        auth.setStatus(c.status);
        EXPECT_EQ(MicSource::permission(auth), c.permission) << c.status;
        EXPECT_EQ(rawValue(c.permission), c.raw);
        EXPECT_EQ(parsePermission(c.raw), c.permission);
    }
    // Parsing is exact: another letter case, or a blank in place of the underscore, gives nothing.
    EXPECT_EQ(parsePermission("Authorized"), std::nullopt);
    EXPECT_EQ(parsePermission("not determined"), std::nullopt);
}

TEST(MicSource, PermissionRequestIsAnsweredOnce) {
    VirtualScheduler s;
    auto answers = s.makeQueue("permission");
    SimMicAuthorization auth(*answers, MicAuthorization::notDetermined);
    std::vector<bool> got;
    // The next request is answered true after 2.0 virtual seconds: nothing has arrived at 1.9, and
    // one answer has arrived once 11.9 seconds have passed.
    auth.answer(true, 2.0);
    MicSource::requestPermission(auth, [&](bool granted) { got.push_back(granted); });
    s.advance(1.9);
    EXPECT_TRUE(got.empty());
    s.advance(10);
    EXPECT_EQ(got, std::vector<bool>{true});
    EXPECT_EQ(MicSource::permission(auth), MicSource::Permission::authorized);

    // From here on, requests are counted but never answered, so the callback runs no more: two
    // requests, one answer.
    auth.neverAnswer();
    MicSource::requestPermission(auth, [&](bool granted) { got.push_back(granted); });
    s.advance(100);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(auth.requests(), 2);
    EXPECT_EQ(auth.answers(), 1);
}
