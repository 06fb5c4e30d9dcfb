#pragma once
// Finalizing recordings that a crash, a kill or a power loss left unfinished, from their journals alone.
#include "recorder/core/Json.h"
#include "recorder/core/Storage.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvaglint::recorder {

// Stateless; everything runs synchronously on the caller's thread. A folder is guarded by its
// recording.lock, so a live recording or a second recovery of it is left alone.
namespace Recovery {

// The final manifest was written.
struct Recovered {
    std::filesystem::path manifest;
    double duration = 0;        // the recording's end in lesson seconds
    double lostSeconds = 0;     // the longest "recorder_crash" tail over all tracks
    double salvagedSeconds = 0; // the longest chunk rescued from an open chunk over all tracks
    bool operator==(const Recovered&) const = default;
};
// Nothing to keep: no chunk survived and none could be rescued.
struct Abandoned {
    std::string reason;
    bool operator==(const Abandoned&) const = default;
};
// The folder cannot be finalized.
struct Unreadable {
    std::string reason;
    bool operator==(const Unreadable&) const = default;
};
// The journal already holds "final" or "abandoned".
struct AlreadyFinal {
    bool operator==(const AlreadyFinal&) const = default;
};
// Someone else holds the folder's recording lock.
struct Live {
    bool operator==(const Live&) const = default;
};

using Outcome = std::variant<Recovered, Abandoned, Unreadable, AlreadyFinal, Live>;

// Its texts and paths are for people and the wire: bytes of a name that are not UTF-8 come out as U+FFFD.
struct Report {
    std::filesystem::path dir;
    std::string recordingID; // the folder's last path component
    Outcome outcome;
    std::vector<std::string> notes; // in the order they arose

    // One line, e.g. "<id>: recovered — 95.3 s, lost 0.4 s to the crash, rescued up to 5.2 s per track
    // from the open chunk -> <manifest path>".
    std::string summary() const;

    template <class T> const T* as() const { return std::get_if<T>(&outcome); }
};

// The report as the daemon and the command line give it: "recording_id", "dir", "summary", "notes",
// "outcome", and for a recovered folder "manifest", "duration_s", "lost_s" and "salvaged_s".
Json toJSON(const Report& report);

// A JSON number, integer or fractional, as a double; anything else gives nothing.
std::optional<double> num(const Json& value);

// The folders under root whose journal reads and holds neither "final" nor "abandoned", sorted by path,
// and the entries recover() must report because it will not follow them: a folder or a journal that is a
// symbolic link. A root that cannot be listed gives none.
std::vector<std::filesystem::path> unfinished(const std::filesystem::path& root);

// unfinished(root), then recover() on each, reports in the same order. Never fails.
std::vector<Report> recoverAll(const std::filesystem::path& root, FileOps& ops = FileOps::system());

// Finalizes one recording folder. Never fails; every problem ends in the report. Symbolic links in the
// folder are never followed, nothing that is no regular file is read nor anything past its bound (a journal
// so refused is unreadable, a committed chunk corrupted, an open chunk without audio, the reason noted), and
// a failed file operation that would leave the folder unlike its manifest leaves it unfinished for the next
// recovery instead.
Report recover(const std::filesystem::path& dir, FileOps& ops = FileOps::system());

} // namespace Recovery

} // namespace morvaglint::recorder
