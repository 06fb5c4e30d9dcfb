/*
 * Keeps the windows' shared state and publishes each change through `changed`. Seams left empty
 * are filled with Linux defaults in the constructor. The sound check reports through its own
 * signal, and the end of a check triggers a fresh microphone read. The notification question goes
 * to the session bus asynchronously and comes back through a handle that drops the answer once the
 * state is gone. The static helpers find and start the desktop's settings programs from fixed
 * tables, in table order.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/UIState.h"

#include "app/kit/support/FileIO.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QStandardPaths>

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

// The launcher used when a caller passes none; the child process is not waited for.
bool startDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

// Only the first program found on the PATH is tried: its launch result is returned even when
// false, and later entries are not tried. When none of the listed programs is installed, the
// result is false.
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

// After busTimeoutMs without a reply, the pending call ends with an error, which busSays reads as
// false.
QDBusPendingCall askBus(const QDBusConnection& bus, const QString& method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(arguments);
    return bus.asyncCall(call, busTimeoutMs);
}

// The reply's answer: its Boolean, or whether its list holds `name`; false for an error.
bool busSays(const QDBusPendingCall& call, const QString& name) {
    const QDBusMessage reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QVariant& answer = reply.arguments().front();
    // An empty name marks the NameHasOwner reply, whose first argument is a Boolean; otherwise the
    // first argument is the ListActivatableNames list.
    if (name.isEmpty()) return answer.toBool();
    return answer.toStringList().contains(name);
}

} // namespace

// Relies on declaration order: seams_ and main_ are built before soundCheck_, so the selfTest
// moved out of seams_ and the executor are both ready when the check is constructed.
UIState::UIState(Seams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)),
      soundCheck_(SoundCheck::Seams{.main = main_, .run = std::move(seams_.selfTest)}) {
    if (!seams_.readMic) seams_.readMic = [] { return MicStatus::authorized; };
    // The default asks with this object as context, so a reply that arrives after it is destroyed
    // is never delivered.
    if (!seams_.notificationServer)
        seams_.notificationServer = [this](std::function<void(bool)> answer) {
            askNotificationServer(QDBusConnection::sessionBus(), this, std::move(answer));
        };
    micStatus_ = seams_.readMic();
    launchAtLogin_ = seams_.loginItem.enabled();
    // The check is a member: it cannot tell this after it went.
    soundCheck_.changed().connect([this] { soundCheckChanged(); });
}

void UIState::setMicStatus(MicStatus status) { publish(micStatus_, status); }

void UIState::setSelfTest(std::optional<SelfTestRunner::Result> result) { soundCheck_.setResult(std::move(result)); }

// Emits changed exactly once per call: through publish when a check has just gone from running to
// stopped, and directly in every other case.
void UIState::soundCheckChanged() {
    const bool ended = soundCheckWasRunning_ && !soundCheck_.running();
    soundCheckWasRunning_ = soundCheck_.running();
    if (ended)
        publish(micStatus_, seams_.readMic());
    else
        Q_EMIT changed();
}

void UIState::requestMic() { publish(micStatus_, seams_.readMic()); }

// The callback holds an owner handle rather than `this`: when get() yields null the state is gone
// and the answer is dropped. notificationsAllowed_ stays empty until the first answer arrives.
void UIState::refreshNotifications() {
    // Answered by the bus, which may take its time: the window does not wait for it.
    seams_.notificationServer([owner = owner_.handle()](bool on) {
        if (UIState* self = owner.get()) self->publish(self->notificationsAllowed_, on);
    });
}

void UIState::requestNotifications() { refreshNotifications(); }

void UIState::runSelfTest(AppController& controller) {
    soundCheck_.start({.helper = controller.config().helperURL,
                       .dataDir = controller.config().dataDir,
                       .recording = controller.machine().isRecording(),
                       .installingUpdate = controller.installingUpdate()});
}

// On a FileIOError the message is kept, and the toggle then shows what loginItem reads back, so a
// failed write leaves the real state visible; a success clears any earlier error.
void UIState::setLaunchAtLogin(bool on) {
    try {
        seams_.loginItem.setEnabled(on);
        launchAtLoginError_.reset();
    } catch (const FileIOError& error) {
        launchAtLoginError_ = error.description();
    }
    publish(launchAtLogin_, seams_.loginItem.enabled());
}

// No recorder yet means authorized; any permission string other than the three listed, including
// an empty one, also reads as authorized.
MicStatus UIState::micStatusOf(const LessonMachine& machine) {
    if (!machine.recorder) return MicStatus::authorized;
    const std::string& permission = machine.recorder->micPermission;
    if (permission == "denied") return MicStatus::denied;
    if (permission == "restricted") return MicStatus::restricted;
    if (permission == "not_determined") return MicStatus::notDetermined;
    return MicStatus::authorized;
}

void UIState::askNotificationServer(const QDBusConnection& bus, QObject* context,
                                    std::function<void(bool)> answer) {
    if (!bus.isConnected()) {
        // Queued, so the answer never runs inside this call, just as on the asynchronous path.
        QMetaObject::invokeMethod(context, [answer = std::move(answer)] { answer(false); }, Qt::QueuedConnection);
        return;
    }
    const QString name = QString::fromLatin1(notificationService);
    // Both questions at once; the answer once both replies are in.
    struct Asking {
        QDBusPendingCall owned, activatable;
        int left = 2;
        std::function<void(bool)> answer;
    };
    // Shared by both watchers' lambdas, so both pending calls and the count live until the last
    // reply is in.
    auto asking = std::make_shared<Asking>(Asking{askBus(bus, QStringLiteral("NameHasOwner"), {name}),
                                                  askBus(bus, QStringLiteral("ListActivatableNames"), {}), 2,
                                                  std::move(answer)});
    for (const QDBusPendingCall& call : {asking->owned, asking->activatable}) {
        // Parented to context: if context is destroyed first, the watchers and their connections
        // go with it and answer is never called.
        auto* watcher = new QDBusPendingCallWatcher(call, context);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [asking, name, watcher] {
            watcher->deleteLater();
            // Only the second reply to finish, in either order, computes the answer: true when the
            // service has an owner now or can be started on demand.
            if (--asking->left > 0) return;
            asking->answer(busSays(asking->owned, {}) || busSays(asking->activatable, name));
        });
    }
}

bool UIState::openPrivacy(std::string_view anchor, const Launch& launch) {
    // Any other anchor, including an empty one, opens nothing and gives false.
    if (anchor == "Privacy_Microphone") return openFirst(soundSettings, launch);
    if (anchor == "Privacy_ScreenCapture") return openFirst(outputSettings, launch);
    return false;
}

bool UIState::openNotificationSettings(const Launch& launch) { return openFirst(notificationSettings, launch); }

} // namespace morvaglint::app::ui
