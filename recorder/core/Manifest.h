#pragma once
// manifest.json: a recording's self-description, rebuilt whole from its metadata and ledgers.
#include "recorder/core/ISOTime.h"
#include "recorder/core/Json.h"
#include "recorder/core/Ledger.h"
#include "recorder/core/RecordingMeta.h"
#include "recorder/core/Storage.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder {

inline constexpr const char* manifestSchema = "manifest.v1";
inline constexpr const char* manifestFileName = "manifest.json";

// What only an ended recording knows.
struct FinalInfo {
    WallTime endedAt;
    double duration = 0;  // lesson seconds from the clock's start to the end
    std::string endedBy;  // "session_ended", "user_stop", "not_a_lesson", "app_quit", "crash_recovery"
    bool operator==(const FinalInfo&) const = default;
};

// Stateless; any thread.
namespace ManifestBuilder {

// Ledgers in the order of the metadata's tracks. Interim ("final" false) without finalInfo. Never fails.
Json build(const RecordingMeta& meta, const std::vector<TrackLedger>& ledgers,
           const std::optional<FinalInfo>& finalInfo);
// The file's exact bytes: sorted keys, pretty, "/" unescaped, one final line feed. Throws JsonError.
std::string encode(const Json& manifest);
// encode() then atomic replacement of the file. Throws JsonError or RecorderIOError; the old file then stays.
void write(const Json& manifest, const std::filesystem::path& file, FileOps& ops = FileOps::system());

} // namespace ManifestBuilder

} // namespace morvaglint::recorder
