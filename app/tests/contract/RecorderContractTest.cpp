// The application's kit against the real morvaglint-recorder on a private sound server: what the daemon
// says on its socket and leaves on disk is what the application's readers understand. The readers are
// tolerant (a missing or mistyped key quietly gives a default), so the replies' keys and forms are checked
// here as well as the values the readers make of them.
#include "app/kit/support/FileIO.h"
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"
#include "app/kit/recorder/RecorderClient.h"
#include "app/kit/recorder/RecorderStatus.h"
#include "app/kit/service/ServerAPI.h"
#include "devices/ChildProcess.h"
#include "devices/SoundServer.h"
#include "kit/TestSupport.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

using namespace morvaglint::app;
using morvaglint::app::test::TempDir;
using morvaglint::recorder::testing::ChildProcess;
using morvaglint::recorder::testing::eventually;
using morvaglint::recorder::testing::SoundServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::set<std::string> trackNames{"local_mic", "remote_audio"};

bool isText(const Json& v) { return v.is_string(); }
bool isTextOrNull(const Json& v) { return v.is_string() || v.is_null(); }
bool isNumber(const Json& v) { return v.is_number(); }
bool isInteger(const Json& v) { return jsonInteger(&v).has_value(); }
bool isBool(const Json& v) { return v.is_boolean(); }
bool isObject(const Json& v) { return v.is_object(); }
bool isArrayOfObjects(const Json& v) {
    if (!v.is_array()) return false;
    for (const Json& item : v)
        if (!item.is_object()) return false;
    return true;
}
bool isObjectOrNull(const Json& v) { return v.is_object() || v.is_null(); }

struct KeyForm {
    const char* key;
    bool (*form)(const Json&);
};

// Every key of `object` the application reads is there, in the form its reader takes.
void expectForms(const Json& object, const std::vector<KeyForm>& keys, const std::string& what) {
    for (const auto& [key, form] : keys) {
        const Json* value = member(object, key);
        EXPECT_TRUE(value && form(*value)) << what << " \"" << key << "\": " << (value ? value->dump() : "absent");
    }
}

// The status keys RecorderStatus reads; the recording ones only while a recording exists.
void expectStatusForms(const Json& reply, bool recording) {
    expectForms(reply, {{"state", isText}, {"mic_permission", isText}, {"mic_users", isArrayOfObjects}},
                "status");
    for (const Json& user : reply.value("mic_users", Json::array()))
        expectForms(user, {{"pid", isInteger}, {"bundle_id", isTextOrNull}}, "mic user");
    if (!recording) return;
    expectForms(reply,
                {{"recording_id", isText}, {"dir", isText}, {"started_at", isText}, {"elapsed_s", isNumber},
                 {"chunks", isInteger}, {"gaps", isInteger}, {"disk_low", isBool}, {"tracks", isObject}},
                "status");
    const Json tracks = reply.value("tracks", Json::object());
    for (const auto& [name, track] : tracks.items())
        expectForms(track,
                    {{"state", isText}, {"device", isTextOrNull}, {"level_db", isNumber}, {"peak_db", isNumber},
                     {"digital_silence_s", isNumber}, {"down_reason", isTextOrNull}, {"down_detail", isTextOrNull}},
                    "track " + name);
}

// The "status" reply's extra keys, present in every reply.
void expectReplyForms(const Json& reply) {
    expectForms(reply, {{"recovered", isArrayOfObjects}, {"last_stop", isObjectOrNull}}, "status reply");
}

// A recording folder's manifest as the upload queue reads it, with every chunk file it lists.
Json readManifest(const fs::path& folder) {
    auto text = FileIO::readFile(folder / "manifest.json");
    auto manifest = text ? parseJson(*text) : std::nullopt;
    if (!manifest || !manifest->is_object()) {
        ADD_FAILURE() << "no manifest object in " << folder;
        return Json::object();
    }
    EXPECT_EQ(jsonString(*manifest, "recording_id"), folder.filename().string());
    const auto startedAt = jsonString(*manifest, "started_at");
    EXPECT_TRUE(startedAt && ISO::date(*startedAt)) << manifest->dump();
    EXPECT_TRUE(jsonBool(*manifest, "final").has_value());
    EXPECT_TRUE(isArrayOfObjects(manifest->value("chunks", Json())));
    return *manifest;
}

// A final manifest: a duration, both tracks' chunks numbered from 0 in track-then-seq order, each file
// there with the listed size and digest. Returns the chunk keys.
std::vector<ChunkKey> expectFinalManifest(const fs::path& folder, const Json& manifest) {
    EXPECT_EQ(jsonBool(manifest, "final"), true);
    EXPECT_GT(jsonNumber(manifest, "duration_s").value_or(0), 0) << manifest.dump();
    std::vector<ChunkKey> keys;
    std::map<std::string, int64_t> nextSeq;
    for (const Json& chunk : manifest.value("chunks", Json::array())) {
        const auto track = jsonString(chunk, "track");
        const auto seq = jsonInteger(chunk, "seq");
        const auto sha256 = jsonString(chunk, "sha256");
        const auto bytes = jsonInteger(chunk, "bytes");
        if (!track || !seq || !sha256 || !bytes) {
            ADD_FAILURE() << "chunk entry " << chunk.dump();
            continue;
        }
        EXPECT_TRUE(trackNames.contains(*track)) << *track;
        EXPECT_EQ(*seq, nextSeq[*track]++) << chunk.dump();
        if (!keys.empty()) {
            EXPECT_LE(keys.back().track, *track) << "chunks not sorted by track";
        }
        keys.push_back(ChunkKey{*track, *seq});
        const auto file = FileIO::readFile(folder / "chunks" / keys.back().fileName());
        if (!file) {
            ADD_FAILURE() << "no chunk file " << keys.back().fileName();
            continue;
        }
        EXPECT_EQ(static_cast<int64_t>(file->size()), *bytes) << chunk.dump();
        EXPECT_EQ(sha256Hex(*file), *sha256) << chunk.dump();
    }
    EXPECT_EQ(nextSeq.size(), 2u) << "chunks of both tracks: " << manifest.dump();
    return keys;
}

// A "subscribe" connection collecting the daemon's event lines on a thread of its own.
class Subscriber {
public:
    explicit Subscriber(const fs::path& socket) : fd_(Sock::connect(socket.string(), 3s)) {
        EXPECT_TRUE(Sock::writeLine(fd_, Json{{"cmd", "subscribe"}}));
        reader_ = std::thread([this] { read(); });
    }
    ~Subscriber() {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Json> lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    // The lines whose "event" is `event`.
    std::vector<Json> events(const std::string& event) const {
        std::vector<Json> out;
        for (const Json& line : lines())
            if (jsonString(line, "event") == event) out.push_back(line);
        return out;
    }

private:
    void read() {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t newline;
            while ((newline = buffer.find('\n')) != std::string::npos) {
                auto line = parseJson(std::string_view(buffer).substr(0, newline));
                buffer.erase(0, newline + 1);
                std::lock_guard guard(lock_);
                lines_.push_back(line ? *line : Json("unparsable line"));
            }
        }
    }

    int fd_;
    mutable std::mutex lock_;
    std::vector<Json> lines_;
    std::thread reader_;
};

// The application's side, set up as the application runs it: the recorder's executable, a data directory
// of its own, the private sound server in the environment a spawned daemon inherits. Both default devices
// ("virtmic" and the monitor of "speakers") hear a tone.
class RecorderContract : public ::testing::Test {
protected:
    RecorderContract() {
        for (const auto& [key, value] : sound.clientEnv()) ::setenv(key.c_str(), value.c_str(), 1);
        // No system bus: the daemon leaves the host's power management alone.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
        // One sine source per sink: a second loopback from the same one stays silent.
        sound.loadModule({"module-sine-source", "source_name=tone", "rate=48000", "frequency=660"});
        sound.loadModule({"module-loopback", "source=sinemic", "sink=micfeed", "latency_msec=20"});
        sound.loadModule({"module-loopback", "source=tone", "sink=speakers", "latency_msec=20"});
    }

    ~RecorderContract() override {
        if (daemonPID <= 0) return;
        try {
            client.request(Json{{"cmd", "quit"}}, 3s);
        } catch (const RecorderError&) {
        }
        // The client reaps the daemons it spawned; one that does not go is ended.
        if (!eventually([&] { return ::kill(daemonPID, 0) != 0; }, 10s)) ::kill(daemonPID, SIGKILL);
    }

    // ensureDaemon, and the answering daemon's pid.
    pid_t ensureDaemon() {
        client.ensureDaemon();
        auto ping = client.ping();
        EXPECT_TRUE(ping) << FileIO::readFile(client.logPath()).value_or("");
        const auto pid = ping ? jsonInteger(*ping, "pid") : std::nullopt;
        EXPECT_TRUE(pid && *pid > 0 && *pid <= INT_MAX);
        daemonPID = pid ? static_cast<pid_t>(*pid) : -1;
        return daemonPID;
    }

    // The status reply, its forms checked, as the application's status poll makes it.
    std::pair<Json, RecorderStatus> status() {
        Json reply = client.request(Json{{"cmd", "status"}}, 3s);
        EXPECT_EQ(jsonBool(reply, "ok"), true) << reply.dump();
        return {reply, RecorderStatus(reply)};
    }

    // Polls the status until `done` holds for it; the last status.
    RecorderStatus statusWhen(const std::function<bool(const RecorderStatus&)>& done) {
        RecorderStatus last;
        EXPECT_TRUE(eventually(
            [&] {
                last = status().second;
                return done(last);
            },
            20s))
            << "last state " << rawValue(last.state) << ", elapsed " << last.elapsed;
        return last;
    }

    static bool bothTracks(const RecorderStatus& s, TrackState state) {
        return s.tracks.size() == 2 && s.tracks.at("local_mic").state == state &&
               s.tracks.at("remote_audio").state == state;
    }

    // Starts a recording as the application does: its id and folder.
    std::pair<std::string, fs::path> start() {
        const Json reply = client.request(
            Json{{"cmd", "start"},
                 {"role", "teacher"},
                 {"language", "pt-BR"},
                 {"mode", "manual"},
                 {"app_version", "0.1.0"},
                 {"app_build", "7"},
                 {"signals", Json::array({Json{{"kind", "menu_button"}}})}},
            20s);
        EXPECT_EQ(jsonBool(reply, "ok"), true) << reply.dump();
        const std::string id = jsonString(reply, "recording_id").value_or("");
        const fs::path folder = jsonString(reply, "dir").value_or("");
        EXPECT_EQ(folder, dataDir / "recordings" / id);
        return {id, folder};
    }

    SoundServer sound;
    TempDir dir;
    const fs::path dataDir = dir / "data";
    RecorderClient client{dataDir, MORVAGLINT_RECORDER_PROGRAM};
    pid_t daemonPID = -1;
};

TEST_F(RecorderContract, ARecordingAsTheApplicationDrivesIt) {
    const pid_t pid = ensureDaemon();
    EXPECT_TRUE(fs::exists(client.logPath()));
    {
        const auto [reply, idle] = status();
        expectStatusForms(reply, false);
        expectReplyForms(reply);
        EXPECT_EQ(idle.state, RecorderState::idle);
        EXPECT_EQ(idle.micPermission, "authorized");
        EXPECT_TRUE(idle.tracks.empty());
        EXPECT_FALSE(idle.lastStopManifest);
        EXPECT_TRUE(idle.recovered.empty());
    }
    Subscriber subscriber(client.socketPath());

    // A call application holding the microphone, as the call detector sees it.
    auto call = sound.start({"parec", "-d", "virtmic", "--raw"}, {{"PULSE_PROP", "application.process.binary=zoom"}});
    const auto [id, folder] = start();
    EXPECT_EQ(jsonBool(readManifest(folder), "final"), false);

    const auto before = std::chrono::system_clock::now();
    // Taken while both tracks hear the tone: in their first seconds the server's loopbacks now and then
    // deliver exact zeros for a moment (up to 0.2 s, at the start of a stream and about 1.8 s after they
    // are loaded), which the recorder rightly reports as digital silence.
    const RecorderStatus recording = statusWhen([](const RecorderStatus& s) {
        return s.state == RecorderState::recording && bothTracks(s, TrackState::recording) && s.elapsed >= 1.5 &&
               !s.micApps.empty() &&
               std::all_of(s.tracks.begin(), s.tracks.end(),
                           [](const auto& track) { return track.second.digitalSilenceS == 0; });
    });
    {
        const auto [reply, parsed] = status();
        expectStatusForms(reply, true);
        expectReplyForms(reply);
    }
    EXPECT_EQ(recording.recordingID, id);
    EXPECT_EQ(recording.dir, folder.string());
    ASSERT_TRUE(recording.startedAt);
    EXPECT_LT(before - *recording.startedAt, 30s);
    EXPECT_EQ(recording.micPermission, "authorized");
    EXPECT_EQ(recording.micApps, (std::vector<MicApp>{MicApp("zoom", call->pid(), std::nullopt)}));
    EXPECT_FALSE(recording.diskLow);
    for (const auto& [name, track] : recording.tracks) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(track.device && !track.device->empty());
        EXPECT_GT(track.levelDB, -60);  // the tone
        EXPECT_GE(track.peakDB, track.levelDB);
        EXPECT_EQ(track.digitalSilenceS, 0);
        EXPECT_FALSE(track.downReason);
    }

    // The application started again finds the daemon of its own executable and leaves it recording.
    RecorderClient again(dataDir, MORVAGLINT_RECORDER_PROGRAM);
    again.ensureDaemon();
    EXPECT_EQ(jsonInteger(again.ping().value_or(Json::object()), "pid"), pid);

    const Json paused = client.request(Json{{"cmd", "pause"}}, 15s);
    EXPECT_EQ(paused, (Json{{"ok", true}}));
    statusWhen([](const RecorderStatus& s) { return s.state == RecorderState::paused; });
    // Long enough to leave a hole in both tracks, which must be declared.
    std::this_thread::sleep_for(500ms);
    const Json resumed = client.request(Json{{"cmd", "resume"}}, 15s);
    EXPECT_EQ(resumed, (Json{{"ok", true}}));
    statusWhen([](const RecorderStatus& s) {
        return s.state == RecorderState::recording && bothTracks(s, TrackState::recording);
    });

    const Json stopped = client.request(Json{{"cmd", "stop"}, {"ended_by", "user_stop"}}, 40s);
    ASSERT_EQ(jsonBool(stopped, "ok"), true) << stopped.dump();
    expectForms(stopped,
                {{"manifest", isText}, {"duration_s", isNumber}, {"chunks", isInteger}, {"gaps", isArrayOfObjects}},
                "stop reply");
    EXPECT_EQ(jsonString(stopped, "manifest"), (folder / "manifest.json").string());
    for (const Json& gap : stopped.value("gaps", Json::array()))
        expectForms(gap, {{"track", isText}, {"from", isNumber}, {"to", isNumber}, {"reason", isText}},
                    "stop gap");

    const auto [afterReply, after] = status();
    expectReplyForms(afterReply);
    EXPECT_EQ(after.state, RecorderState::idle);
    EXPECT_EQ(after.lastStopManifest, (folder / "manifest.json").string());
    EXPECT_FALSE(after.recordingID);

    const Json manifest = readManifest(folder);
    const auto chunks = expectFinalManifest(folder, manifest);
    EXPECT_EQ(jsonInteger(stopped, "chunks"), static_cast<int64_t>(chunks.size()));
    EXPECT_EQ(ISO::date(jsonString(manifest, "started_at").value_or("")), recording.startedAt);
    EXPECT_EQ(jsonString(manifest.value("detection", Json::object()), "ended_by"), "user_stop");

    // The subscriber heard the recording: its status ticks, every committed chunk, the pause and the stop.
    ASSERT_TRUE(eventually([&] { return !subscriber.events("stopped").empty(); }));
    const auto lines = subscriber.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), (Json{{"ok", true}, {"subscribed", true}}));
    const auto ticks = subscriber.events("status");
    ASSERT_FALSE(ticks.empty());
    for (const Json& tick : ticks) {
        expectStatusForms(tick, true);
        EXPECT_EQ(RecorderStatus(tick).recordingID, id);
    }
    std::vector<ChunkKey> committed;
    for (const Json& chunk : subscriber.events("chunk")) {
        expectForms(chunk, {{"track", isText}, {"seq", isInteger}, {"bytes", isInteger}}, "chunk event");
        committed.push_back(ChunkKey{jsonString(chunk, "track").value_or(""), jsonInteger(chunk, "seq").value_or(-1)});
    }
    std::sort(committed.begin(), committed.end(),
              [](const ChunkKey& a, const ChunkKey& b) { return std::tie(a.track, a.seq) < std::tie(b.track, b.seq); });
    EXPECT_EQ(committed, chunks);
    // Each declared gap was announced as it happened, the pause's on both tracks.
    std::set<std::string> pausedTracks;
    Json announced = Json::array();
    for (Json gap : subscriber.events("gap")) {
        if (jsonString(gap, "reason") == "paused_by_user") pausedTracks.insert(jsonString(gap, "track").value_or(""));
        gap.erase("event");
        announced.push_back(gap);
    }
    auto byTrack = [](const Json& a, const Json& b) {
        return std::tuple(a.value("track", ""), a.value("from", 0.0)) < std::tuple(b.value("track", ""), b.value("from", 0.0));
    };
    Json declared = stopped.value("gaps", Json::array());
    std::sort(announced.begin(), announced.end(), byTrack);
    std::sort(declared.begin(), declared.end(), byTrack);
    EXPECT_EQ(announced, declared);
    EXPECT_EQ(pausedTracks, trackNames) << stopped.dump();
    const Json stopEvent = subscriber.events("stopped").front();
    for (const char* key : {"manifest", "duration_s", "chunks", "gaps"}) EXPECT_EQ(stopEvent[key], stopped[key]) << key;
}

TEST_F(RecorderContract, TheTypedCallsCarryTheDaemonsOwnRefusals) {
    ensureDaemon();
    auto refusal = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const RecorderError& error) {
            return error.description();
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(client.status(3s).state, RecorderState::idle);
    EXPECT_EQ(refusal([&] { client.stop({.endedBy = "user_stop"}, 3s); }), "not recording");
    EXPECT_EQ(refusal([&] { client.stop({.endedBy = "lunch"}, 3s); }),
              "ended_by must be session_ended | user_stop | not_a_lesson | app_quit");
    EXPECT_EQ(refusal([&] { client.pause(3s); }), "not recording");
    EXPECT_EQ(refusal([&] {
                  client.start({.role = "parent", .language = "es", .mode = "manual", .appVersion = "0.1.0",
                                .appBuild = "7", .startSignals = {}},
                               3s);
              }),
              "role must be student or teacher");
    EXPECT_EQ(refusal([&] {
                  client.start({.role = "student", .language = "es", .mode = "auto", .appVersion = "0.1.0",
                                .appBuild = "7", .startSignals = {}},
                               3s);
              }),
              "auto start needs app_audio_input + schedule_window or user_confirm (no hidden recordings)");
    EXPECT_EQ(client.status(3s).state, RecorderState::idle);
}

TEST_F(RecorderContract, ACrashedRecordingReachesTheApplicationRecovered) {
    const pid_t first = ensureDaemon();
    const auto [id, folder] = start();
    statusWhen([](const RecorderStatus& s) { return bothTracks(s, TrackState::recording) && s.elapsed >= 2; });
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));

    // The status poll fails, the application starts a daemon, which finalizes the folder before it answers.
    EXPECT_THROW(client.request(Json{{"cmd", "status"}}, 3s), RecorderError);
    EXPECT_NE(ensureDaemon(), first);
    const auto [reply, idle] = status();
    expectReplyForms(reply);
    EXPECT_EQ(idle.state, RecorderState::idle);
    EXPECT_EQ(idle.recovered, (std::vector<std::string>{(folder / "manifest.json").string()}));
    EXPECT_FALSE(idle.lastStopManifest);

    const Json manifest = readManifest(folder);
    expectFinalManifest(folder, manifest);
    EXPECT_EQ(jsonString(manifest.value("detection", Json::object()), "ended_by"), "crash_recovery");
}

} // namespace
