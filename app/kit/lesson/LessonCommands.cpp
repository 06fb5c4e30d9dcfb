// The controller's lesson commands: start, stop, pause, resume, discard and confirm through the
// recorder daemon and the upload queue, the automatic start of a call, and the call-boundary event.
#include "app/kit/AppController.h"
#include "app/kit/ControllerText.h"
#include "app/kit/support/Log.h"

namespace morvaglint::app {

namespace {

using Pending = LessonMachine::Pending;

constexpr std::string_view sessionEnded = "session_ended";
constexpr std::string_view notALessonEnd = "not_a_lesson";
constexpr std::string_view menuButtonDetail = "Morvaglint menu: «Начать урок»";

// A reply value in a log line as it came; "?" when missing.
std::string asItCame(const Json& reply, std::string_view key) {
    const Json* value = member(reply, key);
    if (!value) return "?";
    return value->is_string() ? value->get<std::string>() : value->dump();
}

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
    if (installingUpdate_ || machine_.pending != Pending::none || !machine_.recorder || machine_.isRecording()) return;
    apply(LessonMachine::StartRequested{});

    Json signalList = Json::array();
    if (signals) {
        for (auto& signal : *signals) signalList.push_back(std::move(signal));
    } else {
        signalList.push_back({{"kind", "menu_button"}, {"at", ISO::string(clock_.now())}, {"detail", menuButtonDetail}});
    }
    const Json request{{"cmd", "start"},
                       {"role", role_},
                       {"language", language_},
                       {"mode", mode},
                       {"app_version", config_.appVersion},
                       {"app_build", config_.appBuild},
                       {"signals", std::move(signalList)}};
    recorderQ_.post([recorder = recorder_, hop = hop(), request, confirmVia = std::move(confirmVia),
                     autoApp = std::move(autoApp)] {
        std::string failure;
        try {
            recorder->ensureDaemon();
            const Json reply = recorder->request(request, startTimeout);
            const auto id = jsonString(reply, "recording_id");
            if (jsonBool(reply, "ok") == true && id) {
                log("start: " + *id + " role " + request["role"].get<std::string>() + " lang " +
                    request["language"].get<std::string>() + " mode " + request["mode"].get<std::string>());
                hop.post([id = *id, dir = jsonString(reply, "dir").value_or(""), confirmVia](AppController& self) {
                    self.startSucceeded(id, dir, confirmVia);
                });
                return;
            }
            failure = jsonString(reply, "error").value_or("recorder refused to start");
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
    uploadsQ_.post([queue = queue_, kick = kick_, recordingID, via, dir] {
        queue->enqueue(recordingID, dir);
        queue->confirmLesson(recordingID, via);
        kick->set();
    });
}

// MARK: stop

void AppController::stopLesson(const std::string& endedBy) {
    sequence_.check();
    if (machine_.pending != Pending::none || !machine_.isRecording()) return;
    if (endedBy != sessionEnded && stopProposal_) boundary("stop", detector_.recApp, true);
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
    if (endedBy != sessionEnded) userEndedRecording();

    recorderQ_.post([recorder = recorder_, hop = hop(), id, endedBy] {
        std::string failure;
        try {
            const Json reply = recorder->request(Json{{"cmd", "stop"}, {"ended_by", endedBy}}, stopTimeout);
            if (jsonBool(reply, "ok") == true) {
                log("stop: " + id + " " + asItCame(reply, "chunks") + " chunks, " + asItCame(reply, "duration_s") +
                    " s, ended_by " + endedBy);
                hop.post([id](AppController& self) { self.stopSucceeded(id); });
                return;
            }
            failure = jsonString(reply, "error").value_or("recorder refused to stop");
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
        stopLesson(std::string(notALessonEnd));
        return;
    }
    userEndedRecording();
    discardStopped(*target);
}

void AppController::discardStopped(const std::string& recordingID) {
    sequence_.check();
    std::optional<std::string> dir;
    if (machine_.upload && machine_.upload->recordingID == recordingID) {
        for (const auto& item : uploads_)
            if (item.recordingID == recordingID) dir = item.dir;
    }
    uploadsQ_.post([queue = queue_, kick = kick_, recordingID, dir] {
        queue->discard(recordingID, dir);
        kick->set();
    });
}

// MARK: pause and resume

void AppController::pauseLesson() { pauseResume("pause"); }

void AppController::resumeLesson() { pauseResume("resume"); }

void AppController::pauseResume(const std::string& command) {
    sequence_.check();
    const bool pausing = command == "pause";
    if (!(pausing ? machine_.canPause() : machine_.canResume())) return;
    if (pausing)
        apply(LessonMachine::PauseRequested{});
    else
        apply(LessonMachine::ResumeRequested{});
    recorderQ_.post([recorder = recorder_, hop = hop(), command] {
        std::optional<std::string> failure;
        try {
            const Json reply = recorder->request(Json{{"cmd", command}}, pauseTimeout);
            if (jsonBool(reply, "ok") != true) failure = jsonString(reply, "error").value_or(command + " failed");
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
        {{"kind", "app_audio_input"},
         {"at", ISO::string(heldSince)},
         {"app", app.host},
         {"detail", app.name + " holds the microphone (" + label + ")"}},
        {{"kind", "user_confirm"}, {"at", ISO::string(now)}, {"app", app.host}, {"detail", detail}},
    };
    requestStart(std::move(signals), "auto", confirmed ? std::optional<std::string>("prompt_record") : std::nullopt,
                 app);
}

void AppController::boundary(std::string_view decision, const std::optional<CallDetector::App>& app, bool byPerson) {
    analytics_->track("call_boundary_decision", {{"app", std::string(app ? CallAppKind::of(*app) : "other")},
                                                 {"os", std::string(ControllerText::analyticsOS)},
                                                 {"decision", std::string(decision)},
                                                 {"prompt", byPerson}});
}

} // namespace morvaglint::app
