#pragma once
// What one recording is: its metadata, codec and the signals that started it.
#include "recorder/core/ISOTime.h"
#include "recorder/core/Json.h"
#include "recorder/core/Ledger.h"

#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder {

inline constexpr const char* recorderVersion = "0.1.0";
// The OS family this build writes into metadata and manifests.
inline constexpr const char* osFamilyName = "linux";

struct CodecSpec {
    std::string codec = "opus";
    std::string container = "ogg";
    int sampleRate = 48000;
    int channels = 1;
    int bitrateKbps = 32;

    Json json(TrackID track) const;
    bool operator==(const CodecSpec&) const = default;
};

struct Signal {
    std::string kind;
    WallTime at;
    std::optional<std::string> app;
    std::optional<std::string> detail;

    Json json() const;
    // Nothing when "kind" is not a string or "at" does not parse.
    static std::optional<Signal> from(const Json& object);
    bool operator==(const Signal&) const = default;
};

struct RecordingMeta {
    std::string recordingID;
    std::string deviceID;
    std::string model;
    std::string osFamily = osFamilyName;
    std::string osVersion;
    std::optional<std::string> osBuild;
    std::string appVersion;
    std::optional<std::string> appBuild;
    std::string role;
    std::string language;
    WallTime startedAt;
    std::vector<TrackID> tracks;
    CodecSpec codec;
    std::string mode = "manual";
    std::vector<Signal> signals;
    double chunkSeconds = 30;

    // The 21-key flat object of the journal's start event.
    Json json() const;
    // Throws LedgerError ("start event: ...") when a required key is missing or unreadable.
    static RecordingMeta from(const Json& object);
    bool operator==(const RecordingMeta&) const = default;
};

} // namespace morvaglint::recorder
