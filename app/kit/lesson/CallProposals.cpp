// The controller's side of call detection: each decision of the detector becomes a published proposal,
// a notification, an analytics event or a recorder command; and the user's answers to the proposals,
// with the list of call applications never to propose.
#include "app/kit/AppController.h"
#include "app/kit/ControllerText.h"
#include "app/kit/support/Log.h"
#include "app/kit/support/Overloaded.h"

#include <algorithm>

namespace morvaglint::app {

// MARK: decisions

void AppController::handleDetector(const CallDetector::Decision& decision) {
    sequence_.check();
    using D = CallDetector;
    std::visit(
        Overloaded{
            [&](const D::ProposeStart& d) {
                const auto& app = d.app;
                std::string line = "detector: " + app.name + " — " + app.bundleID;
                if (app.host != app.bundleID) line += " for " + app.host;
                line += " took the microphone";
                if (detector_.seen) line += " (holds the mic since " + ISO::string(wallTime(detector_.seen->since)) + ")";
                log(line + " — proposing to record");
                startProposal_ = app.name;
                startProposalApp_ = app;
                startProposalAt_ = clock_.uptime();
                startCountdown_ = d.countdown;
                prompted_ = Prompted{app, clock_.now()};
                changed_.emit();
                analytics_->track("autostart_prompt_shown", {{"app", std::string(CallAppKind::of(app))},
                                                             {"os", std::string(ControllerText::analyticsOS)}});
                if (env_) env_->proposeStart(app.name, d.countdown);
            },
            [&](const D::Start& d) {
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
                if (env_) env_->proposeStop(d.app.name, d.countdown);
            },
            [&](const D::Stop& d) {
                boundary("auto_stop", d.app, false);
                withdrawStopProposal();
                stopLesson(std::string(RecorderEndedBy::sessionEnded));
            },
            [&](const D::ProposeNewCall& d) {
                stopProposal_.reset();
                stopProposalAt_.reset();
                newCallProposal_ = d.app.name;
                newCallProposalAt_ = clock_.uptime();
                newCallCountdown_ = d.countdown;
                changed_.emit();
                if (env_) env_->proposeNewCall(d.app.name, d.countdown);
            },
            [&](const D::NewCall&) { newCallNow(false); },
            [&](const D::None&) {},
            [&](const D::CancelStartProposal&) {
                answered("dismissed");
                withdrawStartProposal();
            },
            [&](const D::CancelStopProposal&) {
                boundary("keep", detector_.recApp, false);
                withdrawStopProposal();
            },
            [&](const D::CancelNewCallProposal&) {
                boundary("keep", detector_.recApp, false);
                withdrawNewCallProposal();
            },
        },
        decision);
    closeAbandonedProposals();
}

void AppController::withdrawStartProposal() {
    startProposal_.reset();
    startProposalApp_.reset();
    startProposalAt_.reset();
    changed_.emit();
    clearProposals();
}

void AppController::withdrawStopProposal() {
    stopProposal_.reset();
    stopProposalAt_.reset();
    changed_.emit();
    clearProposals();
}

// The countdown is kept: it is what the proposal showed.
void AppController::withdrawNewCallProposal() {
    newCallProposal_.reset();
    newCallProposalAt_.reset();
    changed_.emit();
    clearProposals();
}

// The published proposals mirror the detector's open prompts. The detector also closes prompts without
// a decision (a recording started by hand answers a start prompt, the user's end of a recording forgets
// every prompt, an idle recorder ends a stop prompt); a proposal left published then would show a dead
// countdown and hold back an update for good.
void AppController::closeAbandonedProposals() {
    if (startProposal_ && !detector_.startPromptOpen()) {
        withdrawStartProposal();
        answered("dismissed");
    }
    if (newCallProposal_ && !detector_.newCallPromptOpen()) withdrawNewCallProposal();
    if (stopProposal_ && !detector_.stopPromptOpen()) withdrawStopProposal();
}

void AppController::keepAutoRecording() {
    sequence_.check();
    if (!autoRecording_) return;
    autoRecording_->bannerDismissed = true;
    changed_.emit();
    clearProposals();
    const auto id = machine().recorder && machine().recorder->recordingID ? machine().recorder->recordingID
                                                                         : machine().currentRecordingID;
    if (id) confirmLesson(*id, "banner_keep");
}

// MARK: answers

void AppController::answered(std::string_view answer) {
    const auto prompted = std::exchange(prompted_, std::nullopt);
    if (!prompted) return;
    const double seconds = std::chrono::duration<double>(clock_.now() - prompted->at).count();
    analytics_->track("autostart_prompt_answered", {{"app", std::string(CallAppKind::of(prompted->app))},
                                                    {"os", std::string(ControllerText::analyticsOS)},
                                                    {"answer", std::string(answer)},
                                                    {"after_s", ControllerText::clampedWhole(seconds, 0, 3600)}});
}

void AppController::acceptProposal() {
    sequence_.check();
    const auto app = detector_.acceptStart();
    if (!app) return;
    answered("record");
    withdrawStartProposal();
    autoStartRecording(*app, true, false);
}

void AppController::declineProposal() {
    sequence_.check();
    answered("not_lesson");
    detector_.declineStart();
    withdrawStartProposal();
}

void AppController::declineAndIgnore() {
    sequence_.check();
    answered("ignore_app");
    if (const auto app = detector_.declineAndIgnore()) {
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

void AppController::saveIgnored() {
    // Lower-cased as when loaded: a stored entry with capitals stays ignored after any change.
    detector_.ignored = IgnoredApps::hosts(ignoredApps_);
    changed_.emit();
    if (!persistSettings_) return;
    try {
        IgnoredApps::save(defaults_, ignoredApps_);
    } catch (const std::exception&) {
        // The stored list stays as it was.
    }
}

void AppController::unignore(const std::string& host) {
    sequence_.check();
    std::erase_if(ignoredApps_, [&](const IgnoredApp& entry) { return entry.host == host; });
    detector_.ignored.erase(host);
    saveIgnored();
    log("detector: prompts for " + host + " are back");
}

void AppController::keepRecording() {
    sequence_.check();
    if (stopProposal_) boundary("keep", detector_.recApp, true);
    detector_.keepCurrentRecording();
    withdrawStopProposal();
}

void AppController::newCallNow(bool byPerson) {
    sequence_.check();
    const auto app = detector_.acceptNewCall();
    if (!app) return;
    boundary("new_lesson", app, byPerson);
    withdrawNewCallProposal();
    log("new call: " + app->name + " — finishing this lesson, starting a new one");
    if (machine().isRecording()) {
        startAfterStop_ = *app;
        stopLesson(std::string(RecorderEndedBy::sessionEnded));
    } else {
        autoStartRecording(*app, false, true);
    }
}

void AppController::acceptNewCall() { newCallNow(true); }

void AppController::keepThisCall() {
    sequence_.check();
    if (newCallProposal_) boundary("keep", detector_.recApp, true);
    detector_.keepThisCall();
    withdrawNewCallProposal();
    log("new call: the user said it is the same lesson");
}

// MARK: notification answers

bool AppController::answerNotification(std::string_view category, std::string_view action) {
    sequence_.check();
    struct Route {
        std::string_view category, action;
        bool (*open)(const AppController&);
        void (*act)(AppController&);
    };
    static constexpr auto startOpen = [](const AppController& c) { return c.startProposal_.has_value(); };
    static constexpr auto stopOpen = [](const AppController& c) { return c.stopProposal_.has_value(); };
    static constexpr auto autoOpen = [](const AppController& c) { return c.autoRecording_.has_value(); };
    static constexpr auto alertOpen = [](const AppController& c) { return c.notLesson_.has_value(); };
    static constexpr auto newCallOpen = [](const AppController& c) { return c.newCallProposal_.has_value(); };
    static const Route routes[] = {
        {"CALL_START", "RECORD", startOpen, [](AppController& c) { c.acceptProposal(); }},
        {"CALL_START", "NOT_LESSON", startOpen, [](AppController& c) { c.declineProposal(); }},
        {"CALL_END", "STOP", stopOpen,
         [](AppController& c) { c.stopLesson(std::string(RecorderEndedBy::sessionEnded)); }},
        {"CALL_END", "KEEP", stopOpen, [](AppController& c) { c.keepRecording(); }},
        {"CALL_END", "DISCARD", stopOpen, [](AppController& c) { c.discardLesson(std::nullopt); }},
        {"AUTO_REC", "DISCARD", autoOpen, [](AppController& c) { c.discardLesson(std::nullopt); }},
        {"AUTO_REC", "KEEP", autoOpen, [](AppController& c) { c.keepAutoRecording(); }},
        {"NOT_LESSON", "IS_LESSON", alertOpen, [](AppController& c) { c.notLessonIsLesson(); }},
        {"NOT_LESSON", "DISCARD", alertOpen, [](AppController& c) { c.notLessonDiscard(); }},
        {"NEW_CALL", "NEW", newCallOpen, [](AppController& c) { c.acceptNewCall(); }},
        {"NEW_CALL", "SAME", newCallOpen, [](AppController& c) { c.keepThisCall(); }},
    };
    for (const auto& route : routes) {
        if (route.category != category || route.action != action) continue;
        if (!route.open(*this)) return false;
        route.act(*this);
        return true;
    }
    return false;
}

} // namespace morvaglint::app
