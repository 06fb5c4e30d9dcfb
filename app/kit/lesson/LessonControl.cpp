#include "app/kit/lesson/LessonControl.h"

#include "app/kit/support/Log.h"

#include <algorithm>
#include <unordered_set>

namespace morvaglint::app {

namespace {

using Pending = LessonMachine::Pending;

constexpr std::string_view menuButtonDetail = "Morvaglint menu: «Начать урок»";

std::string joinedNames(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

// "mic: nobody" or the users' labels, then the call applications among them.
std::string micUsersLine(const std::vector<MicApp>& mics) {
    std::vector<std::string> labels;
    for (const auto& mic : mics) labels.push_back(mic.label());
    std::string line = "mic: " + (labels.empty() ? std::string("nobody") : joinedNames(labels));
    std::vector<std::string> names;
    for (const auto& app : CallDetector::callApps(mics)) names.push_back(app.name);
    if (!names.empty()) line += " -> call apps: " + joinedNames(names);
    return line;
}

bool sameMicUsers(const std::vector<MicApp>& a, const std::vector<MicApp>& b) {
    return std::unordered_set<MicApp>(a.begin(), a.end()) == std::unordered_set<MicApp>(b.begin(), b.end());
}

template <class F, class... Args> void callHook(const F& hook, Args&&... args) {
    if (hook) hook(std::forward<Args>(args)...);
}

} // namespace

LessonControl::LessonControl(Seams seams)
    : main_(seams.main), recorderQ_(seams.recorderQ), clock_(seams.clock), sequence_(seams.main),
      recorder_(std::move(seams.recorder)), recordingsDir_(std::move(seams.recordingsDir)),
      appVersion_(std::move(seams.appVersion)), appBuild_(std::move(seams.appBuild)) {}

LessonControl::~LessonControl() {
    stopPolling();
}

// MARK: the machine

void LessonControl::apply(const LessonMachine::Event& event) {
    sequence_.check();
    const bool wasRecording = machine_.isRecording();
    const auto effects = machine_.handle(event);
    const bool recording = machine_.isRecording();
    callHook(hooks_.recording, recording);
    changed_.emit();
    if (recording != wasRecording) recordingChanged_.emit(recording);
    for (const auto& effect : effects) {
        if (const auto* enqueue = std::get_if<LessonMachine::Enqueue>(&effect)) {
            const std::string dir =
                enqueue->dir.empty() ? (recordingsDir_ / enqueue->recordingID).string() : enqueue->dir;
            callHook(hooks_.enqueue, enqueue->recordingID, dir);
        } else {
            callHook(hooks_.kick);
        }
    }
    callHook(hooks_.applied);
}

// MARK: the status poll

void LessonControl::startPolling() {
    sequence_.check();
    pollTimer_ = std::make_shared<PollTimer>();
    schedulePoll(pollTimer_, clock_.uptime(), recorderQ_, clock_, recorder_, owner_.handle());
}

void LessonControl::stopPolling() {
    sequence_.check();
    if (!pollTimer_) return;
    pollTimer_->cancelled = true;
    pollTimer_.reset();
}

void LessonControl::schedulePoll(std::shared_ptr<PollTimer> timer, SteadyTime due, Executor& recorderQ,
                                 const Clock& clock, std::shared_ptr<RecorderControl> recorder, Hop hop) {
    const auto delay = std::max(due - clock.uptime(), SteadyTime::duration::zero());
    recorderQ.postAfter(delay, [timer, due, &recorderQ, &clock, recorder, hop] {
        if (timer->cancelled) return;
        pollOnce(*recorder, hop);
        // Deadlines missed while a request ran merge into one, due at once.
        const SteadyTime now = clock.uptime();
        SteadyTime next = due + pollEvery;
        if (next < now) next = now;
        schedulePoll(timer, next, recorderQ, clock, recorder, hop);
    });
}

void LessonControl::pollOnce(RecorderControl& recorder, const Hop& hop) {
    std::string error;
    try {
        hop.post([status = recorder.status(statusTimeout)](LessonControl& self) { self.polled(status); });
        return;
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    hop.post([error](LessonControl& self) { self.unreachable(error); });
}

void LessonControl::polled(const RecorderStatus& status) {
    sequence_.check();
    const SteadyTime now = clock_.uptime();
    if (lastPoll_) {
        const Seconds gap = secondsBetween(*lastPoll_, now);
        if (gap > blindGap) {
            log("poll: " + std::to_string(static_cast<int64_t>(gap.count())) +
                " s since the previous recorder status (the call detector was blind)");
        }
    }
    lastPoll_ = now;
    callHook(hooks_.statusArriving, status, now);
    if (!sameMicUsers(status.micApps, lastMics_)) {
        log(micUsersLine(status.micApps));
        lastMics_ = status.micApps;
    }
    apply(LessonMachine::Polled{status});
    callHook(hooks_.polled, status, now);
}

void LessonControl::unreachable(const std::string& message) {
    sequence_.check();
    callHook(hooks_.unreachable);
    apply(LessonMachine::Unreachable{message});
    const SteadyTime now = clock_.uptime();
    if (lastSpawnAttempt_ && secondsBetween(*lastSpawnAttempt_, now) <= spawnThrottle) return;
    lastSpawnAttempt_ = now;
    recorderQ_.post([recorder = recorder_, hop = owner_.handle()] {
        try {
            recorder->ensureDaemon();
        } catch (const std::exception& failure) {
            const std::string error = failure.what();
            log("recorder: cannot start: " + error);
            hop.post([error](LessonControl& self) { self.apply(LessonMachine::Unreachable{error}); });
        }
    });
}

// MARK: start

void LessonControl::requestStart(std::optional<std::vector<Json>> signals, const std::string& mode,
                                 std::optional<std::string> confirmVia, std::optional<CallDetector::App> autoApp) {
    sequence_.check();
    if ((hooks_.startBlocked && hooks_.startBlocked()) || machine_.pending != Pending::none || !machine_.recorder ||
        machine_.isRecording())
        return;
    apply(LessonMachine::StartRequested{});

    Profile profile = hooks_.profile ? hooks_.profile() : Profile{};
    StartRequest request{.role = std::move(profile.role),
                         .language = std::move(profile.language),
                         .mode = mode,
                         .appVersion = appVersion_,
                         .appBuild = appBuild_,
                         .startSignals = {}};
    if (signals)
        request.startSignals = std::move(*signals);
    else
        request.startSignals.push_back(StartSignal{StartSignal::Kind::menuButton, clock_.now(), std::nullopt,
                                                   std::string(menuButtonDetail)}
                                           .toJSON());
    recorderQ_.post([recorder = recorder_, hop = owner_.handle(), request = std::move(request),
                     confirmVia = std::move(confirmVia), autoApp = std::move(autoApp)] {
        std::string failure;
        try {
            recorder->ensureDaemon();
            const StartReply started = recorder->start(request, startTimeout);
            log("start: " + started.recordingID + " role " + request.role + " lang " + request.language +
                " mode " + request.mode);
            hop.post([started, confirmVia](LessonControl& self) {
                self.startSucceeded(started.recordingID, started.dir, confirmVia);
            });
            return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        log("start failed: " + failure);
        hop.post([failure, autoApp](LessonControl& self) { self.startFailed(failure, autoApp); });
    });
}

void LessonControl::startSucceeded(const std::string& recordingID, const std::string& dir,
                                   std::optional<std::string> confirmVia) {
    sequence_.check();
    apply(LessonMachine::Started{recordingID, dir});
    if (confirmVia) confirmLesson(recordingID, *confirmVia);
}

void LessonControl::startFailed(const std::string& text, const std::optional<CallDetector::App>& autoApp) {
    sequence_.check();
    apply(LessonMachine::StartFailed{text});
    if (autoApp) callHook(hooks_.autoStartFailed, *autoApp);
}

// MARK: confirm

void LessonControl::confirmLesson(const std::string& recordingID, const std::string& via) {
    sequence_.check();
    callHook(hooks_.confirmed, recordingID);
    callHook(hooks_.enqueueConfirmed, recordingID, (recordingsDir_ / recordingID).string(), via);
}

// MARK: stop

void LessonControl::stopLesson(const std::string& endedBy) {
    sequence_.check();
    if (machine_.pending != Pending::none || !machine_.isRecording()) return;
    callHook(hooks_.stopAsked, endedBy);
    const std::string id = machine_.latestRecordingID().value_or(std::string());
    apply(LessonMachine::StopRequested{});
    callHook(hooks_.stopRequested, endedBy);

    recorderQ_.post([recorder = recorder_, hop = owner_.handle(), id, endedBy] {
        std::string failure;
        try {
            const StopReply stopped = recorder->stop(StopRequest{endedBy}, stopTimeout);
            log("stop: " + id + " " + stopped.summary() + ", ended_by " + endedBy);
            hop.post([id](LessonControl& self) { self.stopSucceeded(id); });
            return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        hop.post([failure](LessonControl& self) {
            self.discardAfterStop_.reset();
            callHook(self.hooks_.stopFailed);
            self.apply(LessonMachine::StopFailed{failure});
        });
    });
}

void LessonControl::stopSucceeded(const std::string& recordingID) {
    sequence_.check();
    callHook(hooks_.stopping);
    apply(LessonMachine::Stopped{recordingID});
    const auto discard = std::exchange(discardAfterStop_, std::nullopt);
    if (discard == recordingID) discardStopped(recordingID);
    callHook(hooks_.stopped, recordingID);
}

// MARK: discard

void LessonControl::discardLesson(std::optional<std::string> recordingID) {
    sequence_.check();
    const std::optional<std::string> recorderID = machine_.recorder ? machine_.recorder->recordingID : std::nullopt;
    const std::optional<std::string> target = recordingID ? recordingID : machine_.latestRecordingID();
    if (!target) return;
    if (machine_.isRecording() && recorderID != target) {
        // An older recording: the one being recorded keeps its marker, proposals and call.
        discardStopped(*target);
        return;
    }
    callHook(hooks_.discarding);
    if (machine_.isRecording()) {
        if (machine_.pending != Pending::none) return;
        log("discard: " + *target + " — stopping the recording first");
        discardAfterStop_ = *target;
        stopLesson(std::string(RecorderEndedBy::notALesson));
        return;
    }
    callHook(hooks_.userEnded);
    discardStopped(*target);
}

void LessonControl::discardStopped(const std::string& recordingID) {
    sequence_.check();
    std::optional<std::string> dir;
    if (machine_.upload && machine_.upload->recordingID == recordingID && hooks_.uploads) {
        for (const auto& item : hooks_.uploads())
            if (item.recordingID == recordingID) dir = item.dir;
    }
    callHook(hooks_.discard, recordingID, std::move(dir));
}

// MARK: pause and resume

void LessonControl::pauseResume(bool pausing) {
    sequence_.check();
    if (!(pausing ? machine_.canPause() : machine_.canResume())) return;
    if (pausing)
        apply(LessonMachine::PauseRequested{});
    else
        apply(LessonMachine::ResumeRequested{});
    recorderQ_.post([recorder = recorder_, hop = owner_.handle(), pausing] {
        std::optional<std::string> failure;
        try {
            if (pausing)
                recorder->pause(pauseTimeout);
            else
                recorder->resume(pauseTimeout);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        hop.post([failure](LessonControl& self) {
            if (failure)
                self.apply(LessonMachine::PauseResumeFailed{*failure});
            else
                self.apply(LessonMachine::PauseResumeDone{});
        });
    });
}

void LessonControl::dismissError() {
    sequence_.check();
    apply(LessonMachine::DismissError{});
}

} // namespace morvaglint::app
