/*
 * Covers the downmix of input buffers to mono, the host-time filter, and the IOProc runner on the
 * simulated rig. Downmix takes the selected buffer, or for non-interleaved input averages buffers
 * of equal size. validHostTime passes a stamp only when its valid flag is set and its time is not
 * zero. The runner checks the stream format when it is built, creates and starts an IOProc on
 * start, and takes both down on release.
 */
#include "recorder/devices/IOProcRunner.h"

#include "recorder/devices/CA.h"
#include "SimRig.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {
// A buffer over floats; byteSize can be given apart from the data for short or empty buffers.
AudioBuffer buffer(const std::vector<float>& data, uint32_t channels, std::optional<uint32_t> bytes = {}) {
    // byteSize defaults to the size of the data in bytes. Empty data gives a null pointer, so the
    // given byteSize alone describes such a buffer.
    return AudioBuffer{channels, bytes.value_or(static_cast<uint32_t>(data.size() * sizeof(float))),
                       data.empty() ? nullptr : data.data()};
}
} // namespace

TEST(Downmix, FollowsTheSelectedBufferNonInterleavedAndInterleavedRules) {
    // Averaging each pair gives (1+3)/2 = 2, (-2+2)/2 = 0, 0.5 and (7+9)/2 = 8.
    const std::vector<float> stereo{1, 3, -2, 2, 0.5f, 0.5f, 7, 9};  // four frames
    // At 2 channels, 3 floats make one whole frame (1, 3), which averages to 2; the trailing 5 is
    // dropped.
    const std::vector<float> odd{1, 3, 5};                          // 3 floats, 2 channels: one frame
    const std::vector<float> left{1, 2, 3, 4};
    const std::vector<float> right{3, 4, 5, 6};
    const std::vector<float> third{9, 9};
    const std::vector<float> mono{0.25f, -0.5f};
    const std::vector<float> none;
    struct Case {
        const char* name;
        std::vector<AudioBuffer> buffers;
        int bufferIndex;
        bool nonInterleaved;
        std::vector<float> expected;
    };
    // Non-interleaved left and right average element by element: (1+3)/2 = 2 through (4+6)/2 = 5.
    // third has two samples instead of four, so it is left out. A buffer with no data and 8 bytes
    // stands for 8 / 4 = 2 zero samples. Index 5 lies past the two buffers, so the last one, mono,
    // is taken.
    const std::vector<Case> cases{
        {"interleaved pairs average", {buffer(stereo, 2)}, 0, false, {2, 0, 0.5f, 8}},
        {"one channel passes through", {buffer(mono, 1)}, 0, false, mono},
        {"channel count 0 counts as 1", {buffer(mono, 0)}, 0, false, mono},
        {"a partial frame is dropped", {buffer(odd, 2)}, 0, false, {2}},
        {"fewer floats than channels: nothing", {buffer(mono, 4)}, 0, false, {}},
        {"no data: nothing", {buffer(none, 2, 64)}, 0, false, {}},
        {"no buffers: nothing", {}, 0, false, {}},
        {"non-interleaved equal buffers average", {buffer(left, 1), buffer(right, 1)}, 0, true, {2, 3, 4, 5}},
        {"a buffer of another size is ignored",
         {buffer(left, 1), buffer(third, 1), buffer(right, 1)}, 0, true, {2, 3, 4, 5}},
        {"a single non-interleaved buffer is copied", {buffer(left, 1)}, 0, true, left},
        {"first buffer without data gives the others", {buffer(none, 1, 16), buffer(right, 1)}, 0, true, right},
        {"first buffer without data alone gives zeros", {buffer(none, 1, 8)}, 0, true, {0, 0}},
        {"selected buffer", {buffer(left, 1), buffer(stereo, 2)}, 1, false, {2, 0, 0.5f, 8}},
        {"selected buffer beyond the list takes the last", {buffer(stereo, 2), buffer(mono, 1)}, 5, true, mono},
        {"selected buffer without data: nothing", {buffer(left, 1), buffer(none, 1, 16)}, 1, false, {}},
        {"selected buffer shorter than a frame: nothing", {buffer(left, 1), buffer(odd, 4)}, 1, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(downmix(c.buffers, c.bufferIndex, c.nonInterleaved), c.expected) << c.name;
    }
}

TEST(Downmix, HostTimeOnlyWhenValidAndNotZero) {
    EXPECT_EQ(validHostTime({123, AudioTimeStamp::hostTimeValid}), 123u);
    // Other flag bits do not matter as long as the host-time bit is set.
    EXPECT_EQ(validHostTime({123, AudioTimeStamp::hostTimeValid | 1 | 4}), 123u);
    EXPECT_EQ(validHostTime({123, 1 | 4}), std::nullopt);
    // A zero time counts as absent even when it is flagged valid.
    EXPECT_EQ(validHostTime({0, AudioTimeStamp::hostTimeValid}), std::nullopt);
}

// A refused format throws CoreAudioError with status -1 from the constructor, and the message
// names the flags and the bit depth. An accepted format leaves bufferIndex at 0 and no proc ID,
// since nothing is created until start.
TEST(IOProcRunner, RefusesAnythingButFloat32LinearPCM) {
    SimRig rig;
    struct Case {
        StreamFormat format;
        const char* error;  // nullptr: accepted
    };
    StreamFormat notPCM = floatFormat(1);
    notPCM.formatID = fourCC("aac ");
    StreamFormat float64 = floatFormat(2);
    float64.bitsPerChannel = 64;
    for (const Case& c : {
             Case{floatFormat(2), nullptr},
             Case{floatFormat(2, true), nullptr},
             Case{int16Format(2), "unsupported stream format (need 32-bit float PCM, got flags 12, 16 bit) failed: "
                                  "status -1"},
             Case{float64, "unsupported stream format (need 32-bit float PCM, got flags 1, 64 bit) failed: status -1"},
             Case{notPCM, "unsupported stream format (need 32-bit float PCM, got flags 1, 32 bit) failed: status -1"},
         }) {
        try {
            // Device 100 was never added to the rig, yet the accepted formats still construct, so
            // the format check does not depend on the device.
            IOProcRunner runner(rig.hw, 100, c.format, "morvaglint.io.mic");
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(runner.bufferIndex, 0);
            EXPECT_EQ(runner.procID(), std::nullopt);
        } catch (const CoreAudioError& e) {
            ASSERT_NE(c.error, nullptr);
            EXPECT_EQ(e.description(), c.error);
            EXPECT_EQ(e.status(), -1);
        }
    }
}

TEST(IOProcRunner, DeliversBatchesOnItsQueueWithTheSettingsOfItsStart) {
    SimRig rig;
    const ObjectID mic = rig.addMic("Mic", floatFormat(2, false, 44100));
    rig.hw.setSignal(mic, SimSignal::samples({0.5f}));
    // 441 frames per cycle at 44100 Hz makes a 10 ms cycle, so 0.1 s yields 10 batches. Each batch
    // holds 441 mono samples: the constant 0.5 stereo signal averages to 0.5.
    rig.hw.setFramesPerCycle(mic, 441);
    IOProcRunner runner(rig.hw, mic, floatFormat(2, false, 44100), "morvaglint.io.mic");
    std::vector<AudioBatch> batches;
    runner.start([&](AudioBatch b) { batches.push_back(std::move(b)); });
    runner.bufferIndex = 7;  // too late: the callback took its copy at start
    rig.scheduler.advance(0.1);
    ASSERT_EQ(batches.size(), 10u);  // 10 ms cycles
    for (const auto& b : batches) {
        EXPECT_EQ(b.samples, std::vector<float>(441, 0.5f));
        EXPECT_EQ(b.rate, 44100);
        EXPECT_TRUE(b.hostTime.has_value());
    }
    // The events show the runner made exactly one IOProc, with ID 1, and started it once.
    EXPECT_EQ(rig.hw.events(), (std::vector<std::string>{"create ioproc " + std::to_string(mic) + "/1 on morvaglint.io.mic",
                                                         "start " + std::to_string(mic) + "/1"}));
    runner.release();
    // A second release does no harm: no batch follows, no IOProc stays live and the simulator
    // records no misuse.
    runner.release();
    rig.scheduler.advance(1);
    EXPECT_EQ(batches.size(), 10u);
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    EXPECT_TRUE(rig.hw.misuse().empty());
}

// Each failing step surfaces as CoreAudioError, with the status printed as a number and as its
// four-character code. Afterwards there is no proc ID and no live IOProc, and the callback never
// runs, even after a second of virtual time.
TEST(IOProcRunner, StartFailuresLeaveNoCallbackBehind) {
    struct Case {
        SimStep step;
        const char* error;
    };
    for (const Case& c : {Case{SimStep::createIOProc, "create IOProc failed: status 1852797029 'nope'"},
                          Case{SimStep::startDevice, "start device failed: status 1852797029 'nope'"}}) {
        SimRig rig;
        const ObjectID mic = rig.addMic("Mic");
        rig.hw.fail(c.step, fourCC("nope"));
        IOProcRunner runner(rig.hw, mic, floatFormat(1), "morvaglint.io.mic");
        try {
            runner.start([](AudioBatch) { ADD_FAILURE() << "no batch expected"; });
            ADD_FAILURE() << "start succeeded";
        } catch (const CoreAudioError& e) {
            EXPECT_EQ(e.description(), c.error);
        }
        EXPECT_EQ(runner.procID(), std::nullopt);
        EXPECT_EQ(rig.hw.live().ioProcs, 0);
        rig.scheduler.advance(1);
        runner.release();
        EXPECT_TRUE(rig.hw.misuse().empty());
    }
}
