/*
 * Checks UIState, which holds what the interface shows about the microphone, notification
 * permission, the sound check and launch at login, each read or changed through a seam handed in
 * at construction. UIFixture supplies seams whose answers come from its own fields, so a test can
 * change the microphone status or the notification server's presence between calls, plus a
 * scripted self test and a login item inside a temporary home. The sound check goes through the
 * controller, which can refuse it during a recording or an update, and its verdict arrives through
 * queued events, so results are awaited with waitFor.
 */
#include "kit/ControllerTesting.h"
#include "app/ui/views/UIState.h"

#include "app/kit/support/FileIO.h"
#include "ui/SelfTestTesting.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>

#include <signal.h>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace std::chrono_literals;
using morvaglint::app::test::Shown;
using morvaglint::app::test::showState;
using morvaglint::app::test::ControllerFixture;
using morvaglint::app::test::TempDir;
using CheckResult = SelfTestRunner::Result;
using morvaglint::app::ui::test::ScriptedSelfTest;

namespace {

// Lets queued work arrive until `done` holds or 5 s pass.
template <typename Done> bool waitFor(Done done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // done is asked once more after the loop, so a condition met during the last event pass still
    // counts as success.
    return done();
}

// The seams capture this, so mic and server are read at each call rather than at construction, and
// the notification seam answers before refreshNotifications returns.
struct UIFixture {
    TempDir home;
    ControllerFixture controllerFixture;
    ScriptedSelfTest selfTests;
    MicStatus mic = MicStatus::authorized;
    bool server = true;
    // Declared last, so it is destroyed first, while the self-test script and the controller it
    // uses still exist.
    std::unique_ptr<UIState> ui;

    UIFixture() {
        ui = std::make_unique<UIState>(UIState::Seams{
            .readMic = [this] { return mic; },
            .notificationServer = [this](std::function<void(bool)> answer) { answer(server); },
            .selfTest = selfTests.seam(),
            .loginItem = LoginItem(home / "autostart/morvaglint.desktop", "/opt/m/bin/Morvaglint")});
    }
    AppController& controller() {
        return controllerFixture.controller ? *controllerFixture.controller : controllerFixture.make();
    }
};

// Gives a machine whose recorder status reports the given state, with a recording identifier,
// which the tests below treat as a recording under way.
LessonMachine recordingMachine(const std::string& state) {
    LessonMachine machine;
    machine.recorder = RecorderStatus(Json{{"state", state}, {"recording_id", "0f1e2d3c-0000-4000-8000-000000000001"}});
    return machine;
}

} // namespace

// Only readMic and loginItem are given. The microphone is read at construction, while notification
// permission stays unknown until a refresh.
TEST(UIState, StartsFromWhatItReads) {
    TempDir home;
    // The entry names /x/Morvaglint, though the item's program is /x, and launchAtLogin still
    // reads true.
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

    // Starting a check raises selfTestRunning at once and passes the configured helper URL and a
    // 15-second length to the self-test seam.
    f.ui->runSelfTest(controller);
    EXPECT_TRUE(f.ui->selfTestRunning());
    ASSERT_TRUE(f.selfTests.started(1));
    EXPECT_EQ(f.selfTests.helpers().front(), controller.config().helperURL);
    EXPECT_EQ(f.selfTests.seconds().front(), 15);

    // A second request while it runs starts nothing.
    f.ui->runSelfTest(controller);

    // Changed before the check ends, so the status afterwards shows whether UIState asked the seam
    // again.
    f.mic = MicStatus::denied;
    CheckResult verdict{2, false, true, {"FAIL  microphone: no sound heard", "PASS  system audio"}};
    f.selfTests.finish(verdict);
    // The verdict comes back through queued events, so the event loop runs until the running flag
    // drops.
    ASSERT_TRUE(waitFor([&] { return !f.ui->selfTestRunning(); }));
    EXPECT_EQ(f.selfTests.count(), 1u);
    EXPECT_EQ(f.ui->selfTest(), verdict);
    EXPECT_EQ(f.ui->micStatus(), MicStatus::denied) << "read afresh after the check";
    // At least the start and the end of the check each signal a change.
    EXPECT_GE(changes, 2);

    // The next check clears the last verdict while it runs.
    f.ui->runSelfTest(controller);
    EXPECT_TRUE(f.ui->selfTestRunning());
    EXPECT_EQ(f.ui->selfTest(), std::nullopt);
    f.selfTests.finish(CheckResult{0, true, true, {}});
    ASSERT_TRUE(waitFor([&] { return !f.ui->selfTestRunning(); }));
    EXPECT_TRUE(f.ui->selfTest()->passed());
    EXPECT_EQ(f.selfTests.count(), 2u);
}

// For both a running and a paused recording, the check is refused without calling the seam, and a
// result holding a single explanatory line is stored at once.
TEST(UIState, SoundCheckDuringARecordingSaysSoAtOnce) {
    for (const char* state : {"recording", "paused"}) {
        UIFixture f;
        AppController& controller = f.controller();
        showState(controller, {.machine = recordingMachine(state)});
        f.ui->runSelfTest(controller);
        EXPECT_FALSE(f.ui->selfTestRunning()) << state;
        EXPECT_EQ(f.selfTests.count(), 0u) << state;
        ASSERT_TRUE(f.ui->selfTest()) << state;
        EXPECT_EQ(*f.ui->selfTest(),
                  (CheckResult{1, std::nullopt, std::nullopt, {"Сейчас идёт запись — проверка звука после неё."}}));
    }
}

// While an update installs, the request is dropped silently: nothing runs and no verdict is
// stored.
TEST(UIState, NoSoundCheckWhileAnUpdateInstalls) {
    UIFixture f;
    AppController& controller = f.controllerFixture.started();
    ASSERT_TRUE(controller.beginUpdateInstallation(f.controllerFixture.clock.uptime(), 0));
    f.ui->runSelfTest(controller);
    EXPECT_FALSE(f.ui->selfTestRunning());
    EXPECT_EQ(f.selfTests.count(), 0u);
    EXPECT_EQ(f.ui->selfTest(), std::nullopt);
}

// Destroying UIState with a check in flight must stop the self test and wait for it to end, so
// stopped() counts exactly one stop by the time reset returns.
TEST(UIState, TheStateGoingStopsItsCheckAndWaitsForIt) {
    UIFixture f;
    f.ui->runSelfTest(f.controller());
    ASSERT_TRUE(f.selfTests.started(1));
    f.ui.reset();
    EXPECT_EQ(f.selfTests.stopped(), 1) << "told to stop, and ended before the state went";
    // Nothing may touch the gone state; give a stray completion time to arrive.
    QDeadlineTimer deadline(300);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Maps the recorder's mic_permission text to MicStatus. A missing recorder status and an unknown
// value both fall back to authorized.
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
    // requestMic reads the seam again, so the changed field shows up immediately.
    f.ui->requestMic();
    EXPECT_EQ(f.ui->micStatus(), MicStatus::denied);
}

// With the fixture's seam answering synchronously, refresh and request both publish the answer
// before returning, and a later false replaces the earlier true.
TEST(UIState, NotificationsFollowTheServersPresence) {
    UIFixture f;
    f.ui->refreshNotifications();
    EXPECT_EQ(f.ui->notificationsAllowed(), true);
    f.server = false;
    f.ui->requestNotifications();
    EXPECT_EQ(f.ui->notificationsAllowed(), false) << "never absent once read";
}

// Here the seam keeps each callback to answer later. Nothing is published and no change is
// signalled until the answer arrives, and then exactly one change is signalled.
TEST(UIState, NotificationsArePublishedWhenTheBusAnswers) {
    TempDir home;
    std::vector<std::function<void(bool)>> asked;
    auto ui = std::make_unique<UIState>(UIState::Seams{
        .notificationServer = [&](std::function<void(bool)> answer) { asked.push_back(std::move(answer)); },
        .loginItem = LoginItem(home / "morvaglint.desktop", "/x")});
    int changes = 0;
    QObject::connect(ui.get(), &UIState::changed, [&] { ++changes; });
    ui->refreshNotifications();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(ui->notificationsAllowed(), std::nullopt) << "nothing until the answer";
    EXPECT_EQ(changes, 0);
    asked[0](true);
    EXPECT_EQ(ui->notificationsAllowed(), true);
    EXPECT_EQ(changes, 1);

    ui->refreshNotifications();
    ui.reset();
    asked[1](false); // an answer after the state went is dropped
}

// Runs a private dbus-daemon and calls askNotificationServer on a client connection. With no owner
// of the notification service name the answer is false, and once another connection registers that
// name it is true.
TEST(UIState, NotificationServerOnAPrivateBusAskedWithoutWaiting) {
    TempDir dir;
    QProcess daemon;
    // The tests' own bus configuration: no notification daemon of the machine's can be started on it.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=" MORVAGLINT_TEST_SOURCE_DIR "/testing/private-bus.conf"),
                  QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                  QStringLiteral("--address=unix:path=%1").arg(QString::fromStdString((dir / "bus").string())),
                  QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForReadyRead(10000)) << "needs dbus-daemon";
    // --print-address=1 makes the daemon write its address on standard output; the first line is
    // read and trimmed of its newline.
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("notification-server"));
        QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("notification-client"));
        ASSERT_TRUE(server.isConnected() && client.isConnected());
        QObject context;
        std::vector<bool> answers;
        const auto answer = [&](bool on) { answers.push_back(on); };
        UIState::askNotificationServer(client, &context, answer);
        ASSERT_TRUE(waitFor([&] { return answers.size() == 1; }));
        EXPECT_FALSE(answers[0]);
        ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));

        // A bus that does not answer now: the question returns at once and is answered once it does.
        ::kill(static_cast<pid_t>(daemon.processId()), SIGSTOP);
        UIState::askNotificationServer(client, &context, answer);
        EXPECT_EQ(answers.size(), 1u) << "not answered while the bus is stopped";
        ::kill(static_cast<pid_t>(daemon.processId()), SIGCONT);
        ASSERT_TRUE(waitFor([&] { return answers.size() == 2; }));
        EXPECT_TRUE(answers[1]);
    }
    // The named connections are dropped only after the block's QDBusConnection objects are gone;
    // then the daemon is ended.
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-client"));
    daemon.terminate();
    daemon.waitForFinished(5000);
}

// openPrivacy starts programs only through the launcher passed in, so the recorded lines count its
// launches. Its return value tells whether one was started.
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

// Turning it on writes a desktop entry that begins with the group header and quotes the program
// path on its Exec line. The state is read back from the file, so turning it off removes the file
// and reads false.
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

// The failed write leaves launchAtLogin false, matching what is on disk, and keeps the system's
// message as the error text.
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

// enabled() reads only the [Desktop Entry] group. Hidden=true, with or without spaces round the
// equals sign, or X-GNOME-Autostart-enabled=false switches the entry off; the same key in another
// group is ignored, and an empty file counts as enabled.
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

// Inside the double quotes, each double quote, dollar sign and backtick of the path gets two
// backslashes before it, each backslash becomes four, and % becomes %%. A newline in the path
// cannot be written and throws FileIOError.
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

// An absolute XDG_CONFIG_HOME holds the autostart folder; a relative one is ignored in favour of
// HOME/.config.
TEST(LaunchAtLogin, TheUsersAutostartFolder) {
    EXPECT_EQ(LoginItem::forUser({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/x").entry(), "/c/autostart/morvaglint.desktop");
    EXPECT_EQ(LoginItem::forUser({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "/x").entry(),
              "/h/.config/autostart/morvaglint.desktop");
}
