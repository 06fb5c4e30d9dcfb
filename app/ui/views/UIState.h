#pragma once
// What the windows share besides the lesson model: the microphone and notification permissions, the
// 15-second sound check and its result, and launch at login, with the operations that change them.
#include "app/kit/recorder/SelfTestRunner.h"
#include "app/ui/shell/LoginItem.h"

#include <QDBusConnection>
#include <QObject>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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
    static constexpr int selfTestSeconds = 15;
    static constexpr std::string_view recordingResultLine = "Сейчас идёт запись — проверка звука после неё.";

    // The sound check as a child process: helper, data directory, seconds.
    using SelfTest = std::function<std::future<SelfTestRunner::Result>(const std::filesystem::path&,
                                                                       const std::filesystem::path&, int)>;
    struct Seams {
        // The microphone's status read afresh. Default: authorized (Linux has no per-application gate).
        std::function<MicStatus()> readMic = {};
        // Whether a notification server is there. Default: the session bus knows one.
        std::function<bool()> notificationServer = {};
        SelfTest selfTest = {}; // default: SelfTestRunner::run
        LoginItem loginItem;
    };

    explicit UIState(Seams seams, QObject* parent = nullptr);

    MicStatus micStatus() const { return micStatus_; }
    const std::optional<bool>& notificationsAllowed() const { return notificationsAllowed_; }
    bool selfTestRunning() const { return selfTestRunning_; }
    const std::optional<SelfTestRunner::Result>& selfTest() const { return selfTest_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::optional<std::string>& launchAtLoginError() const { return launchAtLoginError_; }

    // Setup window: it re-reads the microphone itself while shown.
    void setMicStatus(MicStatus status);
    // A stored sound-check result, as the pictures of the setup page show one.
    void setSelfTest(std::optional<SelfTestRunner::Result> result);

    // Nothing to ask on Linux: re-reads the status.
    void requestMic();
    void refreshNotifications();
    // Nothing to ask on Linux: re-reads whether a server is there.
    void requestNotifications();
    // Refused while a check runs or an update installs; during a recording the result says so at once.
    void runSelfTest(AppController& controller);
    // Writes or removes the autostart entry, then shows the state read back.
    void setLaunchAtLogin(bool on);

    // The recorder's "mic_permission" of the last status; authorized before any status.
    static MicStatus micStatusOf(const LessonMachine& machine);
    // Whether `bus` has an owner of, or can start, org.freedesktop.Notifications.
    static bool notificationServerOn(const QDBusConnection& bus);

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

    Seams seams_;
    MicStatus micStatus_;
    std::optional<bool> notificationsAllowed_;
    bool selfTestRunning_ = false;
    std::optional<SelfTestRunner::Result> selfTest_;
    bool launchAtLogin_;
    std::optional<std::string> launchAtLoginError_;
    // The sound check's completion comes back through the application object and finds this only while
    // it lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace morvaglint::app::ui
