/*
 * Tests the single-instance support. InstanceLock lets one holder own a data directory, and
 * waitFor retries that lock against an injected clock and pause. activationSocket derives a
 * per-directory socket path, while ActivationServer and requestActivation let a second launch
 * signal the first. Time in the lock tests moves only through ManualClock and the pause callback,
 * so nothing really sleeps.
 */
#include "app/ui/shell/SingleInstance.h"

#include "app/kit/support/FileIO.h"
#include "kit/TestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using morvaglint::app::test::TempDir;

TEST(InstanceLock, OneHolderPerDataDirectory) {
    TempDir dir;
    auto first = InstanceLock::tryTake(dir / "data");
    ASSERT_TRUE(first);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "data/app").c_str(), &info), 0);
    // Only the permission bits are compared, so the folder the lock creates must be private to the
    // owner regardless of the umask.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_FALSE(InstanceLock::tryTake(dir / "data"));
    EXPECT_TRUE(InstanceLock::tryTake(dir / "other"));

    // Moving the lock out of the optional must carry the hold with it, so resetting the moved-from
    // optional still leaves the directory taken.
    InstanceLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(InstanceLock::tryTake(dir / "data")) << "the moved-from lock let go";
    { InstanceLock gone = std::move(moved); }
    // Once the inner scope destroys the last owner, the directory is free again.
    EXPECT_TRUE(InstanceLock::tryTake(dir / "data"));
}

TEST(InstanceLock, AnUnusableFolderIsAnError) {
    TempDir dir;
    // A regular file sits where the data directory should be, so tryTake must throw FileIOError
    // instead of reporting the lock as simply taken.
    FileIO::atomicWrite("", dir / "data");
    EXPECT_THROW(InstanceLock::tryTake(dir / "data"), FileIOError);
}

TEST(InstanceLock, ARelaunchWaitsBoundedForThePreviousInstance) {
    TempDir dir;
    ManualClock clock;
    std::optional<InstanceLock> previous = InstanceLock::tryTake(dir.path());

    // The previous instance quits after the third pause.
    int pauses = 0;
    // Each pause advances the manual clock, and the third pause releases the previous holder, so
    // the attempt after it succeeds with exactly three pauses.
    auto lock = InstanceLock::waitFor(dir.path(), std::chrono::seconds(15), clock, [&](std::chrono::milliseconds pause) {
        clock.advance(pause);
        if (++pauses == 3) previous.reset();
    });
    EXPECT_TRUE(lock);
    EXPECT_EQ(pauses, 3);

    // One that never quits: given up once 15 s have passed.
    pauses = 0;
    auto refused = InstanceLock::waitFor(dir.path(), std::chrono::seconds(15), clock, [&](std::chrono::milliseconds pause) {
        clock.advance(pause);
        ++pauses;
    });
    EXPECT_FALSE(refused);
    // 150 pauses filling the 15 s deadline means the pauses average 100 ms (15000 / 150).
    EXPECT_EQ(pauses, 150);
}

TEST(ActivationSocket, KeyedByTheDataDirectoryInAPrivateFolder) {
    Environment runtime{{"XDG_RUNTIME_DIR", "/run/user/1000"}};
    auto a = activationSocket("/home/u/.local/share/Morvaglint", runtime);
    EXPECT_EQ(a.parent_path(), "/run/user/1000/morvaglint");
    // The file name is "instance-" plus a 16-character key; a trailing slash on the directory
    // yields the same key, and a different directory yields another.
    EXPECT_EQ(a.filename().string().size(), std::string("instance-").size() + 16);
    EXPECT_EQ(activationSocket("/home/u/.local/share/Morvaglint/", runtime), a);
    EXPECT_NE(activationSocket("/home/u/other", runtime), a);

    // A relative XDG_RUNTIME_DIR is ignored, and the socket falls back to a per-uid folder under
    // /tmp.
    auto fallback = activationSocket("/d", Environment{{"XDG_RUNTIME_DIR", "relative"}});
    EXPECT_EQ(fallback.parent_path(), "/tmp/morvaglint-" + std::to_string(::getuid()));
}

TEST(Activation, ASecondLaunchReachesTheFirst) {
    TempDir dir;
    const auto socket = dir / "run/instance-test";
    ActivationServer server(socket);
    ASSERT_TRUE(server.listening()) << server.problem();
    struct stat info {};
    ASSERT_EQ(::stat((dir / "run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    QSignalSpy requests(&server, &ActivationServer::activationRequested);

    // The client runs on another thread while this thread pumps events in 20 ms slices, so the
    // server can handle the connection before the future is read.
    auto asked = std::async(std::launch::async, [&] { return requestActivation(socket, std::chrono::seconds(5)); });
    while (asked.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(requests.count(), 1);

    // A dead instance's socket is replaced by the next one holding the lock.
    { ActivationServer next(socket); EXPECT_TRUE(next.listening()) << next.problem(); }
}

TEST(Activation, NobodyListening) {
    TempDir dir;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(requestActivation(dir / "instance-none", std::chrono::milliseconds(300)));
    // With no listener, the refusal must come back quickly instead of hanging until some longer
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(Activation, AFolderOpenToOthersIsRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir / "run");
    // A run folder readable by others makes the server refuse to listen and explain why in
    // problem().
    std::filesystem::permissions(dir / "run", std::filesystem::perms(0755));
    ActivationServer server(dir / "run/instance-test");
    EXPECT_FALSE(server.listening());
    EXPECT_NE(server.problem().find("not private"), std::string::npos) << server.problem();
}
