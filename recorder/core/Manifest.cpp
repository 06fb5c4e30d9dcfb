/*
 * Assembles the manifest from scratch on each call. Every ledger's chunks and gaps are pooled and
 * sorted by track name, then by sequence or start time, and placed beside the metadata's app, OS,
 * device, track and detection fields. Fields that only an ended recording has stay null until
 * finalInfo is given. encode pretty-prints the result, and write hands those bytes to atomicWrite.
 */
#include "recorder/core/Manifest.h"

#include "recorder/core/Format.h"
#include "recorder/core/Storage.h"

#include <algorithm>

namespace morvaglint::recorder {

Json ManifestBuilder::build(const RecordingMeta& meta, const std::vector<TrackLedger>& ledgers,
                            const std::optional<FinalInfo>& finalInfo) {
    std::vector<ChunkRecord> chunks;
    std::vector<GapRecord> gaps;
    for (const TrackLedger& ledger : ledgers) {
        chunks.insert(chunks.end(), ledger.chunks.begin(), ledger.chunks.end());
        gaps.insert(gaps.end(), ledger.gaps.begin(), ledger.gaps.end());
    }
    // Track names compare as text; the enum is declared in that order.
    std::stable_sort(chunks.begin(), chunks.end(), [](const ChunkRecord& a, const ChunkRecord& b) {
        return rawValue(a.track) != rawValue(b.track) ? rawValue(a.track) < rawValue(b.track) : a.seq < b.seq;
    });
    std::stable_sort(gaps.begin(), gaps.end(), [](const GapRecord& a, const GapRecord& b) {
        return rawValue(a.track) != rawValue(b.track) ? rawValue(a.track) < rawValue(b.track) : a.from < b.from;
    });

    Json os{{"family", meta.osFamily}, {"version", meta.osVersion}};
    if (meta.osBuild) os["build"] = *meta.osBuild;
    Json app{{"version", meta.appVersion}, {"recorder_version", recorderVersion}};
    if (meta.appBuild) app["build"] = *meta.appBuild;

    Json tracks = Json::array();
    // The track list comes from meta.tracks, not from the ledgers.
    for (TrackID t : meta.tracks) tracks.push_back(meta.codec.json(t));
    Json chunkObjects = Json::array();
    for (const ChunkRecord& c : chunks) chunkObjects.push_back(toJSON(c));
    Json gapObjects = Json::array();
    for (const GapRecord& g : gaps) gapObjects.push_back(toJSON(g));
    Json signals = Json::array();
    for (const Signal& s : meta.signals) signals.push_back(s.json());

    // nlohmann's default object type keeps its keys sorted, so the key order below does not affect
    // the output.
    return Json{
        {"schema", manifestSchema},
        {"recording_id", meta.recordingID},
        {"app", app},
        {"os", os},
        {"device", Json{{"device_id", meta.deviceID}, {"model", meta.model}}},
        {"recorder_role", meta.role},
        {"lesson_language", meta.language},
        {"started_at", ISOTime::string(meta.startedAt)},
        {"ended_at", finalInfo ? Json(ISOTime::string(finalInfo->endedAt)) : Json(nullptr)},
        {"duration_s", finalInfo ? Json(secs(finalInfo->duration)) : Json(nullptr)},
        {"final", finalInfo.has_value()},
        {"tracks", tracks},
        {"chunks", chunkObjects},
        {"gaps", gapObjects},
        {"detection", Json{{"mode", meta.mode},
                           {"signals", signals},
                           {"ended_by", finalInfo ? Json(finalInfo->endedBy) : Json(nullptr)}}},
    };
}

std::string ManifestBuilder::encode(const Json& manifest) { return dumpPretty(manifest); }

// Encoding finishes before atomicWrite is called, so a JsonError leaves the old file as it was.
void ManifestBuilder::write(const Json& manifest, const std::filesystem::path& file, FileOps& ops) {
    atomicWrite(encode(manifest), file, ops);
}

} // namespace morvaglint::recorder
