/*
 * Builds the fixed recording metadata that the benchmarks attach, so that only the id and the
 * tracks vary between calls.
 */
#pragma once
// The metadata of the recordings the benchmarks make.
#include "recorder/core/RecordingMeta.h"

#include <chrono>
#include <string>
#include <vector>

namespace morvaglint::recorder::bench {

// Every field other than the id, the tracks and the start time is a constant.
inline RecordingMeta benchMeta(const std::string& id, std::vector<TrackID> tracks) {
    RecordingMeta m;
    m.recordingID = id;
    m.deviceID = "bench";
    m.model = "PC";
    m.osVersion = "0.0.0";
    m.appVersion = recorderVersion;
    m.role = "student";
    m.language = "en";
    m.startedAt = std::chrono::system_clock::now();
    m.tracks = std::move(tracks);
    return m;
}

} // namespace morvaglint::recorder::bench
