#pragma once
// The recorder's "status" reply as a value; reading it never fails.
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app {

// One process holding the microphone.
struct MicApp {
    std::optional<std::string> bundleID;
    int64_t pid = 0;
    std::optional<std::string> responsibleBundleID;

    MicApp() = default;
    MicApp(std::optional<std::string> bundleID, int64_t pid, std::optional<std::string> responsibleBundleID)
        : bundleID(std::move(bundleID)), pid(pid), responsibleBundleID(std::move(responsibleBundleID)) {}
    // For logs: the bundle id or "pid <pid>", then " for <responsible>" when there is one.
    std::string label() const;
    bool operator==(const MicApp&) const = default;
};

// The recorder's state words, in the status reply's "state" and in a stopped poll.
namespace RecorderState {
inline constexpr std::string_view idle = "idle";
inline constexpr std::string_view recording = "recording";
inline constexpr std::string_view paused = "paused";
} // namespace RecorderState

// The recorder's two tracks, as the status, the manifest and the chunk files name them.
namespace RecorderTrack {
inline constexpr std::string_view localMic = "local_mic";
inline constexpr std::string_view remoteAudio = "remote_audio";
inline bool known(std::string_view track) { return track == localMic || track == remoteAudio; }
} // namespace RecorderTrack

// The status reply's keys as the recorder writes them.
namespace StatusKey {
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
// A microphone user's keys.
inline constexpr std::string_view bundleID = "bundle_id";
inline constexpr std::string_view pid = "pid";
inline constexpr std::string_view responsibleBundleID = "responsible_bundle_id";
// A track's keys.
inline constexpr std::string_view device = "device";
inline constexpr std::string_view levelDB = "level_db";
inline constexpr std::string_view peakDB = "peak_db";
inline constexpr std::string_view digitalSilence = "digital_silence_s";
inline constexpr std::string_view downReason = "down_reason";
inline constexpr std::string_view downDetail = "down_detail";
} // namespace StatusKey

struct RecorderStatus {
    struct Track {
        std::string state = "?";
        std::optional<std::string> device;
        double levelDB = -120;
        double peakDB = -120;
        double digitalSilenceS = 0;
        std::optional<std::string> downReason;
        std::optional<std::string> downDetail;
        bool operator==(const Track&) const = default;
    };

    std::string state{RecorderState::idle};
    std::optional<std::string> recordingID;
    std::optional<std::string> dir;
    std::optional<WallTime> startedAt;
    double elapsed = 0;
    int64_t chunks = 0;
    int64_t gaps = 0;
    std::string micPermission = "unknown";
    std::vector<MicApp> micApps;
    bool diskLow = false;
    std::map<std::string, Track> tracks;
    std::optional<std::string> lastStopManifest;
    std::vector<std::string> recovered;

    RecorderStatus() = default;
    // Each field on its own: absent, null or mistyped keys give the defaults.
    explicit RecorderStatus(const Json& json);
    // Field by field; `micApps` wins over `micUsers` (bundle ids, pid 0) when given.
    RecorderStatus(std::string state, std::optional<std::string> recordingID, std::optional<std::string> dir,
                   std::optional<WallTime> startedAt, double elapsed, int64_t chunks, int64_t gaps,
                   std::string micPermission, std::vector<std::string> micUsers,
                   std::optional<std::vector<MicApp>> micApps, bool diskLow, std::map<std::string, Track> tracks,
                   std::optional<std::string> lastStopManifest, std::vector<std::string> recovered);

    // One text per microphone user: its bundle id, or "pid <pid>".
    std::vector<std::string> micUsers() const;

    // A JSON number as a double; anything else (a Boolean included) and null give nothing.
    static std::optional<double> num(const Json* value);
    static std::optional<double> num(const Json& object, std::string_view key);

    bool operator==(const RecorderStatus&) const = default;
};

} // namespace morvaglint::app

template <>
struct std::hash<morvaglint::app::MicApp> {
    size_t operator()(const morvaglint::app::MicApp& app) const noexcept;
};
