/*
 * Maps the track and gap-reason enums to raw strings and back, converts chunk and gap records to
 * and from Json, and keeps each track's ledger, where coveredUntil marks how far chunks or
 * declared gaps reach. Live capture calls audioResumes before committing chunks, and close at the
 * end. Recovery replays journal records through restore and may turn a lost chunk into a gap.
 */
#include "recorder/core/Ledger.h"

#include "recorder/core/Format.h"
#include "recorder/core/RawValue.h"

#include <algorithm>

namespace morvaglint::recorder {

std::string_view rawValue(TrackID track) {
    switch (track) {
    case TrackID::localMic: return "local_mic";
    case TrackID::remoteAudio: return "remote_audio";
    }
    // Reached only for a value outside the enumerators the switch names.
    return "local_mic";
}

std::optional<TrackID> parseTrackID(std::string_view raw) { return parseRawValue<TrackID>(raw, allTrackIDs); }

std::string_view rawValue(GapReason reason) {
    switch (reason) {
    case GapReason::deviceChange: return "device_change";
    case GapReason::sleep: return "sleep";
    case GapReason::recorderCrash: return "recorder_crash";
    case GapReason::pausedByUser: return "paused_by_user";
    case GapReason::diskFull: return "disk_full";
    case GapReason::permissionDenied: return "permission_denied";
    case GapReason::streamError: return "stream_error";
    case GapReason::trackLateStart: return "track_late_start";
    case GapReason::other: return "other";
    }
    return "other";
}

std::optional<GapReason> parseGapReason(std::string_view raw) { return parseRawValue<GapReason>(raw, allGapReasons); }

Json toJSON(const ChunkRecord& chunk) {
    return Json{{"track", rawValue(chunk.track)}, {"seq", chunk.seq},     {"t_start", secs(chunk.tStart)},
                {"t_end", secs(chunk.tEnd)},      {"bytes", chunk.bytes}, {"sha256", chunk.sha256}};
}

Json toJSON(const GapRecord& gap) {
    return Json{{"track", rawValue(gap.track)},
                {"from", secs(gap.from)},
                {"to", secs(gap.to)},
                {"reason", rawValue(gap.reason)},
                {"detail", gap.detail ? Json(*gap.detail) : Json(nullptr)}};
}

namespace {

std::optional<TrackID> trackOf(const Json& object) {
    auto raw = jsonString(object, "track");
    return raw ? parseTrackID(*raw) : std::nullopt;
}

} // namespace

std::optional<ChunkRecord> chunkFromJSON(const Json& object) {
    auto track = trackOf(object);
    auto seq = jsonInteger(object, "seq");
    auto tStart = jsonNumber(object, "t_start"), tEnd = jsonNumber(object, "t_end");
    auto bytes = jsonInteger(object, "bytes");
    auto sha = jsonString(object, "sha256");
    if (!track || !seq || !tStart || !tEnd || !bytes || !sha) return std::nullopt;
    return ChunkRecord{*track, *seq, *tStart, *tEnd, *bytes, *sha};
}

std::optional<GapRecord> gapFromJSON(const Json& object) {
    auto track = trackOf(object);
    auto from = jsonNumber(object, "from"), to = jsonNumber(object, "to");
    auto rawReason = jsonString(object, "reason");
    auto reason = rawReason ? parseGapReason(*rawReason) : std::nullopt;
    if (!track || !from || !to || !reason) return std::nullopt;
    return GapRecord{*track, *from, *to, *reason, jsonString(object, "detail")};
}

std::pair<double, std::optional<GapRecord>> TrackLedger::audioResumes(double at, GapReason reason,
                                                                      std::optional<std::string> detail) {
    // A resume time before coveredUntil is clamped to it. With coveredUntil 10.0, at 10.2 gives
    // the gap 10.0..10.2 and start 10.2, while at 10.03 gives start 10.03 and no gap, leaving the
    // 0.03 s hole for commit to accept.
    const double start = std::max(at, coveredUntil);
    if (start - coveredUntil > minGap) {
        GapRecord gap{track, coveredUntil, start, reason, std::move(detail)};
        gaps.push_back(gap);
        coveredUntil = start;
        return {start, gap};
    }
    return {start, std::nullopt};
}

ChunkRecord TrackLedger::commit(double tStart, double tEnd, int64_t bytes, std::string sha256) {
    const std::string name(rawValue(track));
    // The negated comparison also refuses NaN times.
    if (!(tStart < tEnd))
        throw LedgerError(name + ": chunk end " + formatDouble(tEnd) + " not after start " + formatDouble(tStart));
    // Overlap is allowed only up to overlapTolerance; a hole up to minGap passes silently, and
    // anything longer must already have been declared through audioResumes.
    if (tStart < coveredUntil - overlapTolerance)
        throw LedgerError(name + ": chunk at " + formatDouble(tStart) + " overlaps audio up to " +
                          formatDouble(coveredUntil));
    if (tStart - coveredUntil > minGap)
        throw LedgerError(name + ": undeclared hole " + formatDouble(coveredUntil) + ".." + formatDouble(tStart));
    // The seq equals the chunk's index in this track's chunks.
    ChunkRecord record{track, nextSeq(), tStart, tEnd, bytes, std::move(sha256)};
    chunks.push_back(record);
    coveredUntil = tEnd;
    return record;
}

std::optional<GapRecord> TrackLedger::close(double at, GapReason reason, std::optional<std::string> detail,
                                            double minTail) {
    // Negated so that a NaN time declares nothing. With minTail 0.5 and coveredUntil 60.0, closing
    // at 60.3 adds no gap and leaves coveredUntil unchanged.
    if (!(at - coveredUntil > minTail)) return std::nullopt;
    GapRecord gap{track, coveredUntil, at, reason, std::move(detail)};
    gaps.push_back(gap);
    coveredUntil = at;
    return gap;
}

void TrackLedger::restore(const ChunkRecord& chunk) {
    if (chunk.seq != nextSeq())
        throw LedgerError(std::string(rawValue(track)) + ": journal chunk seq " + std::to_string(chunk.seq) +
                          ", expected " + std::to_string(nextSeq()));
    chunks.push_back(chunk);
    // max keeps coveredUntil from moving backward when a replayed record ends earlier than one
    // before it.
    coveredUntil = std::max(coveredUntil, chunk.tEnd);
}

void TrackLedger::restore(const GapRecord& gap) {
    gaps.push_back(gap);
    coveredUntil = std::max(coveredUntil, gap.to);
}

void TrackLedger::replaceLostChunk(int64_t seq, std::string detail) {
    auto it = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkRecord& c) { return c.seq == seq; });
    if (it == chunks.end()) return;
    // The gap takes the chunk's exact span with reason other and is appended unsorted; the
    // manifest sorts gaps later.
    gaps.push_back(GapRecord{track, it->tStart, it->tEnd, GapReason::other, std::move(detail)});
    it = chunks.erase(it);
    // Later chunks shift down by one so seq stays equal to index; for example, removing seq 2 of
    // 0..4 renumbers 3 and 4 to 2 and 3.
    for (; it != chunks.end(); ++it) it->seq -= 1;
}

} // namespace morvaglint::recorder
