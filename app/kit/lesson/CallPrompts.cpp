/*
 * Feeds each recorder poll to a call detector and turns its decisions into published proposals to
 * start, stop or switch to a new call, then into an automatic start through the owner's effects.
 * It also raises and times out the not-a-lesson alert from the upload list, routes the user's and
 * the notifications' answers, and keeps the list of ignored call applications. The published
 * optionals mirror the detector's open prompts; every change emits `changed_` and clears the shown
 * notifications. A new call during a recording first stops it, parks the app in `startAfterStop_`,
 * and starts the new lesson from `stopped()`.
 */
#include "app/kit/lesson/CallPrompts.h"

#include "app/kit/AppEnvironment.h"
#include "app/kit/ControllerText.h"
#include "app/kit/recorder/RecorderProtocol.h"
#include "app/kit/service/Analytics.h"
#include "app/kit/support/Log.h"
#include "app/kit/support/Overloaded.h"

#include <algorithm>
#include <charconv>

namespace morvaglint::app {

namespace {

using Pending = LessonMachine::Pending;

// The shortest decimal that reads back as the same double, with a fraction: 0.42, 1.0.
std::string shortestDecimal(double value) {
    // 64 chars hold the shortest form of any double, so the error branch below is not reached in
    // practice and would leave the text empty.
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    std::string out(text, error == std::errc() ? end : text);
    // The set catches plain decimals, exponent forms and "inf"/"nan": 1 gives "1" and becomes
    // "1.0", 0.42 and 1e+20 stay as they are.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

// now + wait, held at the clock's end for a wait too long to represent.
SteadyTime deadline(SteadyTime now, Seconds wait) {
    // The time left before the clock's maximum, in double seconds, so an oversized wait can be
    // compared without integer overflow.
    const auto room = std::chrono::duration<double>(SteadyTime::max() - now);
    // Written as a negated less-than so a NaN wait also lands on the maximum; the one-second
    // margin absorbs rounding in the double conversion. With 120 s and an ordinary `now`, the
    // result is now + 120 s.
    if (!(wait < room - Seconds(1))) return SteadyTime::max();
    return now + std::chrono::duration_cast<SteadyTime::duration>(wait);
}

} // namespace

CallPrompts::CallPrompts(Seams seams, Effects effects)
    : clock_(seams.clock), defaults_(seams.defaults), sequence_(seams.main), effects_(std::move(effects)) {
    // With nothing stored, the published list stays empty and the detector keeps its default
    // ignored set.
    if (auto ignored = IgnoredApps::load(defaults_)) {
        ignoredApps_ = std::move(*ignored);
        detector_.ignored = IgnoredApps::hosts(ignoredApps_);
    }
}

WallTime CallPrompts::wallTime(SteadyTime time) const {
    // A steady time becomes wall time by subtracting its age from the wall clock: uptime 500 s and
    // time 470 s give the wall now minus 30 s.
    return clock_.now() - std::chrono::duration_cast<WallTime::duration>(clock_.uptime() - time);
}

void CallPrompts::clearShown() {
    // No environment before the interface is up; nothing is shown then, so nothing needs clearing.
    if (auto* env = effects_.env()) env->clearProposals();
}

void CallPrompts::show(Shown shown) {
    // Every public entry checks it runs on the main sequence, as the class's thread rule requires.
    sequence_.check();
    const SteadyTime now = clock_.uptime();
    startProposal_ = std::move(shown.startProposal);
    startProposalApp_.reset();
    startProposalAt_.reset();
    if (startProposal_) {
        // The start proposal gets a fixed app, so its shown state has an app to name.
        startProposalApp_ = CallDetector::App("com.google.Chrome", "com.google.Chrome", *startProposal_);
        // The times are back-dated (3, 12 and 4 s) so the shown proposals read as a few seconds
        // old; no `changed_` is emitted and no effect runs.
        startProposalAt_ = now - std::chrono::seconds(3);
    }
    stopProposal_ = std::move(shown.stopProposal);
    stopProposalAt_ = stopProposal_ ? std::optional(now - std::chrono::seconds(12)) : std::nullopt;
    autoRecording_ = std::move(shown.autoRecording);
    newCallProposal_ = std::move(shown.newCall);
    newCallProposalAt_ = newCallProposal_ ? std::optional(now - std::chrono::seconds(4)) : std::nullopt;
    newCallCountdown_ = newCallProposal_ ? std::optional(Seconds(15)) : std::nullopt;
    notLesson_ = std::move(shown.notLesson);
    // Replaces only the published list; the detector's hosts and the stored list stay as they
    // were.
    if (shown.ignored) ignoredApps_ = std::move(*shown.ignored);
}

// MARK: the recorder status

void CallPrompts::polled(const RecorderStatus& status, bool busy) {
    sequence_.check();
    // Idle with no command pending means the recording is over, so its banner and its alert no
    // longer apply.
    const bool settledIdle = status.state == RecorderState::idle && lesson().pending == Pending::none;
    if (settledIdle && autoRecording_) {
        publish(autoRecording_, std::nullopt);
        clearShown(); // its "recording" notice would otherwise answer for a later recording
    }
    if (settledIdle && notLesson_) publish(notLesson_, std::nullopt);

    // The note is logged only when it changes, not on every poll.
    const std::optional<std::string> noteBefore = detector_.note;
    // While busy the detector gets no recorder state.
    const auto decision =
        detector_.tick(busy ? std::nullopt : std::optional(status.state), status.micApps, clock_.uptime());
    if (detector_.note && detector_.note != noteBefore) log("detector: " + *detector_.note);
    handleDetector(decision);
    // The not-lesson deadline is checked on each poll, so its stop happens at the first poll at or
    // after `autoStopAt`.
    checkNotLessonDeadline(clock_.uptime());
}

// MARK: decisions

void CallPrompts::handleDetector(const CallDetector::Decision& decision) {
    using D = CallDetector;
    // Each decision variant has its own branch; whichever ran, `closeAbandonedProposals` follows.
    std::visit(
        Overloaded{
            [&](const D::ProposeStart& d) {
                const auto& app = d.app;
                std::string line = "detector: " + app.name + " — " + app.bundleID;
                if (app.host != app.bundleID) line += " for " + app.host;
                line += " took the microphone";
                // `seen` tells since when the app has held the microphone, shown as wall time.
                if (detector_.seen) line += " (holds the mic since " + ISO::string(wallTime(detector_.seen->since)) + ")";
                log(line + " — proposing to record");
                startProposal_ = app.name;
                startProposalApp_ = app;
                startProposalAt_ = clock_.uptime();
                startCountdown_ = d.countdown;
                // Kept so `answered` can report which app was asked and how long the answer took.
                prompted_ = Prompted{app, clock_.now()};
                changed_.emit();
                effects_.analytics().track("autostart_prompt_shown",
                                           {{"app", std::string(CallAppKind::of(app))},
                                            {"os", std::string(ControllerText::analyticsOS)}});
                if (auto* env = effects_.env()) env->proposeStart(app.name, d.countdown);
            },
            [&](const D::Start& d) {
                // Pressed in the prompt reports "record"; an expired countdown reports "timeout".
                answered(d.confirmedByUser ? "record" : "timeout");
                withdrawStartProposal();
                autoStartRecording(d.app, d.confirmedByUser, false);
            },
            [&](const D::ProposeStop& d) {
                log("detector: " + d.app.bundleID + " released the microphone " +
                    ControllerText::whole(detector_.goneAfter.count()) + " s ago — proposing to stop");
                stopProposal_ = d.app.name;
                stopProposalAt_ = clock_.uptime();
                changed_.emit();
                if (auto* env = effects_.env()) env->proposeStop(d.app.name, d.countdown);
            },
            [&](const D::Stop& d) {
                // The detector's own stop is counted as an automatic boundary, not a person's.
                boundary("auto_stop", d.app, false);
                withdrawStopProposal();
                effects_.stop(std::string(RecorderEndedBy::sessionEnded));
            },
            [&](const D::ProposeNewCall& d) {
                // A new-call proposal replaces any open stop proposal.
                stopProposal_.reset();
                stopProposalAt_.reset();
                newCallProposal_ = d.app.name;
                newCallProposalAt_ = clock_.uptime();
                newCallCountdown_ = d.countdown;
                changed_.emit();
                if (auto* env = effects_.env()) env->proposeNewCall(d.app.name, d.countdown);
            },
            [&](const D::NewCall&) { newCallNow(false); },
            [&](const D::None&) {},
            [&](const D::CancelStartProposal&) {
                answered("dismissed");
                withdrawStartProposal();
            },
            [&](const D::CancelStopProposal&) {
                // The detector dropping a stop prompt counts as a "keep" made by no person.
                boundary("keep", detector_.recApp, false);
                withdrawStopProposal();
            },
            [&](const D::CancelNewCallProposal&) {
                boundary("keep", detector_.recApp, false);
                withdrawNewCallProposal();
            },
        },
        decision);
    // Runs after every decision, `None` included, since the detector can close prompts on its own.
    closeAbandonedProposals();
}

void CallPrompts::withdrawStartProposal() {
    // App and time go with the name so no stale countdown stays published.
    startProposal_.reset();
    startProposalApp_.reset();
    startProposalAt_.reset();
    changed_.emit();
    clearShown();
}

void CallPrompts::withdrawStopProposal() {
    stopProposal_.reset();
    stopProposalAt_.reset();
    changed_.emit();
    clearShown();
}

// The countdown is kept: it is what the proposal showed.
void CallPrompts::withdrawNewCallProposal() {
    newCallProposal_.reset();
    newCallProposalAt_.reset();
    changed_.emit();
    clearShown();
}

// The published proposals mirror the detector's open prompts. The detector also closes prompts without
// a decision (a recording started by hand answers a start prompt, the user's end of a recording forgets
// every prompt, an idle recorder ends a stop prompt); a proposal left published then would show a dead
// countdown and hold back an update for good.
void CallPrompts::closeAbandonedProposals() {
    // `answered` does nothing once `prompted_` is consumed, so a start that already reported
    // "record" or "timeout" is not reported again as "dismissed".
    if (startProposal_ && !detector_.startPromptOpen()) {
        withdrawStartProposal();
        answered("dismissed");
    }
    // The new-call countdown stays published after this, as the proposal showed it.
    if (newCallProposal_ && !detector_.newCallPromptOpen()) withdrawNewCallProposal();
    if (stopProposal_ && !detector_.stopPromptOpen()) withdrawStopProposal();
}

// MARK: the automatic start

void CallPrompts::autoStartRecording(const CallDetector::App& app, bool confirmed, bool newCall) {
    const LessonMachine& machine = lesson();
    // No start while a command is pending, without a recorder or while already recording; the
    // request is dropped silently.
    if (machine.pending != Pending::none || !machine.recorder || machine.isRecording()) return;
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
    // Example: a browser bundle for a web meeting host reads "bundle for host"; a native app reads
    // just its bundle ID.
    const std::string label = app.bundleID + (app.host != app.bundleID ? " for " + app.host : "");

    // The detector learns of the start first, so the following close sees its prompts as they
    // stand afterwards.
    detector_.recordingStarted(app);
    closeAbandonedProposals();
    publish(autoRecording_, AutoRecording{app.name, now, confirmed, false});
    if (auto* env = effects_.env()) env->autoRecordingStarted(app.name, confirmed);

    // Two signals: when the app took the microphone, and why recording began.
    std::vector<Json> signals{
        StartSignal{StartSignal::Kind::appAudioInput, heldSince, app.host,
                    app.name + " holds the microphone (" + label + ")"}
            .toJSON(),
        StartSignal{StartSignal::Kind::userConfirm, now, app.host, detail}.toJSON(),
    };
    // `confirmVia` is "prompt_record" only when the user pressed record.
    effects_.start(std::move(signals), std::string(RecorderMode::automatic),
                   confirmed ? std::optional<std::string>("prompt_record") : std::nullopt, app);
}

void CallPrompts::boundary(std::string_view decision, const std::optional<CallDetector::App>& app, bool byPerson) {
    // An event with no app is reported under "other".
    effects_.analytics().track("call_boundary_decision", {{"app", std::string(app ? CallAppKind::of(*app) : "other")},
                                                          {"os", std::string(ControllerText::analyticsOS)},
                                                          {"decision", std::string(decision)},
                                                          {"prompt", byPerson}});
}

// MARK: the lesson's news

void CallPrompts::autoStartFailed(const CallDetector::App& app) {
    sequence_.check();
    // Nothing records: the "recording" notice goes, and the call is not proposed again until it lets the
    // microphone go, or a lasting failure (a full disk) would propose and fail every few seconds.
    clearShown();
    // `try_emplace` keeps any existing entry for the host.
    detector_.declined.try_emplace(app.host, std::nullopt);
}

void CallPrompts::lessonConfirmed(const std::string& recordingID) {
    sequence_.check();
    // Recordings in this set are never alerted about again by `uploadsChanged`.
    lessonAnswered_.insert(recordingID);
}

void CallPrompts::stopAsked(std::string_view endedBy) {
    sequence_.check();
    // Only a stop other than a session end, with a stop proposal open, counts as the person's
    // "stop".
    if (endedBy != RecorderEndedBy::sessionEnded && stopProposal_) boundary("stop", detector_.recApp, true);
}

void CallPrompts::stopRequested(std::string_view endedBy) {
    sequence_.check();
    stopProposal_.reset();
    stopProposalAt_.reset();
    newCallProposal_.reset();
    newCallProposalAt_.reset();
    changed_.emit();
    clearShown();
    // Stops by session end come from the detector or a new call, so they do not count as the user
    // ending the call.
    if (endedBy != RecorderEndedBy::sessionEnded) userEnded();
}

void CallPrompts::stopFailed() {
    sequence_.check();
    // A failed stop drops the parked new call, so a later stop does not start it.
    startAfterStop_.reset();
}

void CallPrompts::stopping() {
    sequence_.check();
    autoRecording_.reset();
    notLesson_.reset();
}

void CallPrompts::stopped(const std::string& recordingID) {
    sequence_.check();
    // `exchange` clears the parked app first, so it starts at most once.
    if (const auto next = std::exchange(startAfterStop_, std::nullopt)) {
        log("new call: " + recordingID + " finished; a new lesson for " + next->name);
        // Example: a new call while recording parks the app, stops with session end, and starts
        // the new lesson here.
        autoStartRecording(*next, false, true);
    }
}

void CallPrompts::discarding() {
    sequence_.check();
    autoRecording_.reset();
    // A discarded recording leaves no banner or stop proposal; a new-call proposal stays.
    stopProposal_.reset();
    stopProposalAt_.reset();
    changed_.emit();
    clearShown();
}

// The user ended the lesson: the call detector lets its call go, and proposals it no longer holds close.
void CallPrompts::userEnded() {
    sequence_.check();
    // Closes afterwards because the detector forgets its prompts on the user's end.
    detector_.userEndedRecording(clock_.uptime());
    closeAbandonedProposals();
}

// MARK: answers

void CallPrompts::answered(std::string_view answer) {
    // Taking `prompted_` out means each prompt is reported once at most.
    const auto prompted = std::exchange(prompted_, std::nullopt);
    if (!prompted) return;
    // Wall-clock seconds since the prompt, clamped to 0–3600 for the event.
    const double seconds = std::chrono::duration<double>(clock_.now() - prompted->at).count();
    effects_.analytics().track("autostart_prompt_answered",
                               {{"app", std::string(CallAppKind::of(prompted->app))},
                                {"os", std::string(ControllerText::analyticsOS)},
                                {"answer", std::string(answer)},
                                {"after_s", ControllerText::clampedWhole(seconds, 0, 3600)}});
}

void CallPrompts::acceptProposal() {
    sequence_.check();
    // With no app from the detector, the answer is dropped and nothing changes.
    const auto app = detector_.acceptStart();
    if (!app) return;
    answered("record");
    withdrawStartProposal();
    autoStartRecording(*app, true, false);
}

void CallPrompts::declineProposal() {
    sequence_.check();
    answered("not_lesson");
    detector_.declineStart();
    withdrawStartProposal();
}

void CallPrompts::declineAndIgnore() {
    sequence_.check();
    answered("ignore_app");
    if (const auto app = detector_.declineAndIgnore()) {
        // Lower-cased before the comparison, so one host never appears twice in differing case.
        const std::string host = CallDetector::lowered(app->host);
        const bool listed = std::any_of(ignoredApps_.begin(), ignoredApps_.end(),
                                        [&](const IgnoredApp& entry) { return entry.host == host; });
        if (!listed) {
            ignoredApps_.push_back(IgnoredApp{host, app->name});
            saveIgnored();
        }
        log("detector: «не спрашивать» for " + app->name + " (" + host + ")");
    }
    withdrawStartProposal();
}

void CallPrompts::saveIgnored() {
    // Lower-cased as when loaded: a stored entry with capitals stays ignored after any change.
    detector_.ignored = IgnoredApps::hosts(ignoredApps_);
    changed_.emit();
    // When not persisting, the change lives in memory only.
    if (!effects_.persist()) return;
    try {
        // On a failed save, memory and the detector keep the change anyway.
        IgnoredApps::save(defaults_, ignoredApps_);
    } catch (const std::exception&) {
        // The stored list stays as it was.
    }
}

void CallPrompts::unignore(const std::string& host) {
    sequence_.check();
    // Compared exactly, so the caller passes the host as listed, lower-cased.
    std::erase_if(ignoredApps_, [&](const IgnoredApp& entry) { return entry.host == host; });
    detector_.ignored.erase(host);
    saveIgnored();
    log("detector: prompts for " + host + " are back");
}

void CallPrompts::keepRecording() {
    sequence_.check();
    if (stopProposal_) boundary("keep", detector_.recApp, true);
    detector_.keepCurrentRecording();
    withdrawStopProposal();
}

void CallPrompts::keepAutoRecording() {
    sequence_.check();
    // Without a banner there is nothing to keep.
    if (!autoRecording_) return;
    autoRecording_->bannerDismissed = true;
    changed_.emit();
    clearShown();
    // Confirms the latest recording, if the lesson has one.
    if (const auto id = lesson().latestRecordingID()) effects_.confirm(*id, "banner_keep");
}

void CallPrompts::newCallNow(bool byPerson) {
    sequence_.check();
    const auto app = detector_.acceptNewCall();
    if (!app) return;
    boundary("new_lesson", app, byPerson);
    withdrawNewCallProposal();
    log("new call: " + app->name + " — finishing this lesson, starting a new one");
    // While recording, the new lesson waits for the stop; `stopped` starts it.
    if (lesson().isRecording()) {
        startAfterStop_ = *app;
        effects_.stop(std::string(RecorderEndedBy::sessionEnded));
    } else {
        autoStartRecording(*app, false, true);
    }
}

void CallPrompts::keepThisCall() {
    sequence_.check();
    if (newCallProposal_) boundary("keep", detector_.recApp, true);
    detector_.keepThisCall();
    withdrawNewCallProposal();
    log("new call: the user said it is the same lesson");
}

// MARK: the not-a-lesson alert

void CallPrompts::uploadsChanged(const std::vector<UploadItem>& items) {
    sequence_.check();
    const LessonMachine& machine = lesson();
    // An alert needs a recording in progress with a known ID.
    if (!machine.recorder || !machine.recorder->recordingID || !machine.isRecording()) return;
    const std::string id = *machine.recorder->recordingID;
    // Answered recordings are not alerted about again.
    if (lessonAnswered_.contains(id)) return;
    const auto item = std::find_if(items.begin(), items.end(), [&](const UploadItem& i) { return i.recordingID == id; });
    // A recording with `confirmVia` is already confirmed; with no check the service has no verdict
    // yet.
    if (item == items.end() || item->confirmVia || !item->lessonCheck) return;
    const auto& check = *item->lessonCheck;

    if (check.state == "suspected" || check.state == "unsure") {
        // The same recording already alerted keeps its first deadline.
        if (notLesson_ && notLesson_->recordingID == id) return;
        const SteadyTime now = clock_.uptime();
        std::optional<Seconds> wait;
        // A wait that is not positive would stop the recording at once: the default applies.
        if (check.state == "suspected")
            wait = check.autoStopS && *check.autoStopS > 0 ? Seconds(*check.autoStopS) : defaultNotLessonWait;
        // The name comes from the banner, else from the detector's recording app, else none.
        std::optional<std::string> appName = autoRecording_ ? std::optional(autoRecording_->appName)
                                             : detector_.recApp ? std::optional(detector_.recApp->name)
                                                                : std::nullopt;
        publish(notLesson_, NotLessonAlert{id, appName, check.reason, now,
                                           wait ? std::optional(deadline(now, *wait)) : std::nullopt});
        std::string line = "probe: " + id + " " + check.state + " (confidence " +
                           (check.confidence ? shortestDecimal(*check.confidence) : "?") + ") — asking the user";
        if (wait) line += "; stopping in " + ControllerText::whole(wait->count()) + " s without an answer";
        log(line);
        if (auto* env = effects_.env()) env->notLessonSuspected(appName, check.reason, wait);
    } else if (check.state == "confirmed" || check.state == "lesson") {
        // A confirmed verdict ends the alert only if it is about this recording.
        if (notLesson_ && notLesson_->recordingID == id) publish(notLesson_, std::nullopt);
    }
}

void CallPrompts::checkNotLessonDeadline(SteadyTime now) {
    // Acts only on an alert that has a deadline that has passed.
    if (!notLesson_ || !notLesson_->autoStopAt || now < *notLesson_->autoStopAt) return;
    // The alert is cleared before the checks, so it fires once whether or not a stop follows.
    const NotLessonAlert alert = *std::exchange(notLesson_, std::nullopt);
    changed_.emit();
    const LessonMachine& machine = lesson();
    // The stop applies only to the recording the alert was about, with no command pending.
    const bool stillRecordingIt = machine.isRecording() && machine.recorder &&
                                  machine.recorder->recordingID == alert.recordingID &&
                                  machine.pending == Pending::none;
    if (!stillRecordingIt) return;
    // Example: shown at 100 s with `autoStopAt` 220 s logs 120 s.
    const Seconds waited = *alert.autoStopAt - alert.shownAt;
    log("probe: " + alert.recordingID + " no answer for " + ControllerText::whole(waited.count()) +
        " s — stopping it (kept, not analysed)");
    // Marked answered so the stopped recording raises no new alert.
    lessonAnswered_.insert(alert.recordingID);
    if (auto* env = effects_.env()) env->notLessonStopped(alert.appName);
    effects_.stop(std::string(RecorderEndedBy::notALesson));
}

void CallPrompts::notLessonDiscard() {
    sequence_.check();
    if (!notLesson_) return;
    // The alert's own ID is discarded, not whatever records now.
    const std::string id = std::exchange(notLesson_, std::nullopt)->recordingID;
    changed_.emit();
    lessonAnswered_.insert(id);
    effects_.discard(id);
}

void CallPrompts::notLessonIsLesson() {
    sequence_.check();
    if (!notLesson_) return;
    const std::string id = std::exchange(notLesson_, std::nullopt)->recordingID;
    // Saying it is a lesson also dismisses the banner.
    if (autoRecording_) autoRecording_->bannerDismissed = true;
    changed_.emit();
    effects_.confirm(id, "probe_panel");
}

// MARK: notification answers

bool CallPrompts::answerNotification(std::string_view category, std::string_view action) {
    sequence_.check();
    // Each route pairs a category and action with a check that what it answers is still open.
    struct Route {
        std::string_view category, action;
        bool (*open)(const CallPrompts&);
        void (*act)(CallPrompts&);
    };
    static constexpr auto startOpen = [](const CallPrompts& p) { return p.startProposal_.has_value(); };
    static constexpr auto stopOpen = [](const CallPrompts& p) { return p.stopProposal_.has_value(); };
    static constexpr auto autoOpen = [](const CallPrompts& p) { return p.autoRecording_.has_value(); };
    static constexpr auto alertOpen = [](const CallPrompts& p) { return p.notLesson_.has_value(); };
    static constexpr auto newCallOpen = [](const CallPrompts& p) { return p.newCallProposal_.has_value(); };
    static const Route routes[] = {
        {"CALL_START", "RECORD", startOpen, [](CallPrompts& p) { p.acceptProposal(); }},
        {"CALL_START", "NOT_LESSON", startOpen, [](CallPrompts& p) { p.declineProposal(); }},
        {"CALL_END", "STOP", stopOpen,
         [](CallPrompts& p) { p.effects_.stop(std::string(RecorderEndedBy::sessionEnded)); }},
        {"CALL_END", "KEEP", stopOpen, [](CallPrompts& p) { p.keepRecording(); }},
        {"CALL_END", "DISCARD", stopOpen, [](CallPrompts& p) { p.effects_.discard(std::nullopt); }},
        {"AUTO_REC", "DISCARD", autoOpen, [](CallPrompts& p) { p.effects_.discard(std::nullopt); }},
        {"AUTO_REC", "KEEP", autoOpen, [](CallPrompts& p) { p.keepAutoRecording(); }},
        {"NOT_LESSON", "IS_LESSON", alertOpen, [](CallPrompts& p) { p.notLessonIsLesson(); }},
        {"NOT_LESSON", "DISCARD", alertOpen, [](CallPrompts& p) { p.notLessonDiscard(); }},
        {"NEW_CALL", "NEW", newCallOpen, [](CallPrompts& p) { p.acceptNewCall(); }},
        {"NEW_CALL", "SAME", newCallOpen, [](CallPrompts& p) { p.keepThisCall(); }},
    };
    // The first matching pair decides; a match whose subject is closed returns false without
    // acting.
    for (const auto& route : routes) {
        if (route.category != category || route.action != action) continue;
        if (!route.open(*this)) return false;
        route.act(*this);
        return true;
    }
    return false;
}

} // namespace morvaglint::app
