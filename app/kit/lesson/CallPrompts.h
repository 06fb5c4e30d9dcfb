#pragma once
// The call prompts: from the call detector's decisions, the proposals to start or stop recording a call
// and to begin a new lesson for a new call; the automatic start that follows; the not-a-lesson alert
// when the service doubts the recording in progress; the user's answers to all of them, and the list of
// call applications never to propose. What they do to the lesson, the notifications and the analytics
// leaves through the effects their owner sets.
#include "app/kit/ControllerRecords.h"
#include "app/kit/lesson/CallDetector.h"
#include "app/kit/lesson/LessonMachine.h"
#include "app/kit/support/Clock.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/Json.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/support/Signal.h"
#include "app/kit/support/UserDefaults.h"
#include "app/kit/upload/UploadItem.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app {

class AnalyticsSink;
class AppEnvironment;

// Thread: the main executor, for every field and every call. Nothing here blocks or waits.
class CallPrompts {
public:
    struct Seams {
        Executor& main;
        const Clock& clock;
        UserDefaults& defaults; // the stored list of ignored applications
    };

    // What the prompts ask of the rest; each is called on the main executor.
    struct Effects {
        // The lesson as it stands.
        std::function<const LessonMachine&()> lesson;
        // A start of the lesson, as the lesson control takes it.
        std::function<void(std::vector<Json> signals, const std::string& mode, std::optional<std::string> confirmVia,
                           const CallDetector::App& app)>
            start;
        std::function<void(const std::string& endedBy)> stop;
        std::function<void(std::optional<std::string> recordingID)> discard; // none: the current recording
        std::function<void(const std::string& recordingID, const std::string& via)> confirm;
        // Where proposals and alerts are shown: none before the interface is up.
        std::function<AppEnvironment*()> env;
        std::function<AnalyticsSink&()> analytics;
        // Whether a changed list of ignored applications is stored.
        std::function<bool()> persist;
    };

    // Proposals put on show as they would stand a few seconds after they were made, without their effects
    // and without telling the change.
    struct Shown {
        std::optional<std::string> startProposal = {};
        std::optional<std::string> stopProposal = {};
        std::optional<AutoRecording> autoRecording = {};
        std::optional<std::string> newCall = {};
        std::optional<NotLessonAlert> notLesson = {};
        std::optional<std::vector<IgnoredApp>> ignored = {}; // none: the list stays
    };

    static constexpr Seconds defaultStartCountdown{10};
    static constexpr Seconds defaultNotLessonWait{120};

    CallPrompts(Seams seams, Effects effects);
    CallPrompts(const CallPrompts&) = delete;
    CallPrompts& operator=(const CallPrompts&) = delete;

    // Told after every change of an observable field.
    Signal<>& changed() { return changed_; }

    // Whether calls are proposed at all (the user's automatic start setting).
    void setEnabled(bool on) { detector_.enabled = on; }

    // A recorder status the lesson took; `busy` while no call may be proposed or started (a command under
    // way, an update installing, the sound check).
    void polled(const RecorderStatus& status, bool busy);
    // The upload list changed: the service's verdict on the recording in progress may have come.
    void uploadsChanged(const std::vector<UploadItem>& items);

    // What the lesson tells: an automatic start failed, the user said a recording is a lesson, a stop is
    // asked for (before and after the machine takes it) or failed, the recording stops or has stopped, a
    // discard begins, the user ended the recording.
    void autoStartFailed(const CallDetector::App& app);
    void lessonConfirmed(const std::string& recordingID);
    void stopAsked(std::string_view endedBy);
    void stopRequested(std::string_view endedBy);
    void stopFailed();
    void stopping();
    void stopped(const std::string& recordingID);
    void discarding();
    void userEnded();

    // The user's answers.
    void acceptProposal();
    void declineProposal();
    void declineAndIgnore();
    void unignore(const std::string& host);
    void keepRecording();
    void keepAutoRecording();
    void newCallNow(bool byPerson);
    void acceptNewCall() { newCallNow(true); }
    void keepThisCall();
    void notLessonDiscard();
    void notLessonIsLesson();
    // A notification's answer to a proposal or an alert ("CALL_START", "CALL_END", "AUTO_REC",
    // "NOT_LESSON", "NEW_CALL" with their actions). It acts only while what the notification was posted
    // for is still open; false when it did nothing (a stale answer, an unknown pair or a plain tap).
    bool answerNotification(std::string_view category, std::string_view action);

    void show(Shown shown);

    const CallDetector& detector() const { return detector_; }
    const std::optional<std::string>& startProposal() const { return startProposal_; }
    const std::optional<CallDetector::App>& startProposalApp() const { return startProposalApp_; }
    std::optional<SteadyTime> startProposalAt() const { return startProposalAt_; }
    Seconds startCountdown() const { return startCountdown_; }
    const std::optional<std::string>& stopProposal() const { return stopProposal_; }
    std::optional<SteadyTime> stopProposalAt() const { return stopProposalAt_; }
    const std::optional<AutoRecording>& autoRecording() const { return autoRecording_; }
    const std::optional<std::string>& newCallProposal() const { return newCallProposal_; }
    std::optional<SteadyTime> newCallProposalAt() const { return newCallProposalAt_; }
    std::optional<Seconds> newCallCountdown() const { return newCallCountdown_; }
    const std::optional<NotLessonAlert>& notLesson() const { return notLesson_; }
    const std::vector<IgnoredApp>& ignoredApps() const { return ignoredApps_; }

private:
    struct Prompted {
        CallDetector::App app;
        WallTime at;
    };

    const LessonMachine& lesson() const { return effects_.lesson(); }
    void handleDetector(const CallDetector::Decision& decision);
    void autoStartRecording(const CallDetector::App& app, bool confirmed, bool newCall);
    void boundary(std::string_view decision, const std::optional<CallDetector::App>& app, bool byPerson);
    // Each clears its published proposal and withdraws the shown ones.
    void withdrawStartProposal();
    void withdrawStopProposal();
    void withdrawNewCallProposal();
    // Closes the published proposals the detector no longer holds open.
    void closeAbandonedProposals();
    void answered(std::string_view answer);
    void saveIgnored();
    void clearShown();
    void checkNotLessonDeadline(SteadyTime now);
    WallTime wallTime(SteadyTime time) const;

    template <class T, class V>
    void publish(T& field, V&& value) {
        field = std::forward<V>(value);
        changed_.emit();
    }

    const Clock& clock_;
    UserDefaults& defaults_;
    SequenceChecker sequence_;
    Effects effects_;
    Signal<> changed_;

    // Observable.
    std::optional<std::string> startProposal_;
    std::optional<CallDetector::App> startProposalApp_;
    std::optional<SteadyTime> startProposalAt_;
    Seconds startCountdown_ = defaultStartCountdown;
    std::optional<std::string> stopProposal_;
    std::optional<SteadyTime> stopProposalAt_;
    std::optional<AutoRecording> autoRecording_;
    std::optional<std::string> newCallProposal_;
    std::optional<SteadyTime> newCallProposalAt_;
    std::optional<Seconds> newCallCountdown_;
    std::optional<NotLessonAlert> notLesson_;
    std::vector<IgnoredApp> ignoredApps_;

    // Private state.
    CallDetector detector_;
    std::optional<Prompted> prompted_;
    std::optional<CallDetector::App> startAfterStop_;
    std::set<std::string> lessonAnswered_;
};

} // namespace morvaglint::app
