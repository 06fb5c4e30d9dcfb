// The daemon serving its real socket on a thread of the test, over a controller without devices.
#include "recorder/cli/Daemon.h"

#include "HangGuard.h"
#include "TempDir.h"
#include "core/TestFiles.h"
#include "cli/DaemonClient.h"
#include "cli/FakeCapture.h"
#include "devices/LiveRig.h"
#include "recorder/devices/dispatch/SerialQueue.h"
#include "recorder/core/Clock.h"
#include "recorder/core/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <thread>
#include <unistd.h>

using namespace morvaglint::recorder;
using morvaglint::recorder::testing::readText;
using morvaglint::recorder::fixtures::Connection;
using morvaglint::recorder::fixtures::FakeCapture;
using morvaglint::recorder::fixtures::replyWait;
using morvaglint::recorder::fixtures::settle;
using morvaglint::recorder::fixtures::TempDir;
using morvaglint::recorder::fixtures::HangGuard;
using morvaglint::recorder::testing::NotAFile;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A daemon run()ning on its own thread until "quit", with its log in a file, over the fake controller or
// the one given; on the steady clock, or on one the test moves (advance()).
struct Served {
    TempDir dir;
    FakeCapture fake;
    CaptureController& controller;
    fs::path dataDir;
    fs::path logPath = dir.path / "daemon.log";
    int logFD = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    bool virtualTime = false;
    std::atomic<int64_t> clockNs{0};
    std::thread thread;
    std::atomic<bool> ended{false};
    int status = -1;
    std::string error;

    explicit Served(std::string dataName = "data", CaptureController* given = nullptr)
        : controller(given ? *given : fake), dataDir(dir.path / dataName) {}
    ~Served() {
        if (thread.joinable()) {
            if (!ended) Connection(socket()).ask(R"({"cmd":"quit"})");
            if (virtualTime) advance(1); // the quit's delay
            thread.join();
        }
        ::close(logFD);
    }

    fs::path socket() const { return dataDir / "recorder.sock"; }
    std::string log() const { return readText(logPath); }
    void advance(double seconds) { clockNs += static_cast<int64_t>(seconds * 1e9); }
    // The daemon's loop goes round once more, seeing the clock as it is now.
    void poke() { settle(socket()); }

    // Returns once the daemon answers, or has failed to start (error set).
    void start() {
        thread = std::thread([this] {
            try {
                Daemon::Now now = Daemon::SteadyClock::now;
                if (virtualTime)
                    now = [this] { return Daemon::SteadyClock::time_point(std::chrono::nanoseconds(clockNs.load())); };
                Daemon daemon(dataDir, controller, logFD, now);
                status = daemon.run();
            } catch (const std::exception& e) {
                error = e.what();
            }
            ended = true;
        });
        while (!ended) {
            try {
                Connection c(socket());
                if (c.ask(R"({"cmd":"ping"})").find(R"("ok":true)") != std::string::npos) return;
            } catch (const CLIError&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread.join();
    }
    int wait() {
        thread.join();
        return status;
    }
};

std::string pingReply(const std::string& id) {
    return R"({"id":)" + id + R"(,"ok":true,"pid":)" + std::to_string(::getpid()) + R"(,"version":"0.1.0"})";
}
const std::string notObject = R"({"error":"not a JSON object","ok":false})";

} // namespace

TEST(DaemonServer, FramingIdsAndMalformedLines) {
    Served s;
    s.start();
    Connection c(s.socket());

    c.send("{\"cmd\":\"ping\",\"id\":7}\n{\"cmd\":\"nope\",\"id\":null}\n");
    EXPECT_EQ(c.next(), pingReply("7"));
    EXPECT_EQ(c.next(), R"({"error":"unknown cmd nope","id":null,"ok":false})");

    c.send("{\"cmd\":\"pi");
    c.send("ng\",\"id\":\"a/b\"}\n");
    EXPECT_EQ(c.next(), pingReply(R"("a/b")"));

    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string badLines[] = {"[1]", "hello", "", "5", "{\"cmd\":\"\xff\"}", R"({"cmd":"ping","x":1e400})",
                                    R"({"cmd":"ping","id":)" + deep + "}", "{\"cmd\":\"ping\""};
    for (const std::string& line : badLines) {
        SCOPED_TRACE(line.substr(0, 40));
        EXPECT_EQ(c.ask(line), notObject);
    }
    EXPECT_EQ(c.ask(R"({"cmd":"ping","id":[1,{"b":2,"a":"x"}]})"), pingReply(R"([1,{"a":"x","b":2}])"));
}

// Lines are served a few at a time, in order; a client that sent many and then shut its side gets them all.
TEST(DaemonServer, ManyLinesAtOnceAreAllAnsweredInOrder) {
    Served s;
    s.start();
    Connection c(s.socket());
    std::string lines;
    for (int i = 0; i < 50; ++i) lines += R"({"cmd":"ping","id":)" + std::to_string(i) + "}\n";
    c.send(lines);
    ::shutdown(c.fd, SHUT_WR);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(c.next(), pingReply(std::to_string(i)));
    EXPECT_TRUE(c.closedByPeer());
}

TEST(DaemonServer, OverlongLinesAndVanishingClients) {
    Served s;
    s.start();
    Connection other(s.socket());

    // A line of exactly the limit is served.
    const std::string head = R"({"cmd":"ping","id":1,"pad":")";
    const std::string atLimit = head + std::string(Daemon::maxLineBytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), Daemon::maxLineBytes);
    {
        Connection c(s.socket());
        EXPECT_EQ(c.ask(atLimit), pingReply("1"));
    }
    // One byte more, with or without its line feed, is refused and the connection closed.
    for (const std::string& line : {" " + atLimit + "\n", std::string(2 << 20, 'x')}) {
        Connection c(s.socket());
        c.send(line);
        EXPECT_EQ(c.next(), R"({"error":"line too long","ok":false})");
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_EQ(other.ask(R"({"cmd":"ping","id":2})"), pingReply("2"));
    }
    // A client that leaves in the middle of a line takes the line with it.
    {
        Connection c(s.socket());
        c.send("{\"cmd\":\"qu");
    }
    {
        Connection c(s.socket());
        c.send(std::string(300000, ' '));
        ::shutdown(c.fd, SHUT_WR);
        EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_EQ(other.ask(R"({"cmd":"ping","id":3})"), pingReply("3"));
}

TEST(DaemonServer, SubscribersGetEventsAfterReplies) {
    using Event = CaptureController::Event;
    Served s;
    s.start();
    Connection sub(s.socket());
    Connection other(s.socket());

    EXPECT_FALSE(s.fake.wantsStatus());
    EXPECT_EQ(sub.ask(R"({"cmd":"subscribe","id":1})"), R"({"id":1,"ok":true,"subscribed":true})");
    EXPECT_TRUE(s.fake.wantsStatus());

    s.fake.pushStatus(Json{{"state", "recording"}, {"elapsed_s", 3.5}});
    EXPECT_EQ(sub.next(), R"({"elapsed_s":3.5,"event":"status","state":"recording"})");
    s.fake.emit(Event{Event::Power{PowerState::didWake}});
    EXPECT_EQ(sub.next(), R"({"event":"power","what":"did_wake"})");
    // Nothing of it reaches a connection that did not subscribe.
    EXPECT_EQ(other.ask(R"({"cmd":"ping","id":2})"), pingReply("2"));

    s.fake.setRecording(true);
    const Json reply = Json::parse(sub.ask(R"({"cmd":"stop"})"));
    EXPECT_EQ(reply["ok"], true);
    Json event = Json::parse(sub.next());
    EXPECT_EQ(event["event"], "stopped");
    event.erase("event");
    Json expected = reply;
    expected.erase("ok");
    EXPECT_EQ(event, expected);

    sub.close();
    settle(s.socket());
    EXPECT_FALSE(s.fake.wantsStatus());
}

TEST(DaemonServer, SubscriberThatNeverReadsIsDropped) {
    using Event = CaptureController::Event;
    Served s;
    s.start();
    Connection slow(s.socket());
    EXPECT_EQ(slow.ask(R"({"cmd":"subscribe"})"), R"({"ok":true,"subscribed":true})");

    // Far more than the kernel buffers and the daemon's backlog together.
    const std::string text(4000, 'w');
    for (int i = 0; i < 1500; ++i) s.fake.emit(Event{Event::Warning{text}});

    Connection c(s.socket());
    EXPECT_EQ(Json::parse(c.ask(R"({"cmd":"status"})"))["state"], "idle");
    settle(s.socket());
    EXPECT_FALSE(s.fake.wantsStatus());
    EXPECT_TRUE(slow.closedByPeer());
}

TEST(DaemonServer, QuitEndsARunningRecordingAsAppQuit) {
    struct {
        std::optional<std::string> failure;
        std::string logged;
    } cases[] = {
        {std::nullopt, "Z stopped on exit: /data/recordings/rec-1/manifest.json\n"},
        {"disk gone", "Z stop on exit failed: disk gone\n"},
    };
    for (const auto& c : cases) {
        Served s;
        s.start();
        s.fake.setRecording(true);
        if (c.failure) s.fake.failNext(*c.failure);
        Connection sub(s.socket());
        sub.ask(R"({"cmd":"subscribe"})");

        EXPECT_EQ(Connection(s.socket()).ask(R"({"cmd":"quit","id":9})"), R"({"id":9,"ok":true})");
        EXPECT_EQ(s.wait(), 0);
        EXPECT_EQ(s.fake.calls(), std::vector<std::string>{"stop app_quit"});
        const std::string log = s.log();
        EXPECT_NE(log.find("Z exiting: quit command\n"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket())));
        // No "stopped" event for a stop at exit: the connection just ends.
        EXPECT_EQ(sub.reader.nextLine(replyWait), std::nullopt);
    }
}

TEST(DaemonStartUp, OneDaemonPerDirectoryWithPrivateFiles) {
    Served s("a/b/data");
    s.start();
    ASSERT_EQ(s.error, "");

    for (const fs::path& made : {s.dir.path / "a", s.dir.path / "a/b", s.dataDir})
        EXPECT_EQ(modeOf(made), S_IFDIR | 0700u) << made;
    EXPECT_EQ(modeOf(s.socket()) & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(modeOf(s.socket())));
    EXPECT_EQ(modeOf(s.dataDir / "daemon.lock"), S_IFREG | 0600u);
    const std::string log = s.log();
    EXPECT_NE(log.find("Z daemon 0.1.0 pid " + std::to_string(::getpid()) + " data " + s.dataDir.string() + "\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Z listening on " + s.socket().string() + "\n"), std::string::npos) << log;

    FakeCapture fake;
    Daemon second(s.dataDir, fake, s.logFD);
    try {
        second.run();
        ADD_FAILURE();
    } catch (const CLIError& e) {
        EXPECT_EQ(e.description(), "another morvaglint-recorder daemon is running for " + s.dataDir.string());
    }
    EXPECT_EQ(Connection(s.socket()).ask(R"({"cmd":"ping","id":1})"), pingReply("1"));
}

TEST(DaemonStartUp, RefusalsLeaveNothingBehind) {
    TempDir dir;
    const fs::path longDir = dir.path / std::string(120 - dir.path.string().size(), 'd');
    const fs::path linked = dir.path / "linked";
    fs::create_directories(linked);
    fs::create_symlink(dir.path / "elsewhere", linked / "daemon.lock");
    const fs::path file = dir.path / "file";
    std::ofstream(file) << "x";
    // A FIFO would hold the daemon in the lock's open before it ever listens.
    const fs::path fifo = dir.path / "fifo", folder = dir.path / "folder";
    fs::create_directories(fifo);
    plant(NotAFile::fifo, fifo / "daemon.lock", {});
    fs::create_directories(folder / "daemon.lock");
    HangGuard guard;

    const std::pair<fs::path, std::string> cases[] = {
        {longDir, "socket path too long (" + std::to_string((longDir / "recorder.sock").string().size()) +
                      " > 103 bytes): " + (longDir / "recorder.sock").string() + " \u2014 use a shorter --data-dir"},
        {linked, "open " + (linked / "daemon.lock").string() + ": Too many levels of symbolic links"},
        {file, "mkdir " + file.string() + ": Not a directory"},
        {fifo, "open " + (fifo / "daemon.lock").string() + ": not a regular file"},
        {folder, "open " + (folder / "daemon.lock").string() + ": not a regular file"},
    };
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const auto& [dataDir, error] : cases) {
        FakeCapture fake;
        Daemon daemon(dataDir, fake, devNull);
        try {
            daemon.run();
            ADD_FAILURE() << dataDir;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), error);
        }
    }
    ::close(devNull);
    EXPECT_FALSE(fs::exists(longDir));
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}

namespace {

// A recording as a recorder leaves it while recording, or when killed: a committed chunk per track and
// a few seconds in each open one. Destroying it leaves the folder unfinished.
std::unique_ptr<SessionCore> recordingUnderway(const fs::path& dataDir, const std::string& id) {
    RecordingMeta meta;
    meta.recordingID = id;
    meta.deviceID = "3c1f6f3e-6a53-4c43-9f55-0d5cf0a3f7a1";
    meta.model = "PC";
    meta.osVersion = "12.0.0";
    meta.appVersion = "0.1.0";
    meta.role = "student";
    meta.language = "es";
    meta.startedAt = *ISOTime::date("2026-03-04T10:00:00.000Z");
    meta.tracks = {TrackID::localMic, TrackID::remoteAudio};
    auto clock = std::make_shared<ManualClock>();
    auto session = std::make_unique<SessionCore>(dataDir / "recordings", meta, clock);
    std::vector<float> tone(4800);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * static_cast<float>(std::sin(i * 0.0576));
    for (TrackID track : meta.tracks) session->arm(track);
    for (int step = 0; step < 340; ++step) {
        clock->t = step * 0.1 + 0.1;
        for (TrackID track : meta.tracks) session->ingest(track, tone, 48000, step * 0.1);
    }
    return session;
}

} // namespace

TEST(DaemonStartUp, RecoversBeforeListeningAndOnRequest) {
    Served s;
    const std::string crashed = "0b5f3c2e-8d41-4a7e-9c3b-6e2f1a9d7c55";
    const std::string live = "7d1a0c44-2f7e-4d8b-a6c1-3b9e5f0d2a68";
    recordingUnderway(s.dataDir, crashed);
    s.start();

    // The daemon answered, so recovery has run: its report is in the status and the log.
    const Json status = Json::parse(Connection(s.socket()).ask(R"({"cmd":"status"})"));
    ASSERT_EQ(status["recovered"].size(), 1u) << status;
    const Json& report = status["recovered"][0];
    EXPECT_EQ(report["recording_id"], crashed);
    EXPECT_EQ(report["outcome"], "recovered");
    EXPECT_EQ(report["dir"], (s.dataDir / "recordings" / crashed).string());
    EXPECT_EQ(report["manifest"], (s.dataDir / "recordings" / crashed / "manifest.json").string());
    // The open chunks' audio was rescued: more than the committed 30 s.
    EXPECT_GT(report["duration_s"].get<double>(), 32);
    EXPECT_GT(report["salvaged_s"].get<double>(), 2);
    EXPECT_TRUE(report["lost_s"].is_number());
    ASSERT_EQ(report["notes"].size(), 2u) << report;
    const std::string log = s.log();
    EXPECT_NE(log.find("Z recover: " + report["summary"].get<std::string>() + "\n"), std::string::npos) << log;
    for (const Json& note : report["notes"])
        EXPECT_NE(log.find("Z   " + note.get<std::string>() + "\n"), std::string::npos) << log;
    EXPECT_LT(log.find("Z recover: "), log.find("Z listening on "));

    // A recording still held by its recorder is left alone, every time it is asked about.
    const auto underway = recordingUnderway(s.dataDir, live);
    const std::string liveReport = R"({"ok":true,"reports":[{"dir":")" + (s.dataDir / "recordings" / live).string() +
                                   R"(","notes":[],"outcome":"live","recording_id":")" + live + R"(","summary":")" +
                                   live + R"(: live (locked by a running recorder), skipped"}]})";
    Connection c(s.socket());
    EXPECT_EQ(c.ask(R"({"cmd":"recover"})"), liveReport);
    EXPECT_EQ(c.ask(R"({"cmd":"recover"})"), liveReport);
    const Json after = Json::parse(c.ask(R"({"cmd":"status"})"));
    ASSERT_EQ(after["recovered"].size(), 3u);
    EXPECT_EQ(after["recovered"][0], report);
    EXPECT_EQ(after["recovered"][1]["outcome"], "live");
    EXPECT_EQ(after["recovered"][2]["outcome"], "live");
}

namespace {

// The soft descriptor limit for the length of a test.
struct DescriptorLimit {
    rlimit saved{};
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min(soft, saved.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// CPU time the thread has used.
std::chrono::nanoseconds cpuTime(std::thread& thread) {
    clockid_t clock{};
    timespec ts{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace

TEST(DaemonLimits, RaisingTheLimitTakesTheSoftOneToTheHardOne) {
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    DescriptorLimit lowered(64);
    EXPECT_EQ(raiseDescriptorLimit(), before.rlim_max);
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

// A thousand connections held open by another process cost the daemon at most its cap of descriptors:
// the longest idle ones are closed (a subscriber last), new clients are served, and the rest of the
// descriptors stay free for the recording.
TEST(DaemonLimits, AFloodOfConnectionsClosesTheLongestIdleAndLeavesDescriptorsFree) {
    DescriptorLimit limit(256);
    Served s;
    s.start();
    ASSERT_EQ(s.fake.isRecording(), false);
    EXPECT_EQ(Connection(s.socket()).ask("{\"cmd\":\"ping\"}").substr(0, 10), R"({"ok":true)");
    Connection subscriber(s.socket());
    EXPECT_EQ(subscriber.ask(R"({"cmd":"subscribe"})"), R"({"ok":true,"subscribed":true})");
    const size_t before = openDescriptors();

    int released[2], flooded[2];
    ASSERT_EQ(::pipe2(released, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(flooded, O_CLOEXEC), 0);
    const sockaddr_un address = UnixSocket::address(s.socket());
    const pid_t child = ::fork();
    if (child == 0) {
        // System calls only: connect a thousand times, each sending half a request, and hold them.
        ::close(released[1]);
        ::close(flooded[0]);
        rlimit room{};
        ::getrlimit(RLIMIT_NOFILE, &room);
        room.rlim_cur = room.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &room);
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
            [[maybe_unused]] ssize_t n = ::write(fd, "{\"cmd\":", 7);
        }
        [[maybe_unused]] ssize_t n = ::write(flooded[1], "x", 1);
        char c;
        n = ::read(released[0], &c, 1);
        ::_exit(0);
    }
    ::close(released[0]);
    ::close(flooded[1]);
    char c;
    ASSERT_EQ(::read(flooded[0], &c, 1), 1);
    s.poke();

    EXPECT_EQ(s.fake.isRecording(), false);
    EXPECT_LE(openDescriptors(), before + 64 + 2);  // the cap is a quarter of the limit
    // What the recording would open meanwhile.
    std::vector<int> files;
    for (int i = 0; i < 100; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(std::all_of(files.begin(), files.end(), [](int fd) { return fd >= 0; }));
    for (int fd : files) ::close(fd);

    EXPECT_EQ(Connection(s.socket()).ask(R"({"cmd":"ping","id":1})"), pingReply("1"));
    EXPECT_EQ(subscriber.ask(R"({"cmd":"ping","id":2})"), pingReply("2"));
    const std::string log = s.log();
    const std::string line = "connection limit 64 reached: closed the longest idle one";
    EXPECT_NE(log.find("Z " + line + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "one line per span, not per connection";

    ::close(released[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(flooded[0]);
}

// accept fails while no descriptor is left: the loop waits instead of spinning on the readable
// listener, and serves the waiting client once descriptors are back.
TEST(DaemonLimits, AcceptWithoutDescriptorsPausesInsteadOfSpinning) {
    Served s;
    s.virtualTime = true;
    s.start();
    Connection other(s.socket());
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = UnixSocket::address(s.socket());

    std::vector<int> fillers;
    {
        DescriptorLimit limit(openDescriptors() + 16);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const auto cpuBefore = cpuTime(s.thread);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(cpuTime(s.thread) - cpuBefore, std::chrono::milliseconds(50));
        for (int fd : fillers) ::close(fd);
    }
    const std::string log = s.log();
    EXPECT_NE(log.find("Z accept: Too many open files; new connections wait 500 ms\n"), std::string::npos) << log;

    s.advance(0.5);
    const std::string ping = "{\"cmd\":\"ping\",\"id\":3}\n";
    ASSERT_EQ(::send(waiting, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    UnixSocket::LineReader reader(waiting);
    EXPECT_EQ(reader.nextLine(replyWait), pingReply("3"));
    EXPECT_EQ(other.ask(R"({"cmd":"ping","id":4})"), pingReply("4"));
    ::close(waiting);
}

TEST(DaemonLimits, HalfALineIsClosedAfterItsTimeout) {
    Served s;
    s.virtualTime = true;
    s.start();
    Connection half(s.socket()), subscriber(s.socket());
    subscriber.ask(R"({"cmd":"subscribe"})");

    // Each piece is in the daemon's hands (poke) before the clock moves on.
    half.send("{\"cmd\":\"pi");
    s.poke();
    s.advance(29);
    s.poke();
    half.send("ng\",\"id\":1}\n{\"cmd\":");
    EXPECT_EQ(half.next(), pingReply("1"));
    s.advance(29.9);
    s.poke();
    EXPECT_EQ(half.ask("\"ping\",\"id\":2}"), pingReply("2"));

    half.send("{\"cmd\":");
    s.poke();
    s.advance(30);
    s.poke();
    EXPECT_TRUE(half.closedByPeer());
    // Idle without half a line is no fault: the subscriber stays.
    EXPECT_EQ(subscriber.ask(R"({"cmd":"ping","id":3})"), pingReply("3"));
    const std::string log = s.log();
    EXPECT_NE(log.find("Z closed a connection that sent part of a line and then nothing for 30 s\n"),
              std::string::npos)
        << log;
}

// Names from the file system need not be UTF-8; the wire gets them lossily, and a reply that cannot be
// written at all is answered with why.
TEST(DaemonServer, TextsThatAreNotUTF8AndRepliesThatCannotBeEncoded) {
    using Event = CaptureController::Event;
    Served s;
    const fs::path bad = s.dataDir / "recordings" / "bad\xff";
    fs::create_directories(bad);
    std::ofstream(bad / "journal.jsonl") << "junk\n";
    s.start();
    ASSERT_EQ(s.error, "");

    Connection c(s.socket());
    const Json status = Json::parse(c.ask(R"({"cmd":"status","id":1})"));
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["id"], 1);
    ASSERT_EQ(status["recovered"].size(), 1u) << status;
    EXPECT_EQ(status["recovered"][0]["dir"], (s.dataDir / "recordings" / "bad\xEF\xBF\xBD").string());
    EXPECT_EQ(status["recovered"][0]["recording_id"], "bad\xEF\xBF\xBD");
    EXPECT_EQ(Json::parse(c.ask(R"({"cmd":"recover"})"))["ok"], true);

    Connection sub(s.socket());
    sub.ask(R"({"cmd":"subscribe"})");
    s.fake.emit(Event{Event::Warning{"cannot open /data/\xff"}});
    EXPECT_EQ(sub.next(), "{\"event\":\"warning\",\"message\":\"cannot open /data/\xEF\xBF\xBD\"}");

    s.fake.setStatus(Json{{"state", "recording"}, {"elapsed_s", std::nan("")}});
    EXPECT_EQ(c.ask(R"({"cmd":"status","id":2})"),
              R"({"error":"reply cannot be encoded: JSON cannot hold a non-finite number","id":2,"ok":false})");
    EXPECT_EQ(c.ask(R"({"cmd":"ping","id":3})"), pingReply("3"));
}

namespace {

// A teardown group whose wait runs out its whole time: sources that never finish stopping. The wait ends
// when the test says so.
class HangingGroup final : public Group {
public:
    bool wait(double) override {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return false;
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(replyWait), [&] { return waiting_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool released_ = false;
};

} // namespace

// The live recorder on the simulated backend, its queues on real threads: while a stop waits out its
// sources, "status" and "ping" are answered, and the stop's reply comes once it is done, before anything
// else its connection asked for later.
TEST(DaemonLive, StatusIsAnsweredWhileAStopWaitsForItsSources) {
    morvaglint::recorder::testing::LiveRig rig;
    HangingGroup* teardown = nullptr;
    auto platform = rig.platform();
    platform.makeQueue = SerialQueue::factory();
    platform.makeGroup = [&] {
        auto group = std::make_unique<HangingGroup>();
        teardown = group.get();
        return group;
    };
    LiveRecorder recorder(rig.temp.path / "live", platform);
    LiveCapture capture(recorder);
    Served s("data", &capture);
    struct Release {
        HangingGroup* group;
        ~Release() { group->release(); } // before the daemon ends, whatever the test found
    } release{teardown};
    s.start();

    const Json started = Json::parse(Connection(s.socket()).ask(R"({"cmd":"start"})"));
    ASSERT_EQ(started["ok"], true) << started;
    Connection stopper(s.socket());
    stopper.send("{\"cmd\":\"stop\",\"id\":\"stop\"}\n{\"cmd\":\"ping\",\"id\":\"after\"}\n");
    ASSERT_TRUE(teardown->waitEntered());

    for (int i = 0; i < 3; ++i) {
        const Json status = Json::parse(Connection(s.socket()).ask(R"({"cmd":"status"})"));
        EXPECT_EQ(status["ok"], true);
        EXPECT_EQ(status["state"], "recording");
        EXPECT_EQ(status["recording_id"], started["recording_id"]);
    }
    EXPECT_EQ(Connection(s.socket()).ask(R"({"cmd":"ping","id":1})"), pingReply("1"));
    pollfd nothingYet{stopper.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&nothingYet, 1, 0), 0);

    teardown->release();
    // No audio reached the tracks on the still virtual hardware, so the finish refuses; what matters is
    // that its reply came, and came first.
    const Json stopped = Json::parse(stopper.next());
    EXPECT_EQ(stopped["id"], "stop");
    EXPECT_EQ(stopped.value("error", "").substr(0, 28), "no audio was captured on any") << stopped;
    EXPECT_EQ(stopper.next(), pingReply(R"("after")"));
    EXPECT_EQ(Json::parse(Connection(s.socket()).ask(R"({"cmd":"status"})"))["state"], "idle");
}
