#pragma once
// One live recording: its folder, lock, journal, chunk files and manifest, and one writer per track.
#include "recorder/core/Clock.h"
#include "recorder/core/ISOTime.h"
#include "recorder/core/Json.h"
#include "recorder/core/Ledger.h"
#include "recorder/core/Manifest.h"
#include "recorder/core/RecordingMeta.h"
#include "recorder/core/Storage.h"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace morvaglint::recorder {

struct SessionConfig {
    double chunkSeconds = 30;
    int bitrate = 32000;
    int pagePackets = 50;
    double heartbeatSeconds = 5;
};

// Reported synchronously from inside the call that caused it.
struct SessionEvent {
    struct SegmentStarted {
        TrackID track;
        double at;
        std::optional<std::string> device;
        bool operator==(const SegmentStarted&) const = default;
    };
    struct TrackStopped {
        TrackID track;
        double at;
        GapReason reason;
        bool operator==(const TrackStopped&) const = default;
    };
    struct Chunk {
        ChunkRecord record;
        bool operator==(const Chunk&) const = default;
    };
    struct Gap {
        GapRecord record;
        bool operator==(const Gap&) const = default;
    };
    // A failure that was swallowed: "<track>: <error>" or "journal: <error>".
    struct Warning {
        std::string text;
        bool operator==(const Warning&) const = default;
    };
    struct TimingStorm {
        TrackID track;
        int jumps;
        bool operator==(const TimingStorm&) const = default;
    };

    using Value = std::variant<SegmentStarted, TrackStopped, Chunk, Gap, Warning, TimingStorm>;
    Value value;

    template <class T> const T* as() const { return std::get_if<T>(&value); }
    bool operator==(const SessionEvent&) const = default;
};

class SessionError : public std::runtime_error {
public:
    enum class Kind { locked, noAudio, finished };

    static SessionError locked(const std::filesystem::path& dir);
    static SessionError noAudio(const std::string& details);
    static SessionError finished();

    Kind kind() const { return kind_; }
    std::string description() const { return what(); }

private:
    SessionError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

// A track's state in the status reply: no source ("down"), a source not yet delivering ("waiting"), audio
// flowing, the user's pause, or the recording finished.
enum class TrackState { down, waiting, recording, paused, finished };
inline constexpr std::array<TrackState, 5> allTrackStates{TrackState::down, TrackState::waiting,
                                                          TrackState::recording, TrackState::paused,
                                                          TrackState::finished};
std::string_view rawValue(TrackState state);
std::optional<TrackState> parseTrackState(std::string_view raw);

// The live status of one track, as the status reply carries it.
struct TrackStatus {
    TrackID track = TrackID::localMic;
    TrackState state = TrackState::down;
    std::optional<std::string> device;
    double levelDB = -120;
    double peakDB = -120;
    int64_t chunkSeq = 0;
    double chunkSeconds = 0;
    int64_t committed = 0;
    std::optional<double> driftPPM;
    double digitalSilenceS = 0;
    std::optional<std::string> downReason;
    std::optional<std::string> downDetail;

    // The 11 status keys; the caller keys the object by track.
    Json json() const;
};

// Lives on its driver's one serial queue (the capture queue); debug builds check that every call comes from
// the thread that created it.
class SessionCore {
public:
    static constexpr int stormJumps = 3;
    static constexpr double stormWindow = 10;
    static constexpr double internalRate = 48000;

    struct DiscontinuityHint {
        GapReason reason;
        double until;
    };

    struct FinishResult {
        std::filesystem::path manifestURL;
        Json manifest;
        double duration;
        int64_t chunks;
        std::vector<GapRecord> gaps;
    };

    // Creates <root>/<recording id>/ with its lock, journal, chunk folder and first manifest. Throws
    // SessionError::locked, the folder's, journal's or store's error, or the first line's or manifest's.
    SessionCore(const std::filesystem::path& root, RecordingMeta meta, std::shared_ptr<RecordingClock> clock,
                SessionConfig config = {}, FileOps& ops = FileOps::system());
    ~SessionCore();
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // Audio path; never fails to the caller.
    void ingest(TrackID track, std::span<const float> samples, double sampleRate,
                std::optional<double> time = std::nullopt);

    // A given reason replaces the pending reason and detail, even when the detail is absent.
    void arm(TrackID track, std::optional<std::string> device = std::nullopt,
             std::optional<GapReason> reason = std::nullopt, std::optional<std::string> detail = std::nullopt);
    void stop(TrackID track, GapReason reason, std::optional<std::string> detail = std::nullopt);
    void pause();
    void resume();
    void heartbeat(bool force = false);
    void note(const std::string& what, Json fields = Json::object());
    // Throws SessionError (finished, noAudio), the final manifest's write error, or the commit error of a
    // chunk that still cannot be committed (left for recovery).
    FinishResult finish(const std::string& endedBy, WallTime wallNow);

    std::optional<TrackStatus> status(TrackID track) const;
    std::optional<double> lastAudio(TrackID track) const;
    bool isRunning(TrackID track) const;
    bool isArmed(TrackID track) const;
    std::optional<TrackLedger> ledger(TrackID track) const;
    int64_t gapCount() const;
    int64_t chunkCount() const;

    const std::filesystem::path& dir() const { return dir_; }
    const RecordingMeta& meta() const { return meta_; }
    bool paused() const { return paused_; }
    bool finished() const { return finished_; }
    std::filesystem::path journalURL() const { return dir_ / journalFileName; }
    std::filesystem::path manifestURL() const { return dir_ / manifestFileName; }

    std::function<void(const SessionEvent&)> onEvent;
    std::optional<DiscontinuityHint> discontinuityHint;
    std::function<WallTime()> wallClock;

private:
    struct TrackWriter;

    TrackWriter* writer(TrackID track) const;
    bool beginSegment(TrackWriter& w, double at, double rate, const std::optional<std::string>& device);
    void endSegment(TrackWriter& w);
    void write(TrackWriter& w, std::span<const float> samples);
    void openChunk(TrackWriter& w);
    void commitOpen(TrackWriter& w);
    // Commits the track's unrenamed chunk, if any; throws when it still cannot, keeping it.
    void settle(TrackWriter& w);
    // The open chunk of a failed write path: its whole pages become a shorter chunk, now or once the folder
    // takes them; its file is never deleted while it holds audio.
    void keepOpen(TrackWriter& w);
    void meter(TrackWriter& w, std::span<const float> samples, double now);
    void fail(TrackWriter& w, const std::exception& error);

    void writeInterimManifest();
    void journalEvent(Json event, bool durable);
    void journalGap(const GapRecord& gap);
    void emit(SessionEvent::Value event);
    void warn(std::string text);
    std::vector<TrackLedger> ledgers() const;
    void checkThread() const;

    std::filesystem::path dir_;
    RecordingMeta meta_;
    std::vector<TrackID> tracks_; // meta_.tracks without repeats
    std::shared_ptr<RecordingClock> clock_;
    SessionConfig config_;
    FileOps& ops_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<RecordingLock> lock_;
    std::unique_ptr<ChunkStore> store_;
    std::map<TrackID, std::unique_ptr<TrackWriter>> writers_;
    bool paused_ = false;
    bool finished_ = false;
    double lastHeartbeat_;
    std::thread::id owner_ = std::this_thread::get_id();
};

} // namespace morvaglint::recorder
