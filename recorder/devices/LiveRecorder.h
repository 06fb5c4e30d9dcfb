#pragma once
// The capture controller: at most one live recording at a time, its two tracks fed from their capture
// sources and kept alive through stalls, device changes, timestamp storms, sleep and a nearly full disk.
// Every moment lost on the way becomes a declared gap with its reason.
#include "recorder/core/ISOTime.h"
#include "recorder/core/Json.h"
#include "recorder/core/Ledger.h"
#include "recorder/core/RecordingMeta.h"
#include "recorder/core/Session.h"
#include "recorder/devices/HostClock.h"
#include "recorder/devices/audio/AudioHardware.h"
#include "recorder/devices/audio/MicAuthorization.h"
#include "recorder/devices/dispatch/Executor.h"
#include "recorder/devices/power/PowerHardware.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvaglint::recorder {

class LiveError : public std::runtime_error {
public:
    static LiveError alreadyRunning() { return LiveError("a recording is already running"); }
    static LiveError notRecording() { return LiveError("not recording"); }
    // n = freeBytes / 1,000,000.
    static LiveError lowDisk(int64_t freeBytes);

    std::string description() const { return what(); }

private:
    explicit LiveError(const std::string& description) : std::runtime_error(description) {}
};

// The recorder's own state, the status reply's "state".
enum class RecorderState { idle, recording, paused };
inline constexpr std::array allRecorderStates{RecorderState::idle, RecorderState::recording, RecorderState::paused};
std::string_view rawValue(RecorderState state);
std::optional<RecorderState> parseRecorderState(std::string_view raw);

// A capture source's lifecycle, the "state" of a stream event.
enum class StreamState { started, failed, stopped, rebuilt };
inline constexpr std::array allStreamStates{StreamState::started, StreamState::failed, StreamState::stopped,
                                            StreamState::rebuilt};
std::string_view rawValue(StreamState state);
std::optional<StreamState> parseStreamState(std::string_view raw);

// A system sleep and the wake after it: the power event's "what" and the journal's power note's "state".
enum class PowerState { willSleep, didWake };
inline constexpr std::array allPowerStates{PowerState::willSleep, PowerState::didWake};
std::string_view rawValue(PowerState state);
std::optional<PowerState> parsePowerState(std::string_view raw);

// Public operations may be called from any thread except the capture queue (they enter it synchronously
// and the caller blocks); the callbacks run on the capture queue and must neither block nor call them.
class LiveRecorder {
public:
    static constexpr double stallSeconds = 2.0;   // a running track may be silent this long
    static constexpr double startTimeout = 3.0;   // a new source may take this long to deliver
    static constexpr double debounce = 0.3;       // device-change rebuilds wait this long
    static constexpr double tickInterval = 0.5;
    static constexpr double teardownWait = 3.0;   // stop() waits at most this long for sources to stop
    static constexpr int64_t minStartBytes = 100'000'000;
    static constexpr const char* queueLabel = "app.morvaglint.session";
    static constexpr const char* teardownQueueLabel = "app.morvaglint.teardown";
    static constexpr const char* powerQueueLabel = "app.morvaglint.power";
    static constexpr const char* micUsersQueueLabel = "app.morvaglint.mic-users";
    static constexpr const char* assertionReason = "Morvaglint is recording a lesson";

    struct StartOptions {
        std::string role = "student";
        std::string language = "es";
        std::string appVersion = recorderVersion;
        std::optional<std::string> appBuild;
        std::string mode = "manual";
        std::vector<Signal> signals;  // empty: one signal made from the mode
        std::vector<TrackID> tracks{TrackID::localMic, TrackID::remoteAudio};
    };

    struct Event {
        // Source lifecycle. state / details:
        //   started {"device"}, failed {"reason": "permission_denied"} or {"error"},
        //   stopped {"reason", "detail"}, rebuilt {"seconds", "cause", "device"}.
        struct Stream {
            TrackID track;
            StreamState state;
            Json details = Json::object();
            bool operator==(const Stream&) const = default;
        };
        struct Power {
            PowerState state;
            bool operator==(const Power&) const = default;
        };
        struct Warning {
            std::string message;
            bool operator==(const Warning&) const = default;
        };

        // Every event of the live SessionCore, forwarded unchanged; then the controller's own.
        using Value = std::variant<SessionEvent, Stream, Power, Warning>;
        Value value;

        template <class T> const T* as() const { return std::get_if<T>(&value); }
        bool operator==(const Event&) const = default;
    };

    // What start() hands back of the new recording. The clock may be read from any thread.
    struct Started {
        std::string recordingID;
        std::filesystem::path dir;
        std::shared_ptr<RecordingClock> clock;  // lesson seconds since the start
    };

    // What the recorder runs on: the program's real backends (SystemPlatform.h), or simulated ones in tests.
    // Everything referenced must outlive the recorder.
    struct Platform {
        AudioHardware& audio;
        MicAuthorization& microphone;
        PowerHardware& power;
        HostClock& hostClock;
        QueueFactory makeQueue;  // the capture, teardown and power queues
        GroupFactory makeGroup;  // the teardown group
        std::function<std::optional<int64_t>(const std::filesystem::path&)> freeBytes;  // none: unknown
        std::function<WallTime()> wallClock;
        int32_t ownPID = 0;  // left out of the system-audio tap and of "mic_users"
    };

    using EventHandler = std::function<void(const Event&)>;
    // (track, mono samples, rate in Hz, lesson time of the batch when known), after it was ingested.
    using SampleTap = std::function<void(TrackID, const std::vector<float>&, double, std::optional<double>)>;
    using StatusHandler = std::function<void(const Json&)>;

    // Makes the queues and the monitors; starts nothing.
    LiveRecorder(std::filesystem::path dataDir, Platform platform);
    // Stops a running recording's sources and supervision without finishing it (the journal keeps it
    // recoverable); owners that want a manifest call stop() first.
    ~LiveRecorder();
    LiveRecorder(const LiveRecorder&) = delete;
    LiveRecorder& operator=(const LiveRecorder&) = delete;

    // Settable at any time; they take effect for the next callback.
    void setOnEvent(EventHandler handler);
    void setSampleTap(SampleTap tap);
    // Called at most every statusEventInterval seconds while recording, with status(), when wantsStatus()
    // answers true (no wantsStatus: always).
    void setOnStatus(StatusHandler handler);
    void setWantsStatus(std::function<bool()> wants);
    void setStatusEventInterval(double seconds);  // default 1.0

    const std::filesystem::path& dataDir() const { return dataDir_; }
    std::filesystem::path recordingsDir() const { return dataDir_ / "recordings"; }

    // True while a recording exists, recording or paused.
    bool isRecording();
    // Opens a recording under recordingsDir() and starts every track of the options. Throws LiveError
    // (already running, not enough disk space), or the error of the folder's creation, the device id or
    // the SessionCore, unchanged; the recorder then stays idle.
    Started start(const StartOptions& options);
    // Stops every source (waiting at most teardownWait for them) and finishes the recording. Throws
    // LiveError::notRecording or the finish's error; the recorder is idle afterwards either way.
    SessionCore::FinishResult stop(const std::string& endedBy);
    // Idempotent; throw LiveError::notRecording while idle.
    void pause();
    void resume();
    // Idle: "state", "mic_permission", "mic_users". Recording or paused: "state", "recording_id", "dir",
    // "started_at", "elapsed_s", "tracks", "chunks", "gaps", "sleep_prevented", "mic_permission",
    // "mic_users", "disk_low". Never enters the capture queue: it is the status that queue left after its
    // last task, the elapsed time read afresh. "mic_users" and "mic_permission" are what the sound server
    // said last; each call asks it again in the background, so no call waits for it but the first.
    Json status();
    // Handles a system sleep now and the wake `seconds` later, unless the system woke (or slept again)
    // meanwhile; returns once the sleep is handled. Throws LiveError::notRecording while idle.
    void simulateSleep(double seconds);

private:
    struct State;
    struct StatusBoard;

    // Adds "mic_users" and "mic_permission" as last listed, and asks for them anew; the first call waits.
    void addMicFacts(Json& status);

    const std::filesystem::path dataDir_;
    std::shared_ptr<Executor> queue_;
    std::unique_ptr<Executor> teardownQueue_;
    std::unique_ptr<Group> teardownGroup_;
    std::unique_ptr<Executor> powerQueue_;
    std::unique_ptr<Executor> micUsersQueue_;
    // Any thread (its own lock); shared with the state and the microphone-users queue.
    std::shared_ptr<StatusBoard> board_;
    // Touched on the capture queue only; callbacks hold it weakly.
    std::shared_ptr<State> state_;
};

} // namespace morvaglint::recorder
