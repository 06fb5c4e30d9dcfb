/*
 * Runs a live recording. Public methods sync onto a capture queue where State does all the work.
 * Sources post their batches there, and each batch is tagged with a per-track generation so that
 * batches of replaced sources are dropped. A repeating tick checks disk space, detects stalls and
 * suspensions, retries tracks that are down and emits status events. Device and power monitors
 * trigger debounced rebuilds, sleep and wake. Sources are stopped on a separate teardown queue.
 * After every capture task, plain status values are published to a board, so status() never enters
 * that queue; mic facts come from their own queue.
 */
#include "recorder/devices/LiveRecorder.h"

#include "recorder/core/Format.h"
#include "recorder/core/MicUsers.h"
#include "recorder/core/Random.h"
#include "recorder/core/RawValue.h"
#include "recorder/core/SystemInfo.h"
#include "recorder/devices/AudioProcesses.h"
#include "recorder/devices/CA.h"
#include "recorder/devices/DeviceMonitor.h"
#include "recorder/devices/MicSource.h"
#include "recorder/devices/PowerMonitor.h"
#include "recorder/devices/SleepAssertion.h"
#include "recorder/devices/TapSource.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace morvaglint::recorder {

namespace {

// Minus infinity, so t - never is +infinity; the first disk check and the first status event are
// therefore due at the first tick.
constexpr double never = -std::numeric_limits<double>::infinity();

// Supervision, in lesson seconds. A retry is due at its time and made by the next tick, so it comes up to
// tickInterval late.
// Ticks further apart than this: the process was suspended (a sleep nobody announced).
constexpr double suspensionSeconds = 5.0;
// After a wake or an unannounced suspension, timing jumps this long are put down to the sleep, not to the
// stream.
constexpr double hintSeconds = 15.0;
constexpr double diskCheckSeconds = 10.0;
// A track down for a nearly full disk tries again after this, and starts once the disk has room again.
constexpr double diskFullRetry = 10.0;
// No default input, or no sound server: either may come back at any moment.
constexpr double noInputRetry = 1.0;
// Waiting for the person's answer to the permission request; a grant starts the track at once.
constexpr double permissionAskedRetry = 30.0;
// Denied or restricted: access can be switched on in the settings without telling us.
constexpr double permissionDeniedRetry = 10.0;
// A source that failed to start (the sound server refused, the device went away meanwhile).
constexpr double startFailedRetry = 2.0;
// Disk thresholds in bytes, with hysteresis: recording is suspended below 50 MB, diskLow clears
// above 100 MB, the warning fires below 300 MB and re-arms above 500 MB.
constexpr int64_t suspendBelow = 50'000'000;
constexpr int64_t resumeAbove = 100'000'000;
constexpr int64_t warnBelow = 300'000'000;
constexpr int64_t rearmAbove = 500'000'000;

constexpr const char* diskFullDetail = "less than 50 MB free";
constexpr const char* noInputDetail = "no default input on the sound server";
// Where the desktop keeps the switch that lets applications use the microphone.
constexpr const char* micDeniedDetail = "microphone access denied: Settings → Privacy → Microphone";
constexpr const char* micWaitingDetail = "waiting for microphone permission";
constexpr const char* sleepDetail = "system sleep";
constexpr const char* defaultSignalDetail = "morvaglint-recorder";

// Only localMic is "input"; every other track reads "output".
std::string side(TrackID track) { return track == TrackID::localMic ? "input" : "output"; }

// Decimal megabytes, truncated, so 49,999,999 bytes reads 49.
int64_t megabytes(int64_t bytes) { return bytes / 1'000'000; }

// The capture queue as the recorder uses it: after every task it runs, `afterTask` leaves what the task
// changed on the status board, so status() never has to enter the queue. Any thread, as the queue it wraps.
class PublishingQueue final : public Executor {
public:
    // Wraps the platform queue; every way of running work goes through Publish, so a status is
    // published after each task.
    explicit PublishingQueue(std::unique_ptr<Executor> queue) : queue_(std::move(queue)) {}

    // Set once, before the first task is handed over.
    void setAfterTask(std::function<void()> afterTask) { afterTask_ = std::move(afterTask); }

    const std::string& label() const override { return queue_->label(); }
    void async(std::function<void()> task) override { queue_->async(wrapped(std::move(task))); }
    // The Publish guard sits inside the queued lambda, so publishing happens on the queue and
    // before sync returns to the caller.
    void sync(const std::function<void()>& task) override {
        queue_->sync([&] {
            Publish publish{*this};
            task();
        });
    }
    void asyncAfter(double seconds, std::function<void()> task) override {
        queue_->asyncAfter(seconds, wrapped(std::move(task)));
    }
    // The handler captures this, so it reaches afterTask_ through the wrapper for every tick.
    std::unique_ptr<Timer> repeating(double first, double interval, std::function<void()> handler) override {
        return queue_->repeating(first, interval, [this, handler = std::move(handler)] {
            Publish publish{*this};
            handler();
        });
    }
    // Delegates to the wrapped queue, so State's onQueue assertions hold for tasks run through the
    // wrapper.
    bool isCurrent() const override { return queue_->isCurrent(); }
    using Executor::async;

private:
    // Also when the task throws: a failed start or stop has changed the state all the same.
    struct Publish {
        PublishingQueue& queue;
        // Runs during unwinding too, so a task that throws still leaves its changes on the board.
        ~Publish() {
            if (queue.afterTask_) queue.afterTask_();
        }
    };

    std::function<void()> wrapped(std::function<void()> task) {
        return [this, task = std::move(task)] {
            Publish publish{*this};
            task();
        };
    }

    // Declared first: the queue's destructor still runs the tasks already posted, which call it.
    std::function<void()> afterTask_;
    std::unique_ptr<Executor> queue_;
};

} // namespace

std::string_view rawValue(RecorderState state) {
    switch (state) {
    case RecorderState::idle: return "idle";
    case RecorderState::recording: return "recording";
    case RecorderState::paused: return "paused";
    }
    return "idle";
}

std::optional<RecorderState> parseRecorderState(std::string_view raw) {
    return parseRawValue<RecorderState>(raw, allRecorderStates);
}

std::string_view rawValue(StreamState state) {
    switch (state) {
    case StreamState::started: return "started";
    case StreamState::failed: return "failed";
    case StreamState::stopped: return "stopped";
    case StreamState::rebuilt: return "rebuilt";
    }
    return "failed";
}

std::optional<StreamState> parseStreamState(std::string_view raw) {
    return parseRawValue<StreamState>(raw, allStreamStates);
}

std::string_view rawValue(PowerState state) {
    switch (state) {
    case PowerState::willSleep: return "will_sleep";
    case PowerState::didWake: return "did_wake";
    }
    return "did_wake";
}

std::optional<PowerState> parsePowerState(std::string_view raw) {
    return parseRawValue<PowerState>(raw, allPowerStates);
}

// The free space is shown in truncated decimal megabytes.
LiveError LiveError::lowDisk(int64_t freeBytes) {
    return LiveError("not enough disk space to record (" + std::to_string(megabytes(freeBytes)) + " MB free)");
}

// What a status is made of, as plain values: the capture queue copies them after every task it runs, and
// the JSON is made by whoever asks, so the audio path pays for a copy, not for the JSON.
struct StatusValues {
    bool recording = false;  // a recording exists, recording or paused
    bool paused = false;
    std::string recordingID;
    std::filesystem::path dir;
    WallTime startedAt;
    std::vector<TrackStatus> tracks;
    int64_t chunks = 0;
    int64_t gaps = 0;
    bool sleepPrevented = false;
    bool diskLow = false;
    std::shared_ptr<RecordingClock> clock;  // the recording's, for its elapsed time read afresh

    // Without "mic_permission" and "mic_users".
    Json json() const {
        // No recording, or no clock, gives just the idle state without any other field.
        if (!recording || !clock) return Json{{"state", rawValue(RecorderState::idle)}};
        Json trackStatus = Json::object();
        // Tracks are keyed by their raw name; a track whose core status was missing is simply
        // absent.
        for (const TrackStatus& track : tracks) trackStatus[std::string(rawValue(track.track))] = track.json();
        // elapsed_s is computed from the shared clock when json() runs, so a snapshot taken
        // earlier still shows the current elapsed time.
        return Json{{"state", rawValue(paused ? RecorderState::paused : RecorderState::recording)},
                    {"recording_id", recordingID},
                    {"dir", std::filesystem::absolute(dir).string()},
                    {"started_at", ISOTime::string(startedAt)},
                    {"elapsed_s", round1(clock->now())},
                    {"tracks", trackStatus},
                    {"chunks", chunks},
                    {"gaps", gaps},
                    {"sleep_prevented", sleepPrevented},
                    {"disk_low", diskLow}};
    }
};

// What status() answers from without entering the capture queue: the status values that queue left after
// its last task, and what the sound server last said of the microphone (its users and our permission).
// Any thread; the lock is held only to swap or copy a pointer or a short list.
struct LiveRecorder::StatusBoard {
    std::mutex mutex;
    // Readers copy this pointer under the lock and build JSON outside it; publish replaces the
    // pointer and never mutates a snapshot.
    std::shared_ptr<const StatusValues> last;
    // Empty until the first list; addMicFacts makes that first list synchronously.
    std::optional<Json> micUsers;
    std::string micPermission;
    bool listing = false;  // a new list is queued or being made

    void publish(StatusValues values) {
        // The snapshot is allocated before locking, so the lock covers only the pointer swap.
        auto snapshot = std::make_shared<const StatusValues>(std::move(values));
        std::lock_guard lock(mutex);
        last = std::move(snapshot);
    }

    Json lastStatus() {
        std::shared_ptr<const StatusValues> snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot = last;
        }
        // last is set by the constructor's first sync before any caller can reach status(), so the
        // pointer is never null here.
        return snapshot->json();
    }
};

struct LiveRecorder::State : std::enable_shared_from_this<State> {
    struct Notice {
        double at;
        std::string why;
        // The generation when the rebuild was noticed; a batch from a later generation marks the
        // track healed.
        int64_t gen;
    };

    State(std::filesystem::path dir, Platform p, const std::shared_ptr<Executor>& capture, Executor& teardown,
          Group& group)
        : dataDir(std::move(dir)), platform(std::move(p)), queue(*capture), queueRef(capture),
          teardownQueue(teardown), teardownGroup(group) {}

    // ---- fields, on the capture queue unless fixed ----
    const std::filesystem::path dataDir;
    const Platform platform;
    Executor& queue;
    // A weak reference to the same queue as the queue reference, for callbacks from threads that
    // may outlive the recorder.
    const std::weak_ptr<Executor> queueRef;  // for callbacks from other threads
    EventHandler onEvent;
    SampleTap sampleTap;
    std::unique_ptr<SessionCore> core;
    std::shared_ptr<RecordingClock> clock;
    std::vector<TrackID> tracks;  // the recording's tracks, each once
    std::map<TrackID, std::shared_ptr<AudioSource>> sources;
    // Bumped at every start and stop of a track; deliver drops batches carrying any other value.
    std::map<TrackID, int64_t> generation;
    std::map<TrackID, double> startedAt;
    // The lesson time from which tick may start the track again; it is set on every failure path
    // of startTrack.
    std::map<TrackID, double> retryAt;
    // When and why a track was taken down, kept until a newer source delivers audio.
    std::map<TrackID, Notice> rebuildNoticed;
    Executor& teardownQueue;
    Group& teardownGroup;
    // The latest reason per track while a debounced rebuild waits; later requests overwrite
    // earlier ones.
    std::map<TrackID, std::pair<GapReason, std::string>> pendingRebuild;
    // The device each track's source listens to. Two tracks may share a device, so it is unwatched
    // only when the last one leaves.
    std::map<TrackID, ObjectID> watched;
    std::unique_ptr<DeviceMonitor> monitor;
    std::unique_ptr<PowerMonitor> power;
    std::unique_ptr<SleepAssertion> assertion;
    std::unique_ptr<Timer> timer;
    bool sleeping = false;
    // Bumped by every sleep and wake, so a wake scheduled for an earlier sleep does nothing.
    uint64_t sleepSerial = 0;
    bool diskLow = false;
    double lastDiskCheck = never;
    double lastStatusEvent = never;
    // Empty until the first tick, so the first tick can never look like a suspension.
    std::optional<double> lastTick;
    bool diskWarned = false;
    double statusEventInterval = 1.0;
    StatusHandler onStatus;
    std::function<bool()> wantsStatus;
    std::function<void(Json&)> addMicFacts;  // fixed after construction
    std::shared_ptr<StatusBoard> board;  // fixed after construction
    // Bumped by every start, so delayed work of an earlier recording does nothing in a later one.
    uint64_t recordingSerial = 0;

    void onQueue() const { assert(queue.isCurrent()); }
    std::weak_ptr<State> weak() { return weak_from_this(); }
    // Requires a clock; callers check clock or core first.
    double now() const { return clock->now(); }
    bool has(TrackID track) const { return std::find(tracks.begin(), tracks.end(), track) != tracks.end(); }

    void emit(Event::Value value) {
        if (onEvent) onEvent(Event{std::move(value)});
    }
    void emitStream(TrackID track, StreamState state, Json details) {
        emit(Event::Stream{track, state, std::move(details)});
    }
    void powerChanged(PowerState state) {
        note("power", Json{{"state", rawValue(state)}});
        emit(Event::Power{state});
    }
    // Requires a core; only reached while a recording exists.
    void note(const std::string& what, Json fields) { core->note(what, std::move(fields)); }

    // Runs the job later on the capture queue, unless the recorder is gone or another recording began.
    void later(double seconds, std::function<void(State&)> job) {
        // The job captures the recording serial. If the state is gone, no recording exists, or
        // stop and start happened within the delay, the serial check drops it.
        queue.asyncAfter(seconds, [w = weak(), serial = recordingSerial, job = std::move(job)] {
            auto self = w.lock();
            if (self && self->core && self->recordingSerial == serial) job(*self);
        });
    }

    // ---- control ----

    Started start(const StartOptions& options) {
        onQueue();
        // A core exists exactly while a recording runs or is paused.
        if (core) throw LiveError::alreadyRunning();
        const auto recordings = dataDir / "recordings";
        createPrivateFolders(recordings);
        // Unreadable free space lets the start go ahead; only a known low value refuses it.
        if (const auto free = platform.freeBytes(dataDir); free && *free < minStartBytes) {
            throw LiveError::lowDisk(*free);
        }

        // The lesson clock's origin is the continuous host time at this moment.
        auto newClock = std::make_shared<HostLessonClock>(platform.hostClock);
        const WallTime startTime = platform.wallClock();

        std::vector<Signal> signals = options.signals;
        if (signals.empty()) {
            // With no signals given, one is made: "menu_button" for mode "manual", "user_confirm"
            // for any other mode.
            signals.push_back(Signal{options.mode == "manual" ? "menu_button" : "user_confirm", startTime,
                                     std::nullopt, defaultSignalDetail});
        }

        RecordingMeta meta;
        meta.recordingID = newLowercaseUUID();
        meta.deviceID = SystemInfo::deviceID(dataDir);
        meta.model = SystemInfo::model();
        meta.osFamily = osFamilyName;
        meta.osVersion = SystemInfo::osVersion();
        meta.osBuild = SystemInfo::osBuild();
        meta.appVersion = options.appVersion;
        meta.appBuild = options.appBuild;
        meta.role = options.role;
        meta.language = options.language;
        meta.startedAt = startTime;
        meta.tracks = options.tracks;
        meta.codec = CodecSpec{};
        meta.mode = options.mode;
        meta.signals = std::move(signals);
        meta.chunkSeconds = SessionConfig{}.chunkSeconds;

        auto newCore = std::make_unique<SessionCore>(recordings, meta, newClock, SessionConfig{});
        newCore->wallClock = platform.wallClock;
        // A timing storm is not rebuilt inside the core's own callback. It is posted with
        // later(0), which ties it to this recording's serial. Every event, storms included, is
        // then passed on.
        newCore->onEvent = [this](const SessionEvent& event) {
            if (const auto* storm = event.as<SessionEvent::TimingStorm>()) {
                const std::string detail = std::to_string(storm->jumps) +
                                           " timestamp jumps in 10 s — stream re-opened with its current format";
                later(0, [track = storm->track, detail](State& self) {
                    self.rebuild(track, GapReason::streamError, detail);
                });
            }
            emit(event);
        };

        // What an earlier recording left behind must not steer this one.
        ++recordingSerial;
        sleeping = false;
        diskLow = false;
        diskWarned = false;
        lastDiskCheck = never;
        lastStatusEvent = never;
        lastTick.reset();
        rebuildNoticed.clear();
        pendingRebuild.clear();
        retryAt.clear();
        startedAt.clear();
        tracks.clear();
        // Duplicate tracks in the options are kept once; for example, localMic listed twice starts
        // one source.
        for (TrackID track : meta.tracks) {
            if (!has(track)) tracks.push_back(track);
        }

        // core and clock must be set before note and startTrack, which both use them.
        clock = newClock;
        core = std::move(newCore);

        assertion = std::make_unique<SleepAssertion>(platform.power, assertionReason);
        note("sleep_assertion", Json{{"held", assertion->held()}});

        monitor->start();
        power->start();
        // startTrack never throws for a failed source; failures leave a gap and a retry time for
        // tick.
        for (TrackID track : tracks) startTrack(track);

        // The first tick comes one tickInterval after the start; it holds the state weakly.
        timer = queue.repeating(tickInterval, tickInterval, [w = weak()] {
            if (auto self = w.lock()) self->tick();
        });
        return Started{core->meta().recordingID, core->dir(), clock};
    }

    SessionCore::FinishResult stop(const std::string& endedBy) {
        onQueue();
        if (!core) throw LiveError::notRecording();
        // The timer goes first, so no tick runs between the source stops and the finish.
        timer.reset();
        for (TrackID track : tracks) {
            // Only tracks with a source are stopped here, so tracks already down keep their
            // generation.
            if (sources.contains(track)) stopSource(track);
        }
        // Waits on the teardown group, bounded by teardownWait, for the source stops just posted,
        // before the monitors and core are dropped.
        teardownGroup.wait(teardownWait);
        monitor->stop();
        power->stop();
        if (assertion) assertion->release();
        assertion.reset();
        // Moving core out makes every guarded method and the status values see idle, while finish
        // still runs.
        std::unique_ptr<SessionCore> finishing = std::move(core);
        clock.reset();
        publishStatus();  // idle already while the finish syncs and writes the manifest
        return finishing->finish(endedBy, platform.wallClock());
    }

    void pause() {
        onQueue();
        if (!core) throw LiveError::notRecording();
        // Pausing twice is a no-op.
        if (core->paused()) return;
        // Stopping every track bumps generations, so batches already queued are dropped before
        // core->pause runs.
        for (TrackID track : tracks) stopSource(track);
        core->pause();
    }

    void resume() {
        onQueue();
        if (!core) throw LiveError::notRecording();
        if (!core->paused()) return;
        // The core must resume first, because startTrack returns early while paused.
        core->resume();
        for (TrackID track : tracks) startTrack(track);
    }

    // Ends a recording without finishing it: the journal keeps it for recovery.
    void shutdown() {
        onQueue();
        timer.reset();
        // Sources are stopped on the teardown queue without waiting; each lambda keeps its source
        // alive until its stop has run.
        for (auto& [track, source] : sources) teardownQueue.async(teardownGroup, [source] { source->stop(); });
        sources.clear();
        watched.clear();
        monitor->stop();
        power->stop();
        assertion.reset();
        // The core is dropped without finish, which is the recovery path the comment above
        // describes.
        core.reset();
        clock.reset();
    }

    // ---- tracks ----

    void startTrack(TrackID track) {
        onQueue();
        // Nothing starts while idle, paused, asleep or already running; tick or a later event
        // tries again.
        if (!core || !clock || core->paused() || sleeping || sources.contains(track)) return;
        // The new generation is captured by the batch callback, so batches from any earlier start
        // of this track are ignored.
        const int64_t gen = ++generation[track];
        // The retry is cleared up front; each failure path below sets it again.
        retryAt.erase(track);
        const double t = now();

        // While the disk is low no source is made; the gap says disk full and the track retries
        // after diskFullRetry.
        if (diskLow) {
            core->stop(track, GapReason::diskFull, diskFullDetail);
            retryAt[track] = t + diskFullRetry;
            return;
        }

        std::shared_ptr<AudioSource> source;
        std::optional<ObjectID> watch;
        if (track == TrackID::localMic) {
            switch (MicSource::permission(platform.microphone)) {
            case MicSource::Permission::authorized: {
                const auto input = CA(platform.audio).defaultInput();
                if (!input) {
                    // The gap detail prefers the sound server's own unreachable reason over the
                    // fixed text.
                    core->stop(track, GapReason::deviceChange, platform.audio.unreachable().value_or(noInputDetail));
                    retryAt[track] = t + noInputRetry;
                    return;
                }
                source = std::make_shared<MicSource>(platform.audio, *input);
                break;
            }
            case MicSource::Permission::notDetermined:
                core->stop(track, GapReason::permissionDenied, micWaitingDetail);
                // The answer may come on another thread. Only a grant hops back to the capture
                // queue, through the weak queue and state; a refusal waits for the 30 s retry.
                MicSource::requestPermission(platform.microphone, [q = queueRef, w = weak()](bool granted) {
                    if (!granted) return;
                    if (auto capture = q.lock()) {
                        capture->async([w] {
                            if (auto self = w.lock()) self->startTrack(TrackID::localMic);
                        });
                    }
                });
                retryAt[track] = t + permissionAskedRetry;
                return;
            case MicSource::Permission::denied:
            case MicSource::Permission::restricted:
                core->stop(track, GapReason::permissionDenied, micDeniedDetail);
                retryAt[track] = t + permissionDeniedRetry;
                // Only denial and restriction emit a failed stream event; a pending request does
                // not.
                emitStream(track, StreamState::failed, Json{{"reason", rawValue(GapReason::permissionDenied)}});
                return;
            }
        } else {
            // The tap leaves out this process's own audio; the generator supplies a new UUID when
            // the source asks for one.
            source = std::make_shared<TapSource>(platform.audio, std::vector<int32_t>{platform.ownPID},
                                                 [] { return newUUID(); });
        }

        // The track is armed before starting, and startedAt begins the start timeout that
        // checkStall uses.
        core->arm(track, source->deviceName());
        startedAt[track] = t;
        try {
            // This runs on the source's input queue and must not block, so it only posts to the
            // capture queue; the generation travels with the batch.
            source->start([q = queueRef, w = weak(), track, gen](AudioBatch batch) {
                auto capture = q.lock();
                if (!capture) return;
                capture->async([w, track, gen, batch = std::move(batch)] {
                    if (auto self = w.lock()) self->deliver(track, gen, batch);
                });
            });
        } catch (const std::exception& error) {
            // A failed start is stopped right here on the capture queue, as the source contract
            // requires.
            source->stop();
            const std::string text = error.what();
            GapReason reason = GapReason::streamError;
            // A down reason the core already recorded for the track is reused; an unparsable one
            // falls back to streamError.
            if (auto status = core->status(track); status && status->downReason) {
                reason = parseGapReason(*status->downReason).value_or(GapReason::streamError);
            }
            core->stop(track, reason, text);
            retryAt[track] = t + startFailedRetry;
            emitStream(track, StreamState::failed, Json{{"error", text}});
            return;
        }

        // Only a started source is stored, so sources never holds a failed one.
        sources[track] = source;
        if (track == TrackID::localMic) {
            watch = source->deviceID();
        } else {
            // The static cast holds because every non-mic track gets a TapSource above; an output
            // device may be absent, and then nothing is watched.
            watch = static_cast<TapSource&>(*source).outputDeviceID();
        }
        if (watch) {
            monitor->watch(*watch);
            watched[track] = *watch;
        }
        emitStream(track, StreamState::started, Json{{"device", source->deviceName()}});
    }

    void stopSource(TrackID track) {
        onQueue();
        // Bumped even with no source, so batches still queued for this track are dropped.
        ++generation[track];
        auto it = sources.find(track);
        if (it == sources.end()) return;
        std::shared_ptr<AudioSource> source = std::move(it->second);
        sources.erase(it);
        if (auto w = watched.find(track); w != watched.end()) {
            const ObjectID device = w->second;
            watched.erase(w);
            // Another track watching the same device keeps the device listeners alive.
            const bool stillWatched = std::any_of(watched.begin(), watched.end(),
                                                  [device](const auto& entry) { return entry.second == device; });
            if (!stillWatched) monitor->unwatch(device);
        }
        startedAt.erase(track);
        // The stop runs on the teardown queue under the group that stop() waits on; the lambda
        // keeps the source alive.
        teardownQueue.async(teardownGroup, [source] { source->stop(); });
    }

    void deliver(TrackID track, int64_t gen, const AudioBatch& batch) {
        onQueue();
        auto current = generation.find(track);
        // Stale batches, or batches arriving after stop or shutdown, are dropped here before
        // ingest.
        if (current == generation.end() || current->second != gen || !core || !clock) return;
        std::optional<double> time;
        // Batches without a valid host time are ingested with no lesson time.
        if (batch.hostTime) time = clock->lessonTime(*batch.hostTime);
        core->ingest(track, batch.samples, batch.rate, time);

        // Healing needs a batch from a newer source. For example, rebuild at generation 4 stops
        // the source (5), notes 5, then starts it (6); the first batch of 6 reports the rebuild.
        if (auto notice = rebuildNoticed.find(track); notice != rebuildNoticed.end() && notice->second.gen < gen) {
            const Notice healed = notice->second;
            rebuildNoticed.erase(notice);
            const double seconds = now() - healed.at;
            // The note rounds to milliseconds; the event keeps the exact seconds.
            note("rebuilt", Json{{"track", rawValue(track)},
                                 {"seconds", std::round(seconds * 1000) / 1000},
                                 {"cause", healed.why}});
            auto source = sources.find(track);
            emitStream(track, StreamState::rebuilt,
                       Json{{"seconds", seconds},
                            {"cause", healed.why},
                            {"device", source == sources.end() ? std::string() : source->second->deviceName()}});
        }
        // The tap sees exactly the samples and time the core ingested, after ingest.
        if (sampleTap) sampleTap(track, batch.samples, batch.rate, time);
    }

    // ---- supervision ----

    void tick() {
        onQueue();
        if (!core || !clock) return;
        const double t = now();
        // The heartbeat runs on every tick, including the suspension tick that returns early.
        core->heartbeat(false);

        // For example, lastTick 100 and t 112 is a 12 s gap, over 5 s. Jumps until 127 are put
        // down to sleep, and every source's silence is measured from 112.
        if (lastTick && t - *lastTick > suspensionSeconds) {
            const double previous = *lastTick;
            lastTick = t;
            core->discontinuityHint = SessionCore::DiscontinuityHint{GapReason::sleep, t + hintSeconds};
            note("suspended", Json{{"seconds", static_cast<int64_t>(std::llround(t - previous))}});
            for (auto& [track, source] : sources) startedAt[track] = t;
            return;
        }
        lastTick = t;

        // The disk is read at most every diskCheckSeconds, and at the first tick because
        // lastDiskCheck starts at never.
        if (t - lastDiskCheck >= diskCheckSeconds) guardDisk(t);

        // While paused or asleep, neither stall checks nor retries run.
        if (!core->paused() && !sleeping) {
            for (TrackID track : tracks) {
                if (sources.contains(track)) {
                    checkStall(track, t);
                } else if (auto retry = retryAt.find(track); retry != retryAt.end() && t >= retry->second) {
                    startTrack(track);
                }
            }
        }

        // Status events are throttled to statusEventInterval, and sent only when no wantsStatus is
        // set or it answers true.
        if (onStatus && t - lastStatusEvent >= statusEventInterval && (!wantsStatus || wantsStatus())) {
            lastStatusEvent = t;
            onStatus(status());
        }
    }

    void guardDisk(double t) {
        lastDiskCheck = t;
        // Unreadable free space counts as unlimited, so it never suspends or warns.
        const int64_t free = platform.freeBytes(dataDir).value_or(std::numeric_limits<int64_t>::max());
        const int64_t mb = megabytes(free);
        // Suspends once per low episode, stopping each source before recording the gap.
        if (free < suspendBelow && !diskLow) {
            diskLow = true;
            emit(Event::Warning{"disk almost full (" + std::to_string(mb) + " MB): recording suspended"});
            for (TrackID track : tracks) {
                stopSource(track);
                core->stop(track, GapReason::diskFull, diskFullDetail);
                retryAt[track] = t + diskFullRetry;
            }
        }
        // Between 50 and 100 MB diskLow keeps its value. For example, a disk that dropped low and
        // then rose to 70 MB stays low, so each retry writes another disk-full gap; at 120 MB the
        // next retry starts the track.
        if (free > resumeAbove) diskLow = false;
        // The warning fires once until free space rises above 500 MB.
        if (free < warnBelow && !diskWarned) {
            diskWarned = true;
            emit(Event::Warning{"low disk space: " + std::to_string(mb) + " MB free"});
            note("disk_low", Json{{"free_mb", mb}});
        }
        if (free > rearmAbove) diskWarned = false;
    }

    void checkStall(TrackID track, double t) {
        // A track that never delivered audio counts its silence from startedAt alone.
        const double last = core->lastAudio(track).value_or(never);
        const auto started = startedAt.find(track);
        // Silence is measured from the later of the last audio and the source's start. For
        // example, started at 10 with no audio and t 17 gives 7.
        const double silence = t - std::max(last, started == startedAt.end() ? never : started->second);
        const bool running = core->isRunning(track);
        // A running track must stay silent longer than stallSeconds; a track not yet running,
        // longer than startTimeout.
        if (!(running ? silence > stallSeconds : silence > startTimeout)) return;
        // The recording took the track down itself (a failed write or commit): that cause, not the silence
        // that followed, is what the gap must say.
        if (!running && !core->isArmed(track)) {
            const auto down = core->status(track);
            if (down && down->downReason && down->downDetail) {
                if (const auto reason = parseGapReason(*down->downReason)) {
                    rebuild(track, *reason, *down->downDetail);
                    return;
                }
            }
        }
        const auto& hint = core->discontinuityHint;
        // Inside the discontinuity window set by a wake or suspension, silence is blamed on sleep;
        // otherwise on the stream.
        const GapReason reason = hint && t <= hint->until ? GapReason::sleep : GapReason::streamError;
        rebuild(track, reason, "no audio for " + fixed(silence, 1) + " s");
    }

    void rebuild(TrackID track, GapReason reason, const std::string& detail) {
        onQueue();
        // Rebuilds are ignored while idle, paused or asleep; wake and resume start the tracks
        // themselves.
        if (!core || !clock || core->paused() || sleeping) return;
        stopSource(track);
        core->stop(track, reason, detail);
        note("rebuild", Json{{"track", rawValue(track)}, {"reason", rawValue(reason)}, {"detail", detail}});
        // An existing notice is kept, so the rebuilt time counts from the first cause, not from a
        // retry.
        if (!rebuildNoticed.contains(track)) rebuildNoticed[track] = Notice{now(), detail, generation[track]};
        emitStream(track, StreamState::stopped, Json{{"reason", rawValue(reason)}, {"detail", detail}});
        // A start that fails here leaves its own retry time, so tick keeps trying.
        startTrack(track);
    }

    void scheduleRebuild(TrackID track, GapReason reason, const std::string& detail) {
        // Notifications within the debounce coalesce into one rebuild that uses the last reason.
        const bool pending = pendingRebuild.contains(track);
        pendingRebuild[track] = {reason, detail};
        // now() needs a clock, so no notice is made without one.
        if (!rebuildNoticed.contains(track) && clock) {
            rebuildNoticed[track] = Notice{now(), detail, generation[track]};
        }
        if (pending) return;
        // The delayed job holds the recording serial through later, so it never rebuilds in a
        // later recording.
        later(debounce, [track](State& self) {
            auto request = self.pendingRebuild.find(track);
            if (request == self.pendingRebuild.end()) return;
            const auto [reason, detail] = request->second;
            self.pendingRebuild.erase(request);
            self.rebuild(track, reason, detail);
        });
    }

    void deviceChanged(const DeviceMonitor::Change& change) {
        onQueue();
        if (!core) return;
        CA ca(platform.audio);
        using Kind = DeviceMonitor::Change::Kind;
        // Only tracks whose watched device matches get a rebuild.
        auto rebuildWatching = [&](ObjectID device, const std::function<std::string(TrackID)>& detail) {
            for (TrackID track : tracks) {
                auto w = watched.find(track);
                if (w != watched.end() && w->second == device) {
                    scheduleRebuild(track, GapReason::deviceChange, detail(track));
                }
            }
        };
        // A missing default shows as "none" in the detail.
        auto defaultName = [&](std::optional<ObjectID> device) { return device ? ca.name(*device) : "none"; };
        std::string name;
        switch (change.kind) {
        case Kind::deviceGone:
            rebuildWatching(change.device, [&](TrackID track) {
                return side(track) + " device " + ca.name(change.device) + " disappeared";
            });
            name = "deviceGone(" + std::to_string(change.device) + ")";
            break;
        case Kind::formatChanged:
            rebuildWatching(change.device, [](TrackID track) { return side(track) + " device format changed"; });
            name = "formatChanged(" + std::to_string(change.device) + ")";
            break;
        case Kind::defaultInput:
            if (has(TrackID::localMic)) {
                scheduleRebuild(TrackID::localMic, GapReason::deviceChange,
                                "default input changed to " + defaultName(ca.defaultInput()));
            }
            name = "defaultInput";
            break;
        case Kind::defaultOutput:
            if (has(TrackID::remoteAudio)) {
                scheduleRebuild(TrackID::remoteAudio, GapReason::deviceChange,
                                "default output changed to " + defaultName(ca.defaultOutput()));
            }
            name = "defaultOutput";
            break;
        case Kind::deviceList:
            for (TrackID track : tracks) {
                auto w = watched.find(track);
                // Every device-list change checks each watched device's liveness, because the list
                // notification does not say which device left.
                if (w != watched.end() && !ca.isAlive(w->second)) {
                    scheduleRebuild(track, GapReason::deviceChange, side(track) + " device disappeared");
                }
            }
            name = "deviceList";
            break;
        }
        // Every change is noted, even when no track was affected.
        note("device_event", Json{{"change", name}});
    }

    void willSleep() {
        onQueue();
        if (!core) return;
        // Tracks with a source, and those waiting for a retry.
        for (TrackID track : tracks) {
            const bool hadSource = sources.contains(track);
            if (hadSource) stopSource(track);
            // A track without a source also gets a sleep gap when it is waiting for a retry, but
            // not when it is running or paused.
            if (hadSource || (!core->isRunning(track) && !core->paused())) {
                core->stop(track, GapReason::sleep, sleepDetail);
            }
        }
        // The sleeping flag blocks startTrack, rebuild and the tick's retries until the wake.
        sleeping = true;
        ++sleepSerial;
        powerChanged(PowerState::willSleep);
    }

    void didWake() {
        onQueue();
        if (!core || !clock) return;
        sleeping = false;
        ++sleepSerial;
        const double t = now();
        core->discontinuityHint = SessionCore::DiscontinuityHint{GapReason::sleep, t + hintSeconds};
        powerChanged(PowerState::didWake);
        for (TrackID track : tracks) {
            // Every track gets a fresh "wake" notice, replacing any earlier one, so its first new
            // batch reports the rebuild.
            rebuildNoticed[track] = Notice{t, "wake", generation[track]};
            startTrack(track);
        }
    }

    // ---- status ----

    Json status() {
        // Runs on the capture queue, since statusValues asserts it; tick is its caller.
        Json s = statusValues().json();
        addMicFacts(s);
        return s;
    }

    void publishStatus() { board->publish(statusValues()); }

    StatusValues statusValues() const {
        onQueue();
        // With no recording, the default values give the idle JSON.
        if (!core || !clock) return StatusValues{};
        StatusValues values;
        values.recording = true;
        values.paused = core->paused();
        values.recordingID = core->meta().recordingID;
        values.dir = core->dir();
        values.startedAt = core->meta().startedAt;
        values.chunks = core->chunkCount();
        values.gaps = core->gapCount();
        // Counted only while the assertion both exists and is held.
        values.sleepPrevented = assertion && assertion->held();
        values.diskLow = diskLow;
        values.clock = clock;
        for (TrackID track : tracks) {
            if (auto s = core->status(track)) values.tracks.push_back(std::move(*s));
        }
        return values;
    }
};

LiveRecorder::LiveRecorder(std::filesystem::path dataDir, Platform platform)
    : dataDir_(std::move(dataDir)),
      queue_(std::make_shared<PublishingQueue>(platform.makeQueue(queueLabel))),
      teardownQueue_(platform.makeQueue(teardownQueueLabel)),
      teardownGroup_(platform.makeGroup()),
      powerQueue_(platform.makeQueue(powerQueueLabel)),
      micUsersQueue_(platform.makeQueue(micUsersQueueLabel)),
      board_(std::make_shared<StatusBoard>()) {
    // Missing free-space and wall-clock functions fall back to the system ones before State copies
    // the platform.
    if (!platform.freeBytes) platform.freeBytes = SystemInfo::freeBytes;
    if (!platform.wallClock) platform.wallClock = [] { return std::chrono::system_clock::now(); };
    state_ = std::make_shared<State>(dataDir_, std::move(platform), queue_, *teardownQueue_, *teardownGroup_);
    state_->board = board_;
    // Captures this, so State reaches the recorder's mic-fact cache.
    state_->addMicFacts = [this](Json& status) { addMicFacts(status); };
    std::weak_ptr<State> weak = state_;
    // Set before the sync below, which is the first task handed to the queue.
    static_cast<PublishingQueue&>(*queue_).setAfterTask([weak] {
        if (auto self = weak.lock()) self->publishStatus();
    });
    queue_->sync([] {});  // the board starts with the idle status
    std::weak_ptr<Executor> capture = queue_;
    // The monitor lives on the capture queue, so its changes arrive where deviceChanged asserts it
    // runs.
    state_->monitor = std::make_unique<DeviceMonitor>(state_->platform.audio, *queue_,
                                                      [weak](DeviceMonitor::Change change) {
                                                          if (auto self = weak.lock()) self->deviceChanged(change);
                                                      });
    // Will-sleep waits for the capture queue, so the machine sleeps only once the sources are down.
    state_->power = std::make_unique<PowerMonitor>(
        state_->platform.power, *powerQueue_, [weak, capture](PowerMonitor::Event event) {
            auto queue = capture.lock();
            if (!queue) return;
            if (event == PowerMonitor::Event::willSleep) {
                queue->sync([&] {
                    if (auto self = weak.lock()) self->willSleep();
                });
            } else {
                // Wake needs no waiting, so it is posted.
                queue->async([weak] {
                    if (auto self = weak.lock()) self->didWake();
                });
            }
        });
}

LiveRecorder::~LiveRecorder() {
    // Sources are stopped and the core is dropped on the capture queue, without a finish.
    queue_->sync([&] { state_->shutdown(); });
    // Power and teardown work still queued finds the recording gone; their threads end here, not on the
    // capture queue.
    micUsersQueue_.reset();
    powerQueue_.reset();
    teardownQueue_.reset();
    state_.reset();
    queue_.reset();
}

void LiveRecorder::setOnEvent(EventHandler handler) {
    // Handlers are swapped on the capture queue, so they never change during a task.
    queue_->sync([&] { state_->onEvent = std::move(handler); });
}

void LiveRecorder::setSampleTap(SampleTap tap) {
    queue_->sync([&] { state_->sampleTap = std::move(tap); });
}

void LiveRecorder::setOnStatus(StatusHandler handler) {
    queue_->sync([&] { state_->onStatus = std::move(handler); });
}

void LiveRecorder::setWantsStatus(std::function<bool()> wants) {
    queue_->sync([&] { state_->wantsStatus = std::move(wants); });
}

void LiveRecorder::setStatusEventInterval(double seconds) {
    queue_->sync([&] { state_->statusEventInterval = seconds; });
}

bool LiveRecorder::isRecording() {
    // The answer comes from the capture queue, so it waits for any running task.
    return queue_->syncResult([&] { return state_->core != nullptr; });
}

LiveRecorder::Started LiveRecorder::start(const StartOptions& options) {
    return queue_->syncResult([&] { return state_->start(options); });
}

SessionCore::FinishResult LiveRecorder::stop(const std::string& endedBy) {
    return queue_->syncResult([&] { return state_->stop(endedBy); });
}

void LiveRecorder::pause() {
    queue_->sync([&] { state_->pause(); });
}

void LiveRecorder::resume() {
    queue_->sync([&] { state_->resume(); });
}

Json LiveRecorder::status() {
    // The board's last snapshot, so the call never waits for the capture queue.
    Json status = board_->lastStatus();
    addMicFacts(status);
    return status;
}

void LiveRecorder::addMicFacts(Json& status) {
    auto read = [&audio = state_->platform.audio, &microphone = state_->platform.microphone,
                 pid = state_->platform.ownPID] {
        return std::pair(AudioProcesses::micUsersJSON(audio, pid),
                         std::string(rawValue(MicSource::permission(microphone))));
    };
    // On the first call, the list is read synchronously on the mic-users queue with the lock
    // released. Later calls return the last list and queue one refresh at a time, so an answer can
    // be one list behind.
    std::unique_lock lock(board_->mutex);
    if (!board_->micUsers) {
        lock.unlock();
        auto [users, permission] = micUsersQueue_->syncResult(read);
        lock.lock();
        board_->micUsers = std::move(users);
        board_->micPermission = std::move(permission);
    } else if (!board_->listing) {
        board_->listing = true;
        // The board is held weakly, so a refresh finishing after the recorder is gone changes
        // nothing.
        micUsersQueue_->async([weak = std::weak_ptr<StatusBoard>(board_), read] {
            auto [users, permission] = read();
            if (auto board = weak.lock()) {
                std::lock_guard guard(board->mutex);
                board->micUsers = std::move(users);
                board->micPermission = std::move(permission);
                board->listing = false;
            }
        });
    }
    // The lock is held here on both paths, so the values copied are consistent.
    status["mic_users"] = *board_->micUsers;
    status["mic_permission"] = board_->micPermission;
}

void LiveRecorder::simulateSleep(double seconds) {
    queue_->sync([&] {
        State& state = *state_;
        // Fails unless a recording exists, before any sleep is simulated.
        if (!state.core) throw LiveError::notRecording();
        state.willSleep();
        // A wake that came meanwhile (or a later sleep) owns the wake-up; this one then does nothing.
        state.later(seconds, [serial = state.sleepSerial](State& self) {
            if (self.sleeping && self.sleepSerial == serial) self.didWake();
        });
    });
}

} // namespace morvaglint::recorder
