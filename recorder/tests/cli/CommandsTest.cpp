/*
 * Tests the command-line client against a scripted daemon on a real Unix socket in a temporary
 * data folder. The tests cover the request each command sends, how replies become text or JSON and
 * an exit status, how failed exchanges are reported, and what start, status and quit do when no
 * daemon or sound server answers. ScriptedDaemon serves one request per connection on its own
 * thread, logs the requests other than pings, and answers with raw text chosen by the test. run
 * adds --data-dir, so the client finds that socket.
 */
#include "recorder/cli/Cmd.h"
#include "recorder/cli/Commands.h"
#include "recorder/cli/Socket.h"

#include "HangGuard.h"
#include "TempDir.h"
#include "core/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace morvaglint::recorder;

namespace {

// A daemon stand-in on a real socket: each connection brings one request line, gets `respond`'s raw text
// back (any number of lines, or nothing) and is closed.
class ScriptedDaemon {
public:
    using Respond = std::function<std::string(const Json& request)>;

    // dir is declared before the other members and so already exists here; the socket listens
    // before the thread starts, so a client can connect at once.
    explicit ScriptedDaemon(Respond respond) : respond_(std::move(respond)) {
        listenFD_ = UnixSocket::listen(dir.path / "recorder.sock");
        thread_ = std::thread([this] { serve(); });
    }
    // The thread notices stop_ within one 20 ms poll, so the join waits at most about that long
    // plus any exchange in progress.
    ~ScriptedDaemon() {
        stop_ = true;
        thread_.join();
        ::close(listenFD_);
    }

    // Appended last so that, with the last value of a repeated option kept, this folder wins over
    // any --data-dir the test gave.
    Args args(std::vector<std::string> words) const {
        words.push_back("--data-dir");
        words.push_back(dir.path.string());
        return Args(words);
    }
    // The requests other than pings, in arrival order.
    std::vector<Json> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    fixtures::TempDir dir;

private:
    void serve() {
        while (!stop_) {
            pollfd p{listenFD_, POLLIN, 0};
            // The short poll timeout lets the loop check stop_ often instead of blocking in
            // accept.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listenFD_, nullptr, nullptr);
            if (fd < 0) continue;
            UnixSocket::LineReader reader(fd);
            // Waits up to 5 s for the request line; a connection that sends none is closed without
            // a reply.
            if (auto line = reader.nextLine(5.0)) {
                const Json request = Json::parse(*line);
                // Pings are answered but not logged, so requests() holds only what the command
                // itself sent.
                if (request.value("cmd", "") != "ping") {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                const std::string reply = respond_(request);
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    Respond respond_;
    int listenFD_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Json> requests_;
};

// One compact JSON object per line, as the exchange reads replies line by line.
std::string line(const Json& j) { return j.dump() + "\n"; }

// Answers pings, and everything else with `reply`.
ScriptedDaemon::Respond answering(std::string reply) {
    // The ping reply carries ok true, which is what makes the daemon count as alive.
    return [reply](const Json& request) {
        return request.value("cmd", "") == "ping" ? line({{"ok", true}, {"pid", 1}, {"version", "0.1.0"}}) : reply;
    };
}

struct Outcome {
    int status;
    std::string out;
};

Outcome run(ScriptedDaemon& daemon, std::vector<std::string> words) {
    std::ostringstream out;
    const int status = Commands::runClient(daemon.args(std::move(words)), out, "/nonexistent/recorder");
    return {status, out.str()};
}

} // namespace

// The default ended_by is user_stop, and any other value is sent unchecked. --json never reaches
// the request. simulate-sleep sends 20 s when the value is missing, not a number or infinite, and
// caps a huge one at maxSeconds.
TEST(Commands, RequestsOfEachCommand) {
    struct Case {
        std::vector<std::string> words;
        Json request;
    };
    const std::vector<Case> cases{
        {{"stop"}, {{"cmd", "stop"}, {"ended_by", "user_stop"}}},
        {{"stop", "--ended-by", "not_a_lesson"}, {{"cmd", "stop"}, {"ended_by", "not_a_lesson"}}},
        {{"stop", "--ended-by", "anything"}, {{"cmd", "stop"}, {"ended_by", "anything"}}},
        {{"pause"}, {{"cmd", "pause"}}},
        {{"resume", "--json"}, {{"cmd", "resume"}}},
        {{"quit"}, {{"cmd", "quit"}}},
        {{"status"}, {{"cmd", "status"}}},
        {{"simulate-sleep"}, {{"cmd", "simulate_sleep"}, {"seconds", 20.0}}},
        {{"simulate-sleep", "--seconds", "5"}, {{"cmd", "simulate_sleep"}, {"seconds", 5.0}}},
        {{"simulate-sleep", "--seconds", "2.5"}, {{"cmd", "simulate_sleep"}, {"seconds", 2.5}}},
        {{"simulate-sleep", "--seconds", "abc"}, {{"cmd", "simulate_sleep"}, {"seconds", 20.0}}},
        {{"simulate-sleep", "--seconds", "inf"}, {{"cmd", "simulate_sleep"}, {"seconds", 20.0}}},
        {{"simulate-sleep", "--seconds", "1e9"}, {{"cmd", "simulate_sleep"}, {"seconds", Commands::maxSeconds}}},
        {{"recover"}, {{"cmd", "recover"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front() + " " + std::to_string(c.words.size()));
        // A new daemon per case, so its request list holds that case's request alone.
        ScriptedDaemon daemon(answering(line({{"ok", true}})));
        run(daemon, c.words);
        ASSERT_EQ(daemon.requests().size(), 1u);
        EXPECT_EQ(daemon.requests()[0], c.request);
    }
}

TEST(Commands, StartRequest) {
    // The milliseconds of this time appear unchanged in the signal's "at".
    const WallTime at = ISOTime::date("2026-03-02T09:00:00.250Z").value();
    const Json defaults = Commands::startRequest(Args(std::vector<std::string>{"start"}), at);
    EXPECT_EQ(defaults, Json::parse(R"J({"cmd":"start","role":"student","language":"es","app_build":"cli",
        "signals":[{"kind":"menu_button","at":"2026-03-02T09:00:00.250Z","detail":"morvaglint-recorder start (CLI)"}]})J"));
    const Json given = Commands::startRequest(Args(std::vector<std::string>{"start", "--role", "teacher", "--language", "pt-BR"}), at);
    EXPECT_EQ(given["role"], "teacher");
    EXPECT_EQ(given["language"], "pt-BR");
    // An option given as the last word is sent empty, for the daemon to refuse; a value may look like a flag.
    EXPECT_EQ(Commands::startRequest(Args(std::vector<std::string>{"start", "--role"}), at)["role"], "");
    const Args flagLike(std::vector<std::string>{"start", "--role", "--json"});
    EXPECT_EQ(Commands::startRequest(flagLike, at)["role"], "--json");
    // The flag is absent because "--json" was taken as the value of --role.
    EXPECT_FALSE(flagLike.flag("--json"));
}

// A missing or malformed value (empty, leading space, a unit suffix, nan, -inf, or 1e400, which
// overflows) gives none. Negative values are raised to 0 and large finite ones lowered to the cap,
// so "-3" gives 0 and "1e12" gives maxSeconds.
TEST(Commands, SecondsOption) {
    struct Case {
        std::vector<std::string> words;
        std::optional<double> value;
    };
    const std::vector<Case> cases{
        {{"x"}, std::nullopt},
        {{"x", "--hold", "8"}, 8},
        {{"x", "--hold", "0.5"}, 0.5},
        {{"x", "--hold", "-3"}, 0},
        {{"x", "--hold", "1e12"}, Commands::maxSeconds},
        {{"x", "--hold", ""}, std::nullopt},
        {{"x", "--hold", " 5"}, std::nullopt},
        {{"x", "--hold", "5s"}, std::nullopt},
        {{"x", "--hold", "nan"}, std::nullopt},
        {{"x", "--hold", "-inf"}, std::nullopt},
        {{"x", "--hold", "1e400"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Commands::secondsOption(Args(c.words), "--hold", Commands::maxSeconds), c.value) << c.words.back();
}

// ok false gives status 1 and "error: <error>", or the reply itself with --json. The cases also
// fix what the client prints for a non-boolean ok and for reports that are not a list.
TEST(Commands, RepliesPrintedAsTextOrJSONWithTheExitStatus) {
    struct Case {
        std::vector<std::string> words;
        std::string reply;  // raw lines after the ping
        int status;
        std::string out;
    };
    const std::vector<Case> cases{
        {{"pause"}, R"({"ok":true})" "\n", 0, "ok\n"},
        {{"pause"}, R"({"error":"not recording","ok":false})" "\n", 1, "error: not recording\n"},
        {{"pause", "--json"}, R"({"error":"not recording","ok":false})" "\n", 1,
         "{\n  \"error\": \"not recording\",\n  \"ok\": false\n}\n"},
        // Lines that are not objects come before the reply and are skipped.
        {{"resume"}, "hello\n[1]\n\n" R"({"ok":true})" "\n", 0, "ok\n"},
        // Only a boolean false fails.
        {{"quit"}, R"({"ok":"no"})" "\n", 0, "error: ?\n"},
        {{"stop"}, R"({"ok":true,"duration_s":12.5,"chunks":2,"manifest":"/d/recordings/x/manifest.json","gaps":[]})" "\n",
         0, "stopped: 12.5 s, 2 chunks\n  manifest /d/recordings/x/manifest.json\n"},
        {{"status", "--json"}, R"({"ok":true,"state":"idle","url":"a/b"})" "\n", 0,
         "{\n  \"ok\": true,\n  \"state\": \"idle\",\n  \"url\": \"a/b\"\n}\n"},
        {{"recover"}, R"({"ok":true,"reports":[{"summary":"r1: recovered","notes":["n"]}]})" "\n", 0, "r1: recovered\n  n\n"},
        {{"recover", "--json"}, R"({"ok":false,"reports":"none"})" "\n", 0, "{\n  \"reports\": []\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedDaemon daemon(answering(c.reply));
        const Outcome r = run(daemon, c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Commands, ExchangeFailures) {
    {
        // Accepting and closing without a reply is reported as no answer, not as a connection
        // error.
        ScriptedDaemon closesAtOnce(answering(""));
        try {
            run(closesAtOnce, {"pause"});
            ADD_FAILURE();
        } catch (const CLIError& e) {
            EXPECT_EQ(e.description(), "no answer from the daemon");
        }
    }
    {
        // Listening, never accepting: the wait per line runs out.
        fixtures::TempDir dir;
        // A listening socket that never accepts still lets the connect succeed, so both calls fail
        // only when the 0.1 s wait for a line runs out.
        const int fd = UnixSocket::listen(dir.path / "recorder.sock");
        const Args args(std::vector<std::string>{"pause", "--data-dir", dir.path.string()});
        EXPECT_FALSE(Cmd::daemonAlive(args, 0.1));
        try {
            Cmd::exchange(args, Json{{"cmd", "pause"}}, 0.1);
            ADD_FAILURE();
        } catch (const CLIError& e) {
            EXPECT_EQ(e.description(), "no answer from the daemon");
        }
        ::close(fd);
    }
    {
        // With no socket file at all, the client throws with the connect error, naming the path
        // and the system's error text.
        fixtures::TempDir dir;
        const Args args(std::vector<std::string>{"stop", "--data-dir", dir.path.string()});
        try {
            Commands::runClient(args, std::cout, "/nonexistent");
            ADD_FAILURE();
        } catch (const CLIError& e) {
            EXPECT_EQ(e.description(), "connect " + (dir.path / "recorder.sock").string() + ": No such file or directory");
        }
    }
}

// Only ok exactly true counts: junk lines before the reply are skipped, ok 1 and an empty reply do
// not count, and no socket at all gives false.
TEST(Commands, DaemonAliveOnlyForOkTrue) {
    struct Case {
        std::string reply;
        bool alive;
    };
    for (const Case& c : std::vector<Case>{{R"({"ok":true,"pid":3})" "\n", true},
                                          {"junk\n" R"({"ok":true})" "\n", true},
                                          {R"({"ok":false,"error":"x"})" "\n", false},
                                          {R"({"ok":1})" "\n", false},
                                          {"", false}}) {
        // c is captured by reference, which holds because the daemon is destroyed before the loop
        // moves on.
        ScriptedDaemon daemon([&](const Json&) { return c.reply; });
        EXPECT_EQ(Cmd::daemonAlive(daemon.args({"status"})), c.alive) << c.reply;
    }
    fixtures::TempDir none;
    EXPECT_FALSE(Cmd::daemonAlive(Args(std::vector<std::string>{"status", "--data-dir", none.path.string()})));
}

// status without a daemon still exits 0, with a plain line or a no_daemon object, and --watch
// changes nothing here.
TEST(Commands, StatusWithoutADaemonAndWatch) {
    fixtures::TempDir none;
    for (const auto& [json, expected] : std::vector<std::pair<bool, std::string>>{
             {false, "daemon not running\n"}, {true, "{\n  \"state\": \"no_daemon\"\n}\n"}}) {
        std::vector<std::string> words{"status", "--watch", "--data-dir", none.path.string()};
        if (json) words.push_back("--json");
        std::ostringstream out;
        EXPECT_EQ(Commands::runClient(Args(words), out, "/nonexistent"), 0);
        EXPECT_EQ(out.str(), expected);
    }

    // Watching prints every line as it came, made valid UTF-8, until the daemon closes.
    ScriptedDaemon daemon(answering("{\"ok\":true,\"subscribed\":true}\n{\"event\":\"status\"}\nnot json \xff\xfe end\n"));
    const Outcome r = run(daemon, {"status", "--watch", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\":true,\"subscribed\":true}\n{\"event\":\"status\"}\nnot json \uFFFD\uFFFD end\n");
    EXPECT_EQ(daemon.requests(), (std::vector<Json>{Json{{"cmd", "subscribe"}}}));
}

TEST(Commands, StartChecksTheSocketPathBeforeAnything) {
    fixtures::TempDir dir;
    // 120 characters push the socket path past what a Unix socket address can hold, so start must
    // fail before it creates the folder or prints anything.
    const auto longDir = dir.path / std::string(120, 'd');
    std::ostringstream out;
    EXPECT_THROW(Commands::runClient(Args(std::vector<std::string>{"start", "--data-dir", longDir.string()}), out, "/bin/true"),
                 CLIError);
    EXPECT_FALSE(std::filesystem::exists(longDir));
    EXPECT_EQ(out.str(), "");
}

// A recorder.log that is no regular file stops the start before anything runs, with the status 1 of a
// failed command: a FIFO would hold the open forever, a link would send the daemon's output wherever it
// points.
TEST(Commands, StartRefusesALogThatIsNoRegularFile) {
    namespace fs = std::filesystem;
    namespace files = morvaglint::recorder::testing;
    using files::NotAFile;
    // If opening the FIFO blocks, the guard ends the program within its limit instead of letting
    // the suite hang.
    fixtures::HangGuard guard;
    const std::pair<NotAFile, std::string> cases[] = {
        {NotAFile::fifo, "not a regular file"},
        {NotAFile::link, "Too many levels of symbolic links"},
        {NotAFile::folder, "not a regular file"},
    };
    for (const auto& [kind, reason] : cases) {
        SCOPED_TRACE(files::describe(kind));
        fixtures::TempDir dir;
        const fs::path dataDir = dir.path / "data", log = dataDir / "recorder.log", outside = dir.path / "outside";
        fs::create_directory(dataDir);
        files::writeText(outside, "kept\n");
        plant(kind, log, outside);
        // symlink_status does not follow the link, so the later check proves the planted entry
        // itself was left as it was.
        const fs::file_type before = fs::symlink_status(log).type();
        std::ostringstream out;
        try {
            Commands::runClient(Args(std::vector<std::string>{"start", "--data-dir", dataDir.string()}), out,
                                "/bin/true");
            ADD_FAILURE();
        } catch (const CLIError& e) {
            EXPECT_EQ(e.description(), "open " + log.string() + ": " + reason);
        }
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(fs::symlink_status(log).type(), before);
        EXPECT_EQ(files::readText(outside), "kept\n");
        // Nothing besides the planted entry appears in the data folder.
        EXPECT_EQ(files::listing(dataDir), std::vector<std::string>{"recorder.log"});
    }
}

// Keys come out sorted ("a", "b", "list") with two-space indents; a value JSON cannot hold, such
// as NaN, makes it print nothing at all.
TEST(Commands, PrintJSON) {
    std::ostringstream out;
    Cmd::printJSON(Json{{"b", 1}, {"a", Json{{"path", "/x/y"}, {"n", 2.5}}}, {"list", Json::array({1, "two"})}}, out);
    EXPECT_EQ(out.str(), "{\n  \"a\": {\n    \"n\": 2.5,\n    \"path\": \"/x/y\"\n  },\n  \"b\": 1,\n  \"list\": [\n    1,\n"
                         "    \"two\"\n  ]\n}\n");
    std::ostringstream none;
    Cmd::printJSON(Json{{"x", std::nan("")}}, none);
    EXPECT_EQ(none.str(), "");
}

// The text is 22 lines with no final newline, and each command starts a line indented by two
// spaces.
TEST(Commands, Usage) {
    const std::string usage = Commands::usage();
    std::vector<std::string> lines;
    std::istringstream in(usage);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_NE(usage.back(), '\n');
    EXPECT_EQ(lines[0], "morvaglint-recorder 0.1.0 \u2014 Morvaglint native recorder (two tracks: local_mic + remote_audio)");
    EXPECT_EQ(lines[2], "usage: morvaglint-recorder <command> [options]");
    EXPECT_EQ(lines[19], "options: --data-dir <dir>   (default: ${XDG_DATA_HOME:-~/.local/share}/Morvaglint,");
    EXPECT_EQ(lines[20], "                             env MORVAGLINT_DATA_DIR)");
    EXPECT_EQ(lines[21], "         --json             machine-readable output");
    for (const char* command : {"start", "stop", "pause", "status", "recover", "selftest", "devices", "daemon", "quit",
                                "simulate-sleep", "simulate-device-change"}) {
        EXPECT_NE(usage.find(std::string("\n  ") + command), std::string::npos) << command;
    }
}

// "quit" finds nothing to stop when nothing listens: no socket at all, or the one a crashed daemon left.
TEST(Commands, QuitWithoutADaemonSaysSoLikeStatus) {
    // Closing a listening socket leaves its file behind with nobody listening, as after a crash.
    fixtures::TempDir none, crashed;
    ::close(UnixSocket::listen(crashed.path / "recorder.sock")); // the file stays, nobody listens
    for (const fixtures::TempDir* dir : {&none, &crashed}) {
        for (bool json : {false, true}) {
            std::vector<std::string> words{"quit", "--data-dir", dir->path.string()};
            if (json) words.push_back("--json");
            std::ostringstream out;
            // Unlike status, which exits 0 without a daemon, quit exits 1 in both cases while
            // printing the same text.
            EXPECT_EQ(Commands::runClient(Args(words), out, "/nonexistent"), 1) << dir->path;
            EXPECT_EQ(out.str(), json ? "{\n  \"state\": \"no_daemon\"\n}\n" : "daemon not running\n") << dir->path;
        }
    }
    // The commands that act on a recording still fail on the socket's error.
    try {
        std::ostringstream out;
        Commands::runClient(Args(std::vector<std::string>{"pause", "--data-dir", crashed.path.string()}), out, "/x");
        ADD_FAILURE();
    } catch (const CLIError& e) {
        // The leftover socket file turns the error into "Connection refused" instead of "No such
        // file or directory".
        EXPECT_EQ(e.description(), "connect " + (crashed.path / "recorder.sock").string() + ": Connection refused");
    }
}

// A start without a sound server is a recording all the same (exit 0), but it says at once that nothing is
// captured yet and why, beside the result.
TEST(Commands, StartSaysWhenNoSoundServerAnswers) {
    // The track state a status reply shows when the sound server cannot be reached.
    const Json down{{"state", "down"},
                    {"down_reason", "stream_error"},
                    {"down_detail", "cannot connect to the sound server: Connection refused"}};
    const Json ok{{"state", "recording"}};
    for (const bool reachable : {false, true}) {
        // Replies depend on the command: ping is answered ok, status reports both tracks down or
        // recording as the case needs, and start returns the recording's id and folder.
        ScriptedDaemon daemon([&](const Json& request) {
            const std::string cmd = request.value("cmd", "");
            if (cmd == "ping") return line({{"ok", true}});
            if (cmd == "status")
                return line({{"ok", true},
                             {"state", "recording"},
                             {"tracks", {{"local_mic", reachable ? ok : down}, {"remote_audio", reachable ? ok : down}}}});
            return line({{"ok", true}, {"recording_id", "r1"}, {"dir", "/d/r1"}});
        });
        std::ostringstream out, err;
        // The fourth stream receives the warning while out keeps only the result; the exit status
        // is 0 whether or not a sound server answers.
        EXPECT_EQ(Commands::runClient(daemon.args({"start"}), out, "/nonexistent", err), 0);
        EXPECT_EQ(out.str(), "recording r1\n  dir /d/r1\n");
        EXPECT_EQ(err.str(), reachable ? ""
                                       : "morvaglint-recorder: no sound server is reachable (Connection refused): "
                                         "nothing is captured yet; the recorder keeps trying and records as soon "
                                         "as one answers\n");
    }
}
