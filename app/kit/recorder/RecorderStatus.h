#pragma once
// The recorder's "status" reply as a value; reading it never fails.
#include "app/kit/recorder/RecorderProtocol.h"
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

struct RecorderStatus {
    struct Track {
        TrackState state = TrackState::unknown;
        std::optional<std::string> device;
        double levelDB = -120;
        double peakDB = -120;
        double digitalSilenceS = 0;
        std::optional<std::string> downReason;
        std::optional<std::string> downDetail;
        bool operator==(const Track&) const = default;
    };

    RecorderState state = RecorderState::idle;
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
    // Each field on its own: absent, null or mistyped keys give the defaults; a state word this application
    // does not know reads as RecorderState::unknown.
    explicit RecorderStatus(const Json& json);
    // Field by field; `micApps` wins over `micUsers` (bundle ids, pid 0) when given.
    RecorderStatus(RecorderState state, std::optional<std::string> recordingID,
                   std::optional<std::string> dir, std::optional<WallTime> startedAt, double elapsed,
                   int64_t chunks, int64_t gaps, std::string micPermission, std::vector<std::string> micUsers,
                   std::optional<std::vector<MicApp>> micApps, bool diskLow,
                   std::map<std::string, Track> tracks, std::optional<std::string> lastStopManifest,
                   std::vector<std::string> recovered);

    // One text per microphone user: its bundle id, or "pid <pid>".
    std::vector<std::string> micUsers() const;

    bool operator==(const RecorderStatus&) const = default;
};

} // namespace morvaglint::app

template <>
struct std::hash<morvaglint::app::MicApp> {
    size_t operator()(const morvaglint::app::MicApp& app) const noexcept;
};
