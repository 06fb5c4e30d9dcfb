#pragma once
// The fixed sample states the preview pictures show: a linked account, a pending sign-in code, an
// automatic recording, the recorder status and upload item the lesson states are fed from, and the
// popover's fifteen states in the order of their pictures; and the views' snapshots of such a state.
#include "app/ui/views/OnboardingView.h"
#include "app/ui/views/PopoverView.h"

#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app::ui {

// What the controller would hold in a state on show, with the settings of a fresh installation.
struct PreviewState {
    LessonMachine machine = {};
    LinkState link = {};
    std::vector<UploadItem> uploads = {};
    std::optional<std::string> startProposal = {};
    std::optional<std::string> stopProposal = {};
    std::optional<std::string> serverProblem = {};
    std::optional<AutoRecording> autoRecording = {};
    std::optional<std::string> newCall = {};
    std::optional<NotLessonAlert> notLesson = {};
    std::vector<IgnoredApp> ignored = {};

    // The questions as asked a few seconds before `now`, on the steady clock the views count down on.
    OpenQuestions questions(SteadyTime now) const;
    LinkCard::Model linkCard() const;
    // `appVersion`, `dataDir` and the interface state as the application would have them.
    PopoverView::Model popover(SteadyTime now, const std::string& appVersion, const std::filesystem::path& dataDir,
                               const PopoverUI& ui) const;
    OnboardingView::Model onboarding() const;
};

struct PreviewSamples {
    static constexpr std::string_view linkCode = "W3HT-8ZNB";
    static constexpr std::string_view recorderDown = "the recorder is not running (Connection refused)";

    WallTime now;
    SteadyTime uptime; // the same moment on the steady clock
    LinkState linked;
    LinkState waiting;         // the code, expiring 600 s after `now`
    AutoRecording autoRecording; // "Firefox", started 42 s before `now`

    // Made once per run, at the clock's present moment.
    static PreviewSamples make(const Clock& clock);

    // Both tracks writing, the same in every state.
    static RecorderStatus status(RecorderState state, double elapsed = 0);
    // An hour-long lesson that started an hour before `now`, created on the service.
    UploadItem item() const;
    // A fresh machine fed as the controller feeds it: the status (none: the recorder unreachable), then
    // the queue's one item when there is one.
    static LessonMachine machineOf(const std::optional<RecorderStatus>& status,
                                   const std::optional<UploadItem>& item = std::nullopt);
    // The state on show: the machine, the item in the controller's list too (the lesson card's title
    // is read from there), and the given link.
    static PreviewState stateOf(const std::optional<RecorderStatus>& status,
                                               const std::optional<UploadItem>& item, LinkState link);

    struct PopoverState {
        std::string name; // "1-unlinked" ... "15-discard-pending"
        PreviewState state;
    };
    std::vector<PopoverState> popoverStates() const;
};

} // namespace morvaglint::app::ui
