#pragma once
// The update wrapper: the update framework looks for updates and downloads them by itself, but the step
// that installs one runs only when the controller agrees the recorder has been idle long enough and no
// sound check runs. It reports progress as the controller's update status and serves its
// check-for-updates action.
#include "app/kit/AppController.h"
#include "app/kit/support/Clock.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/update/UpdateFramework.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace morvaglint::app::ui {

// Thread: the main executor; the framework calls its delegate there.
class AutoUpdater final : private UpdateFramework::Delegate {
public:
    static constexpr std::chrono::seconds checkEvery{21600};
    static constexpr std::chrono::seconds installEvery{3};
    static constexpr double quietPeriod = 30; // seconds the recorder must have been idle

    static constexpr std::string_view installingText =
        "Устанавливается обновление. Morvaglint перезапустится.";
    static constexpr std::string_view readyText = "Обновление готово. Установится между уроками.";
    static constexpr std::string_view failedText =
        "Обновление не установлено. Повторим автоматически; можно проверить сейчас.";
    static std::string downloadingText(std::string_view version);
    static std::string downloadedText(std::string_view version);

    // Takes over the controller's update checks and starts the framework and the 3 s installation timer.
    // `soundCheckRunning` tells whether the sound check runs; `clock` defaults to the system's.
    AutoUpdater(AppController& controller, std::function<bool()> soundCheckRunning,
                std::unique_ptr<UpdateFramework> framework, Executor& main, const Clock* clock = nullptr);
    ~AutoUpdater() override;
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;

    // An installation or relaunch step waits: the quit rule reads it.
    bool waiting() const { return static_cast<bool>(install_); }
    // The application is quitting after the controller granted the installation: a waiting update is
    // installed now (the next start runs it), without a relaunch.
    void quitting();

private:
    void check();
    void installWhenIdle();
    void scheduleTimer();

    void willDownload(const UpdateItem& item) override;
    bool willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) override;
    bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> relaunch) override;
    void didAbort(const UpdateError& error) override;

    AppController& controller_;
    std::function<bool()> soundCheckRunning_;
    std::unique_ptr<SystemClock> ownClock_;
    const Clock& clock_;
    Executor& main_;
    SequenceChecker sequence_{main_};
    std::unique_ptr<UpdateFramework> updaterController_;
    std::function<void()> install_; // the waiting step: install now, or continue the relaunch
    const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The interactive application's wrapper over our own framework, for a per-user installation tree; for any
// other installation it logs why and gives nothing, and the controller announces new versions itself.
// `quit` is the application's normal quit.
std::unique_ptr<AutoUpdater> makeAutoUpdater(AppController& controller,
                                             std::function<bool()> soundCheckRunning, Executor& main,
                                             std::function<void()> quit);

} // namespace morvaglint::app::ui
