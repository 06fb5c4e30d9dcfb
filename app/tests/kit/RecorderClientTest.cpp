#include "app/kit/recorder/RecorderClient.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "kit/TestSupport.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

using namespace morvaglint::app;
using morvaglint::app::test::TempDir;
using namespace std::chrono_literals;

namespace {

// A daemon in this process: listens on <dir>/recorder.sock and hands each connection to `serve`.
class FakeDaemon {
public:
    // A failed bind aborts the whole test process. A null serve starts no accept thread, so
    // connections only queue in the backlog; destroying such a daemon closes the listener but
    // leaves the socket file behind.
    FakeDaemon(const std::filesystem::path& dir, std::function<void(int)> serve, int backlog = 16)
        : path_((dir / "recorder.sock").string()) {
        // SOCK_CLOEXEC keeps the listener out of any program the client execs.
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = Sock::address(path_);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        ::listen(listener_, backlog);
        if (serve)
            thread_ = std::thread([this, serve = std::move(serve)] {
                for (;;) {
                    // accept4 blocks until a client connects or the destructor's shutdown makes it
                    // fail, which ends the loop.
                    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    // A connection accepted while stopping is closed unserved.
                    if (conn < 0 || stopping_) {
                        if (conn >= 0) ::close(conn);
                        return;
                    }
                    // Connections are served one at a time on this thread; closing each afterwards
                    // gives the client end of file.
                    serve(conn);
                    ::close(conn);
                }
            });
    }
    // The order matters: set the flag, unblock accept with shutdown, join, and only then close the
    // descriptor the thread was using.
    ~FakeDaemon() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

private:
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Reads one byte at a time so nothing past the newline is consumed. On end of file or error it
// returns whatever partial line it has, with the newline dropped.
std::string readRequestLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; the
// result is ignored.
void sendRaw(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Returns the RecorderError description, or "(no error)" when f returns normally; any other
// exception propagates.
std::string describe(const std::function<void()>& f) {
    try {
        f();
    } catch (const RecorderError& e) {
        return e.description();
    }
    return "(no error)";
}

} // namespace

// "/tmp/" is 5 bytes: 5 + 98 = 103 is accepted, while 5 + 99 = 104 is refused with the length in
// the message.
TEST(Sock, AddressAllowsAtMost103Bytes) {
    const std::string base = "/tmp/";
    EXPECT_NO_THROW(Sock::address(base + std::string(98, 'a')));
    const std::string tooLong = base + std::string(99, 'a');
    EXPECT_EQ(describe([&] { Sock::address(tooLong); }), "socket path too long (104 > 103 bytes): " + tooLong);
    // Measured in UTF-8 bytes: 49 two-byte letters and the prefix make 103, one more ASCII byte 104.
    std::string cyrillic;
    // Each "д" is two bytes in UTF-8: 5 + 49 × 2 = 103.
    for (int i = 0; i < 49; ++i) cyrillic += "д";
    EXPECT_NO_THROW(Sock::address(base + cyrillic));
    EXPECT_EQ(describe([&] { Sock::address(base + cyrillic + "x"); }),
              "socket path too long (104 > 103 bytes): " + base + cyrillic + "x");
}

// The reply arrives in three pieces with pauses between them. The client must join them and parse
// only up to the first newline, ignoring the second object. The request goes out with keys sorted
// and "/" written as "\/", and the reply's "\/a/b" decodes to "/a/b".
TEST(RecorderClient, RequestReadsAReplyWhateverItsPiecesAndOnlyTheFirstLine) {
    TempDir dir;
    std::string received;
    FakeDaemon daemon(dir.path(), [&](int fd) {
        received = readRequestLine(fd);
        sendRaw(fd, "{\"ok\":tr");
        std::this_thread::sleep_for(50ms);
        sendRaw(fd, "ue,\"path\":\"\\/a/b\"}\n{\"second\":");
        std::this_thread::sleep_for(50ms);
        sendRaw(fd, "true}\n");
    });
    // A helper path that does not exist; these tests only ever talk to the fake daemon.
    RecorderClient client(dir.path(), "/nowhere");
    Json reply = client.request({{"cmd", "start"}, {"dir", "/d/x"}, {"app_version", "0.1.0"}}, 3s);
    EXPECT_EQ(reply, Json({{"ok", true}, {"path", "/a/b"}}));
    EXPECT_EQ(received, R"({"app_version":"0.1.0","cmd":"start","dir":"\/d\/x"})");
}

// An ok:false reply comes back as plain JSON rather than an exception, and ping gives nullopt for
// the same reply.
TEST(RecorderClient, RequestReturnsRefusalsUnchanged) {
    TempDir dir;
    FakeDaemon daemon(dir.path(), [](int fd) {
        readRequestLine(fd);
        sendRaw(fd, "{\"error\":\"not recording\",\"ok\":false}\n");
    });
    RecorderClient client(dir.path(), "/nowhere");
    EXPECT_EQ(client.request({{"cmd", "stop"}}, 3s), Json({{"error", "not recording"}, {"ok", false}}));
    EXPECT_EQ(client.ping(), std::nullopt);
}

// Each way of not answering usefully gives the same description. The silent daemon waits 600 ms
// against a 300 ms timeout. The bad line before a valid one still fails, and so does an array,
// which is JSON but not an object. The 2 s bound shows the timeout, not the daemon, ends each
// wait.
TEST(RecorderClient, RequestFailures) {
    struct Case { const char* name; std::function<void(int)> serve; std::string error; };
    const Case cases[] = {
        {"silent", [](int fd) { readRequestLine(fd); std::this_thread::sleep_for(600ms); },
         "no answer from the recorder"},
        {"not JSON", [](int fd) { readRequestLine(fd); sendRaw(fd, "hello\n{\"ok\":true}\n"); },
         "no answer from the recorder"},
        {"array", [](int fd) { readRequestLine(fd); sendRaw(fd, "[1]\n"); }, "no answer from the recorder"},
        {"closes with half a line", [](int fd) { readRequestLine(fd); sendRaw(fd, "{\"ok\":true"); },
         "no answer from the recorder"},
    };
    // A folder per case, so every daemon binds its own fresh socket.
    for (const auto& c : cases) {
        TempDir dir;
        FakeDaemon daemon(dir.path(), c.serve);
        RecorderClient client(dir.path(), "/nowhere");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(describe([&] { client.request({{"cmd", "status"}}, 300ms); }), c.error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
    }
}

// The daemon closes each connection without reading. SIGPIPE is at its default here, so an
// unprotected write would kill the test process instead of failing.
TEST(RecorderClient, ADaemonClosingBeforeReadingFailsTheWriteWithoutSIGPIPE) {
    TempDir dir;
    FakeDaemon daemon(dir.path(), [](int) {});
    RecorderClient client(dir.path(), "/nowhere");
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    // Far larger than the socket buffers, so the write is still going when the daemon hangs up.
    Json big = {{"cmd", "start"}, {"padding", std::string(2 << 20, 'x')}};
    // The 2 MiB padding is still being written when the peer closes.
    EXPECT_EQ(describe([&] { client.request(big, 3s); }), "write to the recorder failed");
}

// With no socket file the connect fails with ENOENT; the file left by a stopped daemon has no
// listener and gives ECONNREFUSED.
TEST(RecorderClient, NoDaemonAndAStaleSocket) {
    TempDir dir;
    RecorderClient client(dir.path(), "/nowhere");
    EXPECT_EQ(describe([&] { client.request({{"cmd", "ping"}}, 1s); }),
              "the recorder is not running (No such file or directory)");
    { FakeDaemon gone(dir.path(), nullptr); }
    EXPECT_EQ(describe([&] { client.request({{"cmd", "ping"}}, 1s); }),
              "the recorder is not running (Connection refused)");
}

// Backlog 0 and no accept thread: an attempt either times out waiting or is turned away with
// EAGAIN once the queue is full. Each of the 8 attempts must end within 2 s.
TEST(RecorderClient, ADaemonThatNeverAcceptsCannotHangTheCaller) {
    TempDir dir;
    FakeDaemon stuck(dir.path(), nullptr, 0);
    RecorderClient client(dir.path(), "/nowhere");
    for (int i = 0; i < 8; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto error = describe([&] { client.request({{"cmd", "status"}}, 200ms); });
        EXPECT_TRUE(error == "no answer from the recorder" ||
                    error == "the recorder is not running (Resource temporarily unavailable)")
            << error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST(RecorderClient, ATooLongSocketPathFailsRequestsAndStartsNothing) {
    TempDir dir;
    // Sized so the socket path is exactly 104 bytes: the two separators plus "recorder.sock" take
    // 15, so a 30-byte temp folder gives a 59-character name.
    const std::string name(104 - dir.path().string().size() - std::string("//recorder.sock").size(), 'd');
    auto dataDir = dir / name;
    ASSERT_EQ((dataDir / "recorder.sock").string().size(), 104u);
    RecorderClient client(dataDir, MORVAGLINT_FAKE_RECORDER);
    const std::string expected = "socket path too long (104 > 103 bytes): " + (dataDir / "recorder.sock").string();
    EXPECT_EQ(describe([&] { client.request({{"cmd", "ping"}}, 1s); }), expected);
    EXPECT_EQ(describe([&] { client.ensureDaemon(); }), expected);
    // Neither call may create the data folder once the path is known to be too long.
    EXPECT_FALSE(std::filesystem::exists(dataDir));
}

TEST(RecorderClient, ExecutablePath) {
    // A pid with no process behind it gives nullopt.
    EXPECT_EQ(RecorderClient::executablePath(::getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(RecorderClient::executablePath(0x3fffffff), std::nullopt);
}

// Starting and replacing daemons with the stand-in recorder executable.
class DaemonStart : public testing::Test {
protected:
    // The shared log goes under dir/log so tests can read app.log. old-recorder is a copy of the
    // same program at another path, made executable by its owner; linked-recorder is a symlink to
    // the real one.
    void SetUp() override {
        AppLog::shared().configure(dir / "log");
        std::filesystem::create_directories(dir / "data");
        // The same program at another path, as an older installation would be.
        std::filesystem::copy_file(MORVAGLINT_FAKE_RECORDER, dir / "old-recorder");
        std::filesystem::permissions(dir / "old-recorder", std::filesystem::perms::owner_all);
        std::filesystem::create_symlink(MORVAGLINT_FAKE_RECORDER, dir / "linked-recorder");
    }
    // Called after each test, and explicitly between loop iterations. A daemon that answers ping
    // is asked to quit; a failed request is ignored and the wait for exit still runs.
    void TearDown() override {
        RecorderClient client(dir / "data", MORVAGLINT_FAKE_RECORDER);
        if (auto reply = client.ping()) {
            pid_t pid = static_cast<pid_t>(jsonInteger(*reply, "pid").value_or(0));
            try {
                client.request({{"cmd", "quit"}}, 3s);
            } catch (const RecorderError&) {
            }
            waitGone(pid);
        }
    }
    void behave(const Json& config) { FileIO::atomicWrite(config.dump(), dir / "data/fake-daemon.json"); }
    // 0 when no daemon answers ping.
    pid_t runningPid(RecorderClient& client) {
        auto reply = client.ping();
        return reply ? static_cast<pid_t>(jsonInteger(*reply, "pid").value_or(0)) : 0;
    }
    // Gone for good: no process and no zombie.
    static bool waitGone(pid_t pid) {
        // Up to 100 tries 50 ms apart, about 5 s. kill with signal 0 succeeds on a zombie too, so
        // ESRCH means the process has also been reaped.
        for (int i = 0; i < 100; ++i) {
            if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string appLog() { return FileIO::readFile(dir / "log/app.log").value_or(""); }

    TempDir dir;
};

// A fresh daemon is spawned and logged with its pid and path, and its recorder.log is created with
// mode 0600. A second ensureDaemon keeps the same daemon.
TEST_F(DaemonStart, StartsADaemonLoggingToRecorderLog) {
    RecorderClient client(dir / "data", MORVAGLINT_FAKE_RECORDER);
    client.ensureDaemon();
    pid_t pid = runningPid(client);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(RecorderClient::executablePath(pid), MORVAGLINT_FAKE_RECORDER);
    EXPECT_NE(appLog().find("recorder: spawned daemon pid " + std::to_string(pid) + " from " +
                            MORVAGLINT_FAKE_RECORDER + "\n"),
              std::string::npos)
        << appLog();
    auto daemonLog = FileIO::readFile(dir / "data/recorder.log").value_or("");
    EXPECT_NE(daemonLog.find("fake daemon " + std::to_string(pid) + " listening"), std::string::npos) << daemonLog;
    struct stat st{};
    ::stat((dir / "data/recorder.log").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The daemon runs in a session of its own and holds no descriptor of ours beyond 0-2.
    EXPECT_EQ(::getsid(pid), pid);
    // Counts the entries in the daemon's /proc fd directory.
    size_t fds = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++fds;
    }
    EXPECT_LE(fds, 6u); // 0-2, daemon.lock, the listener, and at most one connection

    client.ensureDaemon();
    EXPECT_EQ(runningPid(client), pid);
}

// recorder.log is replaced first by a FIFO and then by a symlink. ensureDaemon must return within
// 10 s, still start the daemon, log why its output is discarded and leave the linked file
// untouched.
TEST_F(DaemonStart, ADaemonLogThatIsNoFileOfOursIsNeitherWaitedOnNorFollowed) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link to a file elsewhere");
        // Stops the daemon left by the previous iteration so each one starts a new daemon.
        TearDown();
        const auto log = dir / "data/recorder.log";
        std::filesystem::remove(log);
        FileIO::atomicWrite("elsewhere\n", dir / "outside");
        if (fifo)
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink(dir / "outside", log);
        RecorderClient client(dir / "data", MORVAGLINT_FAKE_RECORDER);
        EXPECT_TRUE(test::returnsPromptly({log}, [&] { client.ensureDaemon(); }, 10s));
        EXPECT_GT(runningPid(client), 0) << "the daemon runs, its output set aside";
        EXPECT_NE(appLog().find("recorder: the daemon's output goes nowhere: open recorder.log: not a regular file"),
                  std::string::npos)
            << appLog();
        EXPECT_EQ(FileIO::readFile(dir / "outside"), "elsewhere\n");
    }
}

// Threads are counted through /proc/self/task before and after the client's lifetime, so a helper
// thread left behind would show.
TEST_F(DaemonStart, NoThreadOutlivesTheClientThatStartedADaemon) {
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    pid_t pid = 0;
    {
        RecorderClient client(dir / "data", MORVAGLINT_FAKE_RECORDER);
        client.ensureDaemon();
        pid = runningPid(client);
        ASSERT_GT(pid, 0);
    }
    EXPECT_EQ(threads(), before);
    // Its daemon runs on; nobody reaps it now, so this test does.
    RecorderClient(dir / "data", MORVAGLINT_FAKE_RECORDER).quit(3s);
    int status = 0;
    // waitpid succeeds only for a child of this process, so the daemon is reaped here.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// Both attempts give the same error, so the first left nothing held that would block the second,
// and no recorder.log is created.
TEST_F(DaemonStart, AMissingHelperStartsNothingAndReleasesTheLock) {
    RecorderClient client(dir / "data", dir / "missing");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(describe([&] { client.ensureDaemon(); }),
                  "recorder helper not found at " + (dir / "missing").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "data/recorder.log"));
}

// The symlink resolves to the same executable, so the direct client keeps the running daemon. No
// status request may appear in recorder.log.
TEST_F(DaemonStart, KeepsADaemonOfTheSameExecutableThroughSymlinks) {
    RecorderClient viaLink(dir / "data", dir / "linked-recorder");
    viaLink.ensureDaemon();
    pid_t pid = runningPid(viaLink);
    RecorderClient direct(dir / "data", MORVAGLINT_FAKE_RECORDER);
    direct.ensureDaemon();
    EXPECT_EQ(runningPid(direct), pid);
    EXPECT_EQ(FileIO::readFile(dir / "data/recorder.log")->find("\"cmd\":\"status\""), std::string::npos);
}

// Only a daemon reporting idle is replaced; recording, paused or a missing state keep it. The idle
// case comes last because after it the old pid is gone.
TEST_F(DaemonStart, ReplacesAnIdleDaemonOfAnotherExecutableOnlyWhenIdle) {
    struct Case { Json state; bool replaced; };
    const Case cases[] = {{"recording", false}, {"paused", false}, {nullptr, false}, {"idle", true}};
    RecorderClient old(dir / "data", dir / "old-recorder");
    old.ensureDaemon();
    const pid_t oldPid = runningPid(old);
    RecorderClient current(dir / "data", MORVAGLINT_FAKE_RECORDER);
    for (const auto& c : cases) {
        // The old daemon keeps its lock 0.5 s after it stops answering.
        behave({{"state", c.state}, {"exit_delay_ms", 500}});
        current.ensureDaemon();
        pid_t now = runningPid(current);
        // A replacement shows as a pid different from the old daemon's.
        EXPECT_EQ(now != oldPid, c.replaced) << c.state;
        if (!c.replaced) continue;
        EXPECT_EQ(RecorderClient::executablePath(now), MORVAGLINT_FAKE_RECORDER);
        EXPECT_NE(appLog().find("recorder: replacing idle daemon " + (dir / "old-recorder").string() + " (pid " +
                                std::to_string(oldPid) + ") with " + MORVAGLINT_FAKE_RECORDER + "\n"),
                  std::string::npos)
            << appLog();
        // The replaced daemon was our child: it is reaped, not left a zombie.
        EXPECT_TRUE(waitGone(oldPid));
    }
}

// The script writes one line to standard error and then sleeps without listening, so every connect
// is refused until the attempts run out.
TEST_F(DaemonStart, ADaemonThatNeverAnswersFailsAfterItsAttempts) {
    // A program that starts but never listens: sixty quick refusals, then the failure names the log.
    FileIO::atomicWrite("#!/bin/sh\necho never listening >&2\nexec sleep 30\n", dir / "mute-recorder", 0700);
    int sleeps = 0;
    // The injected sleep only counts calls, so the test does not wait out the real intervals.
    RecorderClient client(dir / "data", dir / "mute-recorder", [&](std::chrono::milliseconds) { ++sleeps; });
    EXPECT_EQ(describe([&] { client.ensureDaemon(); }),
              "the recorder did not start in 6 s — see " + (dir / "data/recorder.log").string());
    EXPECT_EQ(sleeps, 60);
    std::regex spawned("recorder: spawned daemon pid (\\d+) from ");
    std::smatch m;
    std::string log = appLog();
    ASSERT_TRUE(std::regex_search(log, m, spawned)) << log;
    // The pid comes from the spawn line in the app log, since this daemon never answers a quit
    // request.
    pid_t pid = std::stoi(m[1]);
    // Its output reaches recorder.log once the shell has run.
    for (int i = 0; i < 100 && FileIO::readFile(dir / "data/recorder.log").value_or("").empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(FileIO::readFile(dir / "data/recorder.log"), "never listening\n");
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(waitGone(pid));
}

// A daemon that takes the connection but answers slowly is alive: no second one is started beside it.
TEST_F(DaemonStart, ASlowDaemonIsNotReplacedByASecondOne) {
    struct Case {
        const char* name;
        bool accepts;  // takes connections but never answers; otherwise its backlog is full
    };
    for (const Case& c : {Case{"silent", true}, Case{"backlog full", false}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        // Reads the request and then holds the connection open without answering until done is
        // set.
        auto silent = [&](int fd) {
            readRequestLine(fd);
            while (!done) std::this_thread::sleep_for(10ms);
        };
        // Backlog 0; with no serve the daemon never accepts.
        auto daemon = std::make_unique<FakeDaemon>(dir / "data", c.accepts ? std::function<void(int)>(silent) : nullptr, 0);
        int filler = -1;
        if (!c.accepts) {
            // One connection waits in the backlog of 0 (the kernel allows one); the next cannot get in.
            filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto addr = Sock::address((dir / "data/recorder.sock").string());
            // This connection takes the one place the kernel keeps in a backlog of 0.
            ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        }
        RecorderClient client(dir / "data", MORVAGLINT_FAKE_RECORDER, [](std::chrono::milliseconds) {});
        // ensureDaemon returns normally: a live but slow daemon is treated as running.
        EXPECT_EQ(describe([&] { client.ensureDaemon(); }), "(no error)");
        // done comes first so serve returns and the accept thread can be joined. The socket file
        // is then removed so the next iteration's bind does not fail and abort.
        done = true;
        daemon.reset();
        if (filler >= 0) ::close(filler);
        std::filesystem::remove(dir / "data/recorder.sock");
        // No daemon was spawned; only the note about the slow daemon was logged.
        EXPECT_EQ(appLog().find("spawned daemon"), std::string::npos) << appLog();
        EXPECT_NE(appLog().find("recorder: the daemon takes connections but did not answer ping in 2 s; not "
                                "starting another\n"),
                  std::string::npos)
            << appLog();
    }
}
