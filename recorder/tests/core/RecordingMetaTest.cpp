/*
 * Tests the ISO time helpers and RecordingMeta's JSON form: writing, reading back, tolerant
 * defaults, and the error named when a required field fails. sampleMeta builds one complete
 * record. The later tests serialize it, alter it key by key and feed it to RecordingMeta::from.
 * expectError requires from to throw a LedgerError with an exact description.
 */
#include "recorder/core/RecordingMeta.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;
using namespace std::chrono;

namespace {

RecordingMeta sampleMeta() {
    RecordingMeta m;
    m.recordingID = "0b6f0c4e-1111-4222-8333-444455556666";
    m.deviceID = "DEV";
    m.model = "PC";
    m.osVersion = "12.0.0";
    // An empty os_build must appear in JSON as null rather than be omitted, which keeps the key
    // count at 21.
    m.osBuild = std::nullopt;
    m.appVersion = "1.2.3";
    m.appBuild = "45";
    m.role = "student";
    m.language = "en";
    m.startedAt = WallTime(milliseconds(1714558830123));
    m.tracks = {TrackID::localMic, TrackID::remoteAudio};
    m.mode = "auto";
    m.signals = {Signal{"app_audio_input", WallTime(milliseconds(1714558829000)), "us.zoom.xos", std::nullopt},
                 Signal{"user_confirm", WallTime(milliseconds(1714558830000)), std::nullopt, "countdown"}};
    return m;
}

// Passes only if from throws LedgerError with exactly this text. Returning normally is a failure,
// and any other exception type propagates out of the test.
void expectError(const Json& object, const std::string& message) {
    try {
        RecordingMeta::from(object);
        ADD_FAILURE() << "read " << object.dump();
    } catch (const LedgerError& e) {
        EXPECT_EQ(e.description(), message);
    }
}

} // namespace

TEST(ISOTime, FormatsMillisecondsInUTC) {
    EXPECT_EQ(ISOTime::string(WallTime(milliseconds(1714558830000))), "2024-05-01T10:20:30.000Z");
    // 999900 µs must print as .999, so time below a millisecond is cut off, not rounded up.
    EXPECT_EQ(ISOTime::string(WallTime(microseconds(1714558830999900))), "2024-05-01T10:20:30.999Z");
}

TEST(ISOTime, ParsesBothFormsAndRejectsOthers) {
    const WallTime base(milliseconds(1714558830000));
    // Accepted: Z or a numeric offset converted to UTC, and a fraction of one or more digits (.2
    // is 200 ms). Rejected: a space instead of T, no zone, a day the month lacks, a dot with no
    // digits, and empty text.
    const std::pair<const char*, std::optional<WallTime>> cases[] = {
        {"2024-05-01T10:20:30Z", base},
        {"2024-05-01T10:20:30.250Z", base + milliseconds(250)},
        {"2024-05-01T10:20:30.2Z", base + milliseconds(200)},
        {"2024-05-01T13:20:30.000+03:00", base},
        {"2024-05-01 10:20:30Z", std::nullopt},
        {"2024-05-01T10:20:30", std::nullopt},
        {"2024-02-30T10:20:30Z", std::nullopt},
        {"2024-05-01T10:20:30.Z", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [text, want] : cases) EXPECT_EQ(ISOTime::date(text), want) << text;
}

TEST(RecordingMeta, JsonHasTwentyOneKeysAndRoundTrips) {
    const RecordingMeta m = sampleMeta();
    const Json j = m.json();
    EXPECT_EQ(j.size(), 21u);
    EXPECT_EQ(j["os_family"], "linux");
    EXPECT_TRUE(j["os_build"].is_null());
    EXPECT_EQ(j["recorder_version"], "0.1.0");
    EXPECT_EQ(j["signals"][0]["detail"], nullptr);
    EXPECT_EQ(j["signals"][0].size(), 4u);
    EXPECT_EQ(RecordingMeta::from(j), m);
    EXPECT_EQ(CodecSpec().json(TrackID::remoteAudio),
              (Json{{"id", "remote_audio"}, {"codec", "opus"}, {"container", "ogg"}, {"sample_rate", 48000},
                    {"channels", 1}, {"bitrate_kbps", 32}}));
}

TEST(RecordingMeta, TolerantReadingOfListsAndDefaults) {
    Json j = sampleMeta().json();
    // The tolerant rules in turn: an unknown track name is dropped and a signal without a time is
    // dropped. A wrongly typed app becomes empty. Missing os_family and mode take defaults. A
    // non-integer chunk_s or sample_rate falls back to 30 or 48000.
    j["tracks"] = {"local_mic", "speaker", "remote_audio"};
    j["signals"] = Json::array({Json{{"kind", "a"}}, Json{{"kind", "b"}, {"at", "2024-05-01T10:20:30Z"}, {"app", 5}}});
    j.erase("os_family");
    j.erase("mode");
    j["chunk_s"] = "x";
    j["sample_rate"] = 44100.5;
    RecordingMeta m = RecordingMeta::from(j);
    EXPECT_EQ(m.tracks, (std::vector<TrackID>{TrackID::localMic, TrackID::remoteAudio}));
    ASSERT_EQ(m.signals.size(), 1u);
    EXPECT_EQ(m.signals[0].kind, "b");
    EXPECT_EQ(m.signals[0].app, std::nullopt);
    EXPECT_EQ(m.osFamily, "macos");
    EXPECT_EQ(m.mode, "manual");
    EXPECT_EQ(m.chunkSeconds, 30);
    EXPECT_EQ(m.codec.sampleRate, 48000);

    // An element of the wrong JSON type, unlike an unknown value, empties the whole list rather
    // than being skipped.
    j["tracks"] = Json::array({"local_mic", 3});
    j["signals"] = Json::array({Json{{"kind", "b"}, {"at", "2024-05-01T10:20:30Z"}}, 4});
    m = RecordingMeta::from(j);
    EXPECT_TRUE(m.tracks.empty());
    EXPECT_TRUE(m.signals.empty());
}

TEST(RecordingMeta, FirstFailingStepNamesTheError) {
    Json j = sampleMeta().json();
    Json noStart = j;
    noStart.erase("started_at");
    expectError(noStart, "start event: no started_at");
    Json badStart = j;
    badStart["started_at"] = "2024-05-01 10:20:30Z";
    expectError(badStart, "start event: bad started_at");
    // With both IDs missing the error names recording_id, so fields are checked in a fixed order
    // and the first failure wins.
    Json noIds = j;
    noIds.erase("recording_id");
    noIds.erase("device_id");
    expectError(noIds, "start event: no recording_id");
    Json wrongType = j;
    // A value of the wrong type is reported the same way as a missing one.
    wrongType["language"] = 7;
    expectError(wrongType, "start event: no language");
}
