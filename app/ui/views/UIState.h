#pragma once
// What the windows share besides the lesson model: the microphone and notification permissions, the
// 15-second sound check and its result, and launch at login, with the operations that change them.
#include "app/kit/recorder/SelfTestRunner.h"
#include "app/kit/recorder/SoundCheck.h"
#include "app/kit/support/Async.h"
#include "app/kit/support/Executor.h"
#include "app/ui/shell/LoginItem.h"
#include "app/ui/shell/QtExecutor.h"

#include <QDBusConnection>
#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace morvaglint::app {
class AppController;
class LessonMachine;
} // namespace morvaglint::app

namespace morvaglint::app::ui {

enum class MicStatus { notDetermined, restricted, denied, authorized };

// Thread: the main thread, for every field and call; `changed` follows every change of a field.
class UIState : public QObject {
    Q_OBJECT
public:
    static constexpr int selfTestSeconds = SoundCheck::seconds;
    static constexpr std::string_view recordingResultLine = SoundCheck::recordingResultLine;

    // The sound check as a child process: helper, data directory, seconds. It runs on the check's own queue
    // and ends early once `stop` is requested (the state is going).
    using SelfTest = SoundCheck::Run;
    // Asks whether a notification server is there; `answer` is called once, on the main thread.
    using NotificationServer = std::function<void(std::function<void(bool)> answer)>;
    struct Seams {
        // The microphone's status read afresh. Default: authorized (Linux has no per-application gate).
        std::function<MicStatus()> readMic = {};
        // Default: askNotificationServer on the session bus.
        NotificationServer notificationServer = {};
        SelfTest selfTest = {}; // default: SelfTestRunner::runBlocking within its time limit
        LoginItem loginItem;
    };

    explicit UIState(Seams seams, QObject* parent = nullptr);
    // Stops a sound check under way and waits for it to end.
    ~UIState() override = default;

    MicStatus micStatus() const { return micStatus_; }
    const std::optional<bool>& notificationsAllowed() const { return notificationsAllowed_; }
    bool selfTestRunning() const { return soundCheck_.running(); }
    const std::optional<SelfTestRunner::Result>& selfTest() const { return soundCheck_.result(); }
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::optional<std::string>& launchAtLoginError() const { return launchAtLoginError_; }

    // Setup window: it re-reads the microphone itself while shown.
    void setMicStatus(MicStatus status);
    // A stored sound-check result, as the pictures of the setup page show one.
    void setSelfTest(std::optional<SelfTestRunner::Result> result);

    // Nothing to ask on Linux: re-reads the status.
    void requestMic();
    // Publishes once the bus answers.
    void refreshNotifications();
    // Nothing to ask on Linux: re-reads whether a server is there.
    void requestNotifications();
    // Refused while a check runs or an update installs; during a recording the result says so at once.
    void runSelfTest(AppController& controller);
    // Writes or removes the autostart entry, then shows the state read back.
    void setLaunchAtLogin(bool on);

    // The recorder's "mic_permission" of the last status; authorized before any status.
    static MicStatus micStatusOf(const LessonMachine& machine);
    // Whether `bus` has an owner of, or can start, org.freedesktop.Notifications: `answer` is called once,
    // on `context`'s thread, when the bus has answered (false after its timeout); never if `context` goes first.
    static void askNotificationServer(const QDBusConnection& bus, QObject* context,
                                      std::function<void(bool)> answer);

    // Best effort: the desktop's sound settings, at its input devices for "Privacy_Microphone" and at its
    // output devices for "Privacy_ScreenCapture" (the call's track records the output; there is no permission
    // for it here, only a muted or blocked stream), nothing for other anchors; the notification settings.
    // False when none was found.
    using Launch = std::function<bool(const QString& program, const QStringList& arguments)>;
    static bool openPrivacy(std::string_view anchor, const Launch& launch = {});
    static bool openNotificationSettings(const Launch& launch = {});

Q_SIGNALS:
    void changed();

private:
    template <class T, class V>
    void publish(T& field, V&& value) {
        field = std::forward<V>(value);
        Q_EMIT changed();
    }

    // The sound check changed: after a check the microphone is read afresh.
    void soundCheckChanged();

    Seams seams_;
    MicStatus micStatus_;
    std::optional<bool> notificationsAllowed_;
    bool launchAtLogin_;
    std::optional<std::string> launchAtLoginError_;
    QtExecutor main_;
    Owner<UIState> owner_{main_, *this};
    // Goes first: it stops a check under way and waits for it.
    SoundCheck soundCheck_;
    bool soundCheckWasRunning_ = false;
};

} // namespace morvaglint::app::ui
