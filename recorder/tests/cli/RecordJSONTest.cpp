// Every writer of a chunk or gap (the session's and recovery's journal lines, the manifest, the daemon's
// events and stop reply) writes the record's keys with the same values and the same rounding.
#include "recorder/cli/Daemon.h"
#include "recorder/cli/EventJSON.h"
#include "recorder/core/JournalEvents.h"
#include "recorder/core/Manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvaglint::recorder {
namespace {

using Event = CaptureController::Event;

// The writer's object with the keys only that writer adds removed.
Json without(Json object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) object.erase(key);
    return object;
}

// Builds a manifest from default meta and this single ledger, and returns element 0 of the named
// array. at() throws if the array is missing or empty.
Json inManifest(const char* array, TrackLedger ledger) {
    return ManifestBuilder::build(RecordingMeta{}, {std::move(ledger)}, std::nullopt).at(array).at(0);
}

Json chunkWriters(const ChunkRecord& chunk, const std::string& writer) {
    // The file name passed here does not matter, since the "file" key is removed before comparing.
    if (writer == "session journal") return without(JournalEvent::chunk(chunk, "f.ogg"), {"ev", "file"});
    if (writer == "recovery journal") return without(JournalEvent::chunk(chunk, "f.ogg", true), {"ev", "file", "recovered"});
    if (writer == "manifest") {
        TrackLedger ledger(chunk.track);
        ledger.chunks.push_back(chunk);
        return inManifest("chunks", ledger);
    }
    // The daemon's event carries no checksum.
    Json event = without(eventJSON(Event{SessionEvent{SessionEvent::Chunk{chunk}}}), {"event"});
    // The record's own checksum is put back so the event can be compared with the shared chunk
    // keys.
    event["sha256"] = chunk.sha256;
    return event;
}

Json gapWriters(const GapRecord& gap, const std::string& writer) {
    if (writer == "session journal" || writer == "recovery journal") return without(JournalEvent::gap(gap), {"ev"});
    if (writer == "manifest") {
        TrackLedger ledger(gap.track);
        ledger.gaps.push_back(gap);
        return inManifest("gaps", ledger);
    }
    // Only the first entry of the stop reply's "gaps" array is compared; the other fields of the
    // finish result play no part.
    if (writer == "daemon stop") return stopJSON({"/m.json", Json(), 1, 0, {gap}}).at("gaps").at(0);
    // Every other writer name, here "daemon event", falls through to the event form.
    return without(eventJSON(Event{SessionEvent{SessionEvent::Gap{gap}}}), {"event"});
}

TEST(RecordJSON, EveryWriterWritesTheSameKeysRoundedAlike) {
    // Times off the microsecond grid round half away from zero to six decimals.
    const ChunkRecord chunk{TrackID::remoteAudio, 3, 90.0000004, 120.0000015, 123456, "ab"};
    const Json chunkKeys = Json::parse(
        R"({"track":"remote_audio","seq":3,"t_start":90.0,"t_end":120.000002,"bytes":123456,"sha256":"ab"})");
    // 1.23456749 becomes 1.234567 because it lies below the half. 2.5000005 sits at the half and
    // goes away from zero to 2.500001.
    const GapRecord gap{TrackID::localMic, 1.23456749, 2.5000005, GapReason::diskFull, "full"};
    const Json gapKeys = Json::parse(
        R"({"track":"local_mic","from":1.234567,"to":2.500001,"reason":"disk_full","detail":"full"})");
    // Covers an absent detail, which must be written as an explicit null. A start of 0 is written
    // 0.0, and one third is cut to 0.333333.
    const GapRecord bare{TrackID::remoteAudio, 0, 0.3333333333, GapReason::trackLateStart, std::nullopt};
    const Json bareKeys = Json::parse(
        R"({"track":"remote_audio","from":0.0,"to":0.333333,"reason":"track_late_start","detail":null})");

    const std::vector<std::string> writers{"session journal", "recovery journal", "manifest", "daemon event",
                                           "daemon stop"};
    for (const std::string& writer : writers) {
        SCOPED_TRACE(writer);
        // The stop reply carries gaps only, so the chunk comparison is skipped for it.
        if (writer != "daemon stop") {
            EXPECT_EQ(chunkWriters(chunk, writer), chunkKeys);
        }
        EXPECT_EQ(gapWriters(gap, writer), gapKeys);
        EXPECT_EQ(gapWriters(bare, writer), bareKeys);
    }
}

// Journal lines parse back into equal records. A missing sha256 or an unknown reason string yields
// nullopt rather than a record with a default value.
TEST(RecordJSON, JournalLinesReadBackAsTheirRecords) {
    const ChunkRecord chunk{TrackID::localMic, 0, 0, 2.5, 100, "cd"};
    const GapRecord gap{TrackID::remoteAudio, 1, 2, GapReason::sleep, std::nullopt};
    EXPECT_EQ(chunkFromJSON(JournalEvent::chunk(chunk, "f.ogg")), chunk);
    EXPECT_EQ(gapFromJSON(JournalEvent::gap(gap)), gap);
    EXPECT_EQ(chunkFromJSON(without(JournalEvent::chunk(chunk, "f.ogg"), {"sha256"})), std::nullopt);
    Json unknownReason = JournalEvent::gap(gap);
    unknownReason["reason"] = "gremlins";
    EXPECT_EQ(gapFromJSON(unknownReason), std::nullopt);
}

} // namespace
} // namespace morvaglint::recorder
