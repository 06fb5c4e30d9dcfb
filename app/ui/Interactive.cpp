/*
 * Starts the interactive application, or hands the launch over to an instance already running on
 * the same data directory. It works out the data directory and activation socket, then takes the
 * instance lock: a relaunch waits for it, a plain launch only tries once. Without the lock, a
 * relaunch gives up and a plain launch asks the holder to show itself over the socket. With the
 * lock, it builds the scene and an activation server whose requests open the control window, then
 * runs the event loop.
 */
#include "app/ui/Interactive.h"

#include "app/kit/Config.h"
#include "app/kit/FileIO.h"
#include "app/kit/Log.h"
#include "app/ui/AppearanceWatcher.h"
#include "app/ui/Fonts.h"
#include "app/ui/MorvaglintApp.h"
#include "app/ui/SingleInstance.h"

#include <QApplication>
#include <QCoreApplication>
#include <QThread>

#include <cstdio>

namespace morvaglint::app::ui::Interactive {

namespace {

// How long a second launch keeps trying to reach the first, which may hold the lock before it listens.
constexpr std::chrono::seconds activationWait{5};

// Goes to stderr as well as to the log, so a launch from a terminal shows why it stopped.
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
            // A relaunch follows an instance that is quitting and may still hold the lock, so it
            // retries for up to relaunchWait and sleeps the thread between tries.
            lock = InstanceLock::waitFor(dataDir, InstanceLock::relaunchWait, clock,
                                         [](std::chrono::milliseconds pause) { QThread::msleep(pause.count()); });
        } else {
            // An empty result means another instance holds the lock; it is handled below.
            lock = InstanceLock::tryTake(dataDir);
        }
    } catch (const FileIOError& error) {
        complain("instance lock: " + error.description());
        return 1;
    }
    AppLog::shared().configure(dataDir / "app");

    // The lock was still held after the whole wait, so the instance being replaced has not exited.
    if (!lock && relaunched) {
        complain("the instance this one replaces still runs on " + dataDir.string() + "; not starting");
        return 1;
    }
    if (!lock) {
        // A core application without widgets is enough to send the request; a reply ends this
        // launch with 0 and leaves the running instance in charge.
        QCoreApplication app(argc, argv);
        if (requestActivation(socket, activationWait)) return 0;
        complain("another instance runs on " + dataDir.string() + " but did not answer at " + socket.string());
        return 1;
    }

    QApplication app(argc, argv);
    // Closing the control window or the panel must not end the process, which lives on in the
    // tray.
    QApplication::setQuitOnLastWindowClosed(false);
    Fonts::registerAll();
    AppearanceWatcher appearance;
    MorvaglintApp scene;
    // A server that fails to listen is only reported: this instance still runs, but later launches
    // cannot reach it.
    ActivationServer activation(socket);
    if (!activation.listening()) complain("activation channel: " + activation.problem());
    QObject::connect(&activation, &ActivationServer::activationRequested, &scene, &MorvaglintApp::showControl);
    // Without a tray the control window is the only way in.
    if (!scene.showTray()) scene.showControl();
    return app.exec();
}

} // namespace morvaglint::app::ui::Interactive
