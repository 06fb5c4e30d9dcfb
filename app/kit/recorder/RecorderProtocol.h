#pragma once
// The recorder daemon's socket protocol as the application speaks it: one request per connection, each
// request and reply a struct with its JSON beside it, each vocabulary an enum with one parse. Every word of
// the wire is spelled in this file and its .cpp, nowhere else in the application.
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app {

// The request and reply keys, as the daemon reads and writes them.
namespace RecorderKey {
inline constexpr std::string_view cmd = "cmd";
inline constexpr std::string_view ok = "ok";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view pid = "pid";
// The start request's.
inline constexpr std::string_view role = "role";
inline constexpr std::string_view language = "language";
inline constexpr std::string_view mode = "mode";
inline constexpr std::string_view appVersion = "app_version";
inline constexpr std::string_view appBuild = "app_build";
inline constexpr std::string_view startSignals = "signals"; // named apart from Qt's `signals` macro
// A start signal's.
inline constexpr std::string_view kind = "kind";
inline constexpr std::string_view at = "at";
inline constexpr std::string_view app = "app";
inline constexpr std::string_view detail = "detail";
// The stop request's and reply's.
inline constexpr std::string_view endedBy = "ended_by";
inline constexpr std::string_view durationS = "duration_s";
// The status reply's.
inline constexpr std::string_view state = "state";
inline constexpr std::string_view recordingID = "recording_id";
inline constexpr std::string_view dir = "dir";
inline constexpr std::string_view startedAt = "started_at";
inline constexpr std::string_view elapsed = "elapsed_s";
inline constexpr std::string_view chunks = "chunks";
inline constexpr std::string_view gaps = "gaps";
inline constexpr std::string_view micPermission = "mic_permission";
inline constexpr std::string_view micUsers = "mic_users";
inline constexpr std::string_view diskLow = "disk_low";
inline constexpr std::string_view tracks = "tracks";
inline constexpr std::string_view lastStop = "last_stop";
inline constexpr std::string_view recovered = "recovered";
inline constexpr std::string_view manifest = "manifest";
// A microphone user's.
inline constexpr std::string_view bundleID = "bundle_id";
inline constexpr std::string_view responsibleBundleID = "responsible_bundle_id";
// A track's.
inline constexpr std::string_view device = "device";
inline constexpr std::string_view levelDB = "level_db";
inline constexpr std::string_view peakDB = "peak_db";
inline constexpr std::string_view digitalSilence = "digital_silence_s";
inline constexpr std::string_view downReason = "down_reason";
inline constexpr std::string_view downDetail = "down_detail";
} // namespace RecorderKey

// The commands the application sends, the request's "cmd".
enum class RecorderCommand { ping, status, start, stop, pause, resume, quit };
std::string_view rawValue(RecorderCommand command);

// The recorder's own state, the status reply's "state". `unknown` is a word this application does not know:
// neither idle nor recording.
enum class RecorderState { idle, recording, paused, unknown };
std::string_view rawValue(RecorderState state);
// Nothing for any other word, "unknown" included.
std::optional<RecorderState> parseRecorderState(std::string_view raw);
// A status reply's "state" when it is a word this application knows; nothing when absent or mistyped.
std::optional<RecorderState> statedState(const Json& statusReply);

// A track's state, a status track's "state". `unknown`, written "?": missing, or a word this application does
// not know.
enum class TrackState { down, waiting, recording, paused, finished, unknown };
std::string_view rawValue(TrackState state);
// Nothing for any other word.
std::optional<TrackState> parseTrackState(std::string_view raw);

// The recorder's two tracks, as the status, the manifest and the chunk files name them.
namespace RecorderTrack {
inline constexpr std::string_view localMic = "local_mic";
inline constexpr std::string_view remoteAudio = "remote_audio";
inline bool known(std::string_view track) {
    return track == localMic || track == remoteAudio;
}
} // namespace RecorderTrack

// How a recording ended, the stop request's "ended_by".
namespace RecorderEndedBy {
inline constexpr std::string_view sessionEnded = "session_ended";
inline constexpr std::string_view userStop = "user_stop";
inline constexpr std::string_view notALesson = "not_a_lesson";
} // namespace RecorderEndedBy

// How a recording started, the start request's "mode".
namespace RecorderMode {
inline constexpr std::string_view manual = "manual";
inline constexpr std::string_view automatic = "auto";
} // namespace RecorderMode

// A failed request: no daemon, no answer, or the daemon's refusal with its own "error" text.
class RecorderError : public std::runtime_error {
public:
    explicit RecorderError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

// {"cmd": command}, the request of every command without arguments.
Json recorderRequest(RecorderCommand command);

// Throws RecorderError with the reply's "error", or `otherwise` when it gives none, unless "ok" is true.
void requireOK(const Json& reply, std::string_view otherwise);

// One reason a recording starts, as the recording keeps it.
struct StartSignal {
    enum class Kind { menuButton, appAudioInput, userConfirm };
    Kind kind = Kind::menuButton;
    WallTime at;
    std::optional<std::string> app;
    std::string detail;

    Json toJSON() const;
};

struct StartRequest {
    std::string role;
    std::string language;
    std::string mode;
    std::string appVersion;
    std::string appBuild;
    // As the caller gave them; StartSignal::toJSON makes the application's own.
    std::vector<Json> startSignals;

    Json toJSON() const;
};

struct StartReply {
    std::string recordingID;
    std::string dir; // empty when the reply has none
    // Throws RecorderError unless "ok" is true and "recording_id" a string.
    static StartReply fromJSON(const Json& reply);
};

struct StopRequest {
    std::string endedBy;
    Json toJSON() const;
};

struct StopReply {
    std::optional<int64_t> chunks;
    std::optional<double> durationS;
    // Throws RecorderError unless "ok" is true.
    static StopReply fromJSON(const Json& reply);
    // "<chunks> chunks, <duration> s", each "?" when the reply lacks it.
    std::string summary() const;
};

// The ping reply, when its "ok" is true.
struct PingReply {
    std::optional<int64_t> pid;
    static std::optional<PingReply> fromJSON(const Json& reply);
};

} // namespace morvaglint::app
