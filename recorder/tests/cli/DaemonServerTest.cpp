// The daemon serving its real socket on a thread of the test, over a controller without devices.
#include "recorder/cli/Daemon.h"

#include "TempDir.h"
#include "core/TestFiles.h"
#include "cli/DaemonClient.h"
#include "cli/FakeCapture.h"
#include "recorder/core/Clock.h"
#include "recorder/core/Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace morvaglint::recorder;
using morvaglint::recorder::testing::readText;
using morvaglint::recorder::fixtures::Connection;
using morvaglint::recorder::fixtures::FakeCapture;
using morvaglint::recorder::fixtures::replyWait;
using morvaglint::recorder::fixtures::settle;
using morvaglint::recorder::fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A daemon run()ning on its own thread until "quit", with its log in a file.
struct Served {
    TempDir dir;
    FakeCapture fake;
    fs::path dataDir;
    fs::path logPath = dir.path / "daemon.log";
    int logFD = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::thread thread;
    std::atomic<bool> ended{false};
    int status = -1;
    std::string error;

    explicit Served(std::string dataName = "data") : dataDir(dir.path / dataName) {}
    ~Served() {
        if (thread.joinable()) {
            if (!ended) Connection(socket()).ask(R"({"cmd":"quit"})");
            thread.join();
        }
        ::close(logFD);
    }

    fs::path socket() const { return dataDir / "recorder.sock"; }
    std::string log() const { return readText(logPath); }

    // Returns once the daemon answers, or has failed to start (error set).
    void start() {
        thread = std::thread([this] {
            try {
                Daemon daemon(dataDir, fake, logFD);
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
    s.fake.emit(Event{Event::Power{"did_wake"}});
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

    const std::pair<fs::path, std::string> cases[] = {
        {longDir, "socket path too long (" + std::to_string((longDir / "recorder.sock").string().size()) +
                      " > 103 bytes): " + (longDir / "recorder.sock").string() + " \u2014 use a shorter --data-dir"},
        {linked, "open " + (linked / "daemon.lock").string() + ": Too many levels of symbolic links"},
        {file, "mkdir " + file.string() + ": Not a directory"},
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
