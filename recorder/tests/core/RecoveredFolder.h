#pragma once
// What every recovered recording folder must hold, checked from its files alone: the manifest against
// the chunk files (SHA-256, size, libopusfile's decoded length), the timeline accounting, and the journal.
#include "core/SessionFixture.h"
#include "core/TestFiles.h"
#include "recorder/core/Json.h"
#include "recorder/core/Sha256.h"
#include "recorder/core/Storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace morvaglint::recorder::testing {

inline std::vector<Json> journalEvents(const fs::path& dir) { return Journal::read(dir / "journal.jsonl").events; }

inline std::vector<Json> eventsNamed(const fs::path& dir, const std::string& ev) {
    std::vector<Json> out;
    for (const Json& e : journalEvents(dir))
        if (e.value("ev", "") == ev) out.push_back(e);
    return out;
}

inline Json readManifest(const fs::path& dir) { return Json::parse(readText(dir / "manifest.json")); }

inline std::vector<Json> manifestChunks(const Json& manifest, const std::string& track) {
    std::vector<Json> out;
    for (const Json& c : manifest["chunks"])
        if (c["track"] == track) out.push_back(c);
    return out;
}

inline std::vector<std::string> openFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const std::string& name : listing(dir / "chunks"))
        if (name.starts_with(".open-")) out.push_back(name);
    return out;
}

// Every listed chunk is on the disk as listed and decodes to its span; tolerance is the allowed tail
// between a track's coverage and the end.
inline void expectListedChunksIntact(const fs::path& dir, const Json& manifest) {
    for (const Json& c : manifest["chunks"]) {
        const std::string track = c["track"];
        const int64_t seq = c["seq"];
        SCOPED_TRACE(track + " seq " + std::to_string(seq));
        const fs::path file = dir / "chunks" / ChunkStore::fileName(*parseTrackID(track), seq);
        ASSERT_TRUE(fs::exists(file));
        const std::string bytes = readText(file);
        EXPECT_EQ(sha256Hex(bytes), c["sha256"].get<std::string>());
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), c["bytes"].get<int64_t>());
        const DecodedChunk decoded = decodeChunk(file);
        ASSERT_TRUE(decoded.opened);
        const double span = c["t_end"].get<double>() - c["t_start"].get<double>();
        EXPECT_NEAR(static_cast<double>(decoded.samples), span * 48000, 1.0);
    }
}

// No overlap, no undeclared hole, and each track accounted for up to the duration.
inline void expectTimelineHolds(const Json& manifest) {
    const double duration = manifest["duration_s"].get<double>();
    for (const Json& track : manifest["tracks"]) {
        const std::string id = track["id"];
        SCOPED_TRACE(id);
        std::vector<std::pair<double, double>> pieces;
        for (const Json& c : manifest["chunks"])
            if (c["track"] == id) pieces.emplace_back(c["t_start"].get<double>(), c["t_end"].get<double>());
        for (const Json& g : manifest["gaps"])
            if (g["track"] == id) pieces.emplace_back(g["from"].get<double>(), g["to"].get<double>());
        std::sort(pieces.begin(), pieces.end());
        double cursor = 0;
        for (const auto& [from, to] : pieces) {
            EXPECT_GE(from, cursor - 2e-6) << "overlap at " << from;
            EXPECT_LE(from, cursor + 0.05 + 1e-6) << "undeclared hole " << cursor << ".." << from;
            EXPECT_LE(to, duration + 1e-6);
            cursor = std::max(cursor, to);
        }
        EXPECT_LE(duration - cursor, 0.05 + 1e-6) << "tail " << cursor << ".." << duration;
    }
}

// A folder recovery finalized: final manifest, intact chunks, accounting, no temporary chunk left, and a
// journal ending with recovery's "final" whose totals match the manifest.
inline void expectRecoveredFolder(const fs::path& dir) {
    const Json manifest = readManifest(dir);
    EXPECT_EQ(manifest["final"], true);
    EXPECT_EQ(manifest["detection"]["ended_by"], "crash_recovery");
    expectListedChunksIntact(dir, manifest);
    expectTimelineHolds(manifest);
    EXPECT_TRUE(openFiles(dir).empty());
    const Journal::Contents journal = Journal::read(dir / "journal.jsonl");
    EXPECT_FALSE(journal.tornTail);
    ASSERT_FALSE(journal.events.empty());
    const Json& last = journal.events.back();
    EXPECT_EQ(last["ev"], "final");
    EXPECT_EQ(last["recovered"], true);
    EXPECT_EQ(last["ended_by"], "crash_recovery");
    EXPECT_EQ(last["chunks"], manifest["chunks"].size());
    EXPECT_EQ(last["gaps"], manifest["gaps"].size());
    EXPECT_EQ(last["duration_s"], manifest["duration_s"]);
    EXPECT_EQ(last["ended_at"], manifest["ended_at"]);
}

} // namespace morvaglint::recorder::testing
