#pragma once
// The application's coordinator: it owns the feature units (lesson control, call prompts, account link,
// uploads, update gate), wires their effects on each other, holds the user's settings, and is what the
// views and the environment see. It reaches the user interface only through AppEnvironment
// and its two change signals.
#include "app/kit/Commands.h"
#include "app/kit/lesson/CallPrompts.h"
#include "app/kit/lesson/LessonControl.h"
#include "app/kit/service/AccountLink.h"
#include "app/kit/service/ServerAPI.h"
#include "app/kit/support/Async.h"
#include "app/kit/support/Clock.h"
#include "app/kit/support/Config.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/LinuxTexts.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/support/Signal.h"
#include "app/kit/support/UserDefaults.h"
#include "app/kit/update/UpdateGate.h"
#include "app/kit/upload/UploadPump.h"
#include "app/kit/upload/Uploads.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app {

class AnalyticsSink;
class AppEnvironment;
class NetworkMonitor;
class ProcessActivity;

// Thread: the main executor, for every field and every call. Blocking work runs elsewhere: recorder
// requests on the recorder executor, upload-queue operations on the uploads executor, service requests
// on the service executor, the pump loop on a thread of its own; their results come back to the main
// executor as tasks that do nothing once the controller is gone.
class AppController final : public LessonCommands,
                            public ProposalAnswers,
                            public AccountCommands,
                            public UploadCommands {
public:
    // Where the controller's work runs and what it reads time and settings from; tests pass manual ones.
    // Executors not given are serial queues the controller owns.
    struct Seams {
        Executor& main;
        UserDefaults& defaults;
        const Clock* clock = nullptr; // default: the system's
        Executor* recorderQ = nullptr; // "app.morvaglint.recorder-client"
        Executor* uploadsQ = nullptr;  // "app.morvaglint.uploads"
        Executor* serviceQ = nullptr;  // "app.morvaglint.service"
        std::function<std::unique_ptr<NetworkMonitor>()> networkMonitor = {}; // default: netlink
        std::shared_ptr<ProcessActivity> activity = {};                  // default: recorded only
        // One upload-queue run; `abort` is requested only when the controller goes away. Default: the queue's.
        std::function<PumpOutcome(std::stop_token abort)> pumpRun = {};
        // The wait after a run. Default: until the kick, the stop or the time.
        std::function<void(UploadPump::Duration, Flag&, std::stop_token)> pumpWait = {};
    };

    static constexpr Seconds statusFresh{5};    // the install gate wants a status younger than this
    static constexpr std::string_view workingReason = "Morvaglint: recording or uploading a lesson";
    static constexpr std::string_view watchingReason = "Morvaglint: watching for a call to start";
    static constexpr std::string_view refusedTokenText = linuxText::tokenRefused;

    AppController(AppConfig config, std::shared_ptr<RecorderControl> recorder, std::shared_ptr<TokenStore> tokens,
                  std::shared_ptr<HTTPTransport> transport, Seams seams);
    // Quits (see quit()), waits for the pump loop, whose queue run under way is cut short, and joins the
    // queues it owns.
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // Told after every change of an observable field; `recordingChanged` when recording starts or ends.
    Signal<>& changed() { return changed_; }
    Signal<bool>& recordingChanged() { return recordingChanged_; }

    // Services.
    void startServices();
    void stopServices();
    // The application quits: stopServices(), and the keyring's calls are abandoned, so that nothing of the
    // teardown waits for the user. Final: no start after it.
    void quit();

    // LessonCommands.
    void startLesson(std::optional<std::vector<Json>> signals, const std::string& mode,
                     std::optional<std::string> confirmVia = std::nullopt) override;
    void confirmLesson(const std::string& recordingID, const std::string& via) override;
    void stopLesson(const std::string& endedBy) override;
    void discardLesson(std::optional<std::string> recordingID) override;
    void pauseLesson() override;
    void resumeLesson() override;
    void dismissError() override;

    // ProposalAnswers.
    void acceptProposal() override { prompts_->acceptProposal(); }
    void declineProposal() override { prompts_->declineProposal(); }
    void declineAndIgnore() override { prompts_->declineAndIgnore(); }
    void unignore(const std::string& host) override { prompts_->unignore(host); }
    void keepRecording() override { prompts_->keepRecording(); }
    void keepAutoRecording() override { prompts_->keepAutoRecording(); }
    void acceptNewCall() override { prompts_->acceptNewCall(); }
    void keepThisCall() override { prompts_->keepThisCall(); }
    void notLessonDiscard() override { prompts_->notLessonDiscard(); }
    void notLessonIsLesson() override { prompts_->notLessonIsLesson(); }
    void newCallNow(bool byPerson) { prompts_->newCallNow(byPerson); }
    void analyseAnyway(const std::string& recordingID) { confirmLesson(recordingID, "app_later"); }

    // A notification's answer to a proposal or an alert; false when it did nothing (a stale answer, an
    // unknown pair or a plain tap): the caller then shows the main window.
    bool answerNotification(std::string_view category, std::string_view action) {
        return prompts_->answerNotification(category, action);
    }

    // AccountCommands; a failed sign-out leaves its reason in signOutProblem.
    void startLinking() override { account_->startLinking(); }
    void cancelLinking() override { account_->cancelLinking(); }
    void unlink(std::function<void(bool signedOut)> done = nullptr) override { account_->signOut(std::move(done)); }
    void openInBrowser(std::optional<std::string> url) override { account_->openInBrowser(std::move(url)); }
    void openLoginLink() override { account_->openLoginLink(); }
    // Whether the stored token has been read. Until then the link is unknown and a sign-out waits for it.
    bool tokenKnown() const { return account_->tokenKnown(); }
    // Runs `then` now when the token is known, else as a task of its own once it is.
    void whenTokenKnown(std::function<void()> then) { account_->whenTokenKnown(std::move(then)); }

    // UploadCommands.
    void retryUploads() override;
    void uploadAllLocal() override;
    void processIncomplete(const std::string& recordingID) override;
    void kickUploads() { uploads_->kick(); }

    // Updates.
    void setUpdateStatus(std::optional<std::string> text) { update_->setStatus(std::move(text)); }
    bool beginUpdateInstallation(SteadyTime now, double quietPeriod) {
        return update_->beginInstallation(now, quietPeriod);
    }
    void cancelUpdateInstallation() { update_->cancelInstallation(); }
    // A release the own check or the application's updater found: a newer version is announced once.
    void releaseFound(const ServerAPI::Release& release) { update_->releaseFound(release); }

    // The feature units, for what puts a state on show (tests): each shows its part without its effects
    // and without telling the change, which the caller tells once through changed().
    struct Units {
        LessonControl& lesson;
        CallPrompts& prompts;
        AccountLink& account;
        Uploads& uploads;
    };
    Units units() { return {*lesson_, *prompts_, *account_, *uploads_}; }
    void showServerProblem(std::optional<std::string> problem) { serverProblem_ = std::move(problem); }

    // The sound check uses the microphone and plays sound: no automatic start while it runs.
    void setSelfTestRunning(bool running);

    // Settings, persisted in the user defaults while persistSettings is true.
    const std::string& role() const { return role_; }
    void setRole(std::string role) override;
    const std::string& language() const { return language_; }
    void setLanguage(std::string language) override;
    bool autoStart() const { return autoStart_; }
    void setAutoStart(bool on) override;
    bool persistSettings() const { return persistSettings_; }
    void setPersistSettings(bool on) { persistSettings_ = on; }

    // Plain fields.
    AppEnvironment* env() const { return env_; }
    // Not owned: its owner clears it before the environment goes away.
    void setEnv(AppEnvironment* env) { env_ = env; }
    AnalyticsSink& analytics() const { return *analytics_; }
    void setAnalytics(std::shared_ptr<AnalyticsSink> sink) { analytics_ = std::move(sink); }
    bool managesUpdates() const { return update_->managesUpdates(); }
    void setManagesUpdates(bool on) { update_->setManagesUpdates(on); }
    const std::function<void()>& checkUpdates() const { return update_->checkUpdates(); }
    void setCheckUpdates(std::function<void()> action) { update_->setCheckUpdates(std::move(action)); }
    double updateCheckEvery() const { return update_->checkEvery(); }
    void setUpdateCheckEvery(double seconds) { update_->setCheckEvery(seconds); }

    // Read-only outside.
    const AppConfig& config() const { return config_; }
    RecorderControl& recorder() const { return *recorder_; }
    ServerAPI& api() const { return *api_; }
    // For what must keep the client alive on threads of its own (the analytics sink).
    std::shared_ptr<ServerAPI> sharedAPI() const { return api_; }
    TokenStore& tokens() const { return *tokens_; }
    UploadQueue& queue() const { return uploads_->queue(); }
    const CallDetector& detector() const { return prompts_->detector(); }
    const LessonMachine& machine() const { return lesson_->machine(); }
    const LessonControl& lesson() const { return *lesson_; }
    const CallPrompts& prompts() const { return *prompts_; }
    const AccountLink& account() const { return *account_; }
    const LinkState& link() const { return account_->link(); }
    const std::vector<UploadItem>& uploads() const { return uploads_->items(); }
    const std::optional<std::string>& serverProblem() const { return serverProblem_; }
    const std::optional<std::string>& signOutProblem() const { return account_->signOutProblem(); }
    bool signingOut() const { return account_->signingOut(); }
    const std::optional<std::string>& startProposal() const { return prompts_->startProposal(); }
    std::optional<SteadyTime> startProposalAt() const { return prompts_->startProposalAt(); }
    Seconds startCountdown() const { return prompts_->startCountdown(); }
    const std::optional<std::string>& stopProposal() const { return prompts_->stopProposal(); }
    std::optional<SteadyTime> stopProposalAt() const { return prompts_->stopProposalAt(); }
    const std::optional<AutoRecording>& autoRecording() const { return prompts_->autoRecording(); }
    const std::optional<CallDetector::App>& startProposalApp() const { return prompts_->startProposalApp(); }
    const std::optional<std::string>& newCallProposal() const { return prompts_->newCallProposal(); }
    std::optional<SteadyTime> newCallProposalAt() const { return prompts_->newCallProposalAt(); }
    std::optional<Seconds> newCallCountdown() const { return prompts_->newCallCountdown(); }
    const std::optional<NotLessonAlert>& notLesson() const { return prompts_->notLesson(); }
    const std::vector<IgnoredApp>& ignoredApps() const { return prompts_->ignoredApps(); }
    const std::optional<ServerAPI::Release>& updateAvailable() const { return update_->available(); }
    const std::optional<std::string>& updateStatus() const { return update_->status(); }
    bool installingUpdate() const { return update_->installing(); }
    bool selfTestRunning() const { return selfTestRunning_; }

private:
    // The way back to the main executor for work running elsewhere: a task runs only while the controller
    // lives. Used from any thread.
    using MainHop = Owner<AppController>::Handle;
    MainHop hop() const { return owner_.handle(); }

    // The lesson's effects on the rest: proposals, the update gate, the process activity.
    void wireLesson();
    void statusArriving(const RecorderStatus& status, SteadyTime now);
    void polled(const RecorderStatus& status, SteadyTime now);

    void startUp();
    void uploadsChanged();
    void updateActivity();

    template <class T, class V>
    void publish(T& field, V&& value) {
        field = std::forward<V>(value);
        changed_.emit();
    }

    // Seams.
    Executor& main_;
    UserDefaults& defaults_;
    std::unique_ptr<SystemClock> ownClock_;
    const Clock& clock_;
    SequenceChecker sequence_;
    std::shared_ptr<ProcessActivity> activityBackend_;
    std::function<std::unique_ptr<NetworkMonitor>()> makeNetworkMonitor_;

    const AppConfig config_;
    const std::shared_ptr<RecorderControl> recorder_;
    const std::shared_ptr<TokenStore> tokens_;
    std::shared_ptr<ServerAPI> api_;
    AppEnvironment* env_ = nullptr;
    std::shared_ptr<AnalyticsSink> analytics_; // none given: one that sends nothing

    Signal<> changed_;
    Signal<bool> recordingChanged_;

    // Observable.
    std::unique_ptr<Uploads> uploads_;
    std::optional<std::string> serverProblem_;
    std::string role_;
    std::string language_;
    bool autoStart_ = true;
    std::unique_ptr<UpdateGate> update_;
    bool selfTestRunning_ = false;
    bool servicesRunning_ = false;

    // Plain.
    bool persistSettings_ = true;

    // Private state.
    std::unique_ptr<CallPrompts> prompts_;
    std::unique_ptr<NetworkMonitor> pathMonitor_;
    std::string activityReason_;
    // Ends every service request in flight; requested by stopServices().
    std::stop_source serviceStop_;
    // After the executors it posts to: destroyed once they are gone.
    std::unique_ptr<LessonControl> lesson_;
    Owner<AppController> owner_{main_, *this};

    // Owned executors last: destroyed first, so none of their tasks outlives the fields above.
    std::unique_ptr<SerialQueue> ownRecorderQ_, ownUploadsQ_, ownServiceQ_;
    Executor& recorderQ_;
    Executor& uploadsQ_;
    Executor& serviceQ_;

    // The account link, made in the constructor's body once every field above is; destroyed first, so its
    // replies are dropped before what its effects touch goes.
    std::unique_ptr<AccountLink> account_;
};

} // namespace morvaglint::app
