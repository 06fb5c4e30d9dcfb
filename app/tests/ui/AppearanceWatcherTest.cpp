/*
 * Tests how AppearanceWatcher maps the portal's colour-scheme numbers to light or dark, and how it
 * feeds Theme::systemAppearance. One test starts a helper script that runs a private D-Bus daemon
 * with a portal on it. It connects to that bus and changes the scheme through the script's stdin,
 * pumping the Qt event loop until the change arrives. Another test passes an unconnected bus, so
 * the watcher falls back to the window colour. Both tests set the global appearance back to light
 * at the end, because Theme state outlives each test.
 */
#include "app/ui/shell/AppearanceWatcher.h"
#include "kit/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

using namespace morvaglint::app::ui;
using morvaglint::app::test::TempDir;

namespace {

// The portal stand-in on its own bus; stops when this goes.
class FakePortal {
public:
    // Starts the script with the temp dir and the initial scheme, then waits up to 10 s for its
    // first output line. address_ is set only if that line has the DBUS_SESSION_BUS_ADDRESS=
    // prefix, so an empty address means no bus came up.
    FakePortal(const TempDir& dir, int scheme) {
        process_.setProgram(QStringLiteral(MORVAGLINT_TEST_SOURCE_DIR "/scripts/fake-portal"));
        process_.setArguments({QString::fromStdString(dir.path().string()), QString::number(scheme)});
        process_.start();
        if (process_.waitForStarted() && process_.waitForReadyRead(10000)) {
            QString line = QString::fromUtf8(process_.readLine()).trimmed();
            // section('=', 1) keeps everything after the first '=', so any '=' inside the address
            // itself survives.
            if (line.startsWith("DBUS_SESSION_BUS_ADDRESS=")) address_ = line.section('=', 1);
        }
    }
    // Closing stdin lets the script end by itself. If it has not ended within 5 s it is killed and
    // then reaped for up to 1 s more.
    ~FakePortal() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(1000);
    }
    const QString& address() const { return address_; }
    // Sends a line such as "scheme 2" on stdin. The watcher sees the change only as a bus message,
    // so callers must pump events afterwards.
    void setScheme(int scheme) { process_.write(QStringLiteral("scheme %1\n").arg(scheme).toUtf8()); }

private:
    QProcess process_;
    QString address_;
};

// Lets queued bus messages arrive until `done` holds or 5 s pass.
template <typename Done> bool waitForWatcher(Done done) {
    // Each pass processes events for at most 50 ms. The final done() reports whether the condition
    // was met, not merely whether time ran out.
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

} // namespace

TEST(AppearanceWatcher, SchemeValues) {
    // Only 1 maps to dark; 0, 2 and any other value, such as 7, give light.
    EXPECT_EQ(AppearanceWatcher::fromColorScheme(0), Appearance::light);
    EXPECT_EQ(AppearanceWatcher::fromColorScheme(1), Appearance::dark);
    EXPECT_EQ(AppearanceWatcher::fromColorScheme(2), Appearance::light);
    EXPECT_EQ(AppearanceWatcher::fromColorScheme(7), Appearance::light);
}

TEST(AppearanceWatcher, ReadsAndFollowsThePortal) {
    TempDir dir;
    FakePortal portal(dir, 1);
    ASSERT_FALSE(portal.address().isEmpty()) << "needs dbus-daemon and python3-dbus";
    {
        QDBusConnection bus = QDBusConnection::connectToBus(portal.address(), QStringLiteral("appearance-test"));
        ASSERT_TRUE(bus.isConnected());
        AppearanceWatcher watcher(bus);
        // With the portal reachable, the watcher reads scheme 1 while it is being built, so the
        // appearance is already dark without any waiting.
        EXPECT_TRUE(watcher.followsPortal());
        EXPECT_EQ(Theme::systemAppearance(), Appearance::dark);

        portal.setScheme(2);
        EXPECT_TRUE(waitForWatcher([] { return Theme::systemAppearance() == Appearance::light; }));
        portal.setScheme(1);
        EXPECT_TRUE(waitForWatcher([] { return Theme::systemAppearance() == Appearance::dark; }));
    }
    // The named connection is dropped only after the watcher using it has been destroyed at the
    // end of the inner block.
    QDBusConnection::disconnectFromBus(QStringLiteral("appearance-test"));
    Theme::setSystemAppearance(Appearance::light);
}

TEST(AppearanceWatcher, WithoutAPortalTheWindowColourDecides) {
    // Starting from dark shows that the fallback actively writes light rather than leaving the
    // previous value.
    Theme::setSystemAppearance(Appearance::dark);
    {
        // No session bus at all; the offscreen platform's window colour is light.
        AppearanceWatcher watcher(QDBusConnection(QStringLiteral("not-connected")));
        EXPECT_FALSE(watcher.followsPortal());
        EXPECT_EQ(Theme::systemAppearance(), Appearance::light);
    }
    Theme::setSystemAppearance(Appearance::light);
}
