// The named scenarios of the runner: each drives the controller as a user of the popover would, with a
// bounded wait after every step and one event line for every step and every failure.
#include "app/ui/scenario/Headless.h"
#include "app/kit/support/LinuxTexts.h"

#include <array>
#include <memory>
#include <unistd.h>
#include <utility>

namespace morvaglint::app::ui {

namespace {

// Limits in seconds, each passed to waitUntil, which turns a negative or zero limit into one check
// of the condition; this one bounds the wait in run for the first recorder status, before any
// scenario runs.
constexpr double recorderLimit = 20;
// The status scenario pauses this long so that answers already on their way reach the controller
// before the snapshot is taken.
constexpr std::chrono::milliseconds statusSettle{1500};
constexpr double codeLimit = 30;
constexpr double startLimit = 25;
constexpr double attachLimit = 20;
constexpr double autoStartLimit = 40;
constexpr double autoStopLimit = 120;
constexpr double createdLimit = 60;
// Seconds after an automatic recording is discarded during which a new start proposal or a new
// recording fails autostart-discard.
constexpr double noPromptWatch = 20;
// While autostart waits for a stop proposal, a status line is emitted at once and then at most
// once per this span.
constexpr std::chrono::seconds autostartStatusEvery{15};
// As the link card says it.
constexpr std::string_view linkedAs = linuxText::linkedAs;

} // namespace

// Linear scan for an exact, case-sensitive match among the eleven names; an unknown name gives
// nullptr, which run reports as unknownScenario. The name "call-sessions" maps to callSeries.
Headless::Scenario Headless::scenarioNamed(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Scenario>, 11> scenarios = {{
        {"status", &Headless::status},
        {"link", &Headless::link},
        {"unlink", &Headless::unlink},
        {"record", &Headless::record},
        {"start-only", &Headless::startOnly},
        {"attach", &Headless::attach},
        {"upload", &Headless::upload},
        {"autostart-discard", &Headless::autostartDiscard},
        {"discard-after", &Headless::discardAfter},
        {"autostart", &Headless::autostart},
        {"call-sessions", &Headless::callSeries},
    }};
    for (const auto& [scenarioName, scenario] : scenarios)
        if (scenarioName == name) return scenario;
    return nullptr;
}

// Every scenario first needs a recorder status: without one within recorderLimit the run ends with
// noRecorder. The scenario name is checked only after that wait, so an unknown name also waits for
// the recorder first. Otherwise the result is the scenario's own code, 0 on success and 1 on most
// failures.
int Headless::run(const std::string& name, double seconds, double timeout) {
    if (!waitUntil(recorderLimit, [&] { return c_.machine().recorder.has_value(); })) {
        emitEvent(
            {{"event", "error"}, {"what", "recorder"}, {"phase", PhaseText::render(c_.machine().phase())}});
        return noRecorder;
    }
    emitEvent({{"event", "recorder"},
               {"status", statusJSON(c_)},
               {"helper", c_.config().helperURL.string()},
               {"server", c_.config().serverURL}});

    if (Scenario scenario = scenarioNamed(name)) return (this->*scenario)(seconds, timeout);
    emitEvent({{"event", "error"}, {"what", "unknown scenario " + name}});
    return unknownScenario;
}

// Both arguments are ignored; the snapshot holds the controller's status and one record for every
// upload item it lists.
int Headless::status(double, double) {
    pause(statusSettle);
    Json uploads = Json::array();
    for (const auto& item : c_.uploads())
        uploads.push_back(itemJSON(&item));
    emitEvent({{"event", "status"}, {"status", statusJSON(c_)}, {"uploads", std::move(uploads)}});
    return 0;
}

// An already linked device returns 0 at once without starting a new linking. Otherwise there are
// two waits: up to codeLimit for the code to be shown, then up to the caller's timeout for the
// link to complete.
int Headless::link(double, double timeout) {
    if (c_.link().isLinked()) {
        emitEvent({{"event", "linked"}, {"already", true}});
        return 0;
    }
    c_.startLinking();
    if (!waitUntil(codeLimit, [&] { return std::holds_alternative<LinkState::Waiting>(c_.link().value); })) {
        emitEvent(
            {{"event", "error"}, {"what", "link"}, {"link", PhaseText::render(c_.link(), seams_.clock)}});
        return 1;
    }
    // Taken by value, so the code and URL printed are those of this moment even if the state
    // changes during the later pauses.
    const auto waiting = std::get<LinkState::Waiting>(c_.link().value);
    emitEvent({{"event", "code"}, {"user_code", waiting.code}, {"url", waiting.url}});
    // A refused or expired code leaves the state unlinked; the wait goes on all the same.
    if (!waitUntil(timeout, [&] { return c_.link().isLinked(); })) {
        emitEvent({{"event", "error"},
                   {"what", "link timeout"},
                   {"link", PhaseText::render(c_.link(), seams_.clock)}});
        return 1;
    }
    // Read right after the wait held, with user, email and workspace each written as null when
    // absent.
    const auto linked = std::get<LinkState::Linked>(c_.link().value);
    emitEvent({{"event", "linked"},
               {"user", textOrNull(linked.user)},
               {"email", textOrNull(linked.email)},
               {"workspace", textOrNull(linked.workspace)},
               {"shown", std::string(linkedAs) + c_.link().who().value_or("?")}});
    return 0;
}

// The wait below has no deadline: it pauses waitStep at a time until the callback has stored an
// answer, true or false.
int Headless::unlink(double, double) {
    // Shared with the controller's answer, which arrives on the main executor during a pause.
    auto signedOut = std::make_shared<std::optional<bool>>();
    c_.unlink([signedOut](bool revoked) { *signedOut = revoked; });
    while (!*signedOut)
        pause(waitStep);
    const bool revoked = **signedOut;
    emitEvent({{"event", revoked ? "unlinked" : "error"},
               {"revoked_on_server", revoked},
               {"problem", textOrNull(c_.signOutProblem())}});
    return revoked ? 0 : 1;
}

// Shared by record, start-only and discard-after. Starting is refused when the machine cannot
// start; otherwise a manual lesson starts and must reach recording within startLimit. Each false
// return has already emitted its error line, so callers only return 1.
bool Headless::startedByHand() {
    if (!c_.machine().canStart()) {
        emitEvent({{"event", "error"}, {"what", "cannot start"}, {"status", statusJSON(c_)}});
        return false;
    }
    c_.startLesson(std::nullopt, std::string(RecorderMode::manual), std::nullopt);
    if (!waitUntil(startLimit, [&] { return c_.machine().isRecording(); })) {
        emitEvent(
            {{"event", "error"}, {"what", "start failed"}, {"error", textOrNull(c_.machine().actionError)}});
        return false;
    }
    return true;
}

// leaveRunning selects start-only: the recording is left running and 0 returned; otherwise it is
// stopped and its upload awaited.
int Headless::startManual(double seconds, double timeout, bool leaveRunning) {
    if (!startedByHand()) return 1;
    emitEvent({{"event", "started"},
               {"recording_id", textOrNull(c_.machine().currentRecordingID)},
               {"pid", static_cast<int64_t>(::getpid())}});
    // Emits a status line at once and then every recordStatusEvery until seconds have passed.
    recordFor(seconds);
    if (leaveRunning) {
        // The recording goes on in the recorder daemon after the runner has gone.
        emitEvent({{"event", "leaving"}, {"status", statusJSON(c_)}});
        return 0;
    }
    return stopAndUpload(timeout);
}

int Headless::record(double seconds, double timeout) {
    return startManual(seconds, timeout, false);
}

int Headless::startOnly(double seconds, double timeout) {
    return startManual(seconds, timeout, true);
}

// Starts nothing: it waits up to attachLimit for a recording already running, such as one
// start-only left behind, then records on and stops it as record does.
int Headless::attach(double seconds, double timeout) {
    if (!waitUntil(attachLimit, [&] { return c_.machine().isRecording(); })) {
        emitEvent({{"event", "error"}, {"what", "nothing to attach to"}, {"status", statusJSON(c_)}});
        return 1;
    }
    emitEvent({{"event", "attached"},
               {"recording_id", textOrNull(c_.machine().currentRecordingID)},
               {"status", statusJSON(c_)}});
    recordFor(seconds);
    return stopAndUpload(timeout);
}

// The seconds argument is ignored; the whole scenario is waitUploads with the caller's timeout.
int Headless::upload(double, double timeout) {
    return waitUploads(timeout);
}

// Each exit after auto start is switched on, success or failure, switches it off again through
// autoStartOff. The caller's timeout bounds the wait for a start proposal, autoStartLimit the wait
// for the recording that follows it.
int Headless::autostartDiscard(double seconds, double timeout) {
    c_.setAutoStart(true);
    emitEvent({{"event", "autostart_on"}});
    if (!waitUntil(timeout, [&] { return c_.startProposal().has_value(); })) {
        emitEvent({{"event", "error"}, {"what", "no start proposal"}, {"status", statusJSON(c_)}});
        autoStartOff();
        return 1;
    }
    emitEvent({{"event", "propose_seen"}, {"app", c_.startProposal().value_or("")}});
    if (!waitUntil(autoStartLimit, [&] { return c_.machine().isRecording(); })) {
        emitEvent({{"event", "error"}, {"what", "auto start did not happen"}});
        autoStartOff();
        return 1;
    }
    // The id the recorder reports, taken once: the discard and its checks are about this recording.
    const auto& status = c_.machine().recorder;
    // Read from the recorder's status rather than currentRecordingID; without a status the id
    // stays empty and the discard checks run against no item.
    const std::optional<std::string> id = status ? status->recordingID : std::nullopt;
    emitEvent({{"event", "started"},
               {"recording_id", textOrNull(id)},
               {"mode", RecorderMode::automatic},
               {"banner", c_.autoRecording().has_value()}});
    recordFor(seconds);
    c_.discardLesson(std::nullopt);
    emitEvent({{"event", "discard_pressed"}, {"recording_id", textOrNull(id)}});
    // A positive watch makes waitDiscarded also fail if a new proposal or recording appears within
    // noPromptWatch seconds after the discard.
    const int result = waitDiscarded(id, timeout, noPromptWatch);
    autoStartOff();
    return result;
}

// Starts by hand, records, stops, then discards the stopped recording by its id; the watch of 0
// skips the check for new prompts.
int Headless::discardAfter(double seconds, double timeout) {
    if (!startedByHand()) return 1;
    // Taken before the stop, so the discard names the recording this scenario started.
    const std::optional<std::string> id = c_.machine().currentRecordingID;
    emitEvent({{"event", "started"}, {"recording_id", textOrNull(id)}});
    recordFor(seconds);
    c_.stopLesson(std::string(RecorderEndedBy::userStop));
    if (!waitUntil(stopLimit, [&] { return stoppedAndIdle(); })) {
        emitEvent({{"event", "error"}, {"what", "stop"}});
        return 1;
    }
    // The discard goes ahead after the limit all the same: it must also work for a recording the
    // service never saw.
    waitUntil(createdLimit, [&] {
        const UploadItem* item = itemOf(id);
        return item && item->created;
    });
    // The upload field is null when the controller lists no item for this id.
    emitEvent({{"event", "stopped"}, {"recording_id", textOrNull(id)}, {"upload", itemJSON(itemOf(id))}});
    c_.discardLesson(id);
    emitEvent({{"event", "discard_pressed"}, {"recording_id", textOrNull(id)}});
    return waitDiscarded(id, timeout, 0);
}

// The seconds argument is ignored: the recording lasts until the detector proposes to stop it,
// awaited up to the caller's timeout, then must stop within autoStopLimit and upload.
int Headless::autostart(double, double timeout) {
    c_.setAutoStart(true);
    emitEvent({{"event", "autostart_on"}});
    if (!waitUntil(timeout, [&] { return c_.startProposal().has_value(); })) {
        emitEvent({{"event", "error"}, {"what", "no start proposal"}, {"status", statusJSON(c_)}});
        autoStartOff();
        return 1;
    }
    if (!waitUntil(autoStartLimit, [&] { return c_.machine().isRecording(); })) {
        emitEvent({{"event", "error"},
                   {"what", "auto start did not happen"},
                   {"error", textOrNull(c_.machine().actionError)}});
        autoStartOff();
        return 1;
    }
    emitEvent({{"event", "started"},
               {"recording_id", textOrNull(c_.machine().currentRecordingID)},
               {"mode", RecorderMode::automatic}});

    // Set to now so the first status line is emitted on the first check.
    SteadyTime nextStatus = now();
    // Besides testing for a stop proposal, the condition emits a status line, with upload, each
    // autostartStatusEvery while it waits.
    const bool proposed = waitUntil(timeout, [&] {
        if (now() >= nextStatus) {
            statusEvent(true);
            nextStatus = now() + autostartStatusEvery;
        }
        return c_.stopProposal().has_value();
    });
    if (!proposed) {
        emitEvent({{"event", "error"}, {"what", "no stop proposal"}});
        autoStartOff();
        return 1;
    }
    if (!waitUntil(autoStopLimit, [&] { return stoppedAndIdle(); })) {
        emitEvent({{"event", "error"}, {"what", "auto stop did not happen"}});
        autoStartOff();
        return 1;
    }
    emitEvent({{"event", "stopped"},
               {"recording_id", textOrNull(c_.machine().currentRecordingID)},
               {"by", "detector"}});
    // The id is read after the stop, so it names the recording the detector ended.
    const int result = waitUploaded(c_.machine().currentRecordingID, timeout);
    autoStartOff();
    return result;
}

// The number of lessons to wait for comes from the runner's lessons_ member.
int Headless::callSeries(double, double timeout) {
    return callSessions(lessons_, timeout);
}

} // namespace morvaglint::app::ui
