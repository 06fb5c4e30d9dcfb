// The controller's side of the lesson: its commands go to the lesson unit, whose effects on the
// proposals, the update gate and the process activity are wired here; the automatic start of a call,
// and the call-boundary event.
#include "app/kit/AppController.h"
#include "app/kit/ControllerText.h"
#include "app/kit/support/Log.h"

namespace morvaglint::app {

WallTime AppController::wallTime(SteadyTime time) const {
    return clock_.now() - std::chrono::duration_cast<WallTime::duration>(clock_.uptime() - time);
}

void AppController::clearProposals() {
    if (env_) env_->clearProposals();
}

// MARK: wiring

void AppController::wireLesson() {
    LessonControl::Hooks hooks;
    hooks.profile = [this] { return LessonControl::Profile{role_, language_}; };
    hooks.startBlocked = [this] { return update_->installing(); };
    hooks.autoStartFailed = [this](const CallDetector::App& app) {
        // Nothing records: the "recording" notice goes, and the call is not proposed again until it lets
        // the microphone go, or a lasting failure (a full disk) would propose and fail every few seconds.
        clearProposals();
        detector_.declined.try_emplace(app.host, std::nullopt);
    };
    hooks.confirmed = [this](const std::string& recordingID) { lessonAnswered_.insert(recordingID); };
    hooks.stopAsked = [this](std::string_view endedBy) {
        if (endedBy != RecorderEndedBy::sessionEnded && stopProposal_) boundary("stop", detector_.recApp, true);
    };
    hooks.stopRequested = [this](std::string_view endedBy) {
        stopProposal_.reset();
        stopProposalAt_.reset();
        newCallProposal_.reset();
        newCallProposalAt_.reset();
        changed_.emit();
        clearProposals();
        if (endedBy != RecorderEndedBy::sessionEnded) userEndedRecording();
    };
    hooks.stopFailed = [this] { startAfterStop_.reset(); };
    hooks.stopping = [this] {
        autoRecording_.reset();
        notLesson_.reset();
    };
    hooks.stopped = [this](const std::string& recordingID) {
        if (const auto next = std::exchange(startAfterStop_, std::nullopt)) {
            log("new call: " + recordingID + " finished; a new lesson for " + next->name);
            autoStartRecording(*next, false, true);
        }
    };
    hooks.discarding = [this] {
        autoRecording_.reset();
        stopProposal_.reset();
        stopProposalAt_.reset();
        changed_.emit();
        clearProposals();
    };
    hooks.userEnded = [this] { userEndedRecording(); };
    hooks.uploads = [this]() -> const std::vector<UploadItem>& { return uploads(); };
    hooks.enqueue = [this](const std::string& recordingID, const std::string& dir) {
        uploads_->enqueue(recordingID, dir);
    };
    hooks.enqueueConfirmed = [this](const std::string& recordingID, const std::string& dir, const std::string& via) {
        uploads_->enqueueConfirmed(recordingID, dir, via);
    };
    hooks.discard = [this](const std::string& recordingID, std::optional<std::string> dir) {
        uploads_->discard(recordingID, std::move(dir));
    };
    hooks.kick = [this] { uploads_->kick(); };
    hooks.recording = [this](bool recording) { uploads_->setRecording(recording); };
    hooks.applied = [this] { updateActivity(); };
    hooks.statusArriving = [this](const RecorderStatus& status, SteadyTime now) { statusArriving(status, now); };
    hooks.polled = [this](const RecorderStatus& status, SteadyTime now) { polled(status, now); };
    hooks.unreachable = [this] { update_->unreachable(); };
    lesson_->setHooks(std::move(hooks));
    lesson_->changed().connect([this] { changed_.emit(); });
    lesson_->recordingChanged().connect([this](bool recording) { recordingChanged_.emit(recording); });
}

// MARK: commands

void AppController::startLesson(std::optional<std::vector<Json>> signals, const std::string& mode,
                                std::optional<std::string> confirmVia) {
    lesson_->requestStart(std::move(signals), mode, std::move(confirmVia), std::nullopt);
}

void AppController::confirmLesson(const std::string& recordingID, const std::string& via) {
    lesson_->confirmLesson(recordingID, via);
}

void AppController::stopLesson(const std::string& endedBy) { lesson_->stopLesson(endedBy); }

void AppController::discardLesson(std::optional<std::string> recordingID) {
    lesson_->discardLesson(std::move(recordingID));
}

void AppController::pauseLesson() { lesson_->pauseLesson(); }

void AppController::resumeLesson() { lesson_->resumeLesson(); }

void AppController::dismissError() { lesson_->dismissError(); }

// The user ended the lesson: the call detector lets its call go, and proposals it no longer holds close.
void AppController::userEndedRecording() {
    detector_.userEndedRecording(clock_.uptime());
    closeAbandonedProposals();
}

// MARK: the automatic start

void AppController::autoStartRecording(const CallDetector::App& app, bool confirmed, bool newCall) {
    sequence_.check();
    const LessonMachine& machine = lesson_->machine();
    if (machine.pending != LessonMachine::Pending::none || !machine.recorder || machine.isRecording()) return;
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
    lesson_->requestStart(std::move(signals), std::string(RecorderMode::automatic),
                 confirmed ? std::optional<std::string>("prompt_record") : std::nullopt, app);
}

void AppController::boundary(std::string_view decision, const std::optional<CallDetector::App>& app, bool byPerson) {
    analytics_->track("call_boundary_decision", {{"app", std::string(app ? CallAppKind::of(*app) : "other")},
                                                 {"os", std::string(ControllerText::analyticsOS)},
                                                 {"decision", std::string(decision)},
                                                 {"prompt", byPerson}});
}

} // namespace morvaglint::app
