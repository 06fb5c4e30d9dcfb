/*
 * Records each track of a lesson into chunked Ogg Opus files while journaling every step, so the
 * folder can be finalized later from the journal. ingest feeds a track's TrackWriter: beginSegment
 * starts a run of continuous audio at one input rate, write fills the open chunk, commitOpen
 * closes it, and settle renames it, enters it in the ledger, journals it and rewrites the interim
 * manifest. A chunk whose commit fails waits in the writer's single unrenamed slot and is retried
 * by settle before the next segment, at each heartbeat and at finish. finish ends all segments,
 * closes every ledger with its tail gap, writes the final manifest and a final or abandoned
 * journal event, then releases the folder lock.
 */
#include "recorder/core/Session.h"

#include "recorder/core/Codec.h"
#include "recorder/core/Format.h"
#include "recorder/core/JournalEvents.h"
#include "recorder/core/Manifest.h"
#include "recorder/core/Ogg.h"
#include "recorder/core/OggReader.h"
#include "recorder/core/RawValue.h"
#include "recorder/core/Timeline.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <limits>

namespace morvaglint::recorder {

namespace {

// Paired with GapReason::trackLateStart as a track's pending cause until its first segment begins.
constexpr const char* lateStartDetail = "stream not started yet";


// Rates are whole numbers in practice; keep them integers in the journal.
Json rateNumber(double rate) {
    // For example, 48000.0 is journalled as the integer 48000 and 44100.5 stays fractional; the
    // 1e15 bound keeps the cast inside int64_t's range.
    if (rate == std::floor(rate) && std::fabs(rate) < 1e15) return Json(static_cast<int64_t>(rate));
    return Json(rate);
}

// Takes a power, not an amplitude; anything at or below 1e-12, including zero, reads as the −120
// dB floor instead of −infinity.
double toDB(double power) { return power > 1e-12 ? 10 * std::log10(power) : -120; }

// peak × 10^(−Δt): 20 dB per second on the amplitude.
double decayedPeak(double peak, double peakAt, double now) { return peak * std::pow(10.0, -std::max(now - peakAt, 0.0)); }

std::string describe(const std::exception& error) { return error.what(); }

} // namespace

// Everything one track needs: its ledger of committed chunks and gaps, the current segment, the
// chunk being encoded, one finished chunk waiting for its commit, and the meter state.
struct SessionCore::TrackWriter {
    // A run of audio at one input rate; the mapper turns output frames into lesson time, and a new
    // segment begins on every rate change, discontinuity or restart.
    struct Segment {
        TimelineMapper mapper;
        std::unique_ptr<Resampler> resampler;
        double inRate;
        // Frames after resampling, at internalRate, over the whole segment; commitOpen derives
        // each chunk's end from this total, so drift applies across chunks.
        int64_t outFrames = 0;
        // The segment's start at first, then the end of each chunk committed in it.
        double nextChunkStart;
        std::optional<std::string> device;
    };

    struct OpenChunk {
        std::unique_ptr<ChunkFile> file;
        std::unique_ptr<OggOpusWriter> ogg;
        std::unique_ptr<OpusChunkEncoder> encoder;
        double tStart = 0;
        // Frames at internalRate written into this chunk; write commits the chunk when this
        // reaches the chunk length.
        int64_t frames = 0;
    };

    // A finished chunk whose commit failed. It is committed before anything else of the track (a new
    // segment waits for it), so its audio is never dropped while its file holds it.
    struct Finished {
        std::unique_ptr<ChunkFile> file;
        double tStart = 0;
        double tEnd = 0;   // of a whole chunk; a cut one's end follows from its whole pages
        double ratio = 1;  // the segment's drift, for a cut one's end
        bool cut = false;  // ended by a failed write: only its whole pages count, the last not yet marked as the end
    };

    explicit TrackWriter(TrackID t) : track(t), ledger(t) {}

    TrackID track;
    TrackLedger ledger;
    std::optional<Segment> segment;
    std::unique_ptr<OpenChunk> open;
    std::optional<Finished> unrenamed;
    // ingest starts a segment only while armed; beginSegment and fail clear it, so after a stop or
    // failure audio is dropped until arm is called again.
    bool armed = false;
    std::optional<std::string> armedDevice;
    // The cause journalled in the gap when audio next resumes, and the down reason that status
    // shows meanwhile.
    GapReason pendingReason = GapReason::trackLateStart;
    std::optional<std::string> pendingDetail = lateStartDetail;
    std::optional<std::string> lastDevice;
    double emaPower = 0;
    double peak = 0;
    double peakAt = 0;
    // Consecutive all-zero frames, counted at internalRate whatever the input rate.
    int64_t zeroRun = 0;
    std::optional<double> lastAudioAt;
    // The "reason|detail" key of the last journalled stop, so a repeated identical stop of a track
    // that is not running is not journalled again; beginSegment clears it.
    std::optional<std::string> stopJournaled;
    // Lesson times of recent discontinuities, for detecting a timing storm.
    std::vector<double> jumps;
};

SessionError SessionError::locked(const std::filesystem::path& dir) {
    return {Kind::locked, "recording is locked by another process: " + dir.string()};
}

SessionError SessionError::noAudio(const std::string& details) {
    return {Kind::noAudio, "no audio was captured on any track: " + details};
}

SessionError SessionError::finished() { return {Kind::finished, "the recording is already finished"}; }

std::string_view rawValue(TrackState state) {
    switch (state) {
    case TrackState::down: return "down";
    case TrackState::waiting: return "waiting";
    case TrackState::recording: return "recording";
    case TrackState::paused: return "paused";
    case TrackState::finished: return "finished";
    }
    // Reached only for a value outside the enumeration.
    return "down";
}

std::optional<TrackState> parseTrackState(std::string_view raw) {
    return parseRawValue<TrackState>(raw, allTrackStates);
}

// Levels, chunk length, drift and silence are rounded to one decimal; a track without a segment
// reports drift as null.
Json TrackStatus::json() const {
    return Json{{"state", rawValue(state)},
                {"device", optionalText(device)},
                {"level_db", round1(levelDB)},
                {"peak_db", round1(peakDB)},
                {"chunk_seq", chunkSeq},
                {"chunk_s", round1(chunkSeconds)},
                {"committed", committed},
                {"drift_ppm", driftPPM ? Json(round1(*driftPPM)) : Json(nullptr)},
                {"digital_silence_s", round1(digitalSilenceS)},
                {"down_reason", optionalText(downReason)},
                {"down_detail", optionalText(downDetail)}};
}

SessionCore::SessionCore(const std::filesystem::path& root, RecordingMeta meta,
                         std::shared_ptr<RecordingClock> clock, SessionConfig config, FileOps& ops)
    : wallClock([] { return std::chrono::system_clock::now(); }),
      dir_(root / meta.recordingID),
      meta_(std::move(meta)),
      clock_(std::move(clock)),
      config_(config),
      ops_(ops),
      lastHeartbeat_(-std::numeric_limits<double>::infinity()) {
    createPrivateFolders(dir_);
    lock_ = RecordingLock::take(dir_, ops_);
    // Thrown before anything is written, so a folder held by someone else is left untouched.
    if (!lock_) throw SessionError::locked(dir_);
    store_ = std::make_unique<ChunkStore>(dir_ / "chunks", ops_);
    journal_ = std::make_unique<Journal>(journalURL(), ops_);
    for (TrackID track : meta_.tracks) {
        // A track listed twice in the meta gets one writer and keeps its first position.
        if (writers_.count(track)) continue;
        tracks_.push_back(track);
        writers_.emplace(track, std::make_unique<TrackWriter>(track));
    }
    // Written directly rather than through journalEvent, so a journal that cannot be appended
    // makes the constructor throw.
    journal_->append(Json{{JournalEvent::evKey, JournalEvent::startEv},
                          {"t", 0},
                          {"wall", ISOTime::string(meta_.startedAt)},
                          {"meta", meta_.json()}},
                     true);
    writeInterimManifest();
}

SessionCore::~SessionCore() = default;

SessionCore::TrackWriter* SessionCore::writer(TrackID track) const {
    checkThread();
    auto it = writers_.find(track);
    return it == writers_.end() ? nullptr : it->second.get();
}

// ---- the audio path ----

void SessionCore::ingest(TrackID track, std::span<const float> samples, double sampleRate, std::optional<double> time) {
    TrackWriter* w = writer(track);
    // Audio for an unknown track, after finish, or an empty buffer is ignored; this also keeps
    // meter from dividing by a zero count.
    if (!w || finished_ || samples.empty()) return;
    const double now = clock_->now();
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    // Without a timestamp the buffer is taken to end now: at now = 10 s, 4800 samples at 48000 Hz
    // last 0.1 s and start at 9.9 s, never before 0.
    const double start = time ? *time : std::max(now - duration, 0.0);

    if (!w->segment) {
        if (!w->armed) return;
        if (!beginSegment(*w, start, sampleRate, w->armedDevice)) return;
    } else if (w->segment->inRate != sampleRate) {
        const auto device = w->segment->device;
        endSegment(*w);
        w->pendingReason = GapReason::deviceChange;
        w->pendingDetail = "input format changed to " + fixed(std::trunc(sampleRate), 0) + " Hz";
        if (!beginSegment(*w, start, sampleRate, device)) return;
    }

    // The mapper compares the buffer's timestamp with where its frame count says the stream should
    // be, and reports a Discontinuity when they disagree.
    const auto observation = w->segment->mapper.observe(time, duration);
    if (const auto* jump = std::get_if<TimelineMapper::Discontinuity>(&observation)) {
        const auto device = w->segment->device;
        endSegment(*w);
        const std::string size = fixed(jump->actual - jump->expected, 3);
        // A hint still valid at this moment names the cause of the jump; otherwise it is blamed on
        // the stream.
        if (discontinuityHint && now <= discontinuityHint->until) {
            w->pendingReason = discontinuityHint->reason;
            w->pendingDetail =
                "stream resumed " + size + " s off after " + std::string(rawValue(discontinuityHint->reason));
        } else {
            w->pendingReason = GapReason::streamError;
            w->pendingDetail = "stream jumped " + size + " s (dropped or stalled IO)";
        }
        if (!beginSegment(*w, jump->actual, sampleRate, device)) return;
        // Feeds this buffer to the fresh mapper at its anchor, so the buffer counts as its first
        // observation and not as another jump.
        w->segment->mapper.observe(w->segment->mapper.anchor, duration);

        // Drops jumps older than stormWindow (the negated comparison drops NaN too); once
        // stormJumps remain, one storm is reported and the count starts over.
        std::erase_if(w->jumps, [&](double t) { return !(now - t < stormWindow); });
        w->jumps.push_back(now);
        if (w->jumps.size() >= stormJumps) {
            const int count = static_cast<int>(w->jumps.size());
            w->jumps.clear();
            note("timing_storm", Json{{"track", rawValue(track)}, {"jumps", count}});
            emit(SessionEvent::TimingStorm{track, count});
        }
    }

    try {
        if (w->segment->resampler) {
            write(*w, w->segment->resampler->process(samples));
        } else {
            write(*w, samples);
        }
    } catch (const std::exception& error) {
        // The track fails and the buffer is neither metered nor recorded as last audio.
        fail(*w, error);
        return;
    }
    // Meters the input as received, before resampling.
    meter(*w, samples, now);
    w->lastAudioAt = now;
}

bool SessionCore::beginSegment(TrackWriter& w, double at, double rate, const std::optional<std::string>& device) {
    try {
        // Commits a chunk left over from an earlier failure first, so it takes the next sequence
        // number before any chunk of the new segment; if it is still refused the track fails and
        // no segment begins.
        settle(w);
    } catch (const std::exception& error) {
        fail(w, error);
        return false;
    }
    std::unique_ptr<Resampler> resampler;
    // Audio already at internalRate needs no resampler.
    if (rate != internalRate) {
        try {
            resampler = std::make_unique<Resampler>(rate, internalRate);
        } catch (const std::exception& error) {
            fail(w, error);
            return false;
        }
    }
    // The ledger picks the segment's start and, when time is missing since it last covered the
    // track, a gap carrying the pending cause.
    auto [start, gap] = w.ledger.audioResumes(at, w.pendingReason, w.pendingDetail);
    if (gap) journalGap(*gap);
    w.segment.emplace(TrackWriter::Segment{TimelineMapper(start), std::move(resampler), rate, 0, start, device});
    w.armed = false;
    w.lastDevice = device;
    w.stopJournaled.reset();
    journalEvent(Json{{JournalEvent::evKey, JournalEvent::segmentEv},
                      {"track", rawValue(w.track)},
                      {"t", secs(start)},
                      {"device", optionalText(device)},
                      {"rate", rateNumber(rate)}},
                 false);
    emit(SessionEvent::SegmentStarted{w.track, start, device});
    return true;
}

void SessionCore::endSegment(TrackWriter& w) {
    if (!w.segment) return;
    try {
        // The resampler's buffered tail is written before the chunk closes; an empty open chunk is
        // deleted rather than committed.
        if (w.segment->resampler) write(w, w.segment->resampler->flush());
        if (w.open) {
            if (w.open->frames == 0) {
                w.open->file->abandon();
                w.open.reset();
            } else {
                commitOpen(w);
            }
        }
    } catch (const std::exception& error) {
        // A failed flush or commit hands the open chunk to settle as a cut chunk, so its whole
        // pages can still be kept; the segment ends either way.
        keepOpen(w);
        warn(std::string(rawValue(w.track)) + ": " + describe(error));
    }
    w.segment.reset();
}

void SessionCore::write(TrackWriter& w, std::span<const float> samples) {
    // The chunk length in frames, at least 1: 5 s at 48000 Hz gives 240000. With 1000 frames left
    // and a 4800-frame buffer, 1000 frames finish and commit this chunk and 3800 start the next.
    // Needs a segment.
    const int64_t chunkFrames = std::max<int64_t>(static_cast<int64_t>(config_.chunkSeconds * internalRate), 1);
    while (!samples.empty()) {
        if (!w.open) openChunk(w);
        auto& chunk = *w.open;
        const auto n = static_cast<size_t>(std::min<int64_t>(chunkFrames - chunk.frames,
                                                             static_cast<int64_t>(samples.size())));
        for (const auto& packet : chunk.encoder->encode(samples.first(n))) chunk.ogg->append(packet);
        chunk.frames += static_cast<int64_t>(n);
        w.segment->outFrames += static_cast<int64_t>(n);
        samples = samples.subspan(n);
        if (chunk.frames >= chunkFrames) commitOpen(w);
    }
}

void SessionCore::openChunk(TrackWriter& w) {
    auto chunk = std::make_unique<TrackWriter::OpenChunk>();
    // Each chunk starts where the previous one of the segment ended, so chunks of a segment meet
    // without gaps.
    chunk->tStart = w.segment->nextChunkStart;
    chunk->file = store_->open(w.track);
    ChunkFile* file = chunk->file.get();
    try {
        chunk->encoder = std::make_unique<OpusChunkEncoder>(internalRate, config_.bitrate);
        const std::vector<std::string> comments{
            "MORVAGLINT_RECORDING=" + meta_.recordingID,
            "MORVAGLINT_TRACK=" + std::string(rawValue(w.track)),
            "MORVAGLINT_T_START=" + formatDouble(secs(chunk->tStart)),
        };
        chunk->ogg = std::make_unique<OggOpusWriter>(newOggSerial(), chunk->encoder->preSkip(), 1,
                                                     static_cast<uint32_t>(internalRate), chunkVendor, comments,
                                                     config_.pagePackets, [file](ByteView page) { file->write(page); });
    } catch (...) {
        // Not yet the open chunk, so nobody else would delete its file.
        file->abandon();
        throw;
    }
    w.open = std::move(chunk);
    // Journals the temporary file's name, not durably, once the chunk is the track's open chunk.
    journalEvent(Json{{JournalEvent::evKey, JournalEvent::chunkOpenEv},
                      {"track", rawValue(w.track)},
                      {"t_start", secs(w.open->tStart)},
                      {"tmp", file->tmpURL().filename().string()}},
                 false);
}

// Needs both an open chunk and a segment; otherwise it does nothing.
void SessionCore::commitOpen(TrackWriter& w) {
    if (!w.open || !w.segment) return;
    // A failure while ending the stream leaves the chunk open, for its whole pages to be kept.
    auto& chunk = *w.open;
    for (const auto& packet : chunk.encoder->finish()) chunk.ogg->append(packet);
    chunk.ogg->finish(chunk.frames);

    auto& segment = *w.segment;
    // The end comes from the segment's total output, not the chunk's own frames: anchor 10 s,
    // ratio 1.0001 and 480000 frames give 10 + 1.0001 × 10 = 20.001 s. It is at least 1 µs after
    // the start.
    const double tEnd = std::max(segment.mapper.anchor + segment.mapper.ratio * static_cast<double>(segment.outFrames) /
                                                             internalRate,
                                 chunk.tStart + 0.000001);
    // The file moves into the unrenamed slot before the rename, so a failed commit keeps it for
    // settle to retry.
    w.unrenamed = TrackWriter::Finished{std::move(chunk.file), chunk.tStart, tEnd, segment.mapper.ratio, false};
    w.open.reset();
    segment.nextChunkStart = tEnd;
    settle(w);
}

// Commits the chunk in the unrenamed slot under the ledger's next sequence number. A commit
// failure propagates and keeps the chunk for the next try, except a name already taken, which
// drops it.
void SessionCore::settle(TrackWriter& w) {
    if (!w.unrenamed) return;
    TrackWriter::Finished& finished = *w.unrenamed;
    if (finished.cut) {
        // A cut chunk keeps only its whole pages; its end is recomputed from the frames they hold.
        const auto salvaged = OggSalvage::salvage(finished.file->contents());
        if (!salvaged) {
            // Not one whole audio page: nothing to keep.
            finished.file->abandon();
            w.unrenamed.reset();
            return;
        }
        finished.file->replaceContents(salvaged->data);
        finished.tEnd = std::max(finished.tStart + finished.ratio * static_cast<double>(salvaged->frames) / internalRate,
                                 finished.tStart + 0.000001);
        // Cleared once the file is rewritten, so a retry after a failed commit does not salvage it
        // again.
        finished.cut = false;
    }
    ChunkFile::Committed committed;
    try {
        committed = finished.file->commit(store_->finalURL(w.track, w.ledger.nextSeq()));
    } catch (const RecorderIOError& error) {
        // A name taken by a file that is not ours stays taken: waiting for it would stop the track for good.
        // The temporary stays where it is.
        if (error.errorNumber() == EEXIST) w.unrenamed.reset();
        throw;
    }
    // Copied out because resetting the slot destroys finished.
    const double tStart = finished.tStart;
    const double tEnd = finished.tEnd;
    w.unrenamed.reset();
    const ChunkRecord record = w.ledger.commit(tStart, tEnd, committed.bytes, committed.sha256);

    journalEvent(JournalEvent::chunk(record, ChunkStore::fileName(w.track, record.seq)), true);
    emit(SessionEvent::Chunk{record});
    try {
        writeInterimManifest();
    } catch (const std::exception&) {
        // The chunk is committed and journalled; the next commit or the finish rewrites the manifest.
    }
}

void SessionCore::keepOpen(TrackWriter& w) {
    // The unrenamed slot holds one chunk; while it is taken the open chunk is not moved.
    if (!w.open || w.unrenamed) return;
    // The end equals the start for now; settle derives it from the pages salvaged.
    w.unrenamed = TrackWriter::Finished{std::move(w.open->file), w.open->tStart, w.open->tStart,
                                        w.segment ? w.segment->mapper.ratio : 1.0, true};
    w.open.reset();
    try {
        settle(w);
    } catch (const std::exception&) {
        // Tried again before the track's next segment, at every heartbeat and at the finish.
    }
}

void SessionCore::meter(TrackWriter& w, std::span<const float> samples, double now) {
    double sumSquares = 0;
    float bufferPeak = 0;
    bool allZero = true;
    for (float s : samples) {
        const float square = s * s;
        sumSquares += square;
        bufferPeak = std::max(bufferPeak, std::fabs(s));
        if (s != 0) allZero = false;
    }
    const double count = static_cast<double>(samples.size());
    const double rate = w.segment ? w.segment->inRate : internalRate;
    // A smoothing time of about 0.3 s: 4800 samples at 48000 Hz give alpha = 4800 / 14400 ≈ 0.33;
    // a buffer of 0.3 s or more replaces the average outright.
    const double alpha = std::min(count / (rate * 0.3), 1.0);
    w.emaPower += (sumSquares / count - w.emaPower) * alpha;
    // The held peak decays 20 dB per second and is replaced once a buffer reaches or passes its
    // decayed value.
    if (!(bufferPeak < decayedPeak(w.peak, w.peakAt, now))) {
        w.peak = bufferPeak;
        w.peakAt = now;
    }
    if (allZero) {
        // Converted to internal frames: 4410 zero samples at 44100 Hz add 4800.
        w.zeroRun += static_cast<int64_t>(count * internalRate / rate);
    } else {
        w.zeroRun = 0;
    }
}

void SessionCore::fail(TrackWriter& w, const std::exception& error) {
    const auto* io = dynamic_cast<const RecorderIOError*>(&error);
    // A disk-full I/O error is recorded as such; every other failure counts as a stream error.
    const GapReason reason = io && io->isDiskFull() ? GapReason::diskFull : GapReason::streamError;
    const std::string detail = describe(error);
    keepOpen(w);
    // The segment is dropped without flushing its resampler, and disarming stops the track until
    // arm is called again.
    w.segment.reset();
    w.armed = false;
    w.pendingReason = reason;
    w.pendingDetail = detail;
    warn(std::string(rawValue(w.track)) + ": " + detail);
    // Journalled durably at the end of the track's covered time.
    journalEvent(Json{{JournalEvent::evKey, JournalEvent::trackStopEv},
                      {"track", rawValue(w.track)},
                      {"t", secs(w.ledger.coveredUntil)},
                      {"reason", rawValue(reason)},
                      {"detail", detail}},
                 true);
}

// ---- lifecycle ----

void SessionCore::arm(TrackID track, std::optional<std::string> device, std::optional<GapReason> reason,
                      std::optional<std::string> detail) {
    TrackWriter* w = writer(track);
    if (!w || finished_) return;
    // Without a reason the pending cause stays; with one, the detail replaces the old one, even
    // when empty.
    if (reason) {
        w->pendingReason = *reason;
        w->pendingDetail = std::move(detail);
    }
    // Arming starts nothing; the next ingest for the track begins the segment.
    w->armed = true;
    w->armedDevice = std::move(device);
}

void SessionCore::stop(TrackID track, GapReason reason, std::optional<std::string> detail) {
    TrackWriter* w = writer(track);
    if (!w || finished_) return;
    const bool wasRunning = w->segment.has_value();
    endSegment(*w);
    w->armed = false;
    w->pendingReason = reason;
    w->pendingDetail = detail;
    // TrackStopped is emitted only for a track that had a segment.
    if (wasRunning) emit(SessionEvent::TrackStopped{track, w->ledger.coveredUntil, reason});
    // A missing detail and an empty one give the same key.
    std::string key = std::string(rawValue(reason)) + "|" + detail.value_or("");
    if (!wasRunning && w->stopJournaled == key) return;
    w->stopJournaled = std::move(key);
    journalEvent(Json{{JournalEvent::evKey, JournalEvent::trackStopEv},
                      {"track", rawValue(track)},
                      {"t", secs(w->ledger.coveredUntil)},
                      {"reason", rawValue(reason)},
                      {"detail", optionalText(detail)}},
                 true);
}

void SessionCore::pause() {
    checkThread();
    if (finished_ || paused_) return;
    // Each stop disarms its track, so after resume a track records again only once it is armed.
    for (TrackID track : tracks_) stop(track, GapReason::pausedByUser, pausedDetail);
    paused_ = true;
    journalEvent(Json{{JournalEvent::evKey, JournalEvent::pauseEv}, {"t", secs(clock_->now())}}, true);
}

void SessionCore::resume() {
    checkThread();
    if (finished_ || !paused_) return;
    paused_ = false;
    journalEvent(Json{{JournalEvent::evKey, JournalEvent::resumeEv}, {"t", secs(clock_->now())}}, true);
}

void SessionCore::heartbeat(bool force) {
    checkThread();
    const double now = clock_->now();
    if (finished_) return;
    // Retries pending commits on every call, even when no heartbeat is due.
    for (TrackID track : tracks_) {
        try {
            settle(*writer(track));
        } catch (const std::exception&) {
            // Still refused; the track stays down with the cause it was given.
        }
    }
    if (!force && now - lastHeartbeat_ < config_.heartbeatSeconds) return;
    lastHeartbeat_ = now;
    journalEvent(
        Json{{JournalEvent::evKey, JournalEvent::heartbeatEv}, {"t", secs(now)}, {"wall", ISOTime::string(wallClock())}},
        false);
}

void SessionCore::note(const std::string& what, Json fields) {
    checkThread();
    // A non-object is replaced by an empty object; the event key, "what" and "t" overwrite any of
    // the same name in fields.
    Json event = fields.is_object() ? std::move(fields) : Json::object();
    event[JournalEvent::evKey] = JournalEvent::noteEv;
    event["what"] = what;
    event["t"] = secs(clock_->now());
    journalEvent(std::move(event), false);
}

SessionCore::FinishResult SessionCore::finish(const std::string& endedBy, WallTime wallNow) {
    checkThread();
    // A second finish throws.
    if (finished_) throw SessionError::finished();
    std::map<TrackID, bool> wasRunning;
    for (TrackID track : tracks_) {
        TrackWriter& w = *writer(track);
        wasRunning[track] = w.segment.has_value();
        endSegment(w);
        if (wasRunning[track]) {
            // A track that was running at finish gets this cause for its closing gap.
            w.pendingReason = GapReason::streamError;
            w.pendingDetail = "stream ended at stop";
        }
    }
    // Set before settling, so from here on ingest, arm and stop ignore the session.
    finished_ = true;
    // A chunk that still cannot be committed ends the finish here: nothing marks the recording done, so
    // recovery rescues the chunk from its file once the folder takes it.
    for (TrackID track : tracks_) settle(*writer(track));

    double end = clock_->now();
    // The end is now, or later if a track's ledger already covers more.
    for (TrackID track : tracks_) end = std::max(end, writer(track)->ledger.coveredUntil);
    for (TrackID track : tracks_) {
        TrackWriter& w = *writer(track);
        // A paused recording closes every track with the pause as its cause.
        const GapReason reason = paused_ ? GapReason::pausedByUser : w.pendingReason;
        const std::optional<std::string> detail = paused_ ? std::optional<std::string>(pausedDetail) : w.pendingDetail;
        // A track stopped only at finish gets the larger 0.25 s tolerance when its ledger is
        // closed.
        const double tolerance = wasRunning[track] ? 0.25 : TrackLedger::minGap;
        if (auto gap = w.ledger.close(end, reason, detail, tolerance)) journalGap(*gap);
    }

    Json manifest = ManifestBuilder::build(meta_, ledgers(), FinalInfo{wallNow, end, endedBy});
    // No chunk on any track; the details list each track with its pending reason and detail,
    // separated by "; ".
    if (chunkCount() == 0) {
        std::string details;
        for (TrackID track : tracks_) {
            const TrackWriter& w = *writer(track);
            if (!details.empty()) details += "; ";
            details += std::string(rawValue(track)) + ": " + std::string(rawValue(w.pendingReason)) + " " +
                       w.pendingDetail.value_or("");
        }
        // Final with no chunks, so that nobody waits for more. Without it the journal is not marked either,
        // and recovery ends the folder the same way.
        try {
            ManifestBuilder::write(manifest, manifestURL(), ops_);
        } catch (const std::exception& error) {
            warn("manifest: " + describe(error));
            // If the manifest cannot be written, the journal is not marked abandoned and the lock
            // stays held.
            throw SessionError::noAudio(details);
        }
        journalEvent(JournalEvent::abandoned(end, "no audio captured"), true);
        lock_->release();
        throw SessionError::noAudio(details);
    }

    // The manifest is written before the final journal event.
    ManifestBuilder::write(manifest, manifestURL(), ops_);
    journalEvent(JournalEvent::final({end, wallNow, endedBy, chunkCount(), gapCount(), std::nullopt}), true);
    lock_->release();

    std::vector<GapRecord> gaps;
    // Gaps are concatenated in track order.
    for (TrackID track : tracks_) {
        const auto& ledgerGaps = writer(track)->ledger.gaps;
        gaps.insert(gaps.end(), ledgerGaps.begin(), ledgerGaps.end());
    }
    return FinishResult{manifestURL(), std::move(manifest), end, chunkCount(), std::move(gaps)};
}

// ---- queries ----

std::optional<TrackStatus> SessionCore::status(TrackID track) const {
    const TrackWriter* w = writer(track);
    if (!w) return std::nullopt;
    TrackStatus s;
    s.track = track;
    s.state = TrackState::down;
    // Priority: finished, then paused, then recording, then waiting, else down.
    if (finished_) {
        s.state = TrackState::finished;
    } else if (paused_) {
        s.state = TrackState::paused;
    } else if (w->segment) {
        s.state = TrackState::recording;
    } else if (w->armed) {
        s.state = TrackState::waiting;
    }
    // The device of the running segment, else the armed one, else the last one used.
    if (w->segment && w->segment->device) {
        s.device = w->segment->device;
    } else if (w->armedDevice) {
        s.device = w->armedDevice;
    } else {
        s.device = w->lastDevice;
    }
    s.levelDB = toDB(w->emaPower);
    const double p = decayedPeak(w->peak, w->peakAt, clock_->now());
    // Squared because toDB takes a power.
    s.peakDB = toDB(p * p);
    // Both count committed chunks, which is also the next sequence number.
    s.chunkSeq = s.committed = w->ledger.nextSeq();
    s.chunkSeconds = w->open ? static_cast<double>(w->open->frames) / internalRate : 0;
    if (w->segment) s.driftPPM = w->segment->mapper.driftPPM();
    s.digitalSilenceS = static_cast<double>(w->zeroRun) / internalRate;
    // Only a down or waiting track reports why it is not recording.
    if (s.state == TrackState::down || s.state == TrackState::waiting) {
        s.downReason = std::string(rawValue(w->pendingReason));
        s.downDetail = w->pendingDetail;
    }
    return s;
}

std::optional<double> SessionCore::lastAudio(TrackID track) const {
    const TrackWriter* w = writer(track);
    return w ? w->lastAudioAt : std::nullopt;
}

bool SessionCore::isRunning(TrackID track) const {
    const TrackWriter* w = writer(track);
    return w && w->segment;
}

bool SessionCore::isArmed(TrackID track) const {
    const TrackWriter* w = writer(track);
    return w && w->armed;
}

std::optional<TrackLedger> SessionCore::ledger(TrackID track) const {
    const TrackWriter* w = writer(track);
    if (!w) return std::nullopt;
    return w->ledger;
}

int64_t SessionCore::gapCount() const {
    checkThread();
    int64_t n = 0;
    for (const auto& [track, w] : writers_) n += static_cast<int64_t>(w->ledger.gaps.size());
    return n;
}

int64_t SessionCore::chunkCount() const {
    checkThread();
    int64_t n = 0;
    // Each ledger's next sequence number equals the chunks it has committed.
    for (const auto& [track, w] : writers_) n += w->ledger.nextSeq();
    return n;
}

// ---- journal, manifest and events ----

std::vector<TrackLedger> SessionCore::ledgers() const {
    std::vector<TrackLedger> result;
    for (TrackID track : tracks_) result.push_back(writer(track)->ledger);
    return result;
}

void SessionCore::writeInterimManifest() {
    // Written without final information, and throws on failure: the constructor lets it propagate,
    // settle swallows it.
    ManifestBuilder::write(ManifestBuilder::build(meta_, ledgers(), std::nullopt), manifestURL(), ops_);
}

void SessionCore::journalEvent(Json event, bool durable) {
    try {
        // A failed append is only warned about, so a failing journal does not stop recording.
        journal_->append(event, durable);
    } catch (const std::exception& error) {
        warn("journal: " + describe(error));
    }
}

void SessionCore::journalGap(const GapRecord& gap) {
    journalEvent(JournalEvent::gap(gap), true);
    emit(SessionEvent::Gap{gap});
}

void SessionCore::emit(SessionEvent::Value event) {
    // Events are dropped when no handler is set.
    if (onEvent) onEvent(SessionEvent{std::move(event)});
}

// The assert means the thread check holds only in builds without NDEBUG.
void SessionCore::checkThread() const { assert(std::this_thread::get_id() == owner_); }

void SessionCore::warn(std::string text) { emit(SessionEvent::Warning{std::move(text)}); }

} // namespace morvaglint::recorder
