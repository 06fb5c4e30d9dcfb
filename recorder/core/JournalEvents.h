#pragma once
// The journal lines that record audio and the recording's end, built here for the session and recovery alike.
#include "recorder/core/ISOTime.h"
#include "recorder/core/Json.h"
#include "recorder/core/Ledger.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::recorder::JournalEvent {

inline constexpr std::string_view chunkEv = "chunk";
inline constexpr std::string_view gapEv = "gap";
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
