#include "app/ui/shell/Interactive.h"

#include "app/ui/shell/AppDelegate.h"

#include "app/kit/support/Config.h"
#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "app/ui/shell/AppearanceWatcher.h"
#include "app/ui/views/Fonts.h"
#include "app/kit/update/InstalledBuild.h"
#include "app/ui/shell/LoginItem.h"
#include "app/ui/shell/QuitSignals.h"
#include "app/ui/shell/SingleInstance.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSessionManager>
#include <QThread>

#include <cstdio>
#include <optional>

namespace morvaglint::app::ui::Interactive {

namespace {

// How long a second launch keeps trying to reach the first, which may hold the lock before it listens.
constexpr std::chrono::seconds activationWait{5};
static_assert(InstanceLock::relaunchWait >= 2 * AppDelegate::quitBound,
              "a relaunched instance outwaits the quit of the one it replaces");

void complain(const std::string& message) {
    std::fprintf(stderr, "Morvaglint: %s\n", message.c_str());
    log(message);
}

} // namespace

int main(int argc, char** argv, bool relaunched) {
    const Environment env = processEnvironment();
    const std::filesystem::path dataDir = AppConfig::dataDirectory(env);
    const std::filesystem::path socket = activationSocket(dataDir, env);

    std::optional<InstanceLock> lock;
    try {
        if (relaunched) {
            SystemClock clock;
            lock = InstanceLock::waitFor(dataDir, InstanceLock::relaunchWait, clock,
                                         [](std::chrono::milliseconds pause) { QThread::msleep(pause.count()); });
        } else {
            lock = InstanceLock::tryTake(dataDir);
        }
    } catch (const FileIOError& error) {
        complain("instance lock: " + error.description());
        return 1;
    }
    AppLog::shared().configure(dataDir / "app");

    if (!lock && relaunched) {
        complain("the instance this one replaces still runs on " + dataDir.string() + "; not starting");
        return 1;
    }
    if (!lock) {
        QCoreApplication app(argc, argv);
        if (requestActivation(socket, activationWait)) return 0;
        complain("another instance runs on " + dataDir.string() + " but did not answer at " + socket.string());
        return 1;
    }

    // Where this program was started from, before an upgrade can replace it.
    const InstallationPaths installation = InstallationPaths::of(LoginItem::currentExecutable());

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    Fonts::registerAll();
    AppearanceWatcher appearance;
    // Both go before the toolkit does (see the end).
    std::optional<AppDelegate> delegate(std::in_place, AppDelegate::Options{env, installation});
    std::optional<ActivationServer> activation(std::in_place, socket);
    if (!activation->listening()) complain("activation channel: " + activation->problem());
    QObject::connect(&*activation, &ActivationServer::activationRequested, &*delegate, &AppDelegate::reopen);
    // The session ending and a stop from outside cannot wait for a lesson to end: they always quit.
    QuitSignals stops;
    QObject::connect(&stops, &QuitSignals::received, &*delegate, [&delegate](int) { delegate->sessionQuit(); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &*delegate,
                     [&delegate](QSessionManager&) { delegate->sessionQuit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &*delegate, &AppDelegate::shutDown);
    delegate->scene().showTray();
    delegate->launch();
    const int status = app.exec();
    // The quit's order, so that a new start finds either a running instance or none: the services stop and
    // the keyring's calls are abandoned; an idle recorder is told to quit (bounded); the activation channel
    // closes; the controller's threads, whose work is cut short or abandoned, are joined (they write the data
    // directory until then); and the lock goes, before the toolkit's teardown. A relaunched instance waits
    // for the lock (and gives up after a while).
    delegate->shutDown();
    activation.reset();
    delegate.reset();
    lock.reset();
    return status;
}

} // namespace morvaglint::app::ui::Interactive
