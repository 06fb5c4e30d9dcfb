// The interactive application as a process on a private X server and a private session bus, with and
// without a tray host, with and without a window manager, and against the real recorder.
#include "app/kit/BuildInfo.h"
#include "app/kit/support/FileIO.h"
#include "app/ui/shell/AppDelegate.h"
#include "app/ui/shell/SingleInstance.h"
#include "kit/TestSupport.h"
#include "ui/XServer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using morvaglint::app::test::TempDir;
using namespace morvaglint::app::ui::test;

namespace {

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
    // The registered icon's menu entries, "label" or "-" for a separator, as the tray host reads them,
    // joined by "|".
    std::string menu() const {
        const QString item = output_.section(QStringLiteral("item "), 1).section('\n', 0, 0).trimmed();
        QProcess reader;
        // The interpreter scripts/fake-tray-host runs on, which has the D-Bus module.
        reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
service, slash, path = sys.argv[2].partition("/")
item = bus.get_object(service, slash + path if path else "/StatusNotifierItem")
menu = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface="org.freedesktop.DBus.Properties")
_, layout = bus.get_object(service, menu).GetLayout(0, -1, ["label", "type"], dbus_interface="com.canonical.dbusmenu")
for child in layout[2]:
    props = child[1]
    print("-" if props.get("type") == "separator" else props.get("label", ""))
)"), address_, item});
        reader.waitForFinished(waitMs);
        return QString::fromUtf8(reader.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).join('|').toStdString();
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
        // None of a desktop's theme, style, font or scale settings.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE",
                                 "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"})
            env.remove(QString::fromLatin1(name));
        // Nothing leaves the machine, no keyring is asked and no recorder starts unless a test gives one.
        env.insert("MORVAGLINT_SERVER_URL", "http://127.0.0.1:9");
        env.insert("MORVAGLINT_TOKEN_FILE", QString::fromStdString((dir / "token").string()));
        env.insert("MORVAGLINT_RECORDER", QString::fromStdString((dir / "no-recorder").string()));
        // Under the leak checker: a D-Bus call still on its way when the application ends stays with
        // the toolkit's bus connection, which is never torn down.
        FileIO::atomicWrite("leak:libQt6DBus.so\n", dir / "lsan.supp");
        env.insert("LSAN_OPTIONS", QString::fromStdString("suppressions=" + (dir / "lsan.supp").string()));
    }
    // A token is stored and the setup was finished: launches open the control window.
    void signedIn() const {
        FileIO::atomicWrite("device-token", dir / "token", 0600);
        std::filesystem::create_directories(dir / "config/Morvaglint");
        FileIO::atomicWrite(R"({"onboardingDone": true})", dir / "config/Morvaglint/defaults.json");
    }
    bool ready() const { return !x.display().isEmpty() && !host.address().isEmpty(); }

    void start(Child& app, QStringList arguments = {}, QString program = QStringLiteral(MORVAGLINT_EXECUTABLE)) const {
        app.process.setProcessEnvironment(env);
        app.process.setProcessChannelMode(QProcess::MergedChannels);
        app.process.start(program, arguments);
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
    // The application's windows on the screen by title: windows with a class (the toolkit's unmapped
    // leader window has a name but none), mapped.
    std::map<QString, QString> shownWindows() const {
        std::map<QString, QString> shown;
        for (const QString& line : xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}).split('\n')) {
            if (!line.contains(QStringLiteral("Morvaglint")) || !line.contains(QStringLiteral("\": (\""))) continue;
            const QString id = line.trimmed().section(' ', 0, 0);
            if (!xwininfo({QStringLiteral("-id"), id}).contains(QStringLiteral("IsViewable"))) continue;
            QProcess prop;
            prop.start(QStringLiteral("xprop"), {QStringLiteral("-display"), x.display(), QStringLiteral("-id"), id,
                                                 QStringLiteral("_NET_WM_NAME")});
            prop.waitForFinished(5000);
            // _NET_WM_NAME(UTF8_STRING) = "title"
            const QString value = QString::fromUtf8(prop.readAllStandardOutput()).section('"', 1, -2);
            shown[value] = id;
        }
        return shown;
    }
    bool windowShown(const QString& title) const { return shownWindows().contains(title); }
    bool controlWindowShown() const { return windowShown(QStringLiteral("Morvaglint")); }
    bool setupWindowShown() const { return windowShown(QStringLiteral("Morvaglint — настройка")); }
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
    EXPECT_TRUE(within(waitMs, [&] { return desktop.setupWindowShown(); })) << "a first launch opens the setup";
    EXPECT_FALSE(desktop.controlWindowShown());

    EXPECT_EQ(desktop.secondLaunch(), 0);
    EXPECT_TRUE(desktop.setupWindowShown()) << "the setup on screen stays the main window";
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

// A service on loopback that takes every connection and never answers.
class SilentService {
public:
    SilentService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentService() {
        for (int fd : accepted_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    // Waits for a connection and keeps it open, unanswered.
    bool accepted(int timeoutMs) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) != 1) return false;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        accepted_.push_back(fd);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

namespace {

// scripts/fake-secret-service on the desktop's bus: a keyring holding the device token that answers each
// search only `delay` seconds after it came.
class SlowKeyring {
public:
    SlowKeyring(const QString& bus, const QString& token, int delay) {
        service_.process.start(QStringLiteral(MORVAGLINT_TEST_SOURCE_DIR "/scripts/fake-secret-service"),
                               {bus, token, QString::number(delay)});
        ready_ = service_.process.waitForStarted() && service_.process.waitForReadyRead(waitMs) &&
                 service_.process.readLine().trimmed() == "ready";
    }
    bool ready() const { return ready_; }
    // Waits for `line` among what it printed.
    bool printed(const QString& line, int ms = waitMs) {
        return within(ms, [&] { return read().contains(line); });
    }
    const QString& read() {
        service_.process.waitForReadyRead(20);
        output_ += QString::fromUtf8(service_.process.readAll());
        return output_;
    }

private:
    Child service_;
    bool ready_ = false;
    QString output_;
};

} // namespace

// Neither a service that never answers nor a keyring that holds the token back (as while it asks the user to
// unlock it) keeps a signal's quit waiting, and the quit lets go of the data directory: a new start right
// after comes up instead of finding an instance that no longer answers.
TEST(ShellProcess, ASignalEndsTheApplicationWithinItsBoundWhileTheServiceOrTheKeyringNeverAnswers) {
    struct Case {
        const char* name;
        bool keyringHolds; // else the service holds the account's request
    };
    const Case cases[] = {{"the service never answers", false}, {"the keyring holds the token search", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop(true);
        ASSERT_TRUE(desktop.ready()) << "needs Xvfb, dbus-daemon and python3-dbus";
        SilentService service;
        desktop.env.insert("MORVAGLINT_SERVER_URL", service.url());
        desktop.signedIn(); // a stored token: the account is asked for at start
        std::optional<SlowKeyring> keyring;
        if (c.keyringHolds) {
            keyring.emplace(desktop.host.address(), QStringLiteral("device-token"), 60);
            ASSERT_TRUE(keyring->ready()) << "needs python3-dbus";
            desktop.env.insert("MORVAGLINT_TOKEN_FILE", ""); // the token is in the keyring
        }
        Child app;
        desktop.start(app);
        if (keyring) {
            ASSERT_TRUE(keyring->printed(QStringLiteral(R"({"call": "SearchItems"})")))
                << app.process.readAll().toStdString();
        } else {
            ASSERT_TRUE(service.accepted(waitMs)) << app.process.readAll().toStdString();
        }
        ASSERT_TRUE(desktop.listening()) << app.process.readAll().toStdString();

        QElapsedTimer quitting;
        quitting.start();
        app.process.terminate();
        ASSERT_TRUE(app.process.waitForFinished(waitMs));
        // Some 30 ms on a quiet machine; the bound leaves the sanitizers and a loaded machine room, and is far
        // from the minute either would hold the quit.
        EXPECT_LT(quitting.elapsed(), std::chrono::milliseconds(AppDelegate::quitBound).count())
            << "the call in flight is cancelled, not waited for";
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.process.exitCode(), 0) << app.process.readAll().toStdString();

        // The socket is looked for as the sign of the new start listening: any the first left behind goes.
        std::filesystem::remove(desktop.socket());
        Child next;
        desktop.start(next);
        ASSERT_TRUE(desktop.listening()) << "a new start comes up: " << next.process.readAll().toStdString();
        EXPECT_EQ(next.process.state(), QProcess::Running) << next.process.readAll().toStdString();
        EXPECT_EQ(desktop.secondLaunch(), 0) << "and answers the next launch";
    }
}

TEST(ShellProcess, TheTrayAndWindowsAnswerWhileTheKeyringHoldsTheTokenBack) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready()) << "needs Xvfb, dbus-daemon and python3-dbus";
    SlowKeyring keyring(desktop.host.address(), QStringLiteral("device-token"), 5);
    ASSERT_TRUE(keyring.ready()) << "needs python3-dbus";
    desktop.signedIn();
    desktop.env.insert("MORVAGLINT_TOKEN_FILE", ""); // the token is in the keyring
    const QString asked = QStringLiteral(R"({"call": "SearchItems"})");
    const QString answered = QStringLiteral(R"({"answered": "SearchItems"})");
    Child app;
    desktop.start(app);
    ASSERT_TRUE(keyring.printed(asked)) << app.process.readAll().toStdString();

    // While the keyring holds the token back: the tray's menu, a second launch's "show" and the windows.
    ASSERT_TRUE(desktop.host.itemRegistered()) << app.process.readAll().toStdString();
    EXPECT_FALSE(desktop.host.menu().empty());
    ASSERT_TRUE(desktop.listening()) << app.process.readAll().toStdString();
    EXPECT_EQ(desktop.secondLaunch(), 0);
    EXPECT_FALSE(desktop.controlWindowShown()) << "which window is the main one waits for the token";
    EXPECT_FALSE(keyring.read().contains(answered)) << "all of it served while the keyring still held the token";

    // Then the token arrives and the application is linked with it.
    ASSERT_TRUE(keyring.printed(answered));
    EXPECT_TRUE(within(waitMs, [&] { return desktop.controlWindowShown(); })) << app.process.readAll().toStdString();
    EXPECT_FALSE(desktop.setupWindowShown());
    EXPECT_EQ(app.process.state(), QProcess::Running);
}

TEST(ShellProcess, WithoutATrayHostTheWindowIsTheWayIn) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << "needs Xvfb, dbus-daemon and python3-dbus";
    desktop.signedIn();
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

namespace {

// The window's place on the screen, its frame left out.
QRect geometryOf(const Desktop& desktop, const QString& id) {
    const QString info = desktop.xwininfo({QStringLiteral("-id"), id});
    auto number = [&](const QString& label) {
        for (const QString& line : info.split('\n'))
            if (line.trimmed().startsWith(label)) return line.section(':', 1).trimmed().toInt();
        return -1;
    };
    return QRect(number(QStringLiteral("Absolute upper-left X")), number(QStringLiteral("Absolute upper-left Y")),
                 number(QStringLiteral("Width")), number(QStringLiteral("Height")));
}

} // namespace

TEST(ShellProcess, WithAWindowManagerTheControlWindowOpensCentredAndIsReused) {
    if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
        GTEST_SKIP() << "needs openbox (scripts/packages.txt)";
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready()) << "needs Xvfb, dbus-daemon and python3-dbus";
    WindowManager wm(desktop.x.display());
    ASSERT_TRUE(wm.managing());
    desktop.signedIn();
    Child first;
    desktop.start(first);
    ASSERT_TRUE(desktop.listening()) << first.process.readAll().toStdString();
    ASSERT_TRUE(within(waitMs, [&] { return desktop.controlWindowShown(); })) << "signed in: the control window";
    EXPECT_FALSE(desktop.setupWindowShown());

    const QString id = desktop.shownWindows().at(QStringLiteral("Morvaglint"));
    const QRect placed = geometryOf(desktop, id);
    // Centred on the 1280 x 800 screen; the frame's title bar may push the content down a little.
    EXPECT_NEAR(placed.center().x(), 640, 12) << placed.x() << " " << placed.width();
    EXPECT_NEAR(placed.center().y(), 400, 40) << placed.y() << " " << placed.height();
    EXPECT_EQ(placed.height(), 600);

    EXPECT_EQ(desktop.secondLaunch(), 0);
    const auto shown = desktop.shownWindows();
    ASSERT_TRUE(shown.contains(QStringLiteral("Morvaglint")));
    EXPECT_EQ(shown.at(QStringLiteral("Morvaglint")), id) << "the same window again";
    EXPECT_EQ(geometryOf(desktop, id), placed) << "only its first show centres it";
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

namespace {

// scripts/sound-server: a private sound server for the recorder, stopped when this goes.
class SoundServer {
public:
    explicit SoundServer(const TempDir& dir) {
        server_.process.start(QStringLiteral(MORVAGLINT_TEST_SOURCE_DIR "/scripts/sound-server"),
                              {QStringLiteral("serve"), QString::fromStdString((dir / "sound").string())});
        if (server_.process.waitForStarted() && server_.process.waitForReadyRead(waitMs)) {
            const QString line = QString::fromUtf8(server_.process.readLine()).trimmed();
            if (line.startsWith("PULSE_SERVER=")) address_ = line.section('=', 1);
        }
    }
    const QString& address() const { return address_; }

private:
    Child server_;
    QString address_;
};

// The recorder's command line on the desktop's data directory: its exit status and what it printed.
int recorder(const Desktop& desktop, QStringList arguments, QString* output = nullptr) {
    QProcess cli;
    cli.setProcessEnvironment(desktop.env);
    cli.start(QStringLiteral(MORVAGLINT_RECORDER_PROGRAM),
              arguments << QStringLiteral("--data-dir") << QString::fromStdString((desktop.dir / "data").string()));
    if (!cli.waitForFinished(waitMs)) return -1;
    if (output) *output = QString::fromUtf8(cli.readAllStandardOutput());
    return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -2;
}

std::optional<QString> recorderState(const Desktop& desktop) {
    QString output;
    if (recorder(desktop, {QStringLiteral("status"), QStringLiteral("--json")}, &output) != 0) return std::nullopt;
    return QJsonDocument::fromJson(output.toUtf8()).object().value(QStringLiteral("state")).toString();
}

// Whatever a test leaves running in the recorder is stopped with it.
struct RecorderCleanup {
    const Desktop& desktop;
    ~RecorderCleanup() {
        if (!std::filesystem::exists(desktop.dir / "data/recorder.sock")) return;
        recorder(desktop, {QStringLiteral("stop")});
        recorder(desktop, {QStringLiteral("quit")});
    }
};

} // namespace

TEST(ShellProcess, QuitLeavesARecordingRunningAndStopsAnIdleRecorder) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready()) << "needs Xvfb, dbus-daemon and python3-dbus";
    SoundServer sound(desktop.dir);
    ASSERT_FALSE(sound.address().isEmpty()) << "needs pulseaudio";
    desktop.env.insert("PULSE_SERVER", sound.address());
    desktop.env.insert("MORVAGLINT_RECORDER", QStringLiteral(MORVAGLINT_RECORDER_PROGRAM));
    desktop.signedIn();
    RecorderCleanup cleanup{desktop};
    const QString recordingTitle = QStringLiteral("● Morvaglint");

    // The tray's menu, in every state: the two windows and the quit that leaves a recording running.
    const std::string menu = "Открыть Morvaglint|Настройка и проверка звука|-|Завершить Morvaglint";
    {
        Child app;
        desktop.start(app);
        ASSERT_TRUE(desktop.host.itemRegistered()) << app.process.readAll().toStdString();
        ASSERT_TRUE(within(waitMs, [&] { return std::filesystem::exists(desktop.dir / "data/recorder.sock"); }))
            << "the application starts the recorder: " << app.process.readAll().toStdString();
        EXPECT_EQ(desktop.host.menu(), menu) << "idle";
        ASSERT_EQ(recorder(desktop, {QStringLiteral("start")}), 0);
        ASSERT_TRUE(within(waitMs, [&] { return desktop.windowShown(recordingTitle); }))
            << "the control window's title marks the recording";
        EXPECT_EQ(desktop.host.menu(), menu) << "recording";
        app.process.terminate();
        ASSERT_TRUE(app.process.waitForFinished(waitMs));
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit) << "SIGTERM runs the normal shut-down";
        EXPECT_EQ(app.process.exitCode(), 0) << app.process.readAll().toStdString();
        EXPECT_EQ(recorderState(desktop), QStringLiteral("recording")) << "the recording outlives the application";
    }

    // Once the application has seen the recorder idle, its quit takes the recorder with it.
    Child app;
    desktop.start(app);
    ASSERT_TRUE(within(waitMs, [&] { return desktop.windowShown(recordingTitle); }));
    ASSERT_EQ(recorder(desktop, {QStringLiteral("stop")}), 0);
    ASSERT_TRUE(within(waitMs, [&] { return desktop.controlWindowShown(); }));
    app.process.terminate();
    ASSERT_TRUE(app.process.waitForFinished(waitMs));
    EXPECT_EQ(app.process.exitCode(), 0) << app.process.readAll().toStdString();
    EXPECT_TRUE(within(waitMs, [&] { return !std::filesystem::exists(desktop.dir / "data/recorder.sock"); }))
        << "the idle recorder was told to quit";
}

namespace {

// A per-user installation under the desktop's home with versioned folders, each holding this build's program
// under a build number of the test's choosing.
class VersionedTree {
public:
    explicit VersionedTree(const Desktop& desktop) : root_(desktop.dir / "home/lib/morvaglint") {}
    void add(const std::string& folder, const std::string& build) const {
        std::filesystem::create_directories(root_ / folder / "bin");
        std::filesystem::create_directories(root_ / folder / "share/morvaglint");
        std::error_code ec;
        // A hard link runs under its own path, as an installed copy does.
        std::filesystem::create_hard_link(MORVAGLINT_EXECUTABLE, root_ / folder / "bin/Morvaglint", ec);
        if (ec) std::filesystem::copy_file(MORVAGLINT_EXECUTABLE, root_ / folder / "bin/Morvaglint");
        FileIO::atomicWrite(R"({"version": ")" + std::string(BuildInfo::version) + R"(", "build": ")" + build + R"("})",
                            root_ / folder / "share/morvaglint/build-info.json");
    }
    void switchTo(const std::string& folder) const {
        std::filesystem::remove(root_ / "current");
        std::filesystem::create_directory_symlink(folder, root_ / "current");
    }
    QString launcher() const { return QString::fromStdString((root_ / "current/bin/Morvaglint").string()); }
    // The processes running the program of `folder`.
    std::vector<pid_t> running(const std::string& folder) const {
        std::vector<pid_t> found;
        const std::filesystem::path program = root_ / folder / "bin/Morvaglint";
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (std::filesystem::read_symlink(entry.path() / "exe", ec) == program) found.push_back(std::stoi(name));
        }
        return found;
    }

private:
    std::filesystem::path root_;
};

} // namespace

TEST(ShellProcess, ANewerBuildInstalledOverTheRunningOneTakesOverOnReopen) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << "needs Xvfb, dbus-daemon and python3-dbus";
    desktop.signedIn();
    VersionedTree tree(desktop);
    const std::string running = BuildInfo::build, newer = running + ".1";
    tree.add("old", running);
    tree.switchTo("old");
    Child first;
    desktop.start(first, {}, tree.launcher());
    ASSERT_TRUE(desktop.listening()) << first.process.readAll().toStdString();
    ASSERT_TRUE(within(waitMs, [&] { return desktop.controlWindowShown(); }));

    tree.add("new", newer);
    tree.switchTo("new");
    EXPECT_EQ(desktop.secondLaunch(), 0);
    ASSERT_TRUE(first.process.waitForFinished(waitMs)) << "the old build quits";
    EXPECT_EQ(first.process.exitCode(), 0);
    std::vector<pid_t> relaunched;
    EXPECT_TRUE(within(waitMs, [&] { return !(relaunched = tree.running("new")).empty(); }))
        << "the new build runs";
    EXPECT_TRUE(within(waitMs, [&] { return desktop.controlWindowShown(); })) << "and took over";
    const std::string log = FileIO::readFile(desktop.dir / "data/app/app.log").value_or("");
    const std::string version = BuildInfo::version;
    EXPECT_NE(log.find("update: " + version + " (" + newer + ") replaced the running " + version + " (" + running +
                       ") — relaunching into it"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("start;"), log.rfind("start;")) << "two starts: " << log;
    for (pid_t pid : relaunched)
        ::kill(pid, SIGTERM);
    EXPECT_TRUE(within(waitMs, [&] { return tree.running("new").empty(); }));
}

TEST(ShellProcess, FilesOfOursThatAreNoFilesHoldNeitherTheStartNorTheQuit) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ready()) << "needs Xvfb and dbus-daemon";
    struct Case {
        const char* name;
        std::string relative; // below the desktop's folder
        bool fifo;            // else a link to a file elsewhere
        bool recorder = false;
    };
    const std::vector<Case> cases = {
        {"the log", "data/app/app.log", true},
        {"the log", "data/app/app.log", false},
        {"the settings", "config/Morvaglint/defaults.json", true},
        {"the token file", "token", true},
        {"the autostart entry", "config/autostart/morvaglint.desktop", true},
        {"the recorder's log", "data/recorder.log", true, true},
        {"the recorder's log", "data/recorder.log", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.fifo ? " is a FIFO" : " is a link to a file elsewhere"));
        // The last case's daemon is gone first: one still on its way out would take the new one's socket with it.
        const int lock = ::open((desktop.dir / "data/daemon.lock").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (lock >= 0) {
            EXPECT_TRUE(within(waitMs, [&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }));
            ::close(lock);
        }
        for (const char* folder : {"data", "config", "home", "token", "outside"})
            std::filesystem::remove_all(desktop.dir / folder);
        const auto file = desktop.dir / c.relative;
        std::filesystem::create_directories(file.parent_path());
        FileIO::atomicWrite("elsewhere\n", desktop.dir / "outside");
        if (c.fifo)
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink(desktop.dir / "outside", file);
        desktop.env.insert("MORVAGLINT_RECORDER", c.recorder ? QStringLiteral(MORVAGLINT_RECORDER_PROGRAM)
                                                             : QString::fromStdString((desktop.dir / "no-recorder").string()));
        RecorderCleanup cleanup{desktop};
        Child app;
        desktop.start(app);
        ASSERT_TRUE(desktop.listening()) << app.process.readAll().toStdString();
        if (c.recorder) {
            ASSERT_TRUE(within(waitMs, [&] { return std::filesystem::exists(desktop.dir / "data/recorder.sock"); }))
                << "the recorder starts: " << app.process.readAll().toStdString()
                << FileIO::readFile(desktop.dir / "data/app/app.log").value_or("");
        }
        EXPECT_EQ(desktop.secondLaunch(), 0) << "a second start is answered";

        QElapsedTimer quitting;
        quitting.start();
        app.process.terminate();
        ASSERT_TRUE(app.process.waitForFinished(waitMs));
        // Well under the bound on a quiet machine; twice it leaves room for the sanitizers.
        EXPECT_LT(quitting.elapsed(), 2 * std::chrono::milliseconds(AppDelegate::quitBound).count());
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.process.exitCode(), 0) << app.process.readAll().toStdString();
        EXPECT_EQ(FileIO::readFile(desktop.dir / "outside"), "elsewhere\n") << "nothing written through the link";
    }
}
