#pragma once
// Processes using audio, as the sound server reports them, and the filter for the "mic_users" list.
#include "recorder/core/Json.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvaglint::recorder {

struct MicUser {
    int32_t pid = 0;  // 0 when the server would not tell
    std::optional<std::string> bundleID;
    bool runningInput = false;
    bool runningOutput = false;
    std::optional<int32_t> responsiblePID;  // only when a different process
    std::optional<std::string> responsibleBundleID;

    // "pid", "bundle_id" always; both responsible keys only when responsiblePID is set and differs from pid.
    Json json() const;
    bool operator==(const MicUser&) const = default;
};

// Stateless; any thread.
namespace MicUsage {

// The recorder's own app identity: callers exclude it with their own pid, so the recorder never lists itself.
inline constexpr const char* recorderBundleID = "app.morvaglint.recorder";

// Capturing users whose pid is not excluded and whose bundle id is absent or not excluded, in input order.
std::vector<MicUser> users(const std::vector<MicUser>& all, const std::set<int32_t>& excluding,
                           const std::set<std::string>& excludingBundles);

} // namespace MicUsage

} // namespace morvaglint::recorder
