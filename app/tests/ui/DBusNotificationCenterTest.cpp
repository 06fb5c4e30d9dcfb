/*
 * Runs the notification layer against a fake notification server on its own bus and checks the
 * calls it makes and how it reacts to the server's signals. Each test starts the server, connects
 * a private named bus connection, and builds the D-Bus center and the UserNotifications layer on
 * it. Button presses come back through a recording target that writes the controller commands into
 * a shared list. Posts, replacements and closings are read from the server's call log, and because
 * calls and signals stay in order, a later reply or call proves that the earlier ones were
 * handled.
 */
#include "app/ui/notifications/DBusNotificationCenter.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "app/ui/notifications/UserNotifications.h"
#include "ui/FakeNotificationServer.h"
#include "ui/NotificationTesting.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using namespace std::chrono_literals;
using morvaglint::app::test::TempDir;
using Proposal = NotificationTarget::Proposal;

namespace {

// Every sound request is swallowed, so the tests hear nothing and only the Notify hints show sound
// choices.
class NoSounds : public SoundPlayer {
public:
    void play(SystemSound) override {}
};

// Turns a JSON array into a string list; anything that is not an array yields an empty list.
QStringList strings(const QJsonValue& value) {
    QStringList out;
    for (const QJsonValue& v : value.toArray()) out << v.toString();
    return out;
}

// The fake server, a bus connection to it, and the notification layer on that connection.
class DBusNotificationsTest : public ::testing::Test {
protected:
    // An empty capability list leaves the fake server's default, which the first test expects to
    // be actions, body and sound.
    void start(const QStringList& capabilities = {}) {
        AppLog::shared().configure(dir.path() / "log");
        server = std::make_unique<FakeNotificationServer>(dir, capabilities);
        // An empty address means the fake server could not start; the test stops there.
        ASSERT_FALSE(server->address().isEmpty()) << "needs dbus-daemon and python3-dbus";
        QDBusConnection bus = QDBusConnection::connectToBus(server->address(), connectionName);
        ASSERT_TRUE(bus.isConnected());
        // The center must exist before the notification layer, which is given a reference to it.
        center = std::make_unique<DBusNotificationCenter>(bus);
        notifications = std::make_unique<UserNotifications>(
            *center, sounds, target, UserNotifications::Hooks{.showMain = [this] { commands.push_back("showMain"); }});
        // Waits until the center has asked for the capabilities and has its answer, so tests may
        // read them straight away.
        ASSERT_TRUE(server->waitForCalls("GetCapabilities", 1));
        ASSERT_TRUE(waitFor([&] { return center->capabilities().has_value(); }));
    }
    // Tears down in reverse: the layer before the center it refers to, and the bus connection
    // before the server behind it goes.
    void TearDown() override {
        notifications.reset();
        center.reset();
        QDBusConnection::disconnectFromBus(connectionName);
        server.reset();
    }
    // The most recent Notify call the server recorded, with its arguments and the id it handed
    // out.
    QJsonObject lastNotify() const { return server->calls("Notify").back(); }
    // Returns once the center has handled every reply and signal the server sent so far: the server
    // answers in order, so the answer to a call made now is delivered after them all.
    void delivered() {
        QDBusMessage ask = QDBusMessage::createMethodCall(DBusNotificationCenter::service, DBusNotificationCenter::path,
                                                          DBusNotificationCenter::interface,
                                                          QStringLiteral("GetServerInformation"));
        QDBusPendingCallWatcher watcher(QDBusConnection(connectionName).asyncCall(ask));
        bool answered = false;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, [&] { answered = true; });
        ASSERT_TRUE(waitFor([&] { return answered; }));
    }
    // The whole app log written under the temporary directory, or an empty string while none
    // exists.
    std::string appLog() const { return FileIO::readFile(dir.path() / "log/app.log").value_or(""); }

    const QString connectionName = QStringLiteral("notifications-test");
    TempDir dir;
    NoSounds sounds;
    std::vector<std::string> commands;
    RecordingTarget target{commands, RecordingTarget::everyProposal}; // every proposal is open
    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<DBusNotificationCenter> center;
    std::unique_ptr<UserNotifications> notifications;
};

} // namespace

TEST_F(DBusNotificationsTest, NotifyCarriesTheTextsButtonsAndHints) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The default capability list, in order.
    EXPECT_EQ(center->capabilities(), (std::vector<std::string>{"actions", "body", "sound"}));

    notifications->proposeStart("Zoom", 10s);
    ASSERT_TRUE(server->waitForCalls("Notify", 1));
    QJsonObject notify = lastNotify();
    EXPECT_EQ(notify["app_name"].toString(), "Morvaglint");
    EXPECT_EQ(notify["replaces_id"].toInt(), 0);
    EXPECT_EQ(notify["summary"].toString(), "Это урок?");
    EXPECT_EQ(notify["body"].toString(),
              "Zoom взял микрофон. Запись начнётся через 10 с — нажмите «Не урок», если это не урок.");
    // Actions go as key and label pairs: the two buttons, then "default" for a click on the
    // notification itself.
    EXPECT_EQ(strings(notify["actions"]),
              (QStringList{"RECORD", "Записать", "NOT_LESSON", "Не урок", "default", "Открыть"}));
    EXPECT_EQ(notify["hints"].toObject(),
              (QJsonObject{{"desktop-entry", "morvaglint"}, {"sound-name", "message-new-instant"}}));
    // -1 leaves the expiry to the server.
    EXPECT_EQ(notify["expire_timeout"].toInt(), -1);

    notifications->notify("Просто", "текст");
    ASSERT_TRUE(server->waitForCalls("Notify", 2));
    notify = lastNotify();
    EXPECT_TRUE(strings(notify["actions"]).isEmpty());
    // A plain message has no buttons and asks the server to play no sound.
    EXPECT_EQ(notify["hints"].toObject(), (QJsonObject{{"desktop-entry", "morvaglint"}, {"suppress-sound", true}}));
}

TEST_F(DBusNotificationsTest, SameIdentifierReplacesAndWithdrawalCloses) {
    ASSERT_NO_FATAL_FAILURE(start());
    notifications->proposeStop("Zoom", 60s);
    ASSERT_TRUE(server->waitForCalls("Notify", 1));
    int stopID = lastNotify()["id"].toInt();
    notifications->lessonReady(UploadItem("7f1c2a9e-0000-4000-8000-000000000001", "/tmp/r", WallTime{}));
    ASSERT_TRUE(server->waitForCalls("Notify", 2));
    int readyID = lastNotify()["id"].toInt();
    EXPECT_NE(readyID, stopID);

    notifications->proposeStop("Zoom", 59s);
    ASSERT_TRUE(server->waitForCalls("Notify", 3));
    // A second post for the same proposal reuses the stop notification's id, so the server updates
    // it instead of adding one.
    EXPECT_EQ(lastNotify()["replaces_id"].toInt(), stopID);
    EXPECT_EQ(lastNotify()["id"].toInt(), stopID);

    // Only the stop proposal was shown, so only it is closed; the lesson-ready one stays.
    notifications->clearProposals();
    // Forgotten once closed: the next stop proposal is a new notification. The server takes calls in
    // order, so every close has come by the time this one shows.
    notifications->proposeStop("Zoom", 60s);
    ASSERT_TRUE(server->waitForCalls("Notify", 4));
    // The stop notification was closed, so the next stop proposal starts fresh with replaces_id 0.
    EXPECT_EQ(lastNotify()["replaces_id"].toInt(), 0);
    ASSERT_EQ(server->calls("CloseNotification").size(), 1u);
    EXPECT_EQ(server->calls("CloseNotification")[0]["id"].toInt(), stopID);
}

TEST_F(DBusNotificationsTest, PostsInQuickSuccessionReplaceAndAWithdrawalCatchesOneOnItsWay) {
    ASSERT_NO_FATAL_FAILURE(start());
    // No event is handled between these calls: the second waits for the first one's id.
    notifications->proposeNewCall("Zoom", 15s);
    notifications->proposeNewCall("Zoom", 14s);
    ASSERT_TRUE(server->waitForCalls("Notify", 2));
    // The second post carries the first one's id, so the center must hold it until the first
    // Notify has been answered.
    EXPECT_EQ(server->calls("Notify")[1]["replaces_id"].toInt(), server->calls("Notify")[0]["id"].toInt());

    notifications->autoRecordingStarted("Zoom", false);
    notifications->clearProposals();
    ASSERT_TRUE(server->waitForCalls("CloseNotification", 2));
    std::set<int> closed;
    for (const QJsonObject& call : server->calls("CloseNotification")) closed.insert(call["id"].toInt());
    // Clearing closes both open proposals: the new-call notification and the auto-recording one,
    // and no other.
    EXPECT_EQ(closed, (std::set<int>{server->calls("Notify")[1]["id"].toInt(), lastNotify()["id"].toInt()}));
}

TEST_F(DBusNotificationsTest, ActionsComeBackAsTheControllersCommands) {
    ASSERT_NO_FATAL_FAILURE(start());
    notifications->proposeStop("Zoom", 60s);
    UploadItem item("7f1c2a9e-0000-4000-8000-000000000001", "/tmp/r", WallTime{});
    item.lessonURL = "https://morvaglint.app/l/1";
    notifications->lessonReady(item);
    notifications->notLessonStopped("Zoom");
    ASSERT_TRUE(server->waitForCalls("Notify", 3));
    int stopID = server->calls("Notify")[0]["id"].toInt();
    int readyID = server->calls("Notify")[1]["id"].toInt();
    int stoppedID = server->calls("Notify")[2]["id"].toInt();

    // DISCARD on the stop proposal becomes a discardLesson command with "-"; "default" on the
    // ready notification opens its lesson link.
    server->invoke(stopID, "DISCARD");
    ASSERT_TRUE(waitFor([&] { return commands.size() == 1; }));
    server->invoke(readyID, "default");
    ASSERT_TRUE(waitFor([&] { return commands.size() == 2; }));
    EXPECT_EQ(commands, (std::vector<std::string>{"discardLesson -", "openInBrowser https://morvaglint.app/l/1"}));

    // A notification without a category, one already answered and closed, and another program's: nothing.
    // The server's signals come in order, so these have been handled when the last answer arrives.
    server->invoke(stoppedID, "default");
    server->invoke(stopID, "STOP");
    // 4242 stands for a notification this program never posted.
    server->invoke(4242, "STOP");
    notifications->proposeStop("Zoom", 30s);
    ASSERT_TRUE(server->waitForCalls("Notify", 4));
    // The stop notification already answered is not reused, so its id is no longer held.
    EXPECT_EQ(lastNotify()["replaces_id"].toInt(), 0) << "the answered notification is forgotten";
    server->invoke(lastNotify()["id"].toInt(), "KEEP");
    ASSERT_TRUE(waitFor([&] { return commands.size() >= 3; }));
    // Exactly three commands: the three ignored answers above added nothing.
    EXPECT_EQ(commands, (std::vector<std::string>{"discardLesson -", "openInBrowser https://morvaglint.app/l/1",
                                                         "keepRecording"}));
}

TEST_F(DBusNotificationsTest, AClosedNotificationIsForgotten) {
    ASSERT_NO_FATAL_FAILURE(start());
    notifications->proposeStart("Zoom", 10s);
    ASSERT_TRUE(server->waitForCalls("Notify", 1));
    int id = lastNotify()["id"].toInt();
    // The server reports the notification closed, with reason 2, before the button press arrives,
    // so that press must act on nothing.
    server->closed(id, 2); // dismissed by the user
    server->invoke(id, "RECORD");
    // Posted once the center knows the id and has heard of the closing (a post made before either is
    // on its way replaces the closed one, which the server shows as a new notification all the same).
    ASSERT_NO_FATAL_FAILURE(delivered());
    notifications->proposeStart("Zoom", 10s);
    ASSERT_TRUE(server->waitForCalls("Notify", 2));
    EXPECT_EQ(lastNotify()["replaces_id"].toInt(), 0);
    notifications->clearProposals();
    // A press on a notification the layer itself has withdrawn is ignored as well.
    server->invoke(lastNotify()["id"].toInt(), "RECORD");
    ASSERT_TRUE(server->waitForCalls("CloseNotification", 1));

    notifications->proposeStop("Zoom", 60s);
    ASSERT_TRUE(server->waitForCalls("Notify", 3));
    server->invoke(lastNotify()["id"].toInt(), "KEEP");
    ASSERT_TRUE(waitFor([&] { return !commands.empty(); }));
    // Only the last answer acts: the two RECORD presses sent no command.
    EXPECT_EQ(commands, (std::vector<std::string>{"keepRecording"})) << "only the last answer acts";
}

TEST_F(DBusNotificationsTest, ARefusedNotificationIsLogged) {
    ASSERT_NO_FATAL_FAILURE(start());
    // From now on the server refuses every Notify with an error, whose text must reach the log.
    server->setFailing(true);
    notifications->proposeStart("Zoom", 10s);
    ASSERT_TRUE(waitFor([&] { return appLog().find("notification call-start not shown") != std::string::npos; }));
    EXPECT_NE(appLog().find(" notification call-start not shown: Notifications are turned off\n"), std::string::npos)
        << appLog();

    // The refused one left nothing behind: the next post is a new notification.
    server->setFailing(false);
    notifications->proposeStart("Zoom", 10s);
    ASSERT_TRUE(server->waitForCalls("Notify", 2));
    // The refused post left no id behind, so the next one replaces nothing.
    EXPECT_EQ(lastNotify()["replaces_id"].toInt(), 0);
}

TEST_F(DBusNotificationsTest, AServerWithoutButtonsIsLoggedOnce) {
    // The server offers a body but no actions.
    ASSERT_NO_FATAL_FAILURE(start({"body"}));
    EXPECT_EQ(center->capabilities(), (std::vector<std::string>{"body"}));
    EXPECT_NE(appLog().find("notification server shows no buttons"), std::string::npos) << appLog();
}

TEST(DBusNotificationCenter, WithoutABusPostingFailsAtOnce) {
    std::optional<std::string> error;
    DBusNotificationCenter center(QDBusConnection(QStringLiteral("not-connected")));
    // The connection by this name was never opened, so the failure callback runs inside post
    // itself; the check right after it needs no waiting.
    center.post({.identifier = "linked", .title = "t", .body = "b"}, [&](const std::string& e) { error = e; });
    EXPECT_EQ(error, "no session bus");
}
