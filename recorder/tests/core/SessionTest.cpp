// The audio path of a recording: segments, chunks, gaps, meters and track failures.
#include "SessionFixture.h"
#include "core/RecoveredFolder.h"

#include "recorder/core/Format.h"
#include "recorder/core/Recovery.h"

#include <algorithm>
#include <set>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

const TrackID mic = TrackID::localMic;
const TrackID remote = TrackID::remoteAudio;

// at throws if a line has no ev key.
std::vector<std::string> evNames(const std::vector<Json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.at("ev"));
    return out;
}

} // namespace

class SessionAudio : public SessionFixture {};

TEST_F(SessionAudio, SixtyFiveSecondsMakeThreeChunksPerTrackThatDecodeExactly) {
    open();
    session->arm(mic, "Built-in Microphone");
    session->arm(remote, "Monitor of Speakers");
    // Records the manifest's chunk count each time chunkCount changes, showing that the manifest
    // is rewritten at every commit.
    std::vector<size_t> manifestChunksAfterCommit;
    size_t committedSoFar = 0;
    for (int second = 0; second < 65; ++second) {
        feed({mic, remote}, 1.0);
        if (session->chunkCount() != static_cast<int64_t>(committedSoFar)) {
            committedSoFar = static_cast<size_t>(session->chunkCount());
            manifestChunksAfterCommit.push_back(manifest().at("chunks").size());
            EXPECT_FALSE(manifest().at("final"));
        }
    }
    // With the default 30 s chunks, both tracks commit at 30 s and at 60 s, so the manifest lists
    // 2 and then 4. The 5 s tail is committed only at the finish.
    EXPECT_EQ(manifestChunksAfterCommit, (std::vector<size_t>{2, 4}));

    const auto result = session->finish("user", WallTime(std::chrono::seconds(1'714'559'000)));
    EXPECT_DOUBLE_EQ(result.duration, 65);
    EXPECT_EQ(result.chunks, 6);
    EXPECT_TRUE(result.gaps.empty());

    // Journal: start, then per track segment → chunk_open → chunk in order.
    const auto lines = journal();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().at("ev"), "start");
    EXPECT_EQ(lines.back().at("ev"), "final");
    for (TrackID track : {mic, remote}) {
        std::vector<std::string> order;
        for (const auto& l : lines)
            if (l.value("track", "") == rawValue(track)) order.push_back(l.at("ev"));
        EXPECT_EQ(order, (std::vector<std::string>{"segment", "chunk_open", "chunk", "chunk_open", "chunk",
                                                   "chunk_open", "chunk"}));
    }

    const Json m = manifest();
    EXPECT_TRUE(m.at("final"));
    EXPECT_EQ(m.at("duration_s"), 65.0);
    ASSERT_EQ(m.at("chunks").size(), 6u);
    const double bounds[][2] = {{0, 30}, {30, 60}, {60, 65}};
    std::set<uint32_t> serials;
    for (TrackID track : {mic, remote}) {
        const auto ledger = *session->ledger(track);
        ASSERT_EQ(ledger.chunks.size(), 3u);
        for (int seq = 0; seq < 3; ++seq) {
            const ChunkRecord& c = ledger.chunks[seq];
            EXPECT_DOUBLE_EQ(c.tStart, bounds[seq][0]);
            EXPECT_DOUBLE_EQ(c.tEnd, bounds[seq][1]);
            const auto path = chunkPath(track, seq);
            EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), c.bytes);
            EXPECT_EQ(ChunkStore::sha256(path), c.sha256);

            const DecodedChunk d = decodeChunk(path);
            ASSERT_TRUE(d.opened) << path;
            // The decoded length equals the chunk's span at 48 kHz: 30 s gives 1440000, so
            // trimming at both ends is sample-exact.
            EXPECT_EQ(d.samples, std::llround((bounds[seq][1] - bounds[seq][0]) * 48000)) << path;
            EXPECT_EQ(d.preSkip, 312);
            EXPECT_EQ(d.channels, 1);
            EXPECT_EQ(d.inputRate, 48000u);
            EXPECT_NE(d.serial, 0u);
            serials.insert(d.serial);
            EXPECT_EQ(d.vendor, "Morvaglint recorder 0.1.0 (libopus)");
            // The tags carry the recording, the track and the chunk's start time, so the file
            // alone says where it belongs.
            EXPECT_EQ(d.comments, (std::vector<std::string>{"MORVAGLINT_RECORDING=" + testRecordingID,
                                                            "MORVAGLINT_TRACK=" + std::string(rawValue(track)),
                                                            "MORVAGLINT_T_START=" + formatDouble(bounds[seq][0])}));
        }
    }
    EXPECT_EQ(serials.size(), 6u) << "serials should differ between chunks (a clash is ~1e-9 likely)";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir() / "chunks")) names.insert(e.path().filename());
    EXPECT_EQ(names.size(), 6u) << "no temporary may be left";
}

TEST_F(SessionAudio, HolesBecomeGapsWithTheirReasonAndDetail) {
    struct Case {
        const char* name;
        std::function<void(SessionCore&, SessionFixture&)> script;
        GapRecord gap;
    };
    // Feeds 10 ms mic buffers of n = rate / 100 samples starting at from, with the clock at each
    // buffer's end. With timeShift, each buffer is stamped at its start plus the shift; without
    // it, buffers carry no time.
    auto feedTimed = [](SessionCore& s, ManualClock& clock, double from, double seconds, double rate,
                        std::optional<double> timeShift) {
        const auto n = static_cast<size_t>(rate / 100);
        for (int i = 0; i < std::lround(seconds * 100); ++i) {
            const double t = from + i * 0.01;
            clock.t = t + 0.01;
            const auto buf = sine(0.01, rate, 440, 0.1);
            if (timeShift) {
                s.ingest(TrackID::localMic, std::span<const float>(buf.data(), n), rate, t + *timeShift);
            } else {
                s.ingest(TrackID::localMic, std::span<const float>(buf.data(), n), rate);
            }
        }
    };
    const Case cases[] = {
        {"late start",
         [&](SessionCore& s, SessionFixture&) {
             // Armed and fed only from 2 s, so 0 to 2 is the late start.
             clock->t = 2.0;
             s.arm(mic);
             feedTimed(s, *clock, 2.0, 1, 48000, std::nullopt);
         },
         {mic, 0, 2.0, GapReason::trackLateStart, "stream not started yet"}},
        {"host time jump",
         [&](SessionCore& s, SessionFixture&) {
             s.arm(mic);
             // Timed buffers end at 3.0 and resume at 3.3: a 0.3 s jump, journalled as a stream
             // error.
             feedTimed(s, *clock, 0, 3, 48000, 0.0);
             feedTimed(s, *clock, 3.3, 1, 48000, 0.0);
         },
         {mic, 3.0, 3.3, GapReason::streamError, "stream jumped 0.300 s (dropped or stalled IO)"}},
        {"jump within the sleep hint",
         [&](SessionCore& s, SessionFixture&) {
             s.arm(mic);
             feedTimed(s, *clock, 0, 3, 48000, 0.0);
             // The same jump after a sleep DiscontinuityHint is put down to sleep instead.
             s.discontinuityHint = SessionCore::DiscontinuityHint{GapReason::sleep, 3.5};
             feedTimed(s, *clock, 3.3, 1, 48000, 0.0);
         },
         {mic, 3.0, 3.3, GapReason::sleep, "stream resumed 0.300 s off after sleep"}},
        {"rate change with a 1 s hole",
         [&](SessionCore& s, SessionFixture&) {
             s.arm(mic);
             // Untimed 48 kHz audio up to 10 s, then 44.1 kHz from 11: the 1 s hole is a device
             // change naming the new rate.
             feedTimed(s, *clock, 0, 10, 48000, std::nullopt);
             feedTimed(s, *clock, 11, 1, 44100, std::nullopt);
         },
         {mic, 10.0, 11.0, GapReason::deviceChange, "input format changed to 44100 Hz"}},
        {"pause and resume",
         [&](SessionCore& s, SessionFixture&) {
             s.arm(mic);
             feedTimed(s, *clock, 0, 2, 48000, std::nullopt);
             // Paused from 2 s to 5 s; resume does not re-arm, so arm is needed before the feed.
             s.pause();
             clock->t = 5;
             s.resume();
             s.arm(mic);
             feedTimed(s, *clock, 5, 1, 48000, std::nullopt);
         },
         {mic, 2.0, 5.0, GapReason::pausedByUser, "paused by the user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        clock->t = 0;
        events.clear();
        // Mic only, with 1 s chunks, so each script commits several chunks around its gap.
        SessionCore s(folder.path, testMeta({mic}), clock, SessionConfig{.chunkSeconds = 1});
        s.onEvent = [this](const SessionEvent& e) { events.push_back(e); };
        c.script(s, *this);
        const auto ledger = *s.ledger(mic);
        ASSERT_EQ(ledger.gaps.size(), 1u);
        const GapRecord& g = ledger.gaps[0];
        EXPECT_EQ(g.reason, c.gap.reason);
        EXPECT_EQ(g.detail, c.gap.detail);
        EXPECT_NEAR(g.from, c.gap.from, 1e-9);
        EXPECT_NEAR(g.to, c.gap.to, 1e-9);
        // One Gap event per case, matching the one journalled gap line.
        EXPECT_EQ(eventsOf<SessionEvent::Gap>().size(), 1u);

        const auto gapLines = [&] {
            std::vector<Json> out;
            for (const auto& l : Journal::read(s.journalURL()).events)
                if (l.at("ev") == "gap") out.push_back(l);
            return out;
        }();
        ASSERT_EQ(gapLines.size(), 1u);
        EXPECT_EQ(gapLines[0].at("reason"), rawValue(c.gap.reason));
        EXPECT_EQ(gapLines[0].at("detail"), *c.gap.detail);
        EXPECT_EQ(gapLines[0].at("from"), secs(g.from));
        // Every chunk around the gap is committed and accounted for: no overlap, no undeclared hole.
        s.finish("user", WallTime{});
        const auto done = *s.ledger(mic);
        // After sorting, each chunk or gap must start no earlier than the previous piece's end (2
        // µs slack) and no later than minGap after it.
        double cursor = 0;
        std::vector<std::pair<double, double>> pieces;
        for (const auto& ch : done.chunks) pieces.emplace_back(ch.tStart, ch.tEnd);
        for (const auto& gp : done.gaps) pieces.emplace_back(gp.from, gp.to);
        std::sort(pieces.begin(), pieces.end());
        for (auto [from, to] : pieces) {
            EXPECT_GE(from, cursor - 2e-6);
            EXPECT_LE(from, cursor + TrackLedger::minGap + 1e-6);
            cursor = to;
        }
    }
}

TEST_F(SessionAudio, RateChangeCommitsTheOpenChunkAndResamplesTheNewSegment) {
    open(SessionConfig{}, {mic});
    session->arm(mic, "USB Mic");
    feed({mic}, 10.0);
    // The clock jumps to 11 with no audio in between, so the 44.1 kHz segment starts at 11.
    clock->t = 11;
    feed({mic}, 5.0, 44100);
    EXPECT_EQ(session->chunkCount(), 1) << "the 48 kHz segment's chunk is committed at the change";
    session->finish("user", WallTime{});

    const auto segments = journalOf("segment");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].at("rate"), 48000);
    EXPECT_EQ(segments[1].at("rate"), 44100);
    EXPECT_EQ(segments[1].at("device"), "USB Mic");
    EXPECT_EQ(segments[1].at("t"), 11.0);

    const auto ledger = *session->ledger(mic);
    ASSERT_EQ(ledger.chunks.size(), 2u);
    EXPECT_DOUBLE_EQ(ledger.chunks[0].tEnd, 10);
    // 10 s at 48 kHz is 480000 samples.
    EXPECT_EQ(decodeChunk(chunkPath(mic, 0)).samples, 480000);
    // The resampled segment decodes to its length at 48 kHz, the converter's tail within a frame, at the
    // tone's pitch and level.
    const DecodedChunk resampled = decodeChunk(chunkPath(mic, 1));
    // 5 s at 48 kHz is 240000 samples, give or take 48.
    EXPECT_NEAR(static_cast<double>(resampled.samples), 240000, 48);
    EXPECT_NEAR(ledger.chunks[1].tEnd - ledger.chunks[1].tStart, 5.0, 0.001);
    // Skips the first 0.1 s (4800 samples) and takes 4 s (192000), away from both edges.
    const std::span<const float> body = std::span<const float>(resampled.pcm).subspan(4800, 192000);
    int rising = 0;
    double squares = 0;
    for (size_t i = 1; i < body.size(); ++i) {
        // Upward zero crossings, one per cycle: about 1760 over 4 s, which divided by 4 gives 440
        // Hz.
        rising += body[i - 1] < 0 && body[i] >= 0;
        squares += static_cast<double>(body[i]) * body[i];
    }
    EXPECT_NEAR(rising / 4.0, 440, 1);
    // A sine of amplitude 0.1 has mean square 0.1² / 2 = 0.005, compared here in dB within 1 dB.
    EXPECT_NEAR(10 * std::log10(squares / static_cast<double>(body.size() - 1)), 10 * std::log10(0.005), 1);
}

TEST_F(SessionAudio, ABufferCrossingTheChunkBoundaryIsSplit) {
    open(SessionConfig{.chunkSeconds = 1}, {mic});
    session->arm(mic);
    // 0.7 s buffers: the second one crosses 1.0 s, the third crosses 2.0 s.
    for (int i = 0; i < 4; ++i) {
        clock->t = 0.7 * (i + 1);
        // Buffer i is stamped 0.7 × i, with the clock at its end.
        session->ingest(mic, sine(0.7, 48000, 440, 0.1), 48000, 0.7 * i);
    }
    const auto ledger = *session->ledger(mic);
    ASSERT_EQ(ledger.chunks.size(), 2u);
    EXPECT_DOUBLE_EQ(ledger.chunks[0].tEnd, 1.0);
    EXPECT_DOUBLE_EQ(ledger.chunks[1].tStart, 1.0);
    EXPECT_DOUBLE_EQ(ledger.chunks[1].tEnd, 2.0);
    // The open chunk holds the audio from 2.0 s to 2.8 s, 0.8 s.
    EXPECT_NEAR(session->status(mic)->chunkSeconds, 0.8, 1e-9);
    // Each 1 s chunk decodes to 48000 samples, so the split is sample-exact.
    for (int seq = 0; seq < 2; ++seq) EXPECT_EQ(decodeChunk(chunkPath(mic, seq)).samples, 48000);

    // Ending the segment commits the 0.8 s remainder as a short chunk.
    session->stop(mic, GapReason::deviceChange, "unplugged");
    ASSERT_EQ(session->ledger(mic)->chunks.size(), 3u);
    EXPECT_NEAR(session->ledger(mic)->chunks[2].tEnd, 2.8, 1e-9);
    // 0.8 s × 48000 = 38400 samples.
    EXPECT_EQ(decodeChunk(chunkPath(mic, 2)).samples, 38400);
}

TEST_F(SessionAudio, TimestampsDecideWhenASegmentBreaks) {
    // (time offset of the second buffer against prediction, segments opened)
    struct Case { double offset; int segments; };
    // The second buffer is predicted at 1.0. Offsets of +0.25, −0.2 and −3.0 stay in one segment;
    // +0.26 opens a second segment and a second gap.
    const Case cases[] = {{0.25, 1}, {-0.2, 1}, {-3.0, 1}, {0.26, 2}};
    for (const auto& c : cases) {
        TempDir folder;
        SessionCore s(folder.path, testMeta({mic}), clock, SessionConfig{.chunkSeconds = 1});
        int opened = 0;
        s.onEvent = [&](const SessionEvent& e) { opened += e.as<SessionEvent::SegmentStarted>() != nullptr; };
        s.arm(mic);
        clock->t = 1;
        // Stamped 0.5 while the clock is at 1, so a late-start gap from 0 to 0.5 is counted.
        s.ingest(mic, sine(0.5, 48000, 440, 0.1), 48000, 0.5);
        s.ingest(mic, sine(0.5, 48000, 440, 0.1), 48000, 1.0 + c.offset);
        EXPECT_EQ(opened, c.segments) << c.offset;
        EXPECT_EQ(s.gapCount(), c.segments == 2 ? 2 : 1) << c.offset; // the late start at 0.5 is one
    }
}

TEST_F(SessionAudio, ThreeJumpsWithinTenSecondsRaiseOneTimingStorm) {
    struct Case { std::vector<double> jumpAt; int storms; };
    // 1, 4, 7 is one storm. Further jumps at 8 and 9 add none, and 9.5 adds a second. 1, 6, 11.5
    // spans 10.5 s, so it raises none.
    const Case cases[] = {
        {{1, 4, 7}, 1},
        {{1, 4, 7, 8, 9}, 1},
        {{1, 4, 7, 8, 9, 9.5}, 2},
        {{1, 12, 23}, 0},
        {{1, 6, 11.5}, 0},
    };
    for (const auto& c : cases) {
        TempDir folder;
        events.clear();
        SessionCore s(folder.path, testMeta({mic}), clock, SessionConfig{.chunkSeconds = 5});
        s.onEvent = [this](const SessionEvent& e) { events.push_back(e); };
        s.arm(mic);
        // Audio from 0, then one buffer at each jump time: each arrives far later than predicted.
        clock->t = 0.01;
        // The first buffer at 0 predicts the next at 0.01; each later buffer, stamped at a jump
        // time, arrives far past its prediction.
        s.ingest(mic, sine(0.01, 48000, 440, 0.1), 48000, 0.0);
        for (double t : c.jumpAt) {
            clock->t = t + 0.01;
            s.ingest(mic, sine(0.01, 48000, 440, 0.1), 48000, t);
        }
        // One gap per jump, whether or not it is part of a storm.
        EXPECT_EQ(s.gapCount(), static_cast<int64_t>(c.jumpAt.size()));
        const auto storms = eventsOf<SessionEvent::TimingStorm>();
        EXPECT_EQ(static_cast<int>(storms.size()), c.storms) << c.jumpAt.size();
        for (const auto& st : storms) EXPECT_EQ(st.jumps, 3);
        int notes = 0;
        for (const auto& l : Journal::read(s.journalURL()).events)
            if (l.at("ev") == "note" && l.at("what") == "timing_storm") {
                EXPECT_EQ(l.at("track"), "local_mic");
                EXPECT_EQ(l.at("jumps"), 3);
                ++notes;
            }
        EXPECT_EQ(notes, c.storms);
    }
}

TEST_F(SessionAudio, DriftStretchesChunkTimesWithinTheClamp) {
    // The device's clock runs 1% fast against lesson time: clamped to 2000 ppm.
    open(SessionConfig{.chunkSeconds = 5}, {mic});
    session->arm(mic);
    std::optional<double> driftBefore10;
    for (int i = 0; i < 1500; ++i) {
        // Buffer i is stamped at i × 0.0101, 1% later than its 0.01 s of audio implies.
        const double t = i * 0.01 * 1.01;
        clock->t = t + 0.0101;
        session->ingest(mic, sine(0.01, 48000, 440, 0.1), 48000, t);
        // At buffer 900, about 9 s in, the reported drift is still 0.
        if (i == 900) driftBefore10 = session->status(mic)->driftPPM;
    }
    EXPECT_EQ(driftBefore10, 0.0);
    // 2000 ppm, not the 10000 ppm that a 1% offset would give.
    EXPECT_EQ(session->status(mic)->json().at("drift_ppm"), 2000.0);
    const auto ledger = *session->ledger(mic);
    ASSERT_EQ(ledger.chunks.size(), 3u);
    EXPECT_DOUBLE_EQ(ledger.chunks[0].tEnd, 5.0);
    // Chunk 0 ends at exactly 5 s, before any drift is applied. The last chunk, which ends 15 s of
    // audio, ends at 15 × 1.002.
    EXPECT_DOUBLE_EQ(ledger.chunks[2].tEnd, 15 * 1.002);
}

TEST_F(SessionAudio, MetersFollowLevelPeakAndDigitalSilence) {
    open(SessionConfig{}, {mic});
    session->arm(mic);
    // A 1 kHz sine of amplitude 0.1 at 44.1 kHz: mean square 0.005, peak −20 dBFS.
    const auto tone = sine(2.0, 44100, 1000, 0.1);
    // 441 samples are 10 ms at 44.1 kHz; 200 buffers cover the 2 s tone.
    for (size_t i = 0; i + 441 <= tone.size(); i += 441) {
        clock->t += 0.01;
        session->ingest(mic, std::span<const float>(tone).subspan(i, 441), 44100);
    }
    auto s = session->status(mic)->json();
    // The level is 10·log10(0.005) ≈ −23 dB from the mean square; the peak is 20·log10(0.1) = −20
    // dB.
    EXPECT_EQ(s.at("level_db"), -23.0);
    EXPECT_EQ(s.at("peak_db"), -20.0);
    EXPECT_EQ(s.at("state"), "recording");

    // The peak decays 20 dB per second once nothing louder comes.
    clock->t += 1;
    EXPECT_EQ(session->status(mic)->json().at("peak_db"), -40.0);

    const std::vector<float> zeros(480, 0.0f);
    for (int i = 0; i < 50; ++i) {
        clock->t += 0.01;
        session->ingest(mic, zeros, 48000);
    }
    // 50 zero buffers of 10 ms at 48 kHz make 0.5 s of digital silence.
    EXPECT_EQ(session->status(mic)->json().at("digital_silence_s"), 0.5);
    std::vector<float> one = zeros;
    // A single sample of 1e-6 is enough to reset the silence count.
    one[100] = 1e-6f;
    session->ingest(mic, one, 48000);
    EXPECT_EQ(session->status(mic)->json().at("digital_silence_s"), 0.0);
}

TEST_F(SessionAudio, StatusOfAFreshTrackAndItsJSONForm) {
    open(SessionConfig{}, {mic});
    const Json s = session->status(mic)->json();
    // Before arm, the track is down with the late start pending; the meters read −120 dB and drift
    // is null.
    EXPECT_EQ(s, Json::parse(R"({"state":"down","device":null,"level_db":-120,"peak_db":-120,"chunk_seq":0,
        "chunk_s":0,"committed":0,"drift_ppm":null,"digital_silence_s":0,
        "down_reason":"track_late_start","down_detail":"stream not started yet"})"));
    // remote is not among this recording's tracks, so status and lastAudio are empty.
    EXPECT_EQ(session->status(remote), std::nullopt);
    EXPECT_EQ(session->lastAudio(remote), std::nullopt);
    EXPECT_FALSE(session->isArmed(remote));

    session->arm(mic, "Mic");
    EXPECT_EQ(session->status(mic)->json().at("state"), "waiting");
    EXPECT_EQ(session->status(mic)->json().at("device"), "Mic");

    // A hand-built status: NaN and −infinity levels print as −120, and drift rounds to one
    // decimal, 12.34 to 12.3.
    TrackStatus odd;
    odd.levelDB = std::numeric_limits<double>::quiet_NaN();
    odd.peakDB = -std::numeric_limits<double>::infinity();
    odd.driftPPM = 12.34;
    EXPECT_EQ(odd.json().at("level_db"), -120);
    EXPECT_EQ(odd.json().at("peak_db"), -120);
    EXPECT_EQ(odd.json().at("drift_ppm"), 12.3);
}

TEST_F(SessionAudio, BuffersThatMustNotCountChangeNothing) {
    open(SessionConfig{}, {mic, remote});
    clock->t = 0.5;
    session->ingest(mic, sine(0.75, 48000, 440, 0.1), 48000); // not armed
    session->arm(mic);
    session->ingest(mic, {}, 48000);                            // empty
    session->ingest(remote, sine(0.1, 48000, 440, 0.1), 48000); // not armed
    EXPECT_FALSE(session->isRunning(mic));
    // None of the three buffers counted: no track runs and there is no lastAudio.
    EXPECT_EQ(session->lastAudio(mic), std::nullopt);
    EXPECT_EQ(session->lastAudio(remote), std::nullopt);

    // A buffer without time ending at 0.5 with 0.75 s of audio starts at 0, not −0.25.
    session->ingest(mic, sine(0.75, 48000, 440, 0.1), 48000);
    ASSERT_EQ(eventsOf<SessionEvent::SegmentStarted>().size(), 1u);
    EXPECT_EQ(eventsOf<SessionEvent::SegmentStarted>()[0].at, 0.0);
    // lastAudio is the clock time at the buffer's end, 0.5.
    EXPECT_EQ(session->lastAudio(mic), 0.5);

    // After the finish, arming and ingesting change nothing: lastAudio stays 0.5 and the state
    // stays finished.
    session->finish("user", WallTime{});
    clock->t = 2;
    session->arm(mic);
    session->ingest(mic, sine(0.1, 48000, 440, 0.1), 48000);
    EXPECT_EQ(session->lastAudio(mic), 0.5);
    EXPECT_EQ(session->status(mic)->state, TrackState::finished);
}

TEST_F(SessionAudio, AFailedWriteKeepsTheWholePagesAsAShorterChunkAndTakesTheTrackDown) {
    struct Case { int error; GapReason reason; const char* detailTail; };
    const Case cases[] = {
        {ENOSPC, GapReason::diskFull, "No space left on device"},
        {EDQUOT, GapReason::diskFull, "Disk quota exceeded"},
        {EIO, GapReason::streamError, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detailTail);
        TempDir folder;
        events.clear();
        FaultyFileOps faults;
        SessionCore s(folder.path, testMeta({mic}), clock, SessionConfig{}, faults);
        s.onEvent = [this](const SessionEvent& e) { events.push_back(e); };
        s.arm(mic);
        clock->t = 0;
        // The disk fills after 1.5 s; the open chunk's second page of audio cannot be written.
        for (int i = 0; i < 300; ++i) {
            // From buffer 150, at 1.5 s, every write to the open chunk's temp file fails with the
            // case's error.
            if (i == 150) faults.fail({.op = "write", .nameContains = ".open-", .error = c.error});
            clock->t = (i + 1) * 0.01;
            s.ingest(mic, sine(0.01, 48000, 440, 0.1), 48000);
        }
        const auto warnings = eventsOf<SessionEvent::Warning>();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].text.starts_with("local_mic: write .open-local_mic-")) << warnings[0].text;
        EXPECT_TRUE(warnings[0].text.ends_with(c.detailTail)) << warnings[0].text;
        // The track goes down, but no TrackStopped event comes; only the warning reports it.
        EXPECT_TRUE(eventsOf<SessionEvent::TrackStopped>().empty());
        // The warning without its track prefix; the status and the stop line carry the same
        // detail.
        const std::string detail = warnings[0].text.substr(std::string("local_mic: ").size());

        EXPECT_FALSE(s.isRunning(mic));
        EXPECT_FALSE(s.isArmed(mic));
        const auto st = s.status(mic)->json();
        EXPECT_EQ(st.at("state"), "down");
        EXPECT_EQ(st.at("down_reason"), rawValue(c.reason));
        EXPECT_EQ(st.at("down_detail"), detail);

        // The first page's second of audio (less the encoder's delay) is a chunk of its own, not deleted with
        // the chunk it began.
        const fs::path chunks = folder.path / testRecordingID / "chunks";
        EXPECT_EQ(listing(chunks), std::vector<std::string>{"local_mic-000000.ogg"});
        const auto chunk = eventsOf<SessionEvent::Chunk>();
        ASSERT_EQ(chunk.size(), 1u);
        const fs::path file = chunks / "local_mic-000000.ogg";
        const double kept = static_cast<double>(decodeChunk(file).samples) / 48000;
        // 0.9935 s × 48000 = 47688 samples.
        EXPECT_NEAR(kept, 0.9935, 1e-6);
        EXPECT_EQ(chunk[0].record.tStart, 0.0);
        EXPECT_NEAR(chunk[0].record.tEnd, kept, 1e-6);
        EXPECT_EQ(chunk[0].record.sha256, sha256Hex(readText(file)));
        expectOpusinfoAccepts(file);
        const auto lines = Journal::read(s.journalURL()).events;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2].at("ev"), "chunk");
        // The track_stop comes right after the chunk line, timed at the kept length rather than at
        // the clock.
        EXPECT_EQ(lines.back(), (Json{{"ev", "track_stop"}, {"track", "local_mic"}, {"t", secs(kept)},
                                      {"reason", rawValue(c.reason)}, {"detail", detail}}));

        // Audio again once there is room: the hole carries the failure, with the system's own text.
        faults.clear();
        s.arm(mic);
        clock->t = 4;
        // One buffer at 4 s restarts the track and declares the hole from the kept end.
        s.ingest(mic, sine(0.01, 48000, 440, 0.1), 48000);
        const auto gaps = eventsOf<SessionEvent::Gap>();
        ASSERT_EQ(gaps.size(), 1u);
        EXPECT_EQ(gaps[0].record.reason, c.reason);
        EXPECT_EQ(gaps[0].record.detail, detail);
        EXPECT_NEAR(gaps[0].record.from, kept, 1e-6);
    }
}

TEST_F(SessionAudio, ACommitNeverReplacesAnExistingChunkFile) {
    open(SessionConfig{.chunkSeconds = 1}, {mic});
    const std::string planted = "not a chunk";
    {
        // A file planted under chunk 1's final name before recording starts.
        std::ofstream out(chunkPath(mic, 1), std::ios::binary);
        out << planted;
    }
    session->arm(mic);
    feed({mic}, 2.5);
    const auto warnings = eventsOf<SessionEvent::Warning>();
    ASSERT_EQ(warnings.size(), 1u);
    // Chunk 1's commit finds its name taken. The track goes down with stream_error, the planted
    // file is kept, and only chunk 0 counts.
    EXPECT_EQ(warnings[0].text, "local_mic: commit local_mic-000001.ogg: File exists");
    EXPECT_EQ(session->status(mic)->downReason, "stream_error");
    EXPECT_EQ(readText(chunkPath(mic, 1)), planted);
    EXPECT_EQ(session->chunkCount(), 1);
}

TEST_F(SessionAudio, AChunkWhoseCommitFailsIsKeptUntilItCanBeCommitted) {
    enum class Retry { heartbeat, nextSegment, finish, recovery };
    struct Case {
        const char* name;
        Retry retry;
    };
    const std::string cause = "commit local_mic-000000.ogg: Read-only file system";
    for (const Case c : {Case{"at a heartbeat", Retry::heartbeat}, Case{"before the next segment", Retry::nextSegment},
                         Case{"at the finish", Retry::finish}, Case{"by recovery", Retry::recovery}}) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        FaultyFileOps faults;
        events.clear();
        clock->t = 0;
        auto s = std::make_unique<SessionCore>(folder.path, testMeta({mic}), clock, SessionConfig{.chunkSeconds = 1},
                                               faults);
        s->onEvent = [this](const SessionEvent& e) { events.push_back(e); };
        const fs::path recording = folder.path / testRecordingID;
        s->arm(mic);
        auto feedMic = [&](double seconds) {
            for (int i = 0; i < static_cast<int>(std::llround(seconds * 100)); ++i) {
                clock->t += 0.01;
                s->ingest(mic, sine(0.01, 48000, 440, 0.1), 48000);
            }
        };
        feedMic(0.99);
        faults.fail({.op = "renameNoReplace", .nameContains = ".open-", .error = EROFS});
        // 0.99 s, then the last 10 ms up to 1.0 s, so the injected failure is set just before
        // chunk 0's commit at the boundary.
        feedMic(0.01);

        // Refused: the track is down with the commit's own failure, and the chunk's file is still there.
        ASSERT_EQ(eventsOf<SessionEvent::Warning>().size(), 1u);
        EXPECT_EQ(eventsOf<SessionEvent::Warning>()[0].text, "local_mic: " + cause);
        EXPECT_EQ(s->chunkCount(), 0);
        EXPECT_EQ(s->status(mic)->downReason, "stream_error");
        EXPECT_EQ(s->status(mic)->downDetail, cause);
        const auto kept = listing(recording / "chunks");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].starts_with(".open-local_mic-"));
        // With the failure still set, this heartbeat's retry fails again and the count stays 0.
        s->heartbeat();
        EXPECT_EQ(s->chunkCount(), 0);

        // The recovery case keeps the failure through the finish, so the finish is refused; the
        // failure is cleared only before recovery runs.
        if (c.retry != Retry::recovery) faults.clear();
        switch (c.retry) {
        case Retry::heartbeat:
            s->heartbeat();
            break;
        case Retry::nextSegment: {
            // 2 s later, re-arming and feeding commits the kept chunk before the new segment. The
            // gap from its 1.0 s end carries the commit's failure.
            clock->t += 2;
            s->arm(mic);
            feedMic(0.1);
            const auto gaps = eventsOf<SessionEvent::Gap>();
            ASSERT_EQ(gaps.size(), 1u);
            EXPECT_EQ(gaps[0].record.detail, cause);
            EXPECT_NEAR(gaps[0].record.from, 1.0, 1e-6);
            break;
        }
        case Retry::finish:
            EXPECT_EQ(s->finish("user_stop", WallTime{}).chunks, 1);
            break;
        case Retry::recovery:
            // Still refused at the stop: nothing marks the recording done, and recovery rescues the chunk.
            try {
                s->finish("user_stop", WallTime{});
                ADD_FAILURE() << "finished without its chunk";
            } catch (const RecorderIOError& e) {
                EXPECT_EQ(e.description(), cause);
            }
            EXPECT_NE(Journal::read(recording / journalFileName).events.back().at("ev"), "final");
            // The session is dropped before recovery, so its lock is released.
            s.reset();
            faults.clear();
            ASSERT_TRUE(std::holds_alternative<Recovery::Recovered>(Recovery::recover(recording).outcome));
            expectRecoveredFolder(recording);
            break;
        }
        // s is null only in the recovery case.
        if (s) {
            ASSERT_EQ(s->chunkCount(), 1);
            EXPECT_EQ(s->ledger(mic)->chunks[0].tStart, 0.0);
            EXPECT_NEAR(s->ledger(mic)->chunks[0].tEnd, 1.0, 1e-6);
        }
        // In every case the manifest lists the rescued 1 s chunk with its file intact.
        const auto chunks = manifestChunks(readManifest(recording), "local_mic");
        ASSERT_FALSE(chunks.empty());
        EXPECT_NEAR(chunks[0]["t_end"].get<double>() - chunks[0]["t_start"].get<double>(), 1.0, 0.001);
        expectListedChunksIntact(recording, readManifest(recording));
        s.reset();
    }
}

TEST_F(SessionAudio, AResamplerThatCannotBeMadeFailsTheTrack) {
    open(SessionConfig{}, {mic});
    session->arm(mic);
    clock->t = 1;
    // A negative rate: no resampler can be built, so the track goes down before any audio counts.
    session->ingest(mic, sine(0.01, 48000, 440, 0.1), -5);
    EXPECT_FALSE(session->isRunning(mic));
    EXPECT_EQ(session->status(mic)->downReason, "stream_error");
    ASSERT_EQ(eventsOf<SessionEvent::Warning>().size(), 1u);
    EXPECT_TRUE(eventsOf<SessionEvent::Warning>()[0].text.starts_with("local_mic: no resampler"));
    EXPECT_EQ(session->lastAudio(mic), std::nullopt);
    // Only start and track_stop are journalled: no segment, chunk_open or gap line.
    EXPECT_EQ(evNames(journal()), (std::vector<std::string>{"start", "track_stop"}));
}
