#pragma once
// The interactive application's owner: it builds the model stack (settings, recorder client, token store,
// HTTP transport, the controller with its analytics), starts and stops the controller's services, answers
// for the controller's environment with desktop notifications, keeps the tray and the windows in step with
// the model, decides which window a launch or a reopen shows, carries out the quit rule and the exit-time
// "quit" of an idle recorder, and relaunches into a newer build installed over the running one.
#include "app/kit/AppController.h"
#include "app/kit/AppEnvironment.h"
#include "app/kit/support/Environment.h"
#include "app/kit/update/InstalledBuild.h"
#include "app/ui/shell/AutoUpdater.h"
#include "app/ui/banner/BannerController.h"
#include "app/ui/notifications/DBusNotificationCenter.h"
#include "app/ui/shell/MenuBarIcon.h"
#include "app/ui/shell/MorvaglintApp.h"
#include "app/ui/notifications/NotificationTarget.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverView.h"
#include "app/ui/shell/QtExecutor.h"
#include "app/ui/notifications/SoundPlayer.h"
#include "app/ui/views/UIState.h"
#include "app/ui/notifications/UserNotifications.h"

#include <QObject>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace morvaglint::app::ui {

// Main thread, for every field and call.
class AppDelegate : public QObject, public AppEnvironment {
public:
    static constexpr std::chrono::seconds buildCheckEvery{60};
    static constexpr std::chrono::milliseconds quitTimeout{2000};
    // The longest a quit takes, whatever the service does: its requests are cancelled, not waited for,
    // and the recorder is given quitTimeout.
    static constexpr std::chrono::seconds quitBound{3};
    static constexpr double analyticsFlushDelay = 5;
    static constexpr double requestTimeout = 60;
    static constexpr std::string_view onboardingDoneKey = "onboardingDone";
    static constexpr std::string_view relaunchedFlag = "--relaunched";

    // The pure rules, for tests.
    enum class Window { control, onboarding };
    struct MainFacts {
        bool onboardingVisible = false;
        bool linked = false;
        bool tokenPresent = false;
        bool onboardingDone = false;
    };
    // Launch and reopen: a visible setup window comes first; the control window once signed in (or a token
    // is stored) and the setup was closed with «Готово»; else the setup window.
    static Window mainWindow(const MainFacts& facts);

    // Who asks to quit: the in-app quit command, or the session ending or a signal, which cannot be refused.
    enum class QuitSource { command, session };
    struct QuitFacts {
        QuitSource source = QuitSource::command;
        bool updater = false;        // the update wrapper exists
        bool installWaiting = false; // it holds a waiting install or relaunch step
        bool installing = false;     // the controller granted an installation
        std::optional<RecorderState> recorderState = {}; // of the last status; none without one
        bool pending = false;        // a lesson command is on its way
        bool selfTest = false;       // the sound check runs
    };
    enum class QuitStep {
        quit,
        // Ask the controller for the installation: quit when it grants it, else refuse and change nothing.
        installThenQuit,
        // Refuse, and mark the waiting installation cancelled in the controller.
        cancelAndRefuse,
    };
    static QuitStep quitStep(const QuitFacts& facts);

    // Whether the exit-time "quit" goes to the recorder: only after a status that said "idle", so a
    // recording (or a state not known) survives the application.
    static bool quitsRecorder(const LessonMachine& machine);

    enum class Replaced { no, afterRecording, relaunch };
    // `busy`: installing, sound check, recording, a command pending or a start proposal open. Builds compare
    // by their numbers; the same build never relaunches.
    static Replaced replacedBuild(const std::optional<InstalledBuild>& installed, std::string_view runningBuild,
                                 bool busy);

    struct Options {
        Environment env;
        // Fixed at start-up: where the program and its installation's build-info are.
        InstallationPaths installation;
    };

    explicit AppDelegate(Options options, QObject* parent = nullptr);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    AppController& controller() { return *controller_; }
    UIState& ui() { return *ui_; }
    MorvaglintApp& scene() { return *scene_; }

    // Notifications, services, update wrapper, banner, badge, the build check and the first window.
    void launch();

    void showOnboarding();
    void showControl();
    void showMain();
    // A second launch: a relaunch into a newer build, else the main window.
    void reopen();
    // True when it started a relaunch into a newer installed build.
    bool relaunchIfReplaced();

    // Every in-app quit command goes here: the quit rule may refuse.
    void requestQuit();
    // Session end and signals: always quits.
    void sessionQuit();
    // As the event loop ends: quits the controller (its services stop, the keyring's calls are abandoned) and
    // tells an idle recorder to quit.
    void shutDown();

    // AppEnvironment: the desktop's notifications and browser.
    void open(const std::string& url) override;
    void lessonReady(const UploadItem& item) override;
    void proposeStart(const std::string& appName, Seconds countdown) override;
    void proposeStop(const std::string& appName, Seconds countdown) override;
    void clearProposals() override;
    void autoRecordingStarted(const std::string& appName, bool confirmedByUser) override;
    void notify(const std::string& title, const std::string& body) override;
    void deviceLinked(const std::string& as) override;
    void notLessonSuspected(const std::optional<std::string>& appName, const std::optional<std::string>& reason,
                            std::optional<Seconds> autoStopIn) override;
    void notLessonStopped(const std::optional<std::string>& appName) override;
    void proposeNewCall(const std::string& appName, std::optional<Seconds> countdown) override;
    void updateAvailable(const std::string& version, const std::string& url) override;

private:
    bool onboardingDone() const;
    MainFacts mainFacts() const;
    bool quitAllowed(QuitSource source);
    void quit(QuitSource source);
    // The views read the model again once the changes of this turn of the event loop are in.
    void scheduleApply();
    void apply();
    QWidget* makePopover(QWidget* parent, bool scrolling);
    QWidget* makeOnboarding(QWidget* parent);
    void onboardingFinished();

    Options options_;
    // First made, last gone: the controller's threads post here until the controller has gone.
    QtExecutor main_;
    FileUserDefaults defaults_;
    std::unique_ptr<AppController> controller_;
    // After the controller: it reads the microphone's status from the controller's last status.
    std::unique_ptr<UIState> ui_;
    ControllerTarget target_;
    DBusNotificationCenter center_;
    ThemeSoundPlayer sounds_;
    std::unique_ptr<UserNotifications> notifications_;
    SystemDesktop desktop_;
    ViewActions actions_;
    std::unique_ptr<MorvaglintApp> scene_;
    std::vector<PopoverView*> popovers_;
    std::function<void()> applyOnboarding_; // set once the setup window has its view
    std::unique_ptr<AutoUpdater> autoUpdater_;
    // Goes before the controller: it unsubscribes from the controller's changes when it goes.
    std::unique_ptr<BannerController> banner_;
    QTimer buildTimer_;
    uint64_t changedSub_ = 0;
    std::optional<MenuBarLabel> shownLabel_;
    bool applyScheduled_ = false;
    bool quitting_ = false;
    bool shutDown_ = false;
};

} // namespace morvaglint::app::ui
