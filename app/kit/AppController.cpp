/*
 * Builds and wires the feature units (update gate, uploads, lesson control, call prompts, account
 * link) and routes their effects into each other, the optional AppEnvironment and the changed_
 * signal. The units never call one another directly: each gets lambdas over `this` that forward to
 * the other units. The settings are read from the user defaults on construction and written back
 * while persistSettings_ is true. startServices() and stopServices() start and stop polling, the
 * upload pump, the network monitor and the account link. updateActivity() keeps at most one
 * process activity open, and its reason follows recording, unsettled uploads and autoStart_.
 */
#include "app/kit/AppController.h"

#include "app/kit/AppEnvironment.h"
#include "app/kit/service/Analytics.h"
#include "app/kit/service/NetworkMonitor.h"
#include "app/kit/support/Log.h"
#include "app/kit/support/ProcessActivity.h"

#include <algorithm>
#include <cstdint>

namespace morvaglint::app {

namespace {

namespace DefaultsKey {
// Keys under which the three settings live in the user defaults.
constexpr std::string_view role = "role";
constexpr std::string_view language = "language";
constexpr std::string_view autoStart = "autoStart";
} // namespace DefaultsKey

// Values used when the defaults hold no entry yet.
constexpr std::string_view defaultRole = "student";
constexpr std::string_view defaultLanguage = "es";

// Returns null when the seam supplies an executor, so the matching reference member binds to the
// given one; otherwise it returns a queue the controller owns. The owned pointers are declared
// before the references, so they are set first.
std::unique_ptr<SerialQueue> ownQueue(Executor* given, const char* label, const char* thread) {
    return given ? nullptr : std::make_unique<SerialQueue>(label, thread);
}

} // namespace

// MARK: construction

AppController::AppController(AppConfig config, std::shared_ptr<RecorderControl> recorder,
                             std::shared_ptr<TokenStore> tokens, std::shared_ptr<HTTPTransport> transport,
                             Seams seams)
    : main_(seams.main), defaults_(seams.defaults),
      ownClock_(seams.clock ? nullptr : std::make_unique<SystemClock>()),
      clock_(seams.clock ? *seams.clock : *ownClock_), sequence_(seams.main),
      activityBackend_(seams.activity ? std::move(seams.activity) : std::make_shared<RecordedProcessActivity>()),
      makeNetworkMonitor_(seams.networkMonitor ? std::move(seams.networkMonitor)
                                               : [] { return std::unique_ptr<NetworkMonitor>(new NetlinkNetworkMonitor); }),
      config_(std::move(config)),
      recorder_(std::move(recorder)), tokens_(std::move(tokens)),
      analytics_(std::make_shared<NoAnalytics>()),
      ownRecorderQ_(ownQueue(seams.recorderQ, "app.morvaglint.recorder-client", "mv-recorder")),
      ownUploadsQ_(ownQueue(seams.uploadsQ, "app.morvaglint.uploads", "mv-uploads")),
      ownServiceQ_(ownQueue(seams.serviceQ, "app.morvaglint.service", "mv-service")),
      recorderQ_(seams.recorderQ ? *seams.recorderQ : *ownRecorderQ_),
      uploadsQ_(seams.uploadsQ ? *seams.uploadsQ : *ownUploadsQ_),
      serviceQ_(seams.serviceQ ? *seams.serviceQ : *ownServiceQ_) {
    api_ = std::make_shared<ServerAPI>(config_.serverURL, std::nullopt, std::move(transport));
    // The gate takes api_, so it is built after it; its lambdas read lesson_ and prompts_ only
    // when called, and those are made further down this body.
    update_ = std::make_unique<UpdateGate>(
        UpdateGate::Seams{
            .main = main_,
            .serviceQ = serviceQ_,
            .api = api_,
            .runningVersion = config_.appVersion,
            .lessonAtRest = [this](SteadyTime now) {
                const auto lastPoll = lesson_->lastPoll();
                // `!(age < statusFresh)` treats a status exactly 5 s old as stale: a poll 3 s ago
                // passes, 5 s or 6 s ago does not, and no poll yet also refuses.
                if (!lastPoll || !(secondsBetween(*lastPoll, now) < statusFresh)) return false;
                // The recorder must be known and idle; an unknown recorder counts as busy.
                if (!machine().recorder || machine().recorder->state != RecorderState::idle) return false;
                if (machine().pending != LessonMachine::Pending::none) return false;
                // An open start or new-call proposal means the user may be about to record, so the
                // lesson is not at rest.
                return !prompts_->startProposal() && !prompts_->newCallProposal();
            },
        },
        UpdateGate::Effects{.announced = [this](const ServerAPI::Release& release) {
            // env_ stays null until setEnv(), and announcements made before then are not passed
            // on.
            if (env_) env_->updateAvailable(release.version, release.url);
        }});
    update_->changed().connect([this] { changed_.emit(); });
    const Clock* clock = &clock_;
    // The time callbacks capture the clock pointer, not `this`.
    auto queue = std::make_shared<UploadQueue>(config_.stateDir / "uploads.json", config_.dataDir / "recordings", api_,
                                               [clock] { return clock->now(); }, [clock] { return clock->uptime(); });
    // Empty pumpRun or pumpWait functions from the seams mean the queue's own defaults.
    uploads_ = std::make_unique<Uploads>(
        std::move(queue),
        Uploads::Seams{main_, uploadsQ_, serviceQ_, std::move(seams.pumpRun), std::move(seams.pumpWait)},
        Uploads::Effects{
            .lessonReady = [this](const UploadItem& item) {
                if (env_) env_->lessonReady(item);
            },
            .serverProblem = [this](std::optional<std::string> problem) { publish(serverProblem_, std::move(problem)); },
            // The service refused the device token: forget it and ask the user to sign in again.
            .tokenRefused = [this] {
                if (link().isLinked()) account_->tokenRefused();
            },
        });
    // Goes through uploadsChanged() rather than straight to changed_, so the lesson machine, the
    // prompts and the process activity also see the new list.
    uploads_->changed().connect([this] { uploadsChanged(); });
    lesson_ = std::make_unique<LessonControl>(LessonControl::Seams{.main = main_,
                                                                   .recorderQ = recorderQ_,
                                                                   .clock = clock_,
                                                                   .recorder = recorder_,
                                                                   .recordingsDir = config_.dataDir / "recordings",
                                                                   .appVersion = config_.appVersion,
                                                                   .appBuild = config_.appBuild});
    // A missing entry falls back to the defaults above; autoStart defaults to on.
    role_ = defaults_.string(DefaultsKey::role).value_or(std::string(defaultRole));
    language_ = defaults_.string(DefaultsKey::language).value_or(std::string(defaultLanguage));
    autoStart_ = defaults_.boolean(DefaultsKey::autoStart).value_or(true);
    prompts_ = std::make_unique<CallPrompts>(
        CallPrompts::Seams{main_, clock_, defaults_},
        CallPrompts::Effects{
            .lesson = [this]() -> const LessonMachine& { return machine(); },
            .start = [this](std::vector<Json> signals, const std::string& mode, std::optional<std::string> confirmVia,
                            const CallDetector::App& app) {
                lesson_->requestStart(std::move(signals), mode, std::move(confirmVia), app);
            },
            .stop = [this](const std::string& endedBy) { lesson_->stopLesson(endedBy); },
            .discard = [this](std::optional<std::string> recordingID) { lesson_->discardLesson(std::move(recordingID)); },
            .confirm = [this](const std::string& recordingID, const std::string& via) {
                lesson_->confirmLesson(recordingID, via);
            },
            .env = [this] { return env_; },
            .analytics = [this]() -> AnalyticsSink& { return *analytics_; },
            .persist = [this] { return persistSettings_; },
        });
    // The prompts begin with the stored autoStart value rather than always enabled.
    prompts_->setEnabled(autoStart_);
    prompts_->changed().connect([this] { changed_.emit(); });
    // The hooks forward to uploads_, prompts_ and update_, which all exist by now.
    wireLesson();
    AccountLink::Effects accountEffects;
    accountEffects.serverProblem = [this](std::optional<std::string> problem) {
        publish(serverProblem_, std::move(problem));
    };
    accountEffects.open = [this](const std::string& url) {
        if (env_) env_->open(url);
    };
    accountEffects.linked = [this](const std::string& who) {
        // Kicks pending uploads right away once the device is linked, not at the pump's next wait.
        kickUploads();
        if (env_) env_->deviceLinked(who);
    };
    // Without its token a run would find every upload refused and sign this computer out.
    accountEffects.tokenKnown = [this] {
        // This covers a token that arrives after startServices(); startServices() covers the other
        // order.
        if (servicesRunning_) uploads_->startPumping();
    };
    // The link stays unknown until the store answers.
    account_ = std::make_unique<AccountLink>(config_, AccountLink::Seams{main_, serviceQ_, clock_, api_, tokens_},
                                             std::move(accountEffects));
    account_->changed().connect([this] { changed_.emit(); });
}

AppController::~AppController() {
    // quit() runs while every member still exists; resetting uploads_ here ends its pump before
    // the destruction of members begins.
    quit();
    uploads_.reset();
}

// MARK: settings

void AppController::setRole(std::string role) {
    sequence_.check();
    // publish() emits changed_ before persisting; role_ is stored because the argument has been
    // moved from.
    publish(role_, std::move(role));
    if (persistSettings_) defaults_.set(DefaultsKey::role, Json(role_));
}

void AppController::setLanguage(std::string language) {
    sequence_.check();
    publish(language_, std::move(language));
    if (persistSettings_) defaults_.set(DefaultsKey::language, Json(language_));
}

void AppController::setAutoStart(bool on) {
    sequence_.check();
    publish(autoStart_, on);
    if (persistSettings_) defaults_.set(DefaultsKey::autoStart, Json(on));
    prompts_->setEnabled(on);
    // The watching reason depends on autoStart_, so the activity may need to change.
    updateActivity();
}

void AppController::setSelfTestRunning(bool running) {
    sequence_.check();
    selfTestRunning_ = running;
}

// MARK: the lesson

void AppController::wireLesson() {
    LessonControl::Hooks hooks;
    hooks.profile = [this] { return LessonControl::Profile{role_, language_}; };
    // No lesson starts while an update is being installed.
    hooks.startBlocked = [this] { return update_->installing(); };
    hooks.autoStartFailed = [this](const CallDetector::App& app) { prompts_->autoStartFailed(app); };
    hooks.confirmed = [this](const std::string& recordingID) { prompts_->lessonConfirmed(recordingID); };
    hooks.stopAsked = [this](std::string_view endedBy) { prompts_->stopAsked(endedBy); };
    hooks.stopRequested = [this](std::string_view endedBy) { prompts_->stopRequested(endedBy); };
    hooks.stopFailed = [this] { prompts_->stopFailed(); };
    hooks.stopping = [this] { prompts_->stopping(); };
    hooks.stopped = [this](const std::string& recordingID) { prompts_->stopped(recordingID); };
    hooks.discarding = [this] { prompts_->discarding(); };
    hooks.userEnded = [this] { prompts_->userEnded(); };
    hooks.uploads = [this]() -> const std::vector<UploadItem>& { return uploads(); };
    hooks.enqueue = [this](const std::string& recordingID, const std::string& dir) {
        uploads_->enqueue(recordingID, dir);
    };
    hooks.enqueueConfirmed = [this](const std::string& recordingID, const std::string& dir, const std::string& via) {
        uploads_->enqueueConfirmed(recordingID, dir, via);
    };
    hooks.discard = [this](const std::string& recordingID, std::optional<std::string> dir) {
        uploads_->discard(recordingID, std::move(dir));
    };
    hooks.kick = [this] { uploads_->kick(); };
    hooks.recording = [this](bool recording) { uploads_->setRecording(recording); };
    hooks.applied = [this] { updateActivity(); };
    hooks.statusArriving = [this](const RecorderStatus& status, SteadyTime now) { statusArriving(status, now); };
    hooks.polled = [this](const RecorderStatus& status, SteadyTime now) { polled(status, now); };
    hooks.unreachable = [this] { update_->unreachable(); };
    lesson_->setHooks(std::move(hooks));
    lesson_->changed().connect([this] { changed_.emit(); });
    lesson_->recordingChanged().connect([this](bool recording) { recordingChanged_.emit(recording); });
}

void AppController::startLesson(std::optional<std::vector<Json>> signals, const std::string& mode,
                                std::optional<std::string> confirmVia) {
    // A start from the user interface carries no detected app, unlike a start proposed by the
    // prompts.
    lesson_->requestStart(std::move(signals), mode, std::move(confirmVia), std::nullopt);
}

void AppController::confirmLesson(const std::string& recordingID, const std::string& via) {
    lesson_->confirmLesson(recordingID, via);
}

void AppController::stopLesson(const std::string& endedBy) { lesson_->stopLesson(endedBy); }

void AppController::discardLesson(std::optional<std::string> recordingID) {
    lesson_->discardLesson(std::move(recordingID));
}

void AppController::pauseLesson() { lesson_->pauseLesson(); }

void AppController::resumeLesson() { lesson_->resumeLesson(); }

void AppController::dismissError() { lesson_->dismissError(); }

// MARK: the process activity

void AppController::updateActivity() {
    sequence_.check();
    // Working means recording, or holding any upload that is not yet settled.
    const bool working = machine().isRecording() || std::any_of(uploads().begin(), uploads().end(), [](const UploadItem& item) {
                             return !item.isSettled();
                         });
    // For example: recording gives workingReason; idle with autoStart on gives watchingReason;
    // idle with autoStart off gives an empty reason, meaning no activity is held.
    const std::string wanted(working ? workingReason : autoStart_ ? watchingReason : std::string_view());
    if (wanted == activityReason_) return;
    // The old activity is ended before the new one begins, so at most one is open; an empty
    // activityReason_ means none is open.
    if (!activityReason_.empty()) activityBackend_->end();
    activityReason_ = wanted;
    if (!wanted.empty()) activityBackend_->begin(wanted);
}

// MARK: services

void AppController::startServices() {
    sequence_.check();
    // A stop_source cannot be un-requested, so after stopServices() a fresh one is made to give
    // later requests a live token.
    if (serviceStop_.stop_requested()) serviceStop_ = std::stop_source();
    servicesRunning_ = true;
    AppLog::shared().configure(config_.stateDir);
    log("app " + config_.appVersion + " (" + config_.appBuild + ") start; server " + config_.serverURL + "; data " +
        config_.dataDir.string());
    // Posted through hop(), so startUp() runs as a later main task and is dropped if the
    // controller is gone by then.
    hop().post([](AppController& self) { self.startUp(); });
    lesson_->startPolling();
    // Without its token a run would find every upload refused and sign this computer out.
    if (account_->tokenKnown()) uploads_->startPumping();
    pathMonitor_ = makeNetworkMonitor_();
    // The callback holds only the uploads kicker, not `this`, and kicks the queue whenever the
    // network becomes usable.
    pathMonitor_->start([kick = uploads_->kicker()](bool satisfied) {
        if (satisfied) kick();
    });
    account_->start();
}

// The queue is started with the wall-clock time, not the uptime.
void AppController::startUp() { uploads_->start(clock_.now()); }

void AppController::uploadsChanged() {
    sequence_.check();
    changed_.emit();
    LessonMachine::UploadsChanged event;
    // The machine gets a fresh snapshot of every item on each change, not a diff.
    for (const auto& item : uploads()) event.items.push_back(LessonUpload::of(item));
    lesson_->apply(event);
    prompts_->uploadsChanged(uploads());
    updateActivity();
}

void AppController::stopServices() {
    sequence_.check();
    // Cleared first, so a token that becomes known during teardown does not restart the pump.
    servicesRunning_ = false;
    lesson_->stopPolling();
    uploads_->stopPumping();
    account_->stop();
    // Cancels every service request holding this source's token; startServices() replaces the
    // source before the next run.
    serviceStop_.request_stop();
    // pathMonitor_ is null if the services were never started.
    if (pathMonitor_) pathMonitor_->cancel();
}

void AppController::quit() {
    sequence_.check();
    stopServices();
    // Runs after stopServices(), so no request is still waiting on the keyring when the account
    // abandons its calls.
    account_->quit();
}

// MARK: the recorder status

void AppController::statusArriving(const RecorderStatus& status, SteadyTime now) {
    using Pending = LessonMachine::Pending;
    // Reports the recorder as quiet to the update gate only when it is idle, no app uses the
    // microphone and no lesson transition is pending.
    update_->polled(status.state == RecorderState::idle && status.micApps.empty() && machine().pending == Pending::none,
                    now);
}

void AppController::polled(const RecorderStatus& status, SteadyTime now) {
    sequence_.check();
    // A pending transition, an update being installed or a running sound check all count as busy,
    // so the prompts then hold back an automatic start.
    const bool busy =
        machine().pending != LessonMachine::Pending::none || update_->installing() || selfTestRunning_;
    prompts_->polled(status, busy);
    // The update check uses the service stop token, so stopServices() cuts it short.
    update_->checkIfDue(now, serviceStop_.get_token());
}

// MARK: upload commands

void AppController::retryUploads() { uploads_->retryUploads(); }

void AppController::uploadAllLocal() { uploads_->uploadAllLocal(); }

void AppController::processIncomplete(const std::string& recordingID) {
    // The reprocessing request is cancelled by stopServices() like every other service call.
    uploads_->processIncomplete(recordingID, serviceStop_.get_token());
}

} // namespace morvaglint::app
