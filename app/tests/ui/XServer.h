#pragma once
// A private X server for the tests that need a real display, and the child processes around it.
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QThread>

namespace morvaglint::app::ui::test {

inline constexpr int waitMs = 20000;

// Polls `done` until it holds or the time is up.
template <typename Done> bool within(int ms, Done done) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
    return true;
}

// A child process that is stopped when this goes.
struct Child {
    QProcess process;
    ~Child() {
        if (process.state() == QProcess::NotRunning) return;
        process.closeWriteChannel();
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(1000);
    }
};

// An X server of its own on the first free display.
class XServer {
public:
    XServer() {
        server_.process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                       QStringLiteral("-screen"), QStringLiteral("0"),
                                                       QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                                       QStringLiteral("tcp")});
        if (server_.process.waitForStarted() && server_.process.waitForReadyRead(waitMs))
            display_ = QStringLiteral(":") + QString::fromUtf8(server_.process.readLine()).trimmed();
    }
    const QString& display() const { return display_; }

private:
    Child server_;
    QString display_;
};

// A window manager on `display`, when the machine has one (openbox, of scripts/packages.txt).
class WindowManager {
public:
    explicit WindowManager(const QString& display) : display_(display) {
        QString program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (program.isEmpty() || display.isEmpty()) return;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        wm_.process.setProcessEnvironment(env);
        wm_.process.setProcessChannelMode(QProcess::ForwardedChannels);
        wm_.process.start(program, {QStringLiteral("--sm-disable")});
        running_ = wm_.process.waitForStarted();
    }
    bool running() const { return running_; }
    // Waits until it has claimed the screen: windows mapped before that would be left unmanaged.
    bool managing() const {
        return running_ && within(waitMs, [&] {
                   QProcess prop;
                   prop.start(QStringLiteral("xprop"), {QStringLiteral("-display"), display_, QStringLiteral("-root"),
                                                        QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                   prop.waitForFinished(5000);
                   return QString::fromUtf8(prop.readAllStandardOutput()).contains(QStringLiteral("window id"));
               });
    }

private:
    QString display_;
    Child wm_;
    bool running_ = false;
};

} // namespace morvaglint::app::ui::test
