#pragma once
// The client of the service's JSON API: one request path, every failure an APIError.
#include "app/kit/service/APIError.h"
#include "app/kit/service/HTTPTransport.h"
#include "app/kit/support/Json.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaglint::app {

// One chunk file of one track; ordered by seq, then track.
struct ChunkKey {
    std::string track;
    int64_t seq = 0;

    // "<track>-<seq, at least six digits>.ogg"
    std::string fileName() const;
    Json typedJson() const;
    // Both keys are required; throws JsonError otherwise.
    static ChunkKey fromTypedJson(const Json& value);

    bool operator==(const ChunkKey&) const = default;
    std::strong_ordering operator<=>(const ChunkKey& other) const {
        if (auto order = seq <=> other.seq; order != 0) return order;
        return track <=> other.track;
    }
};

// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Any thread: calls may overlap; the token is read once per request under `lock_`.
class ServerAPI {
public:
    struct Reply {
        int64_t status = 0;
        Json object = Json::object(); // empty unless the body was a JSON object
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The longest reply body read: the largest real one, the chunk list of a day-long recording, is
    // ~200 kB. A longer reply fails as a transient error.
    static constexpr size_t maxReplyBytes = 4 << 20;
    // The service's error text is cut to this many bytes where it is read, so it stays short wherever it
    // is kept or shown.
    static constexpr size_t maxErrorTextBytes = 200;

    // What an updater needs to install a release itself. Every field is required: a release with a
    // missing or malformed one carries no package and is only announced.
    struct Package {
        std::string url;       // absolute http or https URL of the .tar.gz archive
        int64_t size = 0;      // the archive's bytes, > 0
        std::string sha256;    // the archive's digest, 64 lower-case hexadecimal digits
        std::string signature; // base64 of the Ed25519 signature of the archive's bytes
        bool operator==(const Package&) const = default;
    };

    struct Release {
        std::string version;
        std::string build;
        std::string url; // the download page
        std::optional<Package> package = {};
        bool operator==(const Release&) const = default;
    };

    struct Authorization {
        std::string deviceCode; // a secret handle: never logged
        std::string userCode;
        std::string verificationURI;
        double expiresIn = 600;
        double interval = 5;
        bool operator==(const Authorization&) const = default;
    };

    struct TokenPoll {
        enum class Kind { slowDown, token, pending, expired, denied };
        Kind kind = Kind::pending;
        double seconds = 0;      // slowDown
        std::string accessToken; // token
        std::optional<std::string> user, email, workspace;

        static TokenPoll slowDown(double seconds) { return {Kind::slowDown, seconds, {}, {}, {}, {}}; }
        static TokenPoll token(std::string accessToken, std::optional<std::string> user,
                               std::optional<std::string> email, std::optional<std::string> workspace) {
            return {Kind::token,         0, std::move(accessToken), std::move(user), std::move(email),
                    std::move(workspace)};
        }
        static TokenPoll pending() { return {Kind::pending, 0, {}, {}, {}, {}}; }
        static TokenPoll expired() { return {Kind::expired, 0, {}, {}, {}, {}}; }
        static TokenPoll denied() { return {Kind::denied, 0, {}, {}, {}, {}}; }
        bool operator==(const TokenPoll&) const = default;
    };

    struct Me {
        std::optional<std::string> user, email, workspace;
        bool operator==(const Me&) const = default;
    };

    struct LessonCheck {
        std::string state;
        std::optional<std::string> reason;
        std::optional<double> confidence;
        std::optional<double> autoStopS;

        // From a reply: absent unless an object with a string "state".
        static std::optional<LessonCheck> fromReply(const Json& value);
        // The state file's form: "state", "reason", "confidence", "autoStopS"; absent fields left out.
        Json typedJson() const;
        // "state" is required; throws JsonError otherwise.
        static LessonCheck fromTypedJson(const Json& value);
        bool operator==(const LessonCheck&) const = default;
    };

    struct RecordingState {
        std::string recordingID;
        std::optional<std::string> lessonID;
        bool final = false;
        std::optional<std::string> status;
        std::optional<std::string> lessonStatus;
        std::optional<std::string> jobStatus;
        std::optional<std::string> lessonURL;
        std::vector<ChunkKey> missing;
        int64_t present = 0; // a count here, unlike ChunkList
        std::optional<LessonCheck> lessonCheck;

        RecordingState() = default;
        // Never fails: missing or mistyped keys take the defaults.
        explicit RecordingState(const Json& object);
        bool operator==(const RecordingState&) const = default;
    };

    struct ChunkList {
        bool final = false;
        std::vector<ChunkKey> present;
        std::vector<ChunkKey> missing;

        ChunkList() = default;
        explicit ChunkList(const Json& object);
        bool operator==(const ChunkList&) const = default;
    };

    // `base` has no trailing "/" and may carry a path prefix.
    ServerAPI(std::string base, std::optional<std::string> token, std::shared_ptr<HTTPTransport> transport);

    const std::string& base() const { return base_; }
    std::optional<std::string> token() const;
    void setToken(std::optional<std::string> token);

    // One request. `json` wins over `raw`; `headers` are set last and replace fields of the same name.
    // Returns when `accept` holds the status; throws APIError otherwise. Never retries. A reply longer
    // than maxReplyBytes throws a transient `later` error.
    Reply call(std::string_view method, std::string_view path, std::optional<std::string> json,
               std::optional<std::string> raw, const Headers& headers, bool auth,
               const std::set<int64_t>& accept, std::stop_token stop = {});

    // Linking, profile and releases.
    std::optional<Release> latestRelease(std::string_view platform, std::stop_token stop = {});
    Authorization authorize(std::string_view deviceID, std::string_view appVersion,
                            std::stop_token stop = {});
    TokenPoll pollToken(std::string_view deviceCode, std::stop_token stop = {});
    Me me(std::stop_token stop = {});
    void revokeSelf(std::stop_token stop = {});
    std::string loginLink(std::stop_token stop = {});

    // Recordings and chunks. Ids must be lower-case UUIDs, tracks one of the two track ids, seq >= 0;
    // anything else throws APIError::badResponse (a lasting failure, never retried) before a request is
    // built.
    RecordingState createRecording(std::string manifest, std::stop_token stop = {});
    RecordingState postManifest(std::string_view recordingID, std::string manifest,
                                std::stop_token stop = {});
    std::string putChunk(std::string_view recordingID, std::string_view track, int64_t seq, std::string data,
                         std::string_view sha256, std::stop_token stop = {});
    ChunkList chunks(std::string_view recordingID, std::stop_token stop = {});
    RecordingState recording(std::string_view recordingID, std::stop_token stop = {});
    std::string discardRecording(std::string_view recordingID, std::stop_token stop = {});
    std::optional<LessonCheck> confirmLesson(std::string_view recordingID, std::string_view via,
                                             std::stop_token stop = {});
    void processIncomplete(std::string_view recordingID, std::stop_token stop = {});

    // The path of a chunk upload, for callers that send it through call() themselves.
    static std::string chunkPath(std::string_view recordingID, std::string_view track, int64_t seq);

private:
    const std::string base_;
    const std::shared_ptr<HTTPTransport> transport_;
    mutable std::mutex lock_;
    std::optional<std::string> token_; // guarded by lock_; never logged
};

// Compact JSON for a request body; "{}" when the value cannot be written.
std::string requestBody(const Json& value);

// True for an absolute http or https URL with a host: the only kind the service may ask us to open.
bool isWebURL(std::string_view text);

} // namespace morvaglint::app

template <> struct std::hash<morvaglint::app::ChunkKey> {
    size_t operator()(const morvaglint::app::ChunkKey& key) const noexcept {
        return std::hash<std::string>()(key.track) ^ (std::hash<int64_t>()(key.seq) * 1099511628211ULL);
    }
};
