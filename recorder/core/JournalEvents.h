#pragma once
// The journal's line kinds, and the lines that record audio and the recording's end, built here for the
// session and recovery alike.
#include "recorder/core/ISOTime.h"
#include "recorder/core/Json.h"
#include "recorder/core/Ledger.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::recorder::JournalEvent {

// Every line's kind, under "ev"; the session writes them and recovery reads them back.
inline constexpr const char* evKey = "ev";
inline constexpr std::string_view startEv = "start";
inline constexpr std::string_view segmentEv = "segment";
inline constexpr std::string_view chunkOpenEv = "chunk_open";
inline constexpr std::string_view chunkEv = "chunk";
inline constexpr std::string_view gapEv = "gap";
inline constexpr std::string_view trackStopEv = "track_stop";
inline constexpr std::string_view pauseEv = "pause";
inline constexpr std::string_view resumeEv = "resume";
inline constexpr std::string_view heartbeatEv = "hb";
inline constexpr std::string_view noteEv = "note";
inline constexpr std::string_view renumberEv = "renumber";  // written by recovery only
inline constexpr std::string_view finalEv = "final";
inline constexpr std::string_view abandonedEv = "abandoned";

// What recovery adds to the end it writes.
struct Recovered {
    double lost = 0;
    double salvaged = 0;
};

struct End {
    double end = 0;
    WallTime endedAt;
    std::string endedBy;
    int64_t chunks = 0;
    int64_t gaps = 0;
    std::optional<Recovered> recovered;
};

// The record's keys, the chunk's file name, and "recovered": true for a chunk recovery rescued.
Json chunk(const ChunkRecord& record, std::string_view file, bool recovered = false);
Json gap(const GapRecord& record);
Json final(const End& end);
Json abandoned(double end, std::string_view reason);

// A line that marks the recording done: nothing is appended after it.
bool isEnd(const Json& event);

} // namespace morvaglint::recorder::JournalEvent
