// The interactive application as a process on a private X server and a private session bus, with and
// without a tray host.
#include "app/ui/SingleInstance.h"
#include "kit/TestSupport.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using morvaglint::app::test::TempDir;

namespace {

constexpr int waitMs = 20000;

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

// scripts/fake-tray-host: a private session bus, with or without a tray host on it.
class TrayHost {
public:
    TrayHost(const TempDir& dir, bool withHost) {
        QStringList arguments{QString::fromStdString((dir / "bus").string())};
        if (!withHost) arguments << QStringLiteral("--no-host");
        host_.process.start(QStringLiteral(MORVAGLINT_TEST_SOURCE_DIR "/scripts/fake-tray-host"), arguments);
        if (host_.process.waitForStarted() && host_.process.waitForReadyRead(waitMs)) {
            QString line = QString::fromUtf8(host_.process.readLine()).trimmed();
            if (line.startsWith("DBUS_SESSION_BUS_ADDRESS=")) address_ = line.section('=', 1);
        }
    }
    const QString& address() const { return address_; }
    // Waits for a tray icon to register.
    bool itemRegistered() {
        return within(waitMs, [&] {
            host_.process.waitForReadyRead(50);
            output_ += QString::fromUtf8(host_.process.readAll());
            return output_.contains("item ");
        });
    }

private:
    Child host_;
    QString address_;
    QString output_;
};

struct Desktop {
    TempDir dir;
    XServer x;
    TrayHost host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    explicit Desktop(bool withHost) : host(dir, withHost) {
        ::mkdir((dir / "run").c_str(), 0700);
        env.insert("DISPLAY", x.display());
        env.insert("DBUS_SESSION_BUS_ADDRESS", host.address());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("MORVAGLINT_DATA_DIR", QString::fromStdString((dir / "data").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir / "run").string()));
        env.insert("HOME", QString::fromStdString((dir / "home").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
        env.remove("XDG_CURRENT_DESKTOP");
        env.remove("QT_QPA_PLATFORMTHEME");
    }
    bool ready() const { return !x.display().isEmpty() && !host.address().isEmpty(); }

    void start(Child& app, QStringList arguments = {}) const {
        app.process.setProcessEnvironment(env);
        app.process.setProcessChannelMode(QProcess::MergedChannels);
        app.process.start(QStringLiteral(MORVAGLINT_EXECUTABLE), arguments);
        app.process.waitForStarted();
    }
    std::filesystem::path socket() const {
        return activationSocket(dir / "data", Environment{{"XDG_RUNTIME_DIR", (dir / "run").string()}});
    }
    // An instance listens once its activation socket exists (a stopped one's is removed first).
    bool listening() const {
        return within(waitMs, [&] { return std::filesystem::exists(socket()); });
    }
    QString xwininfo(const QStringList& arguments) const {
        QProcess info;
        info.start(QStringLiteral("xwininfo"), QStringList{QStringLiteral("-display"), x.display()} + arguments);
        info.waitForFinished(5000);
        return QString::fromUtf8(info.readAllStandardOutput());
    }
    // Whether the control window is on the screen: a window titled "Morvaglint" with a class (the
    // toolkit's unmapped leader window has the same name but none), mapped.
    bool controlWindowShown() const {
        for (const QString& line : xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}).split('\n')) {
            if (!line.contains(QStringLiteral("\"Morvaglint\": (\""))) continue;
            const QString id = line.trimmed().section(' ', 0, 0);
            if (xwininfo({QStringLiteral("-id"), id}).contains(QStringLiteral("IsViewable"))) return true;
        }
        return false;
    }
    // A second launch: its exit status.
    int secondLaunch(QStringList arguments = {}) const {
        Child second;
        start(second, arguments);
        if (!second.process.waitForFinished(waitMs)) return -1;
        return second.process.exitStatus() == QProcess::NormalExit ? second.process.exitCode() : -2;
    }
};

} // namespace

TEST(ShellProcess, WithATrayHostASecondLaunchShowsTheFirstsWindow) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready()) << "needs Xvfb, dbus-daemon and python3-dbus";
    Child first;
    desktop.start(first);
    ASSERT_TRUE(desktop.host.itemRegistered()) << first.process.readAll().toStdString();
    ASSERT_TRUE(desktop.listening());
    EXPECT_FALSE(desktop.controlWindowShown()) << "with a tray the application starts in it";

    EXPECT_EQ(desktop.secondLaunch(), 0);
    EXPECT_TRUE(within(waitMs, [&] { return desktop.controlWindowShown(); }));
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

TEST(ShellProcess, WithoutATrayHostTheWindowIsTheWayIn) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << "needs Xvfb, dbus-daemon and python3-dbus";
    Child first;
    desktop.start(first);
    ASSERT_TRUE(desktop.listening()) << first.process.readAll().toStdString();
    EXPECT_TRUE(within(waitMs, [&] { return desktop.controlWindowShown(); }));

    EXPECT_EQ(desktop.secondLaunch(), 0);
    EXPECT_EQ(first.process.state(), QProcess::Running);

    // A relaunched instance takes over once the first has gone.
    first.process.terminate();
    ASSERT_TRUE(first.process.waitForFinished(waitMs));
    // Its start-up, slow under the sanitizers, is waited for as the first one's is: the socket the
    // first left behind goes, and the new one listens before it shows its window.
    std::filesystem::remove(desktop.socket());
    Child relaunched;
    desktop.start(relaunched, {QStringLiteral("--relaunched")});
    ASSERT_TRUE(desktop.listening()) << relaunched.process.readAll().toStdString();
    EXPECT_TRUE(within(waitMs, [&] { return desktop.controlWindowShown(); }))
        << relaunched.process.readAll().toStdString();
    EXPECT_EQ(desktop.secondLaunch(), 0) << "and answers the next launch";
    EXPECT_EQ(relaunched.process.state(), QProcess::Running);
}
