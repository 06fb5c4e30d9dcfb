// The controller's lesson commands: start, stop, pause, resume, discard and confirm through the
// recorder daemon and the upload queue, the automatic start of a call, and the call-boundary event.
#include "app/kit/AppController.h"
#include "app/kit/ControllerText.h"
#include "app/kit/support/Log.h"

namespace morvaglint::app {

namespace {

using Pending = LessonMachine::Pending;

constexpr std::string_view menuButtonDetail = "Morvaglint menu: «Начать урок»";

} // namespace

WallTime AppController::wallTime(SteadyTime time) const {
    return clock_.now() - std::chrono::duration_cast<WallTime::duration>(clock_.uptime() - time);
}

void AppController::clearProposals() {
    if (env_) env_->clearProposals();
}

// MARK: start

void AppController::startLesson(std::optional<std::vector<Json>> signals, const std::string& mode,
                                std::optional<std::string> confirmVia) {
    requestStart(std::move(signals), mode, std::move(confirmVia), std::nullopt);
}

void AppController::requestStart(std::optional<std::vector<Json>> signals, const std::string& mode,
                                 std::optional<std::string> confirmVia, std::optional<CallDetector::App> autoApp) {
    sequence_.check();
    if (update_->installing() || machine_.pending != Pending::none || !machine_.recorder || machine_.isRecording()) return;
    apply(LessonMachine::StartRequested{});

    StartRequest request{.role = role_,
                         .language = language_,
                         .mode = mode,
                         .appVersion = config_.appVersion,
                         .appBuild = config_.appBuild,
                         .startSignals = {}};
    if (signals)
        request.startSignals = std::move(*signals);
    else
        request.startSignals.push_back(StartSignal{StartSignal::Kind::menuButton, clock_.now(), std::nullopt,
                                                   std::string(menuButtonDetail)}
                                           .toJSON());
    recorderQ_.post([recorder = recorder_, hop = hop(), request = std::move(request),
                     confirmVia = std::move(confirmVia), autoApp = std::move(autoApp)] {
        std::string failure;
        try {
            recorder->ensureDaemon();
            const StartReply started = recorder->start(request, startTimeout);
            log("start: " + started.recordingID + " role " + request.role + " lang " + request.language +
                " mode " + request.mode);
            hop.post([started, confirmVia](AppController& self) {
                self.startSucceeded(started.recordingID, started.dir, confirmVia);
            });
            return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        log("start failed: " + failure);
        hop.post([failure, autoApp](AppController& self) { self.startFailed(failure, autoApp); });
    });
}

void AppController::startSucceeded(const std::string& recordingID, const std::string& dir,
                                   std::optional<std::string> confirmVia) {
    sequence_.check();
    apply(LessonMachine::Started{recordingID, dir});
    if (confirmVia) confirmLesson(recordingID, *confirmVia);
}

void AppController::startFailed(const std::string& text, const std::optional<CallDetector::App>& autoApp) {
    sequence_.check();
    apply(LessonMachine::StartFailed{text});
    if (!autoApp) return;
    // Nothing records: the "recording" notice goes, and the call is not proposed again until it lets
    // the microphone go, or a lasting failure (a full disk) would propose and fail every few seconds.
    clearProposals();
    detector_.declined.try_emplace(autoApp->host, std::nullopt);
}

// MARK: confirm

void AppController::confirmLesson(const std::string& recordingID, const std::string& via) {
    sequence_.check();
    lessonAnswered_.insert(recordingID);
    const std::string dir = (config_.dataDir / "recordings" / recordingID).string();
    uploads_->enqueueConfirmed(recordingID, dir, via);
}

// MARK: stop

void AppController::stopLesson(const std::string& endedBy) {
    sequence_.check();
    if (machine_.pending != Pending::none || !machine_.isRecording()) return;
    if (endedBy != RecorderEndedBy::sessionEnded && stopProposal_) boundary("stop", detector_.recApp, true);
    const std::string id = machine_.recorder && machine_.recorder->recordingID ? *machine_.recorder->recordingID
                           : machine_.currentRecordingID                     ? *machine_.currentRecordingID
                                                                             : std::string();
    apply(LessonMachine::StopRequested{});
    stopProposal_.reset();
    stopProposalAt_.reset();
    newCallProposal_.reset();
    newCallProposalAt_.reset();
    changed_.emit();
    clearProposals();
    if (endedBy != RecorderEndedBy::sessionEnded) userEndedRecording();

    recorderQ_.post([recorder = recorder_, hop = hop(), id, endedBy] {
        std::string failure;
        try {
            const StopReply stopped = recorder->stop(StopRequest{endedBy}, stopTimeout);
            log("stop: " + id + " " + stopped.summary() + ", ended_by " + endedBy);
            hop.post([id](AppController& self) { self.stopSucceeded(id); });
            return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        hop.post([failure](AppController& self) {
            self.discardAfterStop_.reset();
            self.startAfterStop_.reset();
            self.apply(LessonMachine::StopFailed{failure});
        });
    });
}

void AppController::stopSucceeded(const std::string& recordingID) {
    sequence_.check();
    autoRecording_.reset();
    notLesson_.reset();
    apply(LessonMachine::Stopped{recordingID});
    const auto discard = std::exchange(discardAfterStop_, std::nullopt);
    if (discard == recordingID) discardStopped(recordingID);
    if (const auto next = std::exchange(startAfterStop_, std::nullopt)) {
        log("new call: " + recordingID + " finished; a new lesson for " + next->name);
        autoStartRecording(*next, false, true);
    }
}

// The user ended the lesson: the call detector lets its call go, and proposals it no longer holds close.
void AppController::userEndedRecording() {
    detector_.userEndedRecording(clock_.uptime());
    closeAbandonedProposals();
}

// MARK: discard

void AppController::discardLesson(std::optional<std::string> recordingID) {
    sequence_.check();
    const std::optional<std::string> recorderID = machine_.recorder ? machine_.recorder->recordingID : std::nullopt;
    const std::optional<std::string> target = recordingID ? recordingID
                                              : recorderID ? recorderID
                                                           : machine_.currentRecordingID;
    if (!target) return;
    if (machine_.isRecording() && recorderID != target) {
        // An older recording: the one being recorded keeps its marker, proposals and call.
        discardStopped(*target);
        return;
    }
    autoRecording_.reset();
    stopProposal_.reset();
    stopProposalAt_.reset();
    changed_.emit();
    clearProposals();
    if (machine_.isRecording()) {
        if (machine_.pending != Pending::none) return;
        log("discard: " + *target + " — stopping the recording first");
        discardAfterStop_ = *target;
        stopLesson(std::string(RecorderEndedBy::notALesson));
        return;
    }
    userEndedRecording();
    discardStopped(*target);
}

void AppController::discardStopped(const std::string& recordingID) {
    sequence_.check();
    std::optional<std::string> dir;
    if (machine_.upload && machine_.upload->recordingID == recordingID) {
        for (const auto& item : uploads())
            if (item.recordingID == recordingID) dir = item.dir;
    }
    uploads_->discard(recordingID, dir);
}

// MARK: pause and resume

void AppController::pauseLesson() {
    pauseResume(true);
}

void AppController::resumeLesson() {
    pauseResume(false);
}

void AppController::pauseResume(bool pausing) {
    sequence_.check();
    if (!(pausing ? machine_.canPause() : machine_.canResume())) return;
    if (pausing)
        apply(LessonMachine::PauseRequested{});
    else
        apply(LessonMachine::ResumeRequested{});
    recorderQ_.post([recorder = recorder_, hop = hop(), pausing] {
        std::optional<std::string> failure;
        try {
            if (pausing)
                recorder->pause(pauseTimeout);
            else
                recorder->resume(pauseTimeout);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        hop.post([failure](AppController& self) {
            if (failure)
                self.apply(LessonMachine::PauseResumeFailed{*failure});
            else
                self.apply(LessonMachine::PauseResumeDone{});
        });
    });
}

void AppController::dismissError() {
    sequence_.check();
    apply(LessonMachine::DismissError{});
}

// MARK: the automatic start

void AppController::autoStartRecording(const CallDetector::App& app, bool confirmed, bool newCall) {
    sequence_.check();
    if (machine_.pending != Pending::none || !machine_.recorder || machine_.isRecording()) return;
    const WallTime now = clock_.now();
    // The candidate's time says when this call took the microphone; another call's would not, nor one
    // from before the lesson a new call ends.
    const bool seenThisCall = !newCall && detector_.seen && detector_.seen->app.host == app.host;
    const WallTime heldSince = seenThisCall ? wallTime(detector_.seen->since) : now;
    std::string detail;
    if (confirmed) {
        detail = "the user pressed «Записать» in the prompt shown";
    } else if (newCall) {
        detail = "a new call: " + app.name +
                 " took the microphone after the previous call had ended; the previous lesson was finished and "
                 "this one started";
    } else {
        detail = "auto-start is on; the prompt «Это урок?» was shown for " +
                 ControllerText::whole(detector_.startCountdown.count()) + " s and the user did not press «Не урок»";
    }
    const std::string label = app.bundleID + (app.host != app.bundleID ? " for " + app.host : "");

    detector_.recordingStarted(app);
    closeAbandonedProposals();
    publish(autoRecording_, AutoRecording{app.name, now, confirmed, false});
    if (env_) env_->autoRecordingStarted(app.name, confirmed);

    std::vector<Json> signals{
        StartSignal{StartSignal::Kind::appAudioInput, heldSince, app.host,
                    app.name + " holds the microphone (" + label + ")"}
            .toJSON(),
        StartSignal{StartSignal::Kind::userConfirm, now, app.host, detail}.toJSON(),
    };
    requestStart(std::move(signals), std::string(RecorderMode::automatic),
                 confirmed ? std::optional<std::string>("prompt_record") : std::nullopt, app);
}

void AppController::boundary(std::string_view decision, const std::optional<CallDetector::App>& app, bool byPerson) {
    analytics_->track("call_boundary_decision", {{"app", std::string(app ? CallAppKind::of(*app) : "other")},
                                                 {"os", std::string(ControllerText::analyticsOS)},
                                                 {"decision", std::string(decision)},
                                                 {"prompt", byPerson}});
}

} // namespace morvaglint::app
