// The not-a-lesson alert: when the service doubts that the recording in progress is a lesson, the user
// is asked; a "suspected" verdict left unanswered stops the recording at its deadline.
#include "app/kit/AppController.h"
#include "app/kit/ControllerText.h"
#include "app/kit/support/Log.h"

#include <algorithm>
#include <charconv>

namespace morvaglint::app {

namespace {

// The shortest decimal that reads back as the same double, with a fraction: 0.42, 1.0.
std::string shortestDecimal(double value) {
    // Without a format argument `std::to_chars` writes the shortest text that reads back as the
    // same double, and picks fixed or scientific form by length.
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    std::string out(text, error == std::errc() ? end : text);
    // Only bare integers get ".0": 1 gives "1.0", while 0.42 stays as it is, and exponent forms
    // such as "1e+21" and inf or nan are left alone through the 'e' and 'n'.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

// now + wait, held at the clock's end for a wait too long to represent.
SteadyTime deadline(SteadyTime now, Seconds wait) {
    // The remaining distance to the clock's maximum, in double seconds; the one-second margin
    // absorbs rounding in the cast back to the clock's integer ticks.
    const auto room = std::chrono::duration<double>(SteadyTime::max() - now);
    // Written as a negated less-than so that a NaN wait, which compares false, also yields the
    // maximum instead of an undefined cast.
    if (!(wait < room - Seconds(1))) return SteadyTime::max();
    return now + std::chrono::duration_cast<SteadyTime::duration>(wait);
}

} // namespace

void AppController::checkProbe(const std::vector<UploadItem>& items) {
    sequence_.check();
    // Only a recording the recorder reports as in progress, recording or paused, is checked.
    if (!machine().recorder || !machine().recorder->recordingID || !machine().isRecording()) return;
    const std::string id = *machine().recorder->recordingID;
    // A recording the user already answered for, or that the deadline stopped, is never asked
    // about again.
    if (lessonAnswered_.contains(id)) return;
    const auto item = std::find_if(items.begin(), items.end(), [&](const UploadItem& i) { return i.recordingID == id; });
    // No matching queue item, an item that already has a `confirmVia`, or one without a check
    // verdict leaves everything as it is.
    if (item == items.end() || item->confirmVia || !item->lessonCheck) return;
    const auto& check = *item->lessonCheck;

    // Both verdicts raise the alert, but only "suspected" gets an auto-stop deadline; "unsure"
    // asks without one.
    if (check.state == "suspected" || check.state == "unsure") {
        // The alert already shown for this recording is not republished, so repeated queue updates
        // do not restart its deadline.
        if (notLesson_ && notLesson_->recordingID == id) return;
        const SteadyTime now = clock_.uptime();
        std::optional<Seconds> wait;
        // A wait that is not positive would stop the recording at once: the default applies.
        if (check.state == "suspected")
            wait = check.autoStopS && *check.autoStopS > 0 ? Seconds(*check.autoStopS) : defaultNotLessonWait;
        // The auto-recording's app name is preferred, then the detector's recording app, else
        // none.
        std::optional<std::string> appName = autoRecording_ ? std::optional(autoRecording_->appName)
                                             : detector_.recApp ? std::optional(detector_.recApp->name)
                                                                : std::nullopt;
        publish(notLesson_, NotLessonAlert{id, appName, check.reason, now,
                                           wait ? std::optional(deadline(now, *wait)) : std::nullopt});
        std::string line = "probe: " + id + " " + check.state + " (confidence " +
                           (check.confidence ? shortestDecimal(*check.confidence) : "?") + ") — asking the user";
        if (wait) line += "; stopping in " + ControllerText::whole(wait->count()) + " s without an answer";
        log(line);
        if (env_) env_->notLessonSuspected(appName, check.reason, wait);
    } else if (check.state == "confirmed" || check.state == "lesson") {
        // A verdict of lesson withdraws this recording's alert without marking it answered.
        if (notLesson_ && notLesson_->recordingID == id) publish(notLesson_, std::nullopt);
    }
}

void AppController::checkNotLessonDeadline(SteadyTime now) {
    sequence_.check();
    // Nothing happens without an alert, for an alert with no deadline, or before the deadline.
    if (!notLesson_ || !notLesson_->autoStopAt || now < *notLesson_->autoStopAt) return;
    // The expired alert is removed and the change announced before deciding whether to stop, so it
    // disappears even when the recording has already ended.
    const NotLessonAlert alert = *std::exchange(notLesson_, std::nullopt);
    changed_.emit();
    // The stop is skipped if the recorder has moved to another recording or a command is already
    // waiting for its answer.
    const bool stillRecordingIt = machine().isRecording() && machine().recorder &&
                                  machine().recorder->recordingID == alert.recordingID &&
                                  machine().pending == LessonMachine::Pending::none;
    if (!stillRecordingIt) return;
    const Seconds waited = *alert.autoStopAt - alert.shownAt;
    log("probe: " + alert.recordingID + " no answer for " + ControllerText::whole(waited.count()) +
        " s — stopping it (kept, not analysed)");
    // Marked answered before the stop so a later probe check does not raise the alert again.
    lessonAnswered_.insert(alert.recordingID);
    if (env_) env_->notLessonStopped(alert.appName);
    stopLesson(std::string(RecorderEndedBy::notALesson));
}

void AppController::notLessonDiscard() {
    sequence_.check();
    if (!notLesson_) return;
    // Marked answered before discarding, for the same reason as at the deadline.
    const std::string id = std::exchange(notLesson_, std::nullopt)->recordingID;
    changed_.emit();
    lessonAnswered_.insert(id);
    discardLesson(id);
}

void AppController::notLessonIsLesson() {
    sequence_.check();
    if (!notLesson_) return;
    // Unlike the discard and the deadline stop, the id is not added to `lessonAnswered_` here; the
    // auto-recording banner is also marked dismissed.
    const std::string id = std::exchange(notLesson_, std::nullopt)->recordingID;
    if (autoRecording_) autoRecording_->bannerDismissed = true;
    changed_.emit();
    confirmLesson(id, "probe_panel");
}

void AppController::analyseAnyway(const std::string& recordingID) {
    sequence_.check();
    // Confirms any recording by id, with no alert needed.
    confirmLesson(recordingID, "app_later");
}

} // namespace morvaglint::app
