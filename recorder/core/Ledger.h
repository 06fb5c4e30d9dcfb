#pragma once
// The two tracks, why audio goes missing, and each track's book of chunks and gaps.
#include "recorder/core/Json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaglint::recorder {

// Ordered as the raw strings sort ("local_mic" < "remote_audio").
enum class TrackID { localMic, remoteAudio };
inline constexpr std::array<TrackID, 2> allTrackIDs{TrackID::localMic, TrackID::remoteAudio};
std::string_view rawValue(TrackID track);
std::optional<TrackID> parseTrackID(std::string_view raw);

enum class GapReason {
    deviceChange,
    sleep,
    recorderCrash,
    pausedByUser,
    diskFull,
    permissionDenied,
    streamError,
    trackLateStart,
    other,
};
// The detail of a gap the user's pause made, written live and at recovery alike.
inline constexpr const char* pausedDetail = "paused by the user";

inline constexpr std::array<GapReason, 9> allGapReasons{
    GapReason::deviceChange,  GapReason::sleep,           GapReason::recorderCrash,
    GapReason::pausedByUser,  GapReason::diskFull,        GapReason::permissionDenied,
    GapReason::streamError,   GapReason::trackLateStart,  GapReason::other};
std::string_view rawValue(GapReason reason);
std::optional<GapReason> parseGapReason(std::string_view raw);

struct ChunkRecord {
    TrackID track = TrackID::localMic;
    int64_t seq = 0;
    double tStart = 0;
    double tEnd = 0;
    int64_t bytes = 0;
    std::string sha256;
    bool operator==(const ChunkRecord&) const = default;
};

struct GapRecord {
    TrackID track = TrackID::localMic;
    double from = 0;
    double to = 0;
    GapReason reason = GapReason::other;
    std::optional<std::string> detail;
    bool operator==(const GapRecord&) const = default;
};

// Each record's keys as every writer puts them (journal, manifest, daemon events), times rounded by secs().
Json toJSON(const ChunkRecord& chunk);
Json toJSON(const GapRecord& gap);
// Nothing when a key is missing, mistyped or names no track or reason; the times are not checked.
std::optional<ChunkRecord> chunkFromJSON(const Json& object);
std::optional<GapRecord> gapFromJSON(const Json& object);

class LedgerError : public std::runtime_error {
public:
    explicit LedgerError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

struct TrackLedger {
    static constexpr double minGap = 0.05;
    static constexpr double overlapTolerance = 1e-6;

    TrackID track;
    std::vector<ChunkRecord> chunks;
    std::vector<GapRecord> gaps;
    double coveredUntil = 0;

    explicit TrackLedger(TrackID t) : track(t) {}

    int64_t nextSeq() const { return static_cast<int64_t>(chunks.size()); }

    // Declares the hole before resumed audio when it is longer than minGap; returns the audio's start.
    std::pair<double, std::optional<GapRecord>> audioResumes(double at, GapReason reason,
                                                             std::optional<std::string> detail = std::nullopt);
    // Throws LedgerError when the chunk breaks the accounting rule; the ledger is then unchanged.
    ChunkRecord commit(double tStart, double tEnd, int64_t bytes, std::string sha256);
    std::optional<GapRecord> close(double at, GapReason reason, std::optional<std::string> detail,
                                   double minTail);
    // Recovery's replay: checks only the sequence number.
    void restore(const ChunkRecord& chunk);
    void restore(const GapRecord& gap);
    void replaceLostChunk(int64_t seq, std::string detail);
};

} // namespace morvaglint::recorder
