// The live recorder on the program's own backends, against a private sound server, in real time.
#include "recorder/core/Storage.h"
#include "recorder/devices/LiveRecorder.h"
#include "recorder/devices/SystemPlatform.h"

#include "TempDir.h"
#include "core/SessionFixture.h"
#include "devices/SoundServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;
using namespace std::chrono_literals;

namespace {

std::filesystem::path writeRaw(const std::filesystem::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return file;
}

std::vector<std::string> player(const std::filesystem::path& file, const std::string& sink) {
    return {"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1", "--device=" + sink,
            file.string()};
}

// Every sample of the chunk files, read back by libopusfile.
std::vector<float> decode(const std::vector<std::filesystem::path>& files) {
    std::vector<float> all;
    for (const auto& file : files) {
        const DecodedChunk chunk = decodeChunk(file);
        EXPECT_TRUE(chunk.opened) << file;
        all.insert(all.end(), chunk.pcm.begin(), chunk.pcm.end());
    }
    return all;
}

// Power of a block at one frequency (Goertzel), 48 kHz; a sine of amplitude a gives a²/4.
double powerAt(std::span<const float> block, double frequency) {
    const double k = 2 * std::cos(2 * std::numbers::pi * frequency / 48000);
    double s1 = 0, s2 = 0;
    for (float x : block) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(block.size() * block.size());
}

// Seconds of 100 ms blocks in which the tone is clearly there and the other one is not. Both tones have whole
// cycles in a block, so neither leaks into the other's bin.
double secondsOfTone(const std::vector<float>& samples, double tone, double other) {
    int blocks = 0;
    for (std::size_t at = 0; at + 4800 <= samples.size(); at += 4800) {
        const std::span<const float> block(samples.data() + at, 4800);
        const double power = powerAt(block, tone);
        if (power > 0.01 && power > 100 * powerAt(block, other)) ++blocks;
    }
    return blocks / 10.0;
}

} // namespace

TEST(LiveRecorderOnSoundServer, RecordsTheMicrophoneAndTheSystemAudioIntoChunks) {
    SoundServer sound;
    fixtures::TempDir data;
    // No bus: no power events and no assertion, which the recording survives.
    SystemPlatform system(sound.address(), "unix:path=" + (data.path / "no-bus").string(), [](const std::string&) {});
    LiveRecorder recorder(data.path, system.platform());
    std::mutex mutex;
    std::vector<std::string> streamEvents;
    recorder.setOnEvent([&](const LiveRecorder::Event& event) {
        if (const auto* s = event.as<LiveRecorder::Event::Stream>()) {
            std::lock_guard lock(mutex);
            streamEvents.push_back(std::string(rawValue(s->track)) + " " + std::string(rawValue(s->state)) + " " + dumpCompact(s->details));
        }
    });

    // The call's far end plays into the speakers, the user speaks into the microphone.
    auto farEnd = sound.start(player(writeRaw(data.path / "far.raw", tone(1000, 0.3, 40)), "speakers"));
    auto user = sound.start(player(writeRaw(data.path / "near.raw", tone(300, 0.3, 40)), "micfeed"));

    const auto started = recorder.start(LiveRecorder::StartOptions{});
    std::this_thread::sleep_for(35s);
    const Json status = recorder.status();
    EXPECT_EQ(status["tracks"]["local_mic"]["state"], "recording");
    EXPECT_EQ(status["tracks"]["remote_audio"]["state"], "recording");
    EXPECT_EQ(status["sleep_prevented"], false);
    const auto result = recorder.stop("user");

    const std::vector<std::string> expectedEvents{
        "local_mic started {\"device\":\"VirtualMic\"}",
        "remote_audio started {\"device\":\"system audio (output: Speakers)\"}",
    };
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(streamEvents, expectedEvents);
    }
    std::map<std::string, std::vector<std::filesystem::path>> chunks;
    for (const Json& chunk : result.manifest["chunks"]) {
        const TrackID track = *parseTrackID(chunk["track"].get<std::string>());
        chunks[chunk["track"]].push_back(started.dir / "chunks" / ChunkStore::fileName(track, chunk["seq"]));
    }
    EXPECT_EQ(chunks["local_mic"].size(), 2u);
    EXPECT_EQ(chunks["remote_audio"].size(), 2u);
    // Only the moments before the first audio and after the sources were stopped may be missing.
    for (const Json& gap : result.manifest["gaps"]) {
        const bool atStart = gap["reason"] == "track_late_start" && gap["to"].get<double>() < 1.0;
        const bool atStop = gap["detail"] == "stream ended at stop" && gap["from"].get<double>() > 34.0;
        EXPECT_TRUE(atStart || atStop) << gap;
    }

    const auto mic = decode(chunks["local_mic"]);
    const auto remote = decode(chunks["remote_audio"]);
    EXPECT_GT(mic.size(), 34u * 48000);
    EXPECT_GT(remote.size(), 34u * 48000);
    // A loaded machine may drop a little of what the players send; most of the 35 s must be there.
    EXPECT_GT(secondsOfTone(remote, 1000, 300), 25) << "the far end is not in remote_audio";
    EXPECT_GT(secondsOfTone(mic, 300, 1000), 25) << "the microphone is not in local_mic";
    EXPECT_EQ(secondsOfTone(remote, 300, 1000), 0);
    EXPECT_EQ(secondsOfTone(mic, 1000, 300), 0);
}
