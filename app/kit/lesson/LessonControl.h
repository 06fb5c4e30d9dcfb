#pragma once
// The lesson in progress: its state machine, the commands that start, stop, pause, resume, discard and
// confirm it through the recorder daemon and the uploads, and the recorder status poll that feeds
// the machine. What the lesson does to other parts (proposals, the update gate, the process activity,
// the uploads) leaves through the hooks its owner sets.
#include "app/kit/lesson/CallDetector.h"
#include "app/kit/lesson/LessonMachine.h"
#include "app/kit/recorder/RecorderClient.h"
#include "app/kit/support/Async.h"
#include "app/kit/support/Clock.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/support/Signal.h"
#include "app/kit/upload/UploadItem.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app {

// Thread: the main executor, for every field and every call. Recorder requests run on the recorder
// executor; results come back to the main executor as tasks that do nothing once the unit is gone.
class LessonControl {
public:
    struct Seams {
        Executor& main;
        Executor& recorderQ;
        const Clock& clock;
        std::shared_ptr<RecorderControl> recorder;
        std::filesystem::path recordingsDir;   // where a recording without a stated folder lies
        std::string appVersion;
        std::string appBuild;
    };

    // Who records, in which language: read at each start.
    struct Profile {
        std::string role;
        std::string language;
    };

    // What the lesson tells its owner; each is optional and called on the main executor, never re-entered.
    struct Hooks {
        std::function<Profile()> profile;
        // True while a start must be refused (an update installs).
        std::function<bool()> startBlocked;
        // An automatic start for this call application failed.
        std::function<void(const CallDetector::App&)> autoStartFailed;
        // The user said this recording is a lesson.
        std::function<void(const std::string& recordingID)> confirmed;
        // A stop is asked for, before and after the machine takes it.
        std::function<void(std::string_view endedBy)> stopAsked;
        std::function<void(std::string_view endedBy)> stopRequested;
        std::function<void()> stopFailed;
        // The recording has stopped: before the machine takes it, and after the stopped recording was
        // discarded when that was asked for.
        std::function<void()> stopping;
        std::function<void(const std::string& recordingID)> stopped;
        // A discard of the current recording begins; `userEnded` when the recording ended by the user's hand.
        std::function<void()> discarding;
        std::function<void()> userEnded;
        // The upload list, for the folder of a recording being discarded.
        std::function<const std::vector<UploadItem>&()> uploads;
        // What the lesson does to the uploads: a recording to send, one the user said is a lesson, one to
        // throw away, and a nudge to the pump after any other change.
        std::function<void(const std::string& recordingID, const std::string& dir)> enqueue;
        std::function<void(const std::string& recordingID, const std::string& dir, const std::string& via)>
            enqueueConfirmed;
        std::function<void(const std::string& recordingID, std::optional<std::string> dir)> discard;
        std::function<void()> kick;
        // After each event: the recording flag first (for other threads), then the machine's effects.
        std::function<void(bool recording)> recording;
        std::function<void()> applied;
        // A recorder status arrived, before and after the machine took it; the recorder cannot be reached.
        std::function<void(const RecorderStatus&, SteadyTime now)> statusArriving;
        std::function<void(const RecorderStatus&, SteadyTime now)> polled;
        std::function<void()> unreachable;
    };

    static constexpr std::chrono::milliseconds pollEvery{1000};
    static constexpr std::chrono::milliseconds statusTimeout{3000};
    static constexpr Seconds blindGap{5};      // a longer gap between statuses is logged
    static constexpr Seconds spawnThrottle{5}; // between daemon start attempts
    static constexpr std::chrono::milliseconds startTimeout{20000};
    static constexpr std::chrono::milliseconds stopTimeout{40000};
    static constexpr std::chrono::milliseconds pauseTimeout{15000};

    explicit LessonControl(Seams seams);
    // Cancels the poll.
    ~LessonControl();
    LessonControl(const LessonControl&) = delete;
    LessonControl& operator=(const LessonControl&) = delete;

    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // Told after every event the machine took; `recordingChanged` when recording starts or ends.
    Signal<>& changed() { return changed_; }
    Signal<bool>& recordingChanged() { return recordingChanged_; }

    void startPolling();
    void stopPolling();

    // `autoApp`: the call application an automatic start records.
    void requestStart(std::optional<std::vector<Json>> signals, const std::string& mode,
                      std::optional<std::string> confirmVia, std::optional<CallDetector::App> autoApp);
    void confirmLesson(const std::string& recordingID, const std::string& via);
    void stopLesson(const std::string& endedBy);
    void discardLesson(std::optional<std::string> recordingID);
    void discardStopped(const std::string& recordingID);
    void pauseLesson() { pauseResume(true); }
    void resumeLesson() { pauseResume(false); }
    void dismissError();
    void apply(const LessonMachine::Event& event);

    // Puts a machine on show as it is, without its effects.
    void showMachine(LessonMachine machine) { machine_ = std::move(machine); }

    const LessonMachine& machine() const { return machine_; }
    // When the last recorder status arrived.
    std::optional<SteadyTime> lastPoll() const { return lastPoll_; }

private:
    using Hop = Owner<LessonControl>::Handle;
    struct PollTimer {
        std::atomic<bool> cancelled{false};
    };

    static void schedulePoll(std::shared_ptr<PollTimer> timer, SteadyTime due, Executor& recorderQ, const Clock& clock,
                             std::shared_ptr<RecorderControl> recorder, Hop hop);
    static void pollOnce(RecorderControl& recorder, const Hop& hop);
    void polled(const RecorderStatus& status);
    void unreachable(const std::string& message);
    void startSucceeded(const std::string& recordingID, const std::string& dir, std::optional<std::string> confirmVia);
    void startFailed(const std::string& text, const std::optional<CallDetector::App>& autoApp);
    void stopSucceeded(const std::string& recordingID);
    void pauseResume(bool pausing);

    Executor& main_;
    Executor& recorderQ_;
    const Clock& clock_;
    SequenceChecker sequence_;
    const std::shared_ptr<RecorderControl> recorder_;
    const std::filesystem::path recordingsDir_;
    const std::string appVersion_;
    const std::string appBuild_;
    Hooks hooks_;

    Signal<> changed_;
    Signal<bool> recordingChanged_;

    LessonMachine machine_;
    std::optional<std::string> discardAfterStop_;
    // Intervals are measured on the steady clock: a step of the wall clock must not stretch or skip them.
    std::shared_ptr<PollTimer> pollTimer_;
    std::optional<SteadyTime> lastPoll_;
    std::optional<SteadyTime> lastSpawnAttempt_;
    std::vector<MicApp> lastMics_;
    Owner<LessonControl> owner_{main_, *this};
};

} // namespace morvaglint::app
