#include "app/kit/AppController.h"

#include "app/kit/support/Log.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace morvaglint::app {

namespace {

namespace DefaultsKey {
constexpr std::string_view role = "role";
constexpr std::string_view language = "language";
constexpr std::string_view autoStart = "autoStart";
} // namespace DefaultsKey

constexpr std::string_view defaultRole = "student";
constexpr std::string_view defaultLanguage = "es";

Seconds secondsBetween(SteadyTime earlier, SteadyTime later) {
    return std::chrono::duration_cast<Seconds>(later - earlier);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

// "mic: nobody" or the users' labels, then the call applications among them.
std::string micLine(const std::vector<MicApp>& mics) {
    std::vector<std::string> labels;
    for (const auto& mic : mics) labels.push_back(mic.label());
    std::string line = "mic: " + (labels.empty() ? std::string("nobody") : joined(labels));
    std::vector<std::string> names;
    for (const auto& app : CallDetector::callApps(mics)) names.push_back(app.name);
    if (!names.empty()) line += " -> call apps: " + joined(names);
    return line;
}

bool sameUsers(const std::vector<MicApp>& a, const std::vector<MicApp>& b) {
    return std::unordered_set<MicApp>(a.begin(), a.end()) == std::unordered_set<MicApp>(b.begin(), b.end());
}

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
      ownRecorderQ_(ownQueue(seams.recorderQ, "app.morvaglint.recorder-client", "mv-recorder")),
      ownUploadsQ_(ownQueue(seams.uploadsQ, "app.morvaglint.uploads", "mv-uploads")),
      ownServiceQ_(ownQueue(seams.serviceQ, "app.morvaglint.service", "mv-service")),
      recorderQ_(seams.recorderQ ? *seams.recorderQ : *ownRecorderQ_),
      uploadsQ_(seams.uploadsQ ? *seams.uploadsQ : *ownUploadsQ_),
      serviceQ_(seams.serviceQ ? *seams.serviceQ : *ownServiceQ_) {
    api_ = std::make_shared<ServerAPI>(config_.serverURL, std::nullopt, std::move(transport));
    update_ = std::make_unique<UpdateGate>(
        UpdateGate::Seams{
            .main = main_,
            .serviceQ = serviceQ_,
            .api = api_,
            .runningVersion = config_.appVersion,
            .lessonAtRest = [this](SteadyTime now) {
                if (!lastPoll_ || !(secondsBetween(*lastPoll_, now) < statusFresh)) return false;
                if (!machine_.recorder || machine_.recorder->state != RecorderState::idle) return false;
                if (machine_.pending != LessonMachine::Pending::none) return false;
                return !startProposal_ && !newCallProposal_;
            },
        },
        UpdateGate::Effects{.announced = [this](const ServerAPI::Release& release) {
            if (env_) env_->updateAvailable(release.version, release.url);
        }});
    update_->changed().connect([this] { changed_.emit(); });
    const Clock* clock = &clock_;
    auto queue = std::make_shared<UploadQueue>(config_.stateDir / "uploads.json", config_.dataDir / "recordings", api_,
                                               [clock] { return clock->now(); }, [clock] { return clock->uptime(); });
    uploads_ = std::make_unique<Uploads>(
        std::move(queue),
        Uploads::Seams{main_, uploadsQ_, serviceQ_, std::move(seams.pumpRun), std::move(seams.pumpWait)},
        Uploads::Effects{
            .lessonReady = [this](const UploadItem& item) {
                if (env_) env_->lessonReady(item);
            },
            .serverProblem = [this](std::optional<std::string> problem) { publish(serverProblem_, std::move(problem)); },
            .tokenRefused = [this] {
                if (link().isLinked()) unlinkRefusedToken();
            },
        });
    uploads_->changed().connect([this] { uploadsChanged(); });
    role_ = defaults_.string(DefaultsKey::role).value_or(std::string(defaultRole));
    language_ = defaults_.string(DefaultsKey::language).value_or(std::string(defaultLanguage));
    autoStart_ = defaults_.boolean(DefaultsKey::autoStart).value_or(true);
    detector_.enabled = autoStart_;
    if (auto ignored = IgnoredApps::load(defaults_)) {
        ignoredApps_ = std::move(*ignored);
        detector_.ignored = IgnoredApps::hosts(ignoredApps_);
    }
    AccountLink::Effects accountEffects;
    accountEffects.serverProblem = [this](std::optional<std::string> problem) {
        publish(serverProblem_, std::move(problem));
    };
    accountEffects.open = [this](const std::string& url) {
        if (env_) env_->open(url);
    };
    accountEffects.linked = [this](const std::string& who) {
        kickUploads();
        if (env_) env_->deviceLinked(who);
    };
    // Without its token a run would find every upload refused and sign this computer out.
    accountEffects.tokenKnown = [this] {
        if (servicesRunning_) uploads_->startPumping();
    };
    // The link stays unknown until the store answers.
    account_ = std::make_unique<AccountLink>(config_, AccountLink::Seams{main_, serviceQ_, clock_, api_, tokens_},
                                             std::move(accountEffects));
    account_->changed().connect([this] { changed_.emit(); });
}

AppController::~AppController() {
    stopServices();
    uploads_.reset();
}

// MARK: settings

void AppController::setRole(std::string role) {
    sequence_.check();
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
    detector_.enabled = on;
    updateActivity();
}

void AppController::setSelfTestRunning(bool running) {
    sequence_.check();
    selfTestRunning_ = running;
}

void AppController::setPreviewState(PreviewState state) {
    sequence_.check();
    const SteadyTime now = clock_.uptime();
    machine_ = std::move(state.machine);
    account_->preview(std::move(state.link));
    uploads_->show(std::move(state.uploads));
    startProposal_ = std::move(state.startProposal);
    startProposalApp_.reset();
    startProposalAt_.reset();
    if (startProposal_) {
        startProposalApp_ = CallDetector::App("com.google.Chrome", "com.google.Chrome", *startProposal_);
        startProposalAt_ = now - std::chrono::seconds(3);
    }
    stopProposal_ = std::move(state.stopProposal);
    stopProposalAt_ = stopProposal_ ? std::optional(now - std::chrono::seconds(12)) : std::nullopt;
    serverProblem_ = std::move(state.serverProblem);
    autoRecording_ = std::move(state.autoRecording);
    newCallProposal_ = std::move(state.newCall);
    newCallProposalAt_ = newCallProposal_ ? std::optional(now - std::chrono::seconds(4)) : std::nullopt;
    newCallCountdown_ = newCallProposal_ ? std::optional(Seconds(15)) : std::nullopt;
    notLesson_ = std::move(state.notLesson);
    if (state.ignored) ignoredApps_ = std::move(*state.ignored);
    changed_.emit();
}

// MARK: lesson events and the process activity

void AppController::apply(const LessonMachine::Event& event) {
    sequence_.check();
    const bool wasRecording = machine_.isRecording();
    const auto effects = machine_.handle(event);
    const bool recording = machine_.isRecording();
    uploads_->setRecording(recording);
    changed_.emit();
    if (recording != wasRecording) recordingChanged_.emit(recording);
    for (const auto& effect : effects) {
        if (const auto* enqueue = std::get_if<LessonMachine::Enqueue>(&effect)) {
            const std::string dir =
                enqueue->dir.empty() ? (config_.dataDir / "recordings" / enqueue->recordingID).string() : enqueue->dir;
            uploads_->enqueue(enqueue->recordingID, dir);
        } else {
            uploads_->kick();
        }
    }
    updateActivity();
}

void AppController::updateActivity() {
    sequence_.check();
    const bool working = machine_.isRecording() || std::any_of(uploads().begin(), uploads().end(), [](const UploadItem& item) {
                             return !item.isSettled();
                         });
    const std::string wanted(working ? workingReason : autoStart_ ? watchingReason : std::string_view());
    if (wanted == activityReason_) return;
    if (!activityReason_.empty()) activityBackend_->end();
    activityReason_ = wanted;
    if (!wanted.empty()) activityBackend_->begin(wanted);
}

// MARK: services

void AppController::startServices() {
    sequence_.check();
    if (serviceStop_.stop_requested()) serviceStop_ = std::stop_source();
    servicesRunning_ = true;
    AppLog::shared().configure(config_.stateDir);
    log("app " + config_.appVersion + " (" + config_.appBuild + ") start; server " + config_.serverURL + "; data " +
        config_.dataDir.string());
    hop().post([](AppController& self) { self.startUp(); });
    startPolling();
    // Without its token a run would find every upload refused and sign this computer out.
    if (account_->tokenKnown()) uploads_->startPumping();
    pathMonitor_ = makeNetworkMonitor_();
    pathMonitor_->start([kick = uploads_->kicker()](bool satisfied) {
        if (satisfied) kick();
    });
    account_->start();
}

void AppController::startUp() { uploads_->start(clock_.now()); }

void AppController::uploadsChanged() {
    sequence_.check();
    changed_.emit();
    LessonMachine::UploadsChanged event;
    for (const auto& item : uploads()) event.items.push_back(LessonUpload::of(item));
    apply(event);
    checkProbe(uploads());
    updateActivity();
}

void AppController::stopServices() {
    sequence_.check();
    servicesRunning_ = false;
    if (pollTimer_) {
        pollTimer_->cancelled = true;
        pollTimer_.reset();
    }
    uploads_->stopPumping();
    account_->stop();
    serviceStop_.request_stop();
    if (pathMonitor_) pathMonitor_->cancel();
}

// MARK: the status poll

void AppController::startPolling() {
    pollTimer_ = std::make_shared<PollTimer>();
    schedulePoll(pollTimer_, clock_.uptime(), recorderQ_, clock_, recorder_, hop());
}

void AppController::schedulePoll(std::shared_ptr<PollTimer> timer, SteadyTime due, Executor& recorderQ,
                                 const Clock& clock, std::shared_ptr<RecorderControl> recorder, MainHop hop) {
    const auto delay = std::max(due - clock.uptime(), SteadyTime::duration::zero());
    recorderQ.postAfter(delay, [timer, due, &recorderQ, &clock, recorder, hop] {
        if (timer->cancelled) return;
        pollOnce(*recorder, hop);
        // Deadlines missed while a request ran merge into one, due at once.
        const SteadyTime now = clock.uptime();
        SteadyTime next = due + pollEvery;
        if (next < now) next = now;
        schedulePoll(timer, next, recorderQ, clock, recorder, hop);
    });
}

void AppController::pollOnce(RecorderControl& recorder, const MainHop& hop) {
    std::string error;
    try {
        hop.post([status = recorder.status(statusTimeout)](AppController& self) { self.polled(status); });
        return;
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    hop.post([error](AppController& self) { self.unreachable(error); });
}

void AppController::polled(const RecorderStatus& status) {
    sequence_.check();
    const SteadyTime now = clock_.uptime();
    if (lastPoll_) {
        const Seconds gap = secondsBetween(*lastPoll_, now);
        if (gap > blindGap) {
            log("poll: " + std::to_string(static_cast<int64_t>(gap.count())) +
                " s since the previous recorder status (the call detector was blind)");
        }
    }
    lastPoll_ = now;

    using Pending = LessonMachine::Pending;
    update_->polled(status.state == RecorderState::idle && status.micApps.empty() && machine_.pending == Pending::none,
                    now);

    if (!sameUsers(status.micApps, lastMics_)) {
        log(micLine(status.micApps));
        lastMics_ = status.micApps;
    }

    apply(LessonMachine::Polled{status});

    const bool settledIdle = status.state == RecorderState::idle && machine_.pending == Pending::none;
    if (settledIdle && autoRecording_) {
        publish(autoRecording_, std::nullopt);
        clearProposals(); // its "recording" notice would otherwise answer for a later recording
    }
    if (settledIdle && notLesson_) publish(notLesson_, std::nullopt);

    const bool busy = machine_.pending != Pending::none || update_->installing() || selfTestRunning_;
    const std::optional<std::string> noteBefore = detector_.note;
    const auto decision =
        detector_.tick(busy ? std::nullopt : std::optional(status.state), status.micApps, clock_.uptime());
    if (detector_.note && detector_.note != noteBefore) log("detector: " + *detector_.note);
    handleDetector(decision);
    checkNotLessonDeadline(clock_.uptime());
    update_->checkIfDue(now, serviceStop_.get_token());
}

void AppController::unreachable(const std::string& message) {
    sequence_.check();
    update_->unreachable();
    apply(LessonMachine::Unreachable{message});
    const SteadyTime now = clock_.uptime();
    if (lastSpawnAttempt_ && secondsBetween(*lastSpawnAttempt_, now) <= spawnThrottle) return;
    lastSpawnAttempt_ = now;
    recorderQ_.post([recorder = recorder_, hop = hop()] {
        try {
            recorder->ensureDaemon();
        } catch (const std::exception& failure) {
            const std::string error = failure.what();
            log("recorder: cannot start: " + error);
            hop.post([error](AppController& self) { self.apply(LessonMachine::Unreachable{error}); });
        }
    });
}

// MARK: upload commands

void AppController::retryUploads() { uploads_->retryUploads(); }

void AppController::uploadAllLocal() { uploads_->uploadAllLocal(); }

void AppController::processIncomplete(const std::string& recordingID) {
    uploads_->processIncomplete(recordingID, serviceStop_.get_token());
}

} // namespace morvaglint::app
