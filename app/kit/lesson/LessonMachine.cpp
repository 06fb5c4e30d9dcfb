/*
 * Folds recorder polls, command outcomes and upload-queue changes into a few fields, and derives
 * from those fields the phase the views show and which commands are allowed. `handle` dispatches
 * each event to a small update and returns the effects to run: polls, `Started` and `Stopped` are
 * the only events that add any. `phase()` reads the fields in a fixed priority: a pending start or
 * stop first, then whether the recorder is reachable, then its state, then the upload of
 * `currentRecordingID`. The `can*` predicates all require that no command is still waiting for its
 * answer.
 */
#include "app/kit/lesson/LessonMachine.h"
#include "app/kit/support/Overloaded.h"

#include <algorithm>

namespace morvaglint::app {

LessonUpload LessonUpload::of(const UploadItem& item) {
    using Kind = UploadItem::Phase::Kind;
    const UploadItem::Phase phase = item.phase();
    const std::string text = phase.text.value_or("");
    // `Waiting` is the starting value, and the switch has no default, so a kind it does not list
    // leaves the upload waiting.
    LessonUpload upload{item.recordingID, item.lastError, item.lessonURL, Waiting{}};
    switch (phase.kind) {
    // Processing, failed and skipped take the text with a missing one read as empty; discarded and
    // notALesson keep the optional as it is, so "no reason" stays distinguishable.
    case Kind::uploading: upload.phase = Uploading{phase.done, phase.total}; break;
    case Kind::processing: upload.phase = Processing{text}; break;
    case Kind::failed: upload.phase = Failed{text}; break;
    case Kind::skipped: upload.phase = Skipped{text}; break;
    // The phase text becomes `refused`, the service's reason for refusing the deletion.
    case Kind::discarded: upload.phase = Discarded{phase.confirmed, phase.text}; break;
    case Kind::notALesson: upload.phase = NotALesson{phase.text}; break;
    case Kind::waiting: upload.phase = Waiting{}; break;
    case Kind::ready: upload.phase = Ready{}; break;
    case Kind::needsDecision: upload.phase = NeedsDecision{}; break;
    }
    return upload;
}

std::vector<LessonMachine::Effect> LessonMachine::handle(const Event& event) {
    // Effects are appended in the order the handlers produce them, which is the order the
    // controller must carry them out.
    std::vector<Effect> effects;
    std::visit(Overloaded{
                   [&](const Polled& e) { polled(e.status, effects); },
                   [&](const Unreachable& e) {
                       // Clearing `recorder` makes `phase()` report `RecorderDown` with this
                       // error; `release` gives up a pending stop, pause or resume, while a
                       // pending start survives and keeps the phase at `Starting`.
                       recorderError = e.error;
                       recorder.reset();
                       release();
                   },
                   [&](const Started& e) {
                       pending = Pending::none;
                       currentRecordingID = e.recordingID;
                       // A new recording's upload is unknown until the next `UploadsChanged`
                       // brings its queue item, so the previous recording's upload is dropped
                       // rather than shown under the new one.
                       upload.reset();
                       actionError.reset();
                       effects.emplace_back(std::in_place_type<Enqueue>, e.recordingID, e.dir);
                   },
                   [&](const StartFailed& e) {
                       pending = Pending::none;
                       actionError = e.text;
                   },
                   [&](const StopFailed& e) {
                       pending = Pending::none;
                       actionError = e.text;
                   },
                   [&](const PauseResumeFailed& e) {
                       pending = Pending::none;
                       actionError = e.text;
                   },
                   [&](const Stopped& e) {
                       pending = Pending::none;
                       // The stopped recording stays current so that `upload` keeps following its
                       // queue item once the recorder is idle.
                       currentRecordingID = e.recordingID;
                       // The idle status may be a second away; the views stop showing a recording now.
                       if (recorder) recorder->state = RecorderState::idle;
                       // Asks the queue to send what the recording left, without waiting for the
                       // next poll.
                       effects.emplace_back(std::in_place_type<KickUploads>);
                   },
                   [&](const UploadsChanged& e) {
                       // With a known recording, only its own item counts, and if it is absent
                       // `upload` empties and `phase()` falls back to `Idle`. With none known, the
                       // newest item, which is first, is adopted together with its id.
                       if (currentRecordingID) {
                           auto it =
                               std::find_if(e.items.begin(), e.items.end(), [&](const LessonUpload& item) {
                                   return item.recordingID == *currentRecordingID;
                               });
                           upload = it == e.items.end() ? std::nullopt : std::optional(*it);
                       } else if (!e.items.empty()) {
                           upload = e.items.front();
                           currentRecordingID = e.items.front().recordingID;
                       } else {
                           upload.reset();
                       }
                   },
                   [&](const StartRequested&) {
                       // A start or stop clears the previous action error; pause and resume leave
                       // it in place.
                       pending = Pending::starting;
                       actionError.reset();
                   },
                   [&](const StopRequested&) {
                       pending = Pending::stopping;
                       actionError.reset();
                   },
                   // A failed pause or resume stays shown across the next attempt.
                   [&](const PauseRequested&) { pending = Pending::pausing; },
                   [&](const ResumeRequested&) { pending = Pending::resuming; },
                   [&](const PauseResumeDone&) { pending = Pending::none; },
                   [&](const DismissError&) { actionError.reset(); },
               },
               event);
    return effects;
}

void LessonMachine::polled(const RecorderStatus& status, std::vector<Effect>& effects) {
    // Any status means the recorder answers, so an earlier unreachable error is cleared.
    recorder = status;
    recorderError.reset();
    bool recording = status.state == RecorderState::recording;
    bool paused = status.state == RecorderState::paused;
    // A status saying recording or paused without an id is treated like any other non-idle state:
    // stored, and nothing else.
    if ((recording || paused) && status.recordingID) {
        // A stop waits for the idle status; a pause or resume for the state it asked for.
        if (pending == Pending::starting || (pending == Pending::resuming && recording) ||
            (pending == Pending::pausing && paused))
            pending = Pending::none;
        // A recording this machine did not start itself, or learns of only now, is enqueued here;
        // a missing folder becomes an empty `dir`.
        if (currentRecordingID != status.recordingID) {
            currentRecordingID = status.recordingID;
            upload.reset();
            effects.emplace_back(std::in_place_type<Enqueue>, *status.recordingID, status.dir.value_or(""));
        }
        // Each change in the chunk count kicks the uploads once. Because an idle status resets the
        // count to -1, the first recording status after idle always kicks: chunks 3 kicks, 3 again
        // does not, 4 kicks.
        if (status.chunks != lastChunks_) {
            lastChunks_ = status.chunks;
            effects.emplace_back(std::in_place_type<KickUploads>);
        }
    } else if (status.state == RecorderState::idle) {
        release();
        lastChunks_ = -1;
    }
}

void LessonMachine::release() {
    // `starting` is kept: a start is answered by `Started`, `StartFailed` or a recording status,
    // not by an idle one.
    if (pending == Pending::stopping || pending == Pending::pausing || pending == Pending::resuming)
        pending = Pending::none;
}

bool LessonMachine::recorderIs(RecorderState state) const {
    // False while the recorder is unreachable or has not answered yet.
    return recorder && recorder->state == state;
}

LessonMachine::Phase LessonMachine::phase() const {
    // A pending start or stop outranks everything, including an unreachable recorder; a pending
    // pause or resume has no phase of its own and shows the recorder's current state.
    if (pending == Pending::starting) return Starting{};
    if (pending == Pending::stopping) return Stopping{};
    if (!recorder) {
        if (recorderError) return RecorderDown{*recorderError};
        return Connecting{};
    }
    if (recorder->state == RecorderState::recording) return Recording{recorder->elapsed};
    if (recorder->state == RecorderState::paused) return Paused{recorder->elapsed};
    // With the recorder idle and no queue item for the current recording, nothing is left to show.
    if (!upload) return Idle{};
    return uploadPhase();
}

LessonMachine::Phase LessonMachine::uploadPhase() const {
    // Only called when `upload` is present; any transient error marks the upload offline, whatever
    // its phase.
    bool offline = upload->lastError.has_value();
    return std::visit(Overloaded{
                          [&](const LessonUpload::Uploading& p) -> Phase {
                              return Uploading{p.done, p.total, offline};
                          },
                          [&](const LessonUpload::Waiting&) -> Phase {
                              // A queued item that has not begun is shown as an upload of 0 of 0.
                              return Uploading{0, 0, offline};
                          },
                          [](const LessonUpload::Processing& p) -> Phase { return Processing{p.status}; },
                          [&](const LessonUpload::Ready&) -> Phase { return Ready{upload->lessonURL}; },
                          [](const LessonUpload::Failed& p) -> Phase { return Failed{p.text}; },
                          [](const LessonUpload::NeedsDecision&) -> Phase {
                              // A server-side decision is shown as a failure with the fixed
                              // `needsDecisionText`.
                              return Failed{std::string(needsDecisionText)};
                          },
                          [](const LessonUpload::Skipped&) -> Phase { return Idle{}; },
                          [](const LessonUpload::Discarded& p) -> Phase {
                              // Pending only while neither confirmed nor refused: unconfirmed with
                              // no refusal gives pending; a refusal reason gives not pending, with
                              // the reason.
                              return Discarded{!p.confirmed && !p.refused, p.refused};
                          },
                          [](const LessonUpload::NotALesson& p) -> Phase { return NotALesson{p.reason}; },
                      },
                      upload->phase);
}

bool LessonMachine::isRecording() const {
    return recorderIs(RecorderState::recording) || recorderIs(RecorderState::paused);
}

std::optional<std::string> LessonMachine::latestRecordingID() const {
    // A recorder-reported id wins; without one, for example after a stop or while unreachable, the
    // last current id is used.
    return recorder && recorder->recordingID ? recorder->recordingID : currentRecordingID;
}

bool LessonMachine::canStart() const {
    // Needs a reachable recorder; while it is unknown, starting is not offered.
    return pending == Pending::none && recorder && !isRecording();
}

bool LessonMachine::canStop() const {
    return pending == Pending::none && isRecording();
}

bool LessonMachine::canPause() const {
    return pending == Pending::none && recorderIs(RecorderState::recording);
}

bool LessonMachine::canResume() const {
    return pending == Pending::none && recorderIs(RecorderState::paused);
}

} // namespace morvaglint::app
