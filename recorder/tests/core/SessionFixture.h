/*
 * Builds a SessionCore under root() that shares one ManualClock with the test and has a fixed wall
 * clock, and stores every SessionEvent it reports, in order. feed() moves that clock to the end of
 * each 10 ms buffer before ingesting it, so the session sees time pass only as audio arrives.
 * journal(), manifest() and chunkPath() read back what the session wrote to disk. decodeChunk()
 * reopens a chunk with libopusfile, so the check does not depend on the session's own encoder.
 * open() must run before any helper that dereferences session.
 */
#pragma once
// A recording in a private temporary folder, driven on a manual clock, with its events collected and its
// chunk files read back by libopusfile.
#include "core/FaultyFileOps.h"
#include "TempDir.h"
#include "core/TestFiles.h"
#include "recorder/core/Session.h"
#include "recorder/core/Storage.h"

#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace morvaglint::recorder::testing {

namespace fs = std::filesystem;

inline const std::string testRecordingID = "0b5f3c2e-8d41-4a7e-9c3b-6e2f1a9d7c55";

// Every call gives the same metadata apart from the track list, so a test can compare a journalled
// start line against a fresh testMeta().json().
inline RecordingMeta testMeta(std::vector<TrackID> tracks = {TrackID::localMic, TrackID::remoteAudio}) {
    RecordingMeta meta;
    meta.recordingID = testRecordingID;
    meta.deviceID = "device-1";
    meta.model = "PC";
    meta.osVersion = "12.0.0";
    meta.appVersion = "0.1.0";
    meta.role = "student";
    meta.language = "en";
    // A fixed instant in epoch milliseconds, so the start line's wall value is identical on every
    // run.
    meta.startedAt = WallTime(std::chrono::milliseconds(1'714'558'830'123));
    meta.tracks = std::move(tracks);
    return meta;
}

// A chunk file as an independent decoder sees it.
struct DecodedChunk {
    // Set back to false if a read fails partway, so true means the stream decoded to its end.
    bool opened = false;
    int64_t samples = 0;
    int preSkip = 0;
    int channels = 0;
    uint32_t inputRate = 0;
    uint32_t serial = 0;
    std::string vendor;
    std::vector<std::string> comments;
    std::vector<float> pcm;
};

// Returns a default DecodedChunk, with opened false, when libopusfile cannot open the file. The
// head, serial and tags come from the current link (-1). The read loop stops at 0 (end of stream).
// A negative return marks the chunk unopened but keeps the samples already read.
inline DecodedChunk decodeChunk(const fs::path& file) {
    DecodedChunk d;
    int error = 0;
    OggOpusFile* of = op_open_file(file.c_str(), &error);
    if (!of) return d;
    d.opened = true;
    const OpusHead* head = op_head(of, -1);
    d.preSkip = static_cast<int>(head->pre_skip);
    d.channels = head->channel_count;
    d.inputRate = head->input_sample_rate;
    d.serial = static_cast<uint32_t>(op_serialno(of, -1));
    const OpusTags* tags = op_tags(of, -1);
    d.vendor = tags->vendor;
    for (int i = 0; i < tags->comments; ++i) d.comments.emplace_back(tags->user_comments[i], tags->comment_lengths[i]);
    // 5760 floats hold 120 ms of mono audio at 48 kHz.
    std::vector<float> buf(5760);
    for (;;) {
        const int n = op_read_float(of, buf.data(), static_cast<int>(buf.size()), nullptr);
        if (n <= 0) {
            if (n < 0) d.opened = false;
            break;
        }
        d.pcm.insert(d.pcm.end(), buf.begin(), buf.begin() + n);
    }
    d.samples = static_cast<int64_t>(d.pcm.size());
    op_free(of);
    return d;
}

// The length is seconds × rate, rounded: 0.01 s at 48000 Hz gives 480 samples. phaseAt shifts the
// time origin, so buffers made with increasing phaseAt join without a phase jump.
inline std::vector<float> sine(double seconds, double rate, double frequency, double amplitude, double phaseAt = 0) {
    std::vector<float> out(static_cast<size_t>(std::llround(seconds * rate)));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * (phaseAt + i / rate)));
    return out;
}

// Drives one SessionCore on a manual clock and collects what it reports.
class SessionFixture : public ::testing::Test {
protected:
    // The session creates <root>/<recordingID>, with a chunks folder inside it.
    fs::path root() const { return temp.path / "recordings"; }
    fs::path dir() const { return root() / testRecordingID; }
    fs::path chunkPath(TrackID track, int64_t seq) const { return dir() / "chunks" / ChunkStore::fileName(track, seq); }

    SessionCore& open(SessionConfig config = {}, std::vector<TrackID> tracks = {TrackID::localMic, TrackID::remoteAudio},
                      FileOps& ops = FileOps::system()) {
        session = std::make_unique<SessionCore>(root(), testMeta(std::move(tracks)), clock, config, ops);
        // onEvent and wallClock are set after construction, so nothing the constructor emits is
        // collected. The start line's wall value comes from meta.startedAt, while later heartbeats
        // use this clock.
        session->onEvent = [this](const SessionEvent& e) { events.push_back(e); };
        session->wallClock = [] { return WallTime(std::chrono::milliseconds(1'714'558'900'000)); };
        return *session;
    }

    // Feeds `seconds` of a tone in 10 ms buffers to each track, the clock at each buffer's end; buffers
    // carry no time of their own unless `timed`.
    void feed(std::vector<TrackID> tracks, double seconds, double rate = 48000, bool timed = false) {
        // One buffer per 10 ms: 1.5 s gives 150 buffers.
        const int buffers = static_cast<int>(std::llround(seconds * 100));
        // Each buffer's time is computed as base + i × 0.01 rather than by adding 0.01 over and
        // over, so rounding does not build up.
        const double base = clock->t;
        for (int i = 0; i < buffers; ++i) {
            const double start = base + i * 0.01;
            const auto samples = sine(0.01, rate, 440, 0.1, start);
            // The clock is at the buffer's end when it is ingested; an untimed buffer is placed
            // back from this time by its own length.
            clock->t = base + (i + 1) * 0.01;
            for (TrackID track : tracks) {
                if (timed) {
                    session->ingest(track, samples, rate, start);
                } else {
                    session->ingest(track, samples, rate);
                }
            }
        }
    }

    // Of the current recording, wherever its folder is.
    std::vector<Json> journal() const { return Journal::read(session->journalURL()).events; }

    // Rereads the whole journal on each call. A line without an ev key matches only an empty ev.
    std::vector<Json> journalOf(const std::string& ev) const {
        std::vector<Json> out;
        for (const auto& e : journal())
            if (e.value("ev", "") == ev) out.push_back(e);
        return out;
    }

    Json manifest() const { return Json::parse(readText(session->manifestURL())); }

    // Copies the matching alternatives in arrival order, so a later events.clear() leaves the
    // result intact.
    template <class T> std::vector<T> eventsOf() const {
        std::vector<T> out;
        for (const auto& e : events)
            if (const T* v = e.as<T>()) out.push_back(*v);
        return out;
    }

    fixtures::TempDir temp;
    FaultyFileOps ops; // outlives the session that uses it
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0);
    std::unique_ptr<SessionCore> session;
    std::vector<SessionEvent> events;
};

} // namespace morvaglint::recorder::testing
