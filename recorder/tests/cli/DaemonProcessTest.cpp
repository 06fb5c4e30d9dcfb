// The built morvaglint-recorder daemon on a private sound server: one per directory, signals, a kill.
#include "TempDir.h"
#include "core/TestFiles.h"
#include "cli/DaemonClient.h"
#include "devices/ChildProcess.h"
#include "devices/SoundServer.h"
#include "recorder/core/Json.h"
#include "recorder/core/Storage.h"

#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <csignal>
#include <map>
#include <poll.h>
#include <sys/stat.h>

using namespace morvaglint::recorder;
using morvaglint::recorder::testing::readText;
using morvaglint::recorder::fixtures::Connection;
using morvaglint::recorder::fixtures::TempDir;
using morvaglint::recorder::testing::ChildProcess;
using morvaglint::recorder::testing::eventually;
using morvaglint::recorder::testing::SoundServer;
namespace fs = std::filesystem;

namespace {

// Daemons of one data directory, each logging to <dir>/recorder.log as a spawned one does.
struct Rig {
    SoundServer sound;
    TempDir dir;
    fs::path dataDir = dir.path / "data";
    fs::path log = dir.path / "recorder.log";

    fs::path socket() const { return dataDir / "recorder.sock"; }

    // stderr to the log (or to our pipe); no system bus, so the host's power management is left alone.
    std::unique_ptr<ChildProcess> spawn(bool pipeOutput = false) const {
        auto env = sound.clientEnv();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir.path / "no-bus").string();
        env["LOG"] = pipeOutput ? "/dev/stdout" : log.string();
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" 2>>\"$LOG\"", "sh", MORVAGLINT_RECORDER_PROGRAM,
                                     "daemon", "--data-dir", dataDir.string()},
            ChildProcess::Options{env, false, pipeOutput});
    }

    // A daemon that answers, or a failed test.
    std::unique_ptr<ChildProcess> daemon() const {
        auto child = spawn();
        EXPECT_TRUE(eventually([&] { return ask(R"({"cmd":"ping"})").value("ok", false); }, std::chrono::seconds(20)))
            << readText(log);
        return child;
    }

    // The reply, or an empty object when there is none.
    Json ask(const std::string& request) const {
        try {
            Json reply = Json::parse(Connection(socket()).ask(request), nullptr, false);
            if (reply.is_object()) return reply;
        } catch (const CLIError&) {
        }
        return Json::object();
    }

    // Records until the status says at least this many lesson seconds went by.
    std::string record(double seconds) const {
        const Json started = ask(R"({"cmd":"start"})");
        EXPECT_EQ(started["ok"], true) << started;
        EXPECT_TRUE(eventually([&] { return ask(R"({"cmd":"status"})").value("elapsed_s", 0.0) >= seconds; },
                               std::chrono::seconds(30)));
        return started.value("recording_id", "");
    }

    // A recording whose daemon was killed after this many lesson seconds: its id.
    std::string killedRecording(double seconds) const {
        auto daemon = this->daemon();
        const std::string id = record(seconds);
        ::kill(daemon->pid(), SIGKILL);
        EXPECT_EQ(daemon->wait(), 128 + SIGKILL);
        return id;
    }
};

// The chunk file a manifest entry names, read by libopusfile.
bool decodes(const fs::path& folder, const Json& chunk) {
    const fs::path file = folder / "chunks" /
                          ChunkStore::fileName(*parseTrackID(chunk["track"].get<std::string>()), chunk["seq"].get<int64_t>());
    int error = 0;
    OggOpusFile* of = op_open_file(file.c_str(), &error);
    if (!of) return false;
    const ogg_int64_t samples = op_pcm_total(of, -1);
    op_free(of);
    return samples > 0;
}

} // namespace

TEST(DaemonProcess, OneDaemonPerDirectoryServingThroughBadInput) {
    Rig rig;
    auto daemon = rig.daemon();
    struct stat st {};
    ASSERT_EQ(::lstat(rig.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto second = rig.spawn(true);
    EXPECT_EQ(second->readLine(), "morvaglint-recorder: another morvaglint-recorder daemon is running for " +
                                      rig.dataDir.string());
    EXPECT_EQ(second->wait(), 1);

    Connection c(rig.socket());
    EXPECT_EQ(c.ask("{\"cmd\":"), R"({"error":"not a JSON object","ok":false})");
    EXPECT_EQ(c.ask(R"({"cmd":"Ping","id":1})"), R"({"error":"unknown cmd Ping","id":1,"ok":false})");
    {
        Connection huge(rig.socket());
        huge.send(std::string(2 << 20, 'x'));
        EXPECT_EQ(huge.next(), R"({"error":"line too long","ok":false})");
        EXPECT_TRUE(huge.closedByPeer());
    }
    Connection(rig.socket()).send("{\"cmd\":\"sta");
    EXPECT_EQ(rig.ask(R"({"cmd":"status"})")["state"], "idle");
    EXPECT_EQ(rig.ask(R"({"cmd":"ping"})")["pid"], daemon->pid());
}

TEST(DaemonProcess, EachSignalEndsAnIdleDaemonCleanly) {
    Rig rig;
    for (int signal : {SIGINT, SIGHUP}) {
        rig.dataDir = rig.dir.path / ("data-" + std::to_string(signal));
        auto daemon = rig.daemon();
        ::kill(daemon->pid(), signal);
        EXPECT_EQ(daemon->wait(), 0);
        EXPECT_NE(readText(rig.log).find("Z exiting: signal " + std::to_string(signal) + "\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(fs::symlink_status(rig.socket())));
    }
}

TEST(DaemonProcess, TermDuringARecordingFinishesItAsAppQuit) {
    Rig rig;
    auto daemon = rig.daemon();
    // A subscriber that never reads holds nothing up.
    Connection idle(rig.socket());
    idle.send("{\"cmd\":\"subscribe\"}\n");
    const std::string id = rig.record(2);
    ASSERT_FALSE(id.empty());
    // Nor does one that asks and asks and never reads a reply: it is dropped, the others are served.
    std::string requests;
    for (int i = 0; i < 4000; ++i) requests += "{\"cmd\":\"status\"}\n";
    idle.send(requests);
    EXPECT_EQ(rig.ask(R"({"cmd":"status"})")["state"], "recording");
    // Seen without reading, which would let it catch up: the daemon's end is closed.
    EXPECT_TRUE(eventually(
        [&] {
            pollfd p{idle.fd, POLLRDHUP, 0};
            return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
        },
        std::chrono::seconds(60)));

    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    const fs::path folder = rig.dataDir / "recordings" / id;
    const std::string log = readText(rig.log);
    EXPECT_NE(log.find("Z exiting: signal 15\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Z stopped on exit: " + (folder / "manifest.json").string() + "\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.socket())));

    const Json manifest = Json::parse(readText(folder / "manifest.json"));
    EXPECT_EQ(manifest["final"], true);
    EXPECT_EQ(manifest["detection"]["ended_by"], "app_quit");
    ASSERT_GE(manifest["chunks"].size(), 2u) << manifest;
    for (const Json& chunk : manifest["chunks"]) EXPECT_TRUE(decodes(folder, chunk)) << chunk;
}

TEST(DaemonProcess, KilledMidRecordingIsRecoveredBeforeTheNextOneAnswers) {
    Rig rig;
    const std::string id = rig.killedRecording(3);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(fs::exists(fs::symlink_status(rig.socket()))); // left behind by the killed one

    auto next = rig.daemon();
    const Json status = rig.ask(R"({"cmd":"status"})");
    EXPECT_EQ(status["state"], "idle");
    ASSERT_EQ(status["recovered"].size(), 1u) << status;
    EXPECT_EQ(status["recovered"][0]["recording_id"], id);
    EXPECT_EQ(status["recovered"][0]["outcome"], "recovered") << status;

    const fs::path folder = rig.dataDir / "recordings" / id;
    const Json manifest = Json::parse(readText(folder / "manifest.json"));
    EXPECT_EQ(manifest["final"], true);
    EXPECT_EQ(manifest["detection"]["ended_by"], "crash_recovery");
    for (const Json& chunk : manifest["chunks"]) EXPECT_TRUE(decodes(folder, chunk)) << chunk;
    EXPECT_NE(readText(rig.log).find("Z recover: " + id + ": recovered \u2014 "), std::string::npos);
}

// FIFOs where a killed recording's journal or open chunks should be hold neither the next daemon's start,
// nor its recording, nor the command line's recover.
TEST(DaemonProcess, FIFOsInAKilledRecordingHoldNeitherTheStartNorRecover) {
    Rig rig;
    const std::string id = rig.killedRecording(2);
    ASSERT_FALSE(id.empty());
    const fs::path recordings = rig.dataDir / "recordings";
    auto plantFIFO = [](const fs::path& file) {
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
    };
    // Beside the killed recording, of today's kind: a copy whose journal is a FIFO and one whose open
    // chunks are.
    fs::copy(recordings / id, recordings / "fifo-journal", fs::copy_options::recursive);
    plantFIFO(recordings / "fifo-journal" / "journal.jsonl");
    fs::copy(recordings / id, recordings / "fifo-chunks", fs::copy_options::recursive);
    int planted = 0;
    for (const auto& entry : fs::directory_iterator(recordings / "fifo-chunks" / "chunks")) {
        plantFIFO(entry.path());
        ++planted;
    }
    ASSERT_EQ(planted, 2);

    auto next = rig.daemon();
    std::map<std::string, std::string> outcomes;
    const Json status = rig.ask(R"({"cmd":"status"})");
    for (const Json& report : status["recovered"]) outcomes[report["recording_id"]] = report["outcome"];
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{id, "recovered"}, {"fifo-chunks", "abandoned"}}));
    ASSERT_FALSE(rig.record(1).empty());
    EXPECT_EQ(rig.ask(R"({"cmd":"stop"})")["ok"], true);
    ::kill(next->pid(), SIGTERM);
    EXPECT_EQ(next->wait(), 0);

    // Without a daemon the command line recovers by itself; the unreadable journal is passed over.
    const auto out = morvaglint::recorder::testing::output({"timeout", "20", MORVAGLINT_RECORDER_PROGRAM, "recover", "--json", "--data-dir",
                                      rig.dataDir.string()});
    ASSERT_TRUE(out);
    EXPECT_EQ(Json::parse(*out)["reports"], Json::array());
    EXPECT_EQ(fs::symlink_status(recordings / "fifo-journal" / "journal.jsonl").type(), fs::file_type::fifo);
}
