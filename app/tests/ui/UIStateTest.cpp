#include "kit/ControllerTesting.h"
#include "app/ui/views/UIState.h"

#include "app/kit/support/FileIO.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace std::chrono_literals;
using morvaglint::app::test::ControllerFixture;
using morvaglint::app::test::TempDir;
using CheckResult = SelfTestRunner::Result;

namespace {

// Lets queued work arrive until `done` holds or 5 s pass.
template <typename Done> bool waitFor(Done done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Sound checks the test ends when it wants; it counts those started.
struct ScriptedSelfTest {
    std::vector<std::promise<CheckResult>> running;
    std::vector<std::filesystem::path> helpers;

    UIState::SelfTest seam() {
        return [this](const std::filesystem::path& helper, const std::filesystem::path&, int seconds) {
            EXPECT_EQ(seconds, 15);
            helpers.push_back(helper);
            running.emplace_back();
            return running.back().get_future();
        };
    }
};

struct UIFixture {
    TempDir home;
    ControllerFixture controllerFixture;
    ScriptedSelfTest selfTests;
    MicStatus mic = MicStatus::authorized;
    bool server = true;
    std::unique_ptr<UIState> ui;

    UIFixture() {
        ui = std::make_unique<UIState>(UIState::Seams{
            .readMic = [this] { return mic; },
            .notificationServer = [this] { return server; },
            .selfTest = selfTests.seam(),
            .loginItem = LoginItem(home / "autostart/morvaglint.desktop", "/opt/m/bin/Morvaglint")});
    }
    AppController& controller() {
        return controllerFixture.controller ? *controllerFixture.controller : controllerFixture.make();
    }
};

LessonMachine recordingMachine(const std::string& state) {
    LessonMachine machine;
    machine.recorder = RecorderStatus(Json{{"state", state}, {"recording_id", "0f1e2d3c-0000-4000-8000-000000000001"}});
    return machine;
}

} // namespace

TEST(UIState, StartsFromWhatItReads) {
    TempDir home;
    FileIO::atomicWrite(LoginItem::entryText("/x/Morvaglint"), home / "morvaglint.desktop");
    UIState ui({.readMic = [] { return MicStatus::denied; }, .loginItem = LoginItem(home / "morvaglint.desktop", "/x")});
    EXPECT_EQ(ui.micStatus(), MicStatus::denied);
    EXPECT_EQ(ui.notificationsAllowed(), std::nullopt) << "not read before the first refresh";
    EXPECT_FALSE(ui.selfTestRunning());
    EXPECT_EQ(ui.selfTest(), std::nullopt);
    EXPECT_TRUE(ui.launchAtLogin());
    EXPECT_EQ(ui.launchAtLoginError(), std::nullopt);
}

TEST(UIState, SoundCheckShowsItsVerdict) {
    UIFixture f;
    AppController& controller = f.controller();
    int changes = 0;
    QObject::connect(f.ui.get(), &UIState::changed, [&] { ++changes; });

    f.ui->runSelfTest(controller);
    EXPECT_TRUE(f.ui->selfTestRunning());
    ASSERT_EQ(f.selfTests.running.size(), 1u);
    EXPECT_EQ(f.selfTests.helpers.front(), controller.config().helperURL);

    // A second request while it runs starts nothing.
    f.ui->runSelfTest(controller);
    EXPECT_EQ(f.selfTests.running.size(), 1u);

    f.mic = MicStatus::denied;
    CheckResult verdict{2, false, true, {"FAIL  microphone: no sound heard", "PASS  system audio"}};
    f.selfTests.running.front().set_value(verdict);
    ASSERT_TRUE(waitFor([&] { return !f.ui->selfTestRunning(); }));
    EXPECT_EQ(f.ui->selfTest(), verdict);
    EXPECT_EQ(f.ui->micStatus(), MicStatus::denied) << "read afresh after the check";
    EXPECT_GE(changes, 2);

    // The next check clears the last verdict while it runs.
    f.ui->runSelfTest(controller);
    EXPECT_TRUE(f.ui->selfTestRunning());
    EXPECT_EQ(f.ui->selfTest(), std::nullopt);
    f.selfTests.running.back().set_value(CheckResult{0, true, true, {}});
    ASSERT_TRUE(waitFor([&] { return !f.ui->selfTestRunning(); }));
    EXPECT_TRUE(f.ui->selfTest()->passed());
}

TEST(UIState, SoundCheckDuringARecordingSaysSoAtOnce) {
    for (const char* state : {"recording", "paused"}) {
        UIFixture f;
        AppController& controller = f.controller();
        controller.setPreviewState({.machine = recordingMachine(state)});
        f.ui->runSelfTest(controller);
        EXPECT_FALSE(f.ui->selfTestRunning()) << state;
        EXPECT_TRUE(f.selfTests.running.empty()) << state;
        ASSERT_TRUE(f.ui->selfTest()) << state;
        EXPECT_EQ(*f.ui->selfTest(),
                  (CheckResult{1, std::nullopt, std::nullopt, {"Сейчас идёт запись — проверка звука после неё."}}));
    }
}

TEST(UIState, NoSoundCheckWhileAnUpdateInstalls) {
    UIFixture f;
    AppController& controller = f.controllerFixture.started();
    ASSERT_TRUE(controller.beginUpdateInstallation(f.controllerFixture.clock.uptime(), 0));
    f.ui->runSelfTest(controller);
    EXPECT_FALSE(f.ui->selfTestRunning());
    EXPECT_TRUE(f.selfTests.running.empty());
    EXPECT_EQ(f.ui->selfTest(), std::nullopt);
}

TEST(UIState, ACheckEndingAfterTheStateWentIsDropped) {
    UIFixture f;
    f.ui->runSelfTest(f.controller());
    ASSERT_EQ(f.selfTests.running.size(), 1u);
    f.ui.reset();
    f.selfTests.running.front().set_value(CheckResult{0, true, true, {}});
    // Nothing may touch the gone state; give the completion time to arrive.
    QDeadlineTimer deadline(300);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(UIState, MicrophoneFromTheRecordersStatus) {
    const std::pair<std::optional<std::string>, MicStatus> cases[] = {
        {std::nullopt, MicStatus::authorized},       {"authorized", MicStatus::authorized},
        {"denied", MicStatus::denied},               {"restricted", MicStatus::restricted},
        {"not_determined", MicStatus::notDetermined}, {"unknown", MicStatus::authorized},
    };
    for (const auto& [permission, want] : cases) {
        LessonMachine machine;
        if (permission) machine.recorder = RecorderStatus(Json{{"state", "idle"}, {"mic_permission", *permission}});
        EXPECT_EQ(UIState::micStatusOf(machine), want) << permission.value_or("no status");
    }
    UIFixture f;
    f.mic = MicStatus::denied;
    f.ui->requestMic();
    EXPECT_EQ(f.ui->micStatus(), MicStatus::denied);
}

TEST(UIState, NotificationsFollowTheServersPresence) {
    UIFixture f;
    f.ui->refreshNotifications();
    EXPECT_EQ(f.ui->notificationsAllowed(), true);
    f.server = false;
    f.ui->requestNotifications();
    EXPECT_EQ(f.ui->notificationsAllowed(), false) << "never absent once read";
}

TEST(UIState, NotificationServerOnAPrivateBus) {
    TempDir dir;
    QProcess daemon;
    // The tests' own bus configuration: no notification daemon of the machine's can be started on it.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=" MORVAGLINT_TEST_SOURCE_DIR "/testing/private-bus.conf"),
                  QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                  QStringLiteral("--address=unix:path=%1").arg(QString::fromStdString((dir / "bus").string())),
                  QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForReadyRead(10000)) << "needs dbus-daemon";
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("notification-server"));
        QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("notification-client"));
        ASSERT_TRUE(server.isConnected() && client.isConnected());
        EXPECT_FALSE(UIState::notificationServerOn(client));
        ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        EXPECT_TRUE(UIState::notificationServerOn(client));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-client"));
    daemon.terminate();
    daemon.waitForFinished(5000);
}

TEST(UIState, SettingsLinksAreBestEffort) {
    std::vector<QString> launched;
    auto launch = [&](const QString& program, const QStringList& arguments) {
        launched.push_back(program + " " + arguments.join(' '));
        return true;
    };
    EXPECT_FALSE(UIState::openPrivacy("Privacy_Camera", launch));
    EXPECT_TRUE(launched.empty()) << "no settings for a permission this system lacks";
    // Whatever this machine has of the known settings programs; at most one starts per link.
    bool found = UIState::openPrivacy("Privacy_Microphone", launch);
    EXPECT_EQ(launched.size(), found ? 1u : 0u);
    launched.clear();
    found = UIState::openPrivacy("Privacy_ScreenCapture", launch);
    EXPECT_EQ(launched.size(), found ? 1u : 0u) << "the output's settings, where the call's track is muted or blocked";
}

TEST(LaunchAtLogin, WrittenAndRemovedWithTheStateReadBack) {
    UIFixture f;
    const auto entry = f.home / "autostart/morvaglint.desktop";
    EXPECT_FALSE(f.ui->launchAtLogin());

    f.ui->setLaunchAtLogin(true);
    EXPECT_TRUE(f.ui->launchAtLogin());
    EXPECT_EQ(f.ui->launchAtLoginError(), std::nullopt);
    auto text = FileIO::readFile(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nExec=\"/opt/m/bin/Morvaglint\"\n"), std::string::npos) << *text;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;

    f.ui->setLaunchAtLogin(true); // again: still one entry, no error
    EXPECT_TRUE(f.ui->launchAtLogin());

    f.ui->setLaunchAtLogin(false);
    EXPECT_FALSE(f.ui->launchAtLogin());
    EXPECT_FALSE(std::filesystem::exists(entry));
    f.ui->setLaunchAtLogin(false); // nothing to remove is no error
    EXPECT_EQ(f.ui->launchAtLoginError(), std::nullopt);
}

TEST(LaunchAtLogin, AFailureIsShownAndTheRealStateKept) {
    UIFixture f;
    // "autostart" is a file: no entry can be made inside it.
    FileIO::atomicWrite("", f.home / "autostart");
    f.ui->setLaunchAtLogin(true);
    EXPECT_FALSE(f.ui->launchAtLogin());
    ASSERT_TRUE(f.ui->launchAtLoginError());
    EXPECT_NE(f.ui->launchAtLoginError()->find("Not a directory"), std::string::npos) << *f.ui->launchAtLoginError();

    // A success clears the error.
    std::filesystem::remove(f.home / "autostart");
    f.ui->setLaunchAtLogin(true);
    EXPECT_TRUE(f.ui->launchAtLogin());
    EXPECT_EQ(f.ui->launchAtLoginError(), std::nullopt);
}

TEST(LaunchAtLogin, EntriesTheDesktopSwitchedOff) {
    TempDir dir;
    const auto path = dir / "morvaglint.desktop";
    LoginItem item(path, "/x/Morvaglint");
    const std::pair<const char*, bool> cases[] = {
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},
        {"", true},
    };
    for (const auto& [text, want] : cases) {
        FileIO::atomicWrite(text, path);
        EXPECT_EQ(item.enabled(), want) << text;
    }
}

TEST(LaunchAtLogin, ExecQuotesThePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/Morvaglint", "Exec=\"/usr/bin/Morvaglint\"\n"},
        {"/home/a b/Morvaglint", "Exec=\"/home/a b/Morvaglint\"\n"},
        {"/a\"$`/M", "Exec=\"/a\\\\\"\\\\$\\\\`/M\"\n"},
        {"/a\\b/M", "Exec=\"/a\\\\\\\\b/M\"\n"},
        {"/100%/M", "Exec=\"/100%%/M\"\n"},
    };
    for (const auto& [path, line] : cases)
        EXPECT_NE(LoginItem::entryText(path).find(line), std::string::npos) << LoginItem::entryText(path);
    EXPECT_THROW(LoginItem::entryText("/a\nb"), FileIOError);
}

TEST(LaunchAtLogin, TheUsersAutostartFolder) {
    EXPECT_EQ(LoginItem::forUser({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/x").entry(), "/c/autostart/morvaglint.desktop");
    EXPECT_EQ(LoginItem::forUser({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "/x").entry(),
              "/h/.config/autostart/morvaglint.desktop");
}
