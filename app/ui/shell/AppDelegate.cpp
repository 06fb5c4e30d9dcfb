/*
 * Builds the application controller and its services, owns the windows, popovers, tray picture and
 * notifications, and decides when to show, relaunch and quit. The constructor assembles the
 * controller from loaded configuration, a recorder client, a token store and an HTTP transport,
 * and wires controller and UI-state changes into one posted apply per burst. launch must run
 * before notifications, the updater, the banner and the build check exist. The static decisions
 * take plain facts and are applied by showMain, relaunchIfReplaced, quitAllowed and shutDown.
 * Quitting passes through quitStep; shutDown stops the controller, then the recorder daemon only
 * when it is idle.
 */
#include "app/ui/shell/AppDelegate.h"

#include "app/kit/service/Analytics.h"
#include "app/kit/support/Log.h"
#include "app/ui/shell/MenuBarIcon.h"
#include "app/ui/views/OnboardingView.h"

#include <QCoreApplication>
#include <QProcess>

namespace morvaglint::app::ui {

namespace {

// The recorder client reads the data directory and helper URL from config before config is moved
// into the controller.
std::unique_ptr<AppController> buildController(const Environment& env, UserDefaults& defaults, Executor& main) {
    AppConfig config = AppConfig::load(AppBundle::main(), env, defaults);
    auto recorder = std::make_shared<RecorderClient>(config.dataDir, config.helperURL);
    std::shared_ptr<TokenStore> tokens = makeTokenStore(config, env);
    auto transport = std::make_shared<CurlTransport>(AppDelegate::requestTimeout);
    return std::make_unique<AppController>(std::move(config), std::move(recorder), std::move(tokens),
                                           std::move(transport), AppController::Seams{main, defaults});
}

} // namespace

// A visible onboarding window keeps onboarding; the control window needs a link or a stored token,
// and finished onboarding. Example: a token present with onboarding not done gives onboarding.
AppDelegate::Window AppDelegate::mainWindow(const MainFacts& facts) {
    if (facts.onboardingVisible) return Window::onboarding;
    return (facts.linked || facts.tokenPresent) && facts.onboardingDone ? Window::control : Window::onboarding;
}

// Session quits and quits with no updater or no install ahead always go through. With an install
// waiting or under way, an idle recorder, nothing pending and no sound check: quit if already
// installing, else install then quit. Anything else, including an unknown recorder state, cancels
// the install and refuses.
AppDelegate::QuitStep AppDelegate::quitStep(const QuitFacts& facts) {
    if (facts.source == QuitSource::session) return QuitStep::quit;
    if (!facts.updater) return QuitStep::quit;
    if (!facts.installWaiting && !facts.installing) return QuitStep::quit;
    if (facts.recorderState == RecorderState::idle && !facts.pending && !facts.selfTest)
        return facts.installing ? QuitStep::quit : QuitStep::installThenQuit;
    return QuitStep::cancelAndRefuse;
}

// Only a known, idle recorder is quit with the app; a recording, or no status at all, leaves the
// daemon running.
bool AppDelegate::quitsRecorder(const LessonMachine& machine) {
    return machine.recorder && machine.recorder->state == RecorderState::idle;
}

// No build info, the same build, or one not newer than the running build gives no; a newer one
// waits while busy and relaunches otherwise.
AppDelegate::Replaced AppDelegate::replacedBuild(const std::optional<InstalledBuild>& installed,
                                                 std::string_view runningBuild, bool busy) {
    if (!installed || installed->build == runningBuild || !UpdateGate::isNewer(installed->build, runningBuild))
        return Replaced::no;
    return busy ? Replaced::afterRecording : Replaced::relaunch;
}

// The lambdas given to UIState, the desktop actions and the scene capture this and reach
// controller_ and ui_ only when called later.
AppDelegate::AppDelegate(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), defaults_(FileUserDefaults::standardPath(options_.env)),
      controller_(buildController(options_.env, defaults_, main_)),
      ui_(std::make_unique<UIState>(
          UIState::Seams{.readMic = [this] { return UIState::micStatusOf(controller_->machine()); },
                         .loginItem = LoginItem::forUser(options_.env, options_.installation.launcher)})),
      target_(*controller_),
      desktop_({.openPrivacy = [](const std::string& anchor) { UIState::openPrivacy(anchor); },
                .setLaunchAtLogin = [this](bool on) { ui_->setLaunchAtLogin(on); },
                .showOnboarding = [this] { showOnboarding(); },
                .requestQuit = [this] { requestQuit(); },
                .checkUpdates =
                    [this] {
                        // The result of checkUpdates is called only when it tests true.
                        if (controller_->checkUpdates()) controller_->checkUpdates()();
                    }}),
      actions_{*controller_, *controller_, *controller_, *controller_, desktop_} {
    // Paired with setEnv(nullptr) in the destructor, so the controller does not keep a pointer to
    // a destroyed delegate.
    controller_->setEnv(this);
    controller_->setAnalytics(std::make_shared<ServerAnalytics>(controller_->sharedAPI(), analyticsFlushDelay));

    scene_ = std::make_unique<MorvaglintApp>(MorvaglintApp::Scene{
        .panel = [this](QWidget* parent) { return makePopover(parent, false); },
        .control = [this](QWidget* parent) { return makePopover(parent, true); },
        .onboarding = [this](QWidget* parent) { return makeOnboarding(parent); },
        .showOnboarding = {},
        .quit = [this] { requestQuit(); }});

    // The subscription is kept so the destructor can disconnect it.
    changedSub_ = controller_->changed().connect([this] { scheduleApply(); });
    connect(ui_.get(), &UIState::changed, this, [this] {
        // The controller holds automatic starts back while the sound check runs: tell it at once.
        if (controller_->selfTestRunning() != ui_->selfTestRunning())
            controller_->setSelfTestRunning(ui_->selfTestRunning());
        scheduleApply();
    });

    // Configured here, started only in launch.
    buildTimer_.setInterval(buildCheckEvery);
    connect(&buildTimer_, &QTimer::timeout, this, [this] { relaunchIfReplaced(); });
}

AppDelegate::~AppDelegate() {
    controller_->changed().disconnect(changedSub_);
    controller_->setEnv(nullptr);
}

// notifications_ comes first, since every notification forwarder below does nothing until it
// exists. apply runs before showMain so the views hold the current state when a window opens.
void AppDelegate::launch() {
    notifications_ = std::make_unique<UserNotifications>(center_, sounds_, target_,
                                                         UserNotifications::Hooks{.showMain = [this] { showMain(); }});
    ui_->refreshNotifications();
    controller_->startServices();
    autoUpdater_ = makeAutoUpdater(
        *controller_, [this] { return ui_->selfTestRunning(); }, main_, [this] { requestQuit(); });
    banner_ = std::make_unique<BannerController>(*controller_, actions_);
    buildTimer_.start();
    apply();
    showMain();
}

// A missing key counts as onboarding not done.
bool AppDelegate::onboardingDone() const {
    return defaults_.boolean(onboardingDoneKey).value_or(false);
}

AppDelegate::MainFacts AppDelegate::mainFacts() const {
    const QWidget* onboarding = scene_->onboardingWindow();
    return {.onboardingVisible = onboarding && onboarding->isVisible(),
            .linked = controller_->link().isLinked(),
            .tokenPresent = controller_->api().token().has_value(),
            .onboardingDone = onboardingDone()};
}

void AppDelegate::showOnboarding() { scene_->showOnboarding(); }

void AppDelegate::showControl() { scene_->showControl(); }

// Until the token store has answered, the choice is deferred and made again by the callback.
void AppDelegate::showMain() {
    // Which window is the main one depends on the stored token: chosen once the keyring has answered.
    if (!controller_->tokenKnown()) return controller_->whenTokenKnown([this] { showMain(); });
    if (mainWindow(mainFacts()) == Window::control)
        showControl();
    else
        showOnboarding();
}

// A replaced build relaunches instead of showing a window.
void AppDelegate::reopen() {
    if (!relaunchIfReplaced()) showMain();
}

// Busy covers an install, the sound check, recording, a pending action and a start proposal. While
// busy, each timer firing logs that the update waits and returns false; once idle the new build is
// launched detached and this instance asks to quit.
bool AppDelegate::relaunchIfReplaced() {
    const auto installed = InstalledBuild::read(options_.installation.buildInfo);
    const LessonMachine& machine = controller_->machine();
    const bool busy = controller_->installingUpdate() || ui_->selfTestRunning() || machine.isRecording() ||
                      machine.pending != LessonMachine::Pending::none || controller_->startProposal();
    const AppConfig& config = controller_->config();
    switch (replacedBuild(installed, config.appBuild, busy)) {
    case Replaced::no: return false;
    case Replaced::afterRecording:
        log("update: " + installed->version + " (" + installed->build +
            ") is installed; relaunching after the recording");
        return false;
    case Replaced::relaunch: break;
    }
    log("update: " + installed->version + " (" + installed->build + ") replaced the running " + config.appVersion +
        " (" + config.appBuild + ") — relaunching into it");
    QProcess next;
    next.setProgram(QString::fromStdString(options_.installation.launcher.string()));
    next.setArguments({QString::fromUtf8(relaunchedFlag.data(), relaunchedFlag.size())});
    if (!next.startDetached()) {
        // This instance stays; the next timer firing tries again.
        log("update: relaunch failed: " + next.errorString().toStdString());
        return false;
    }
    requestQuit();
    return true;
}

void AppDelegate::requestQuit() { quit(QuitSource::command); }

void AppDelegate::sessionQuit() { quit(QuitSource::session); }

// Gathers the facts for quitStep; installThenQuit lets the quit go on only if
// beginUpdateInstallation reports true.
bool AppDelegate::quitAllowed(QuitSource source) {
    const LessonMachine& machine = controller_->machine();
    QuitFacts facts{.source = source,
                    .updater = autoUpdater_ != nullptr,
                    .installWaiting = autoUpdater_ && autoUpdater_->waiting(),
                    .installing = controller_->installingUpdate(),
                    .recorderState = machine.recorder ? std::optional(machine.recorder->state) : std::nullopt,
                    .pending = machine.pending != LessonMachine::Pending::none,
                    .selfTest = ui_->selfTestRunning()};
    switch (quitStep(facts)) {
    case QuitStep::quit: return true;
    case QuitStep::installThenQuit:
        return controller_->beginUpdateInstallation(std::chrono::steady_clock::now(), 0);
    case QuitStep::cancelAndRefuse: controller_->cancelUpdateInstallation(); return false;
    }
    return false;
}

// quitting_ makes a second request a no-op once QCoreApplication::quit has been called.
void AppDelegate::quit(QuitSource source) {
    if (quitting_ || !quitAllowed(source)) return;
    quitting_ = true;
    QCoreApplication::quit();
}

// Runs once; later calls return at once. The updater is told first, then the controller quits, and
// the recorder daemon is asked to quit, within quitTimeout, only if quitsRecorder holds.
void AppDelegate::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    buildTimer_.stop();
    if (autoUpdater_) autoUpdater_->quitting();
    // Before the recorder's quit: the keyring's calls end meanwhile instead of holding the teardown.
    controller_->quit();
    if (!quitsRecorder(controller_->machine())) return;
    try {
        controller_->recorder().quit(quitTimeout);
    } catch (...) {
        // No daemon or no answer: the application exits all the same.
    }
}

// Changes that arrive in a burst post a single apply to the main executor.
void AppDelegate::scheduleApply() {
    if (applyScheduled_) return;
    applyScheduled_ = true;
    main_.post([this] { apply(); });
}

void AppDelegate::apply() {
    // Cleared first, so a change raised during apply schedules another pass.
    applyScheduled_ = false;
    if (!popovers_.empty()) {
        // One model is built and shared by every popover.
        const auto model = PopoverView::Model::of(*controller_, PopoverUI{.launchAtLogin = ui_->launchAtLogin()});
        for (PopoverView* view : popovers_) view->apply(model);
    }
    if (applyOnboarding_) applyOnboarding_();
    const LessonMachine& machine = controller_->machine();
    // Drawing the tray's picture is not free, and statuses come every second.
    MenuBarLabel label = MenuBarLabel::of(machine.phase());
    // setPhase runs only when the tray label changes; setRecording runs on every apply.
    if (label != shownLabel_) {
        shownLabel_ = label;
        scene_->setPhase(machine.phase());
    }
    scene_->setRecording(machine.isRecording());
}

// Every popover is kept in popovers_ so apply can update it; the scrolling variant is wrapped
// before being returned.
QWidget* AppDelegate::makePopover(QWidget* parent, bool scrolling) {
    auto* view = new PopoverView(actions_);
    popovers_.push_back(view);
    if (!scrolling) {
        view->setParent(parent);
        return view;
    }
    return MorvaglintApp::scrolling(view, parent);
}

QWidget* AppDelegate::makeOnboarding(QWidget* parent) {
    auto* view = new OnboardingView(actions_, *ui_,
                                    {.runSelfTest = [this] { ui_->runSelfTest(*controller_); },
                                     .done = [this] { onboardingFinished(); }},
                                    parent);
    // Only the latest onboarding view receives updates, since each new one replaces this function.
    applyOnboarding_ = [this, view] { view->apply(OnboardingView::Model::of(*controller_)); };
    return view;
}

// Stored first, so a later showMain with a link or token picks the control window.
void AppDelegate::onboardingFinished() {
    defaults_.set(onboardingDoneKey, true);
    if (QWidget* window = scene_->onboardingWindow()) window->close();
    showControl();
}

void AppDelegate::open(const std::string& url) { desktop_.openWebPage(url); }

// These forwarders drop the call when launch has not yet created notifications_.
void AppDelegate::lessonReady(const UploadItem& item) {
    if (notifications_) notifications_->lessonReady(item);
}
void AppDelegate::proposeStart(const std::string& appName, Seconds countdown) {
    if (notifications_) notifications_->proposeStart(appName, countdown);
}
void AppDelegate::proposeStop(const std::string& appName, Seconds countdown) {
    if (notifications_) notifications_->proposeStop(appName, countdown);
}
void AppDelegate::clearProposals() {
    if (notifications_) notifications_->clearProposals();
}
void AppDelegate::autoRecordingStarted(const std::string& appName, bool confirmedByUser) {
    if (notifications_) notifications_->autoRecordingStarted(appName, confirmedByUser);
}
void AppDelegate::notify(const std::string& title, const std::string& body) {
    if (notifications_) notifications_->notify(title, body);
}
void AppDelegate::deviceLinked(const std::string& as) {
    if (notifications_) notifications_->deviceLinked(as);
}
void AppDelegate::notLessonSuspected(const std::optional<std::string>& appName,
                                     const std::optional<std::string>& reason, std::optional<Seconds> autoStopIn) {
    if (notifications_) notifications_->notLessonSuspected(appName, reason, autoStopIn);
}
void AppDelegate::notLessonStopped(const std::optional<std::string>& appName) {
    if (notifications_) notifications_->notLessonStopped(appName);
}
void AppDelegate::proposeNewCall(const std::string& appName, std::optional<Seconds> countdown) {
    if (notifications_) notifications_->proposeNewCall(appName, countdown);
}
void AppDelegate::updateAvailable(const std::string& version, const std::string& url) {
    if (notifications_) notifications_->updateAvailable(version, url);
}

} // namespace morvaglint::app::ui
