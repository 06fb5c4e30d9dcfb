/*
 * Runs the update framework under the controller's rules. The constructor takes over the
 * controller's update checks, registers as the framework's delegate, starts it, and starts a
 * self-rescheduling timer. The framework's callbacks store a waiting step in install_ and set the
 * controller's status text. The timer or a user's check then runs installWhenIdle, which calls
 * that step only after the controller grants an installation. Posted callbacks hold a weak_ptr to
 * alive_, so they do nothing once the object is gone.
 */
#include "app/ui/shell/AutoUpdater.h"

#include "app/kit/support/Environment.h"
#include "app/kit/update/FeedUpdater.h"
#include "app/kit/support/Log.h"
#include "app/kit/update/UserInstallation.h"

#include <filesystem>
#include <variant>

namespace morvaglint::app::ui {

std::string AutoUpdater::downloadingText(std::string_view version) {
    return "Скачивается обновление " + std::string(version) + ".";
}

std::string AutoUpdater::downloadedText(std::string_view version) {
    return "Обновление " + std::string(version) + " скачано. Установится между уроками.";
}

AutoUpdater::AutoUpdater(AppController& controller, std::function<bool()> soundCheckRunning,
                         std::unique_ptr<UpdateFramework> framework, Executor& main, const Clock* clock)
    : controller_(controller), soundCheckRunning_(std::move(soundCheckRunning)),
      ownClock_(clock ? nullptr : std::make_unique<SystemClock>()), clock_(clock ? *clock : *ownClock_),
      main_(main) {
    controller_.setManagesUpdates(true);
    controller_.setCheckUpdates([alive = std::weak_ptr<int>(alive_), self = this] {
        if (alive.lock()) self->check();
    });
    updaterController_ = std::move(framework);
    updaterController_->setDelegate(this);
    updaterController_->start(checkEvery);
    scheduleTimer();
}

AutoUpdater::~AutoUpdater() {
    // Clears the delegate before the members go, so the framework no longer holds this object as
    // its delegate.
    updaterController_->setDelegate(nullptr);
}

void AutoUpdater::scheduleTimer() {
    // Each run posts the next one, giving a tick every installEvery (3 s) for as long as the
    // updater lives.
    main_.postAfter(installEvery, [alive = std::weak_ptr<int>(alive_), self = this] {
        if (!alive.lock()) return;
        self->installWhenIdle();
        self->scheduleTimer();
    });
}

void AutoUpdater::installWhenIdle() {
    sequence_.check();
    // A step must be waiting and no sound check may run. A refused grant (the recorder idle for
    // less than quietPeriod) keeps install_ set, so the next tick tries again.
    if (!install_) return;
    if (soundCheckRunning_ && soundCheckRunning_()) return;
    if (!controller_.beginUpdateInstallation(clock_.uptime(), quietPeriod)) return;
    controller_.setUpdateStatus(std::string(installingText));
    log("update: installing verified archive while recorder is idle");
    // Kept: the controller refuses a second grant while this installation is under way.
    auto action = install_;
    action();
}

void AutoUpdater::check() {
    // With nothing waiting, the user's check asks the framework for a check. Once a step waits, it
    // tries the installation instead.
    if (!install_) {
        if (updaterController_->canCheck()) updaterController_->checkNow();
        return;
    }
    installWhenIdle();
}

void AutoUpdater::quitting() {
    sequence_.check();
    // Only an installation the controller has already granted goes on at quit.
    if (install_ && controller_.installingUpdate()) updaterController_->installOnQuit();
}

void AutoUpdater::willDownload(const UpdateItem& item) {
    controller_.setUpdateStatus(downloadingText(item.displayVersion));
}

bool AutoUpdater::willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) {
    // A newer step replaces any earlier waiting one.
    install_ = std::move(installNow);
    controller_.setUpdateStatus(downloadedText(item.displayVersion));
    return true;
}

bool AutoUpdater::shouldPostponeRelaunch(const UpdateItem&, std::function<void()> relaunch) {
    // During a granted installation, nothing is stored and false is returned. Otherwise the
    // relaunch becomes the waiting step.
    if (controller_.installingUpdate()) return false;
    install_ = std::move(relaunch);
    controller_.setUpdateStatus(std::string(readyText));
    return true;
}

void AutoUpdater::didAbort(const UpdateError& error) {
    sequence_.check();
    install_ = nullptr;
    // Any abort drops the waiting step and any grant. Only a real failure is logged and shown.
    controller_.cancelUpdateInstallation();
    if (error.code == UpdateError::noUpdate) {
        controller_.setUpdateStatus(std::nullopt);
        return;
    }
    log("update: " + error.description);
    controller_.setUpdateStatus(std::string(failedText));
}

std::unique_ptr<AutoUpdater> makeAutoUpdater(AppController& controller,
                                             std::function<bool()> soundCheckRunning, Executor& main,
                                             std::function<void()> quit) {
    std::error_code ec;
    // On failure the path comes back empty, and detect decides what that means.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto found = UserInstallation::detect(executable, homeDirectory(processEnvironment()));
    if (auto* why = std::get_if<std::string>(&found)) {
        log("update: " + *why + "; new versions are announced only");
        return nullptr;
    }
    AppController* model = &controller;
    auto framework = std::make_unique<FeedUpdater>(
        std::get<UserInstallation>(std::move(found)), controller.api().base(), controller.config().appVersion,
        // Packages are large: a minute without data ends a download, half an hour in all.
        std::make_shared<CurlTransport>(600),
        [model](const ServerAPI::Release& release) { model->releaseFound(release); }, std::move(quit),
        FeedUpdater::Seams{main});
    return std::make_unique<AutoUpdater>(controller, std::move(soundCheckRunning), std::move(framework),
                                         main);
}

} // namespace morvaglint::app::ui
