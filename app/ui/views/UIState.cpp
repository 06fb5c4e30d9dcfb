#include "app/kit/AppController.h"
#include "app/ui/views/UIState.h"

#include "app/kit/support/FileIO.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>

#include <thread>
#include <vector>

namespace morvaglint::app::ui {

namespace {

constexpr const char* notificationService = "org.freedesktop.Notifications";
// A bus that does not answer this fast is treated as having no server.
constexpr int busTimeoutMs = 2000;

struct SettingsPanel {
    const char* program;
    std::vector<const char*> arguments;
};

// The desktops' own settings programs, first found wins.
const std::vector<SettingsPanel> soundSettings = {
    {"gnome-control-center", {"sound"}},
    {"systemsettings", {"kcm_pulseaudio"}},
    {"pavucontrol", {"--tab=4"}}, // its input devices
};
// The call's track is the monitor of the default output: its settings are the output's.
const std::vector<SettingsPanel> outputSettings = {
    {"gnome-control-center", {"sound"}},
    {"systemsettings", {"kcm_pulseaudio"}},
    {"pavucontrol", {"--tab=3"}}, // its output devices
};
const std::vector<SettingsPanel> notificationSettings = {
    {"gnome-control-center", {"notifications"}},
    {"systemsettings", {"kcm_notifications"}},
    {"xfce4-notifyd-config", {}},
};

bool startDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

bool openFirst(const std::vector<SettingsPanel>& panels, const UIState::Launch& launch) {
    for (const auto& panel : panels) {
        QString program = QStandardPaths::findExecutable(QString::fromUtf8(panel.program));
        if (program.isEmpty()) continue;
        QStringList arguments;
        for (const char* argument : panel.arguments) arguments << QString::fromUtf8(argument);
        return (launch ? launch : startDetached)(program, arguments);
    }
    return false;
}

bool busSays(const QDBusConnection& bus, const QString& method, const QVariantList& arguments, const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(arguments);
    QDBusMessage reply = bus.call(call, QDBus::Block, busTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QVariant& answer = reply.arguments().front();
    if (name.isEmpty()) return answer.toBool();
    return answer.toStringList().contains(name);
}

} // namespace

UIState::UIState(Seams seams, QObject* parent) : QObject(parent), seams_(std::move(seams)) {
    if (!seams_.readMic) seams_.readMic = [] { return MicStatus::authorized; };
    if (!seams_.notificationServer)
        seams_.notificationServer = [] { return notificationServerOn(QDBusConnection::sessionBus()); };
    if (!seams_.selfTest) seams_.selfTest = SelfTestRunner::run;
    micStatus_ = seams_.readMic();
    launchAtLogin_ = seams_.loginItem.enabled();
}

void UIState::setMicStatus(MicStatus status) { publish(micStatus_, status); }

void UIState::setSelfTest(std::optional<SelfTestRunner::Result> result) { publish(selfTest_, std::move(result)); }

void UIState::requestMic() { publish(micStatus_, seams_.readMic()); }

void UIState::refreshNotifications() { publish(notificationsAllowed_, seams_.notificationServer()); }

void UIState::requestNotifications() { refreshNotifications(); }

void UIState::runSelfTest(AppController& controller) {
    if (selfTestRunning_ || controller.installingUpdate()) return;
    if (controller.machine().isRecording()) {
        publish(selfTest_, SelfTestRunner::Result{1, std::nullopt, std::nullopt, {std::string(recordingResultLine)}});
        return;
    }
    selfTestRunning_ = true;
    publish(selfTest_, std::nullopt);

    auto result = std::make_shared<std::future<SelfTestRunner::Result>>(
        seams_.selfTest(controller.config().helperURL, controller.config().dataDir, selfTestSeconds));
    std::weak_ptr<int> alive = alive_;
    // The runner never fails and ends its child within its own time limit, so this thread always ends.
    std::thread([this, alive, result] {
        SelfTestRunner::Result done = result->get();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, done = std::move(done)] {
                if (alive.expired()) return;
                selfTest_ = done;
                selfTestRunning_ = false;
                publish(micStatus_, seams_.readMic());
            },
            Qt::QueuedConnection);
    }).detach();
}

void UIState::setLaunchAtLogin(bool on) {
    try {
        seams_.loginItem.setEnabled(on);
        launchAtLoginError_.reset();
    } catch (const FileIOError& error) {
        launchAtLoginError_ = error.description();
    }
    publish(launchAtLogin_, seams_.loginItem.enabled());
}

MicStatus UIState::micStatusOf(const LessonMachine& machine) {
    if (!machine.recorder) return MicStatus::authorized;
    const std::string& permission = machine.recorder->micPermission;
    if (permission == "denied") return MicStatus::denied;
    if (permission == "restricted") return MicStatus::restricted;
    if (permission == "not_determined") return MicStatus::notDetermined;
    return MicStatus::authorized;
}

bool UIState::notificationServerOn(const QDBusConnection& bus) {
    if (!bus.isConnected()) return false;
    const QString name = QString::fromLatin1(notificationService);
    return busSays(bus, QStringLiteral("NameHasOwner"), {name}, {}) ||
           busSays(bus, QStringLiteral("ListActivatableNames"), {}, name);
}

bool UIState::openPrivacy(std::string_view anchor, const Launch& launch) {
    if (anchor == "Privacy_Microphone") return openFirst(soundSettings, launch);
    if (anchor == "Privacy_ScreenCapture") return openFirst(outputSettings, launch);
    return false;
}

bool UIState::openNotificationSettings(const Launch& launch) { return openFirst(notificationSettings, launch); }

} // namespace morvaglint::app::ui
