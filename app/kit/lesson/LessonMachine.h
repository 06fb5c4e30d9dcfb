#pragma once
// The current lesson as the user sees it: recorder statuses, command outcomes and upload changes go in,
// the phase every view shows and the effects the controller must carry out come out. A plain value:
// no input or output, no clock.
#include "app/kit/recorder/RecorderStatus.h"
#include "app/kit/upload/UploadItem.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvaglint::app {

// What the lesson state reads of an upload-queue item: its id, its last transient error, its lesson
// page and its phase.
struct LessonUpload {
    struct Uploading {
        int64_t done = 0;
        int64_t total = 0;
        bool operator==(const Uploading&) const = default;
    };
    struct Processing {
        std::string status;
        bool operator==(const Processing&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    struct Skipped {
        std::string reason;
        bool operator==(const Skipped&) const = default;
    };
    struct Discarded {
        Discarded(bool confirmed = false, std::optional<std::string> refused = std::nullopt)
            : confirmed(confirmed), refused(std::move(refused)) {}
        bool confirmed;
        std::optional<std::string> refused; // the service refused the deletion, and why
        bool operator==(const Discarded&) const = default;
    };
    struct NotALesson {
        std::optional<std::string> reason;
        bool operator==(const NotALesson&) const = default;
    };
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct NeedsDecision {
        bool operator==(const NeedsDecision&) const = default;
    };
    using Phase = std::variant<Uploading, Processing, Failed, Skipped, Discarded, NotALesson, Waiting, Ready,
                               NeedsDecision>;

    std::string recordingID;
    std::optional<std::string> lastError;
    std::optional<std::string> lessonURL;
    Phase phase = Waiting{};

    // What the lesson state reads of one queue item.
    static LessonUpload of(const UploadItem& item);

    bool operator==(const LessonUpload&) const = default;
};

// Thread: the main thread of its owner (a value; it checks nothing itself).
class LessonMachine {
public:
    enum class Pending { none, starting, stopping, pausing, resuming };

    // Events.
    struct Polled {
        RecorderStatus status;
        bool operator==(const Polled&) const = default;
    };
    struct Unreachable {
        std::string error;
        bool operator==(const Unreachable&) const = default;
    };
    struct Started {
        std::string recordingID;
        std::string dir; // may be empty: the recorder reported no folder
        bool operator==(const Started&) const = default;
    };
    struct StartFailed {
        std::string text;
        bool operator==(const StartFailed&) const = default;
    };
    struct StopFailed {
        std::string text;
        bool operator==(const StopFailed&) const = default;
    };
    struct PauseResumeFailed {
        std::string text;
        bool operator==(const PauseResumeFailed&) const = default;
    };
    struct Stopped {
        std::string recordingID;
        bool operator==(const Stopped&) const = default;
    };
    struct UploadsChanged {
        std::vector<LessonUpload> items; // newest first, as the queue delivers them
        bool operator==(const UploadsChanged&) const = default;
    };
    struct StartRequested {
        bool operator==(const StartRequested&) const = default;
    };
    struct StopRequested {
        bool operator==(const StopRequested&) const = default;
    };
    struct PauseRequested {
        bool operator==(const PauseRequested&) const = default;
    };
    struct ResumeRequested {
        bool operator==(const ResumeRequested&) const = default;
    };
    struct PauseResumeDone {
        bool operator==(const PauseResumeDone&) const = default;
    };
    struct DismissError {
        bool operator==(const DismissError&) const = default;
    };
    using Event = std::variant<Polled, Unreachable, Started, StartFailed, StopFailed, PauseResumeFailed,
                               Stopped, UploadsChanged, StartRequested, StopRequested, PauseRequested,
                               ResumeRequested, PauseResumeDone, DismissError>;

    // Effects.
    struct Enqueue {
        std::string recordingID;
        std::string dir; // empty: the recorder reported no folder
        bool operator==(const Enqueue&) const = default;
    };
    struct KickUploads {
        bool operator==(const KickUploads&) const = default;
    };
    using Effect = std::variant<Enqueue, KickUploads>;

    // Phases.
    struct RecorderDown {
        std::string error;
        bool operator==(const RecorderDown&) const = default;
    };
    struct Recording {
        double elapsed = 0;
        bool operator==(const Recording&) const = default;
    };
    struct Paused {
        double elapsed = 0;
        bool operator==(const Paused&) const = default;
    };
    struct Uploading {
        int64_t done = 0;
        int64_t total = 0;
        bool offline = false;
        bool operator==(const Uploading&) const = default;
    };
    struct Processing {
        std::string status;
        bool operator==(const Processing&) const = default;
    };
    struct Ready {
        std::optional<std::string> url;
        bool operator==(const Ready&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    struct Discarded {
        Discarded(bool pending = false, std::optional<std::string> refused = std::nullopt)
            : pending(pending), refused(std::move(refused)) {}
        bool pending;
        std::optional<std::string> refused; // the service refused the deletion, and why; not pending then
        bool operator==(const Discarded&) const = default;
    };
    struct NotALesson {
        std::optional<std::string> reason;
        bool operator==(const NotALesson&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    struct Stopping {
        bool operator==(const Stopping&) const = default;
    };
    using Phase = std::variant<RecorderDown, Recording, Paused, Uploading, Processing, Ready, Failed,
                               Discarded, NotALesson, Connecting, Idle, Starting, Stopping>;

    static constexpr std::string_view needsDecisionText = "сервер ждёт решения по уроку — откройте кабинет";

    std::optional<RecorderStatus> recorder;        // absent while unreachable and before the first reply
    std::optional<std::string> recorderError;      // why the recorder is unreachable
    Pending pending = Pending::none;               // the command sent and not yet answered
    std::optional<std::string> currentRecordingID; // the one being recorded, else the last one
    std::optional<LessonUpload> upload;            // the queue's item of currentRecordingID
    std::optional<std::string> actionError;        // the last failed start, stop, pause or resume

    // Applies one event; the effects in order (at most an enqueue, then a kick).
    std::vector<Effect> handle(const Event& event);

    Phase phase() const;
    bool isRecording() const;
    // The recording the recorder reports, else currentRecordingID.
    std::optional<std::string> latestRecordingID() const;
    bool canStart() const;
    bool canStop() const;
    bool canPause() const;
    bool canResume() const;

    bool operator==(const LessonMachine&) const = default;

private:
    void polled(const RecorderStatus& status, std::vector<Effect>& effects);
    // A stop, pause or resume waiting for its answer is given up; a start is not.
    void release();
    bool recorderIs(RecorderState state) const;
    Phase uploadPhase() const;

    int64_t lastChunks_ = -1; // chunk count of the last recording status; -1 after an idle one
};

} // namespace morvaglint::app
