/*
 * Tests how the manifest is built from recording metadata, per-track ledgers and optional final
 * information, and how it is encoded and written to disk. build returns a Json value with keys in
 * sorted order and nulls for an unfinished recording. Chunks and gaps are sorted by track and then
 * by time, whatever order the ledgers arrive in. encode gives the exact pretty text, with times
 * rounded by secs, and throws on non-finite numbers. write replaces the file whole or leaves it
 * unchanged on failure.
 */
#include "recorder/core/Manifest.h"

#include "recorder/core/Storage.h"

#include "core/TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace morvaglint::recorder;
using namespace std::chrono;
namespace fs = std::filesystem;
using morvaglint::recorder::testing::readText;
using morvaglint::recorder::testing::TempDir;

namespace {

// Two fixed 64-character strings shaped like hex digests, so the chunk hashes can be told apart in
// the output.
const std::string hashA(64, 'a');
const std::string hashB(64, 'b');

// Fills every metadata field, including both optional builds and one detection signal, so the
// tests can drop fields or compare full output.
RecordingMeta meta() {
    RecordingMeta m;
    m.recordingID = "0b6f0c4e-1111-4222-8333-444455556666";
    m.deviceID = "9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3";
    m.model = "ThinkPad X1";
    m.osVersion = "12.0.0";
    m.osBuild = "6.1.0-18-amd64";
    m.appVersion = "1.2.3";
    m.appBuild = "45";
    m.role = "student";
    m.language = "en";
    m.startedAt = WallTime(milliseconds(1714558830123));
    m.tracks = {TrackID::localMic, TrackID::remoteAudio};
    m.mode = "auto";
    m.signals = {Signal{"app_audio_input", WallTime(milliseconds(1714558829000)), "org.telegram/desktop",
                        "/usr/bin/telegram"}};
    return m;
}

std::vector<TrackLedger> emptyLedgers() { return {TrackLedger(TrackID::localMic), TrackLedger(TrackID::remoteAudio)}; }

} // namespace

TEST(Manifest, InterimHasAllKeysWithNullEnd) {
    RecordingMeta m = meta();
    m.osBuild.reset();
    m.appBuild.reset();
    // With no final information the manifest is interim: final is false, ended_at and duration_s
    // are null, and detection still carries an ended_by key set to null.
    const Json j = ManifestBuilder::build(m, emptyLedgers(), std::nullopt);

    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // Keys are listed in the order the object iterates them, which is alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "chunks", "detection", "device", "duration_s", "ended_at",
                                              "final", "gaps", "lesson_language", "os", "recorder_role",
                                              "recording_id", "schema", "started_at", "tracks"}));
    EXPECT_EQ(j["final"], false);
    EXPECT_EQ(j["chunks"], Json::array());
    EXPECT_EQ(j["gaps"], Json::array());
    EXPECT_TRUE(j["ended_at"].is_null());
    EXPECT_TRUE(j["duration_s"].is_null());
    ASSERT_TRUE(j["detection"].contains("ended_by"));
    EXPECT_TRUE(j["detection"]["ended_by"].is_null());
    // Builds are left out, not null.
    EXPECT_EQ(j["os"], (Json{{"family", "linux"}, {"version", "12.0.0"}}));
    EXPECT_EQ(j["app"], (Json{{"recorder_version", "0.1.0"}, {"version", "1.2.3"}}));
}

TEST(Manifest, OrdersChunksAndGapsByTrackThenTime) {
    TrackLedger mic(TrackID::localMic), remote(TrackID::remoteAudio);
    // Committed alternately; ledgers handed over remote first.
    mic.chunks = {{TrackID::localMic, 1, 30, 60, 200, hashA}, {TrackID::localMic, 0, 0, 30, 100, hashA}};
    remote.chunks = {{TrackID::remoteAudio, 0, 2, 30, 300, hashB}, {TrackID::remoteAudio, 1, 30, 60, 400, hashB}};
    remote.gaps = {{TrackID::remoteAudio, 0, 2, GapReason::trackLateStart, std::nullopt}};
    mic.gaps = {{TrackID::localMic, 60, 61, GapReason::deviceChange, "first"},
                {TrackID::localMic, 10, 11, GapReason::sleep, std::nullopt},
                {TrackID::localMic, 60, 62, GapReason::streamError, "second"}};
    const Json j = ManifestBuilder::build(meta(), {remote, mic}, std::nullopt);

    std::vector<std::pair<std::string, int64_t>> chunkOrder;
    for (const Json& c : j["chunks"]) chunkOrder.emplace_back(c["track"], c["seq"]);
    EXPECT_EQ(chunkOrder, (std::vector<std::pair<std::string, int64_t>>{
                              {"local_mic", 0}, {"local_mic", 1}, {"remote_audio", 0}, {"remote_audio", 1}}));

    std::vector<std::string> gapOrder;
    for (const Json& g : j["gaps"]) gapOrder.push_back(std::string(g["track"]) + " " + std::string(g["reason"]));
    // Mic gaps come out by start time, so 10 comes before 60. The two gaps starting at 60 keep
    // first before second, which matches both their input order and their end times.
    EXPECT_EQ(gapOrder, (std::vector<std::string>{"local_mic sleep", "local_mic device_change",
                                                  "local_mic stream_error", "remote_audio track_late_start"}));
    // A gap without detail still carries the key, set to null.
    EXPECT_TRUE(j["gaps"][0].contains("detail"));
    EXPECT_TRUE(j["gaps"][0]["detail"].is_null());
}

TEST(Manifest, FinalFileBytes) {
    TrackLedger mic(TrackID::localMic), remote(TrackID::remoteAudio);
    // The odd times check that encoding rounds through secs: 30.0000004 becomes 30.0, 12.3456785
    // becomes 12.345679, and the 60.0000004 duration becomes 60.0.
    mic.chunks = {{TrackID::localMic, 0, 0, 30.0000004, 61234, hashA}};
    remote.chunks = {{TrackID::remoteAudio, 0, 0.5, 12.3456785, 3456, hashB}};
    remote.gaps = {{TrackID::remoteAudio, 0, 0.5, GapReason::trackLateStart, "late / slow"}};
    const FinalInfo end{WallTime(milliseconds(1714558890456)), 60.0000004, "user_stop"};

    const std::string expected = R"({
  "app": {
    "build": "45",
    "recorder_version": "0.1.0",
    "version": "1.2.3"
  },
  "chunks": [
    {
      "bytes": 61234,
      "seq": 0,
      "sha256": ")" + hashA + R"(",
      "t_end": 30.0,
      "t_start": 0.0,
      "track": "local_mic"
    },
    {
      "bytes": 3456,
      "seq": 0,
      "sha256": ")" + hashB + R"(",
      "t_end": 12.345679,
      "t_start": 0.5,
      "track": "remote_audio"
    }
  ],
  "detection": {
    "ended_by": "user_stop",
    "mode": "auto",
    "signals": [
      {
        "app": "org.telegram/desktop",
        "at": "2024-05-01T10:20:29.000Z",
        "detail": "/usr/bin/telegram",
        "kind": "app_audio_input"
      }
    ]
  },
  "device": {
    "device_id": "9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3",
    "model": "ThinkPad X1"
  },
  "duration_s": 60.0,
  "ended_at": "2024-05-01T10:21:30.456Z",
  "final": true,
  "gaps": [
    {
      "detail": "late / slow",
      "from": 0.0,
      "reason": "track_late_start",
      "to": 0.5,
      "track": "remote_audio"
    }
  ],
  "lesson_language": "en",
  "os": {
    "build": "6.1.0-18-amd64",
    "family": "linux",
    "version": "12.0.0"
  },
  "recorder_role": "student",
  "recording_id": "0b6f0c4e-1111-4222-8333-444455556666",
  "schema": "manifest.v1",
  "started_at": "2024-05-01T10:20:30.123Z",
  "tracks": [
    {
      "bitrate_kbps": 32,
      "channels": 1,
      "codec": "opus",
      "container": "ogg",
      "id": "local_mic",
      "sample_rate": 48000
    },
    {
      "bitrate_kbps": 32,
      "channels": 1,
      "codec": "opus",
      "container": "ogg",
      "id": "remote_audio",
      "sample_rate": 48000
    }
  ]
}
)";
    // The text is compared byte for byte, including the two-space indent, the unescaped slash in
    // "late / slow" and the final newline.
    const std::string bytes = ManifestBuilder::encode(ManifestBuilder::build(meta(), {mic, remote}, end));
    EXPECT_EQ(bytes, expected);
    // Integers stay integers when read back.
    const Json back = Json::parse(bytes);
    // Byte counts and sample rates must read back as integers, not as doubles.
    EXPECT_TRUE(back["chunks"][0]["bytes"].is_number_integer());
    EXPECT_TRUE(back["tracks"][0]["sample_rate"].is_number_integer());
}

TEST(Manifest, NonFiniteTimeIsAnEncodingError) {
    // build takes a NaN duration without complaint; the failure only shows when encoding.
    const FinalInfo end{WallTime(milliseconds(1714558890456)), NAN, "user_stop"};
    const Json j = ManifestBuilder::build(meta(), emptyLedgers(), end);
    EXPECT_THROW(ManifestBuilder::encode(j), JsonError);
}

TEST(Manifest, WriteReplacesTheFileWhole) {
    TempDir dir;
    const fs::path file = dir / "manifest.json";
    const Json interim = ManifestBuilder::build(meta(), emptyLedgers(), std::nullopt);
    ManifestBuilder::write(interim, file);
    EXPECT_EQ(readText(file), ManifestBuilder::encode(interim));

    const Json final = ManifestBuilder::build(meta(), emptyLedgers(), FinalInfo{meta().startedAt, 1, "app_quit"});
    // A second write replaces the whole file, so nothing of the interim text remains.
    ManifestBuilder::write(final, file);
    EXPECT_EQ(readText(file), ManifestBuilder::encode(final));

    // A manifest that cannot be encoded leaves the old file.
    EXPECT_THROW(ManifestBuilder::write(ManifestBuilder::build(meta(), emptyLedgers(),
                                                               FinalInfo{meta().startedAt, INFINITY, "app_quit"}),
                                        file),
                 JsonError);
    EXPECT_EQ(readText(file), ManifestBuilder::encode(final));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // When the parent directory is missing, write throws RecorderIOError and does not create that
    // directory.
    EXPECT_THROW(ManifestBuilder::write(interim, dir / "missing/manifest.json"), RecorderIOError);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}
