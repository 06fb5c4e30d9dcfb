// The scenario runner's waits: each watches the controller's published state between pauses, acts on it
// only through its public operations and reports its outcome as event lines.
#include "app/ui/scenario/Headless.h"

#include <algorithm>
#include <filesystem>

namespace morvaglint::app::ui {

namespace {

// Status lines while recordFor runs come at most once per this span.
constexpr std::chrono::seconds recordStatusEvery{10};
constexpr std::chrono::seconds sessionStatusEvery{15};
constexpr double lessonStatusLimit = 40;
// Pause after asking for all local uploads, before the wait for them to settle begins.
constexpr std::chrono::milliseconds enrolPause{2000};
// Limit in seconds for each recording's upload once the call sessions are done; each gets its own
// wait.
constexpr double sessionUploadLimit = 300;
// Seconds after the call sessions during which a new recording or start proposal counts as an
// extra call.
constexpr double extraCallLimit = 5;
constexpr std::string_view notLinkedText = "not linked: run --scenario link first (or link in the app)";

// Seconds as a steady-clock span; limits beyond any run's length are cut to keep the deadline exact.
SteadyTime::duration span(double seconds) {
    constexpr double longest = 1e9;
    return std::chrono::duration_cast<SteadyTime::duration>(Seconds(std::clamp(seconds, -longest, longest)));
}

// A paused recording still counts as live for the call sessions, so pausing does not end a
// session.
bool recordingState(RecorderState state) {
    return state == RecorderState::recording || state == RecorderState::paused;
}

} // namespace

// First item whose recordingID equals id; no id or no match gives nullptr. The pointer is into the
// controller's list, and callers look it up again after each wait instead of keeping it.
const UploadItem* Headless::itemOf(const std::optional<std::string>& id) const {
    if (!id) return nullptr;
    const auto& items = c_.uploads();
    auto found = std::find_if(items.begin(), items.end(),
                              [&](const UploadItem& item) { return item.recordingID == *id; });
    return found == items.end() ? nullptr : &*found;
}

// With withUpload the line carries the item of the machine's current upload, or null when there is
// none or it is not listed.
void Headless::statusEvent(bool withUpload) {
    Json event{{"event", "status"}, {"status", statusJSON(c_)}};
    if (withUpload) {
        const auto& upload = c_.machine().upload;
        event["upload"] = itemJSON(upload ? itemOf(upload->recordingID) : nullptr);
    }
    emitEvent(std::move(event));
}

// Stopped means both not recording and nothing pending in the lesson machine, so a stop still
// being carried out does not count.
bool Headless::stoppedAndIdle() const {
    return !c_.machine().isRecording() && c_.machine().pending == LessonMachine::Pending::none;
}

// Checks, then pauses waitStep, until the deadline; one last check after the deadline lets a
// condition that became true during the final pause count. Example: a limit of 0 gives exactly one
// check.
bool Headless::waitUntil(double limit, const std::function<bool()>& condition) {
    const SteadyTime deadline = now() + span(limit);
    while (now() < deadline) {
        if (condition()) return true;
        pause(waitStep);
    }
    return condition();
}

// Emits nothing when the span is zero or negative, since the loop is never entered.
void Headless::recordFor(double seconds) {
    const SteadyTime end = now() + span(seconds);
    SteadyTime nextStatus = now();
    while (now() < end) {
        if (now() >= nextStatus) {
            statusEvent(true);
            nextStatus = now() + recordStatusEvery;
        }
        pause(recordStep);
    }
}

// The wait ends when the item is complete on the server or has failed, and failure wins: a
// complete item with a failure still gives an error line and 1. With no id, itemOf is always null,
// so the wait runs out.
int Headless::waitUploaded(const std::optional<std::string>& id, double timeout) {
    c_.kickUploads();
    const bool held = waitUntil(timeout, [&] {
        const UploadItem* item = itemOf(id);
        return item && (item->serverComplete || item->failure);
    });
    const UploadItem* item = itemOf(id);
    const bool uploaded = held && item && !item->failure;
    emitEvent({{"event", uploaded ? "uploaded" : "error"}, {"upload", itemJSON(item)}});
    if (!uploaded) return 1;

    // The lesson's status only adds to the report: the upload has passed.
    waitUntil(lessonStatusLimit, [&] {
        const UploadItem* item = itemOf(id);
        return item && item->lessonStatus;
    });
    emitEvent({{"event", "done"}, {"upload", itemJSON(itemOf(id))}});
    return 0;
}

// stopLimit bounds the stop; the id is read only after it, from currentRecordingID.
int Headless::stopAndUpload(double timeout) {
    c_.stopLesson(std::string(RecorderEndedBy::userStop));
    const bool stopped = waitUntil(stopLimit, [&] { return stoppedAndIdle(); });
    if (!stopped) {
        emitEvent({{"event", "error"}, {"what", "stop"}, {"error", textOrNull(c_.machine().actionError)}});
        return 1;
    }
    const std::optional<std::string> id = c_.machine().currentRecordingID;
    emitEvent({{"event", "stopped"}, {"recording_id", textOrNull(id)}});
    return waitUploaded(id, timeout);
}

// Refuses with an error line when not linked. Otherwise every local recording is queued and the
// wait holds once each listed item is complete on the server or settled.
int Headless::waitUploads(double timeout) {
    if (!c_.link().isLinked()) {
        emitEvent({{"event", "error"}, {"what", notLinkedText}});
        return 1;
    }
    c_.uploadAllLocal();
    c_.kickUploads();
    // all_of over an empty list is true, so without this pause the wait could pass before any item
    // has been listed.
    pause(enrolPause);
    const bool held = waitUntil(timeout, [&] {
        const auto& items = c_.uploads();
        return std::all_of(items.begin(), items.end(),
                           [](const UploadItem& item) { return item.serverComplete || item.isSettled(); });
    });
    Json records = Json::array();
    for (const auto& item : c_.uploads())
        records.push_back(itemJSON(&item));
    emitEvent({{"event", held ? "uploaded" : "error"}, {"uploads", std::move(records)}});
    return held ? 0 : 1;
}

// Success needs the item's discard confirmed, no recording running and, when watchPrompt is 0 or
// less, the recording's folder gone; a positive watchPrompt then also requires that no start
// proposal or recording appears in that many seconds.
int Headless::waitDiscarded(const std::optional<std::string>& id, double timeout, double watchPrompt) {
    c_.kickUploads();
    const bool held = waitUntil(timeout, [&] {
        const UploadItem* item = itemOf(id);
        return item && item->discardConfirmed == true && !c_.machine().isRecording();
    });
    // Anything at all left at the folder's place counts, a dangling link included.
    std::error_code error;
    // With no id the path ends in "-"; symlink_status does not follow a final link, and any error
    // other than not found leaves gone false.
    const auto folder = c_.config().dataDir / "recordings" / id.value_or("-");
    const bool gone =
        std::filesystem::symlink_status(folder, error).type() == std::filesystem::file_type::not_found;
    emitEvent({{"event", held ? "discarded" : "error"},
               {"recording_id", textOrNull(id)},
               {"local_dir_gone", gone},
               {"phase", PhaseText::render(c_.machine().phase())},
               {"upload", itemJSON(itemOf(id))}});
    if (!held) return 1;
    // A discard that held but left the folder in place still returns 1.
    if (watchPrompt <= 0) return gone ? 0 : 1;

    const bool prompted =
        waitUntil(watchPrompt, [&] { return c_.startProposal() || c_.machine().isRecording(); });
    emitEvent({{"event", prompted ? "error" : "no_new_prompt"}, {"seconds", watchPrompt}});
    if (prompted) return 1;
    return gone ? 0 : 1;
}

// Follows the recorder's status: each new recording id is reported as started and, once it stops
// or a different id replaces it, as stopped and added to done. Auto start is switched off after
// the wait, held or not.
int Headless::callSessions(int64_t lessons, double timeout) {
    c_.setAutoStart(true);
    emitEvent({{"event", "autostart_on"}, {"lessons", lessons}});

    std::optional<std::string> current;
    std::vector<std::string> done;
    SteadyTime nextStatus = now();
    auto started = [&](const std::string& id) {
        const auto& automatic = c_.autoRecording();
        emitEvent({{"event", "rec_started"},
                   {"recording_id", id},
                   {"app", automatic ? Json(automatic->appName) : Json(nullptr)}});
        current = id;
    };
    auto ended = [&] {
        emitEvent({{"event", "rec_stopped"}, {"recording_id", *current}});
        done.push_back(*current);
        current.reset();
    };
    const bool held = waitUntil(timeout, [&] {
        const auto& status = c_.machine().recorder;
        if (status && recordingState(status->state)) {
            const auto& id = status->recordingID;
            // A new id while another is live means back-to-back recordings: the old one is closed
            // before the new one is opened.
            if (id && current != id) {
                if (current) ended();
                started(*id);
            } else if (!id && current) {
                ended();
            }
        } else if (current) {
            ended();
        }
        if (now() >= nextStatus) {
            statusEvent(false);
            nextStatus = now() + sessionStatusEvery;
        }
        // Example: with lessons 2 the wait holds only once two ids have been recorded and stopped,
        // none is live and nothing is pending.
        return static_cast<int64_t>(done.size()) >= lessons && !current &&
               c_.machine().pending == LessonMachine::Pending::none;
    });
    c_.setAutoStart(false);
    if (!held) {
        emitEvent({{"event", "error"},
                   {"what", "call sessions timeout"},
                   {"stopped", done},
                   {"live", textOrNull(current)}});
        return 1;
    }

    int uploads = 0;
    for (const auto& id : done)
        if (waitUploaded(id, sessionUploadLimit) != 0) uploads = 1;
    const bool extra =
        waitUntil(extraCallLimit, [&] { return c_.machine().isRecording() || c_.startProposal(); });
    emitEvent({{"event", "sessions_done"}, {"recordings", done}, {"extra", extra}});
    // An extra call fails the scenario even when every upload passed.
    return extra ? 1 : uploads;
}

} // namespace morvaglint::app::ui
