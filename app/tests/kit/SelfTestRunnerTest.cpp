/*
 * Exercises both halves of SelfTestRunner. parse turns the recorder's selftest text and exit code
 * into a Result holding per-track verdicts and the kept lines. runBlocking launches a recorder
 * binary, collects its output and stops it on a time limit or a stop request. The run tests drive
 * a fake recorder, named by MORVAGLINT_FAKE_RECORDER, through a JSON script written into the data
 * directory. They check both the returned Result and the lines in the app log that SetUp points at
 * each test's own TempDir.
 */
#include "app/kit/recorder/SelfTestRunner.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Json.h"
#include "app/kit/support/Log.h"
#include "kit/TestSupport.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::SelfTestRunner;
using morvaglint::app::test::TempDir;
using namespace std::chrono_literals;

namespace {

// Shared preamble with no verdict lines; it only adds three kept lines, so "pass" counts 3 +
// baseline + two verdicts + RESULT = 7 lines, with the blank lines dropped.
const std::string header = "Morvaglint recorder selftest (15 s) — PC, linux 12.0.0\n"
                           "  output device: Null Output\n  input device:  Virtual Mic\n";

// A missing log file reads as empty, which is how the missing-recorder test sees that nothing was
// logged.
std::string appLog(const TempDir& dir) { return FileIO::readFile(dir / "log/app.log").value_or(""); }

} // namespace

TEST(SelfTestRunner, ParseReadsVerdictsAtColumnZeroAndKeepsNonBlankLines) {
    struct Case {
        const char* name;
        std::string output;
        int32_t exit;
        std::optional<bool> mic, remote;
        // mic and remote are nullopt when no verdict line for that track is read; lines is the
        // expected count of kept lines.
        size_t lines;
    };
    // A verdict is read only when capital PASS or FAIL opens the line, followed by two spaces and
    // the track name. The "indented and case" case keeps three lines, dropping the whitespace-only
    // one, but reads no verdict. With several verdicts for a track, the last one wins. In
    // "permission" the mic verdict comes out false although no local_mic line is present.
    const Case cases[] = {
        {"pass", header + "\n  remote_audio: baseline -90.0 dBFS\n\nPASS  remote_audio hears the output\n"
                          "PASS  local_mic records (Virtual Mic, room level -60.0 dBFS)\n\nRESULT: PASS\n",
         0, true, true, 7},
        {"permission", header + "FAIL  remote_audio did not pick up the test tone\n"
                                "FAIL  microphone permission is denied.\n      Fix: Settings\nRESULT: FAIL\n",
         2, false, false, 7},
        {"refusal", header + "FAIL  a recording is in progress — stop it first\n", 1, std::nullopt, std::nullopt, 4},
        {"empty", "", 1, std::nullopt, std::nullopt, 0},
        {"later wins", "PASS  local_mic a\nFAIL  local_mic b\nFAIL  remote_audio c\nPASS  remote_audio d\n", 0,
         false, true, 4},
        {"indented and case", "  PASS  local_mic x\nPass  remote_audio y\nPASS local_mic z\n \t \n", 1, std::nullopt,
         std::nullopt, 3},
        {"no final newline", "PASS  remote_audio ok", 0, std::nullopt, true, 1},
    };
    // passed() and permissionProblem() follow the exit code alone here. For example, "later wins"
    // has a false mic verdict but exit 0, so it still passes.
    for (const auto& c : cases) {
        Result r = parse(c.output, c.exit);
        EXPECT_EQ(r.micOK, c.mic) << c.name;
        EXPECT_EQ(r.remoteOK, c.remote) << c.name;
        EXPECT_EQ(r.lines.size(), c.lines) << c.name;
        EXPECT_EQ(r.exitCode, c.exit) << c.name;
        EXPECT_EQ(r.passed(), c.exit == 0) << c.name;
        EXPECT_EQ(r.permissionProblem(), c.exit == 2) << c.name;
    }
    // Kept lines keep their leading spaces and lose only the trailing newline.
    auto kept = parse("  written: 1 chunks\nRESULT: PASS\n", 0).lines;
    EXPECT_EQ(kept, (std::vector<std::string>{"  written: 1 chunks", "RESULT: PASS"}));
}

// Each test gets a fresh TempDir, so scripts, argument files and log lines from one test never
// reach another.
class SelfTestRun : public testing::Test {
protected:
    void SetUp() override { AppLog::shared().configure(dir / "log"); }
    void script(const Json& config) { FileIO::atomicWrite(config.dump(), dir / "data/fake-selftest.json"); }
    // limit is how long the child may run before SIGTERM; grace is how long it then has before
    // SIGKILL, as the two hang tests show.
    Result runFake(std::chrono::milliseconds limit = 30s, std::chrono::milliseconds grace = 2s) {
        return runBlocking(MORVAGLINT_FAKE_RECORDER, dir / "data", 15, limit, grace);
    }
    TempDir dir;
};

// The fake writes its argv to fake-selftest-args.json, which pins the exact command line: the
// binary, selftest, --seconds 15 and --data-dir with the data directory.
TEST_F(SelfTestRun, ReadsBothStreamsExitStatusAndArguments) {
    script({{"output", header + "PASS  remote_audio hears\nPASS  local_mic records\nRESULT: PASS\n"},
            {"stderr", "morvaglint-recorder: note on stderr\n"},
            {"exit", 0}});
    Result r = runFake();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.micOK, true);
    EXPECT_EQ(r.remoteOK, true);
    // The stderr note comes out as the last kept line, after the stdout lines.
    EXPECT_EQ(r.lines.back(), "morvaglint-recorder: note on stderr");
    auto args = parseJson(*FileIO::readFile(dir / "data/fake-selftest-args.json"));
    EXPECT_EQ(*args, Json({MORVAGLINT_FAKE_RECORDER, "selftest", "--seconds", "15", "--data-dir",
                           (dir / "data").string()}));
    EXPECT_NE(appLog(dir).find(" selftest: exit 0 mic=true remote=true\n"), std::string::npos) << appLog(dir);
}

// Both runs share one fixture and one log, so the final find only has to locate the refusal's log
// line among both.
TEST_F(SelfTestRun, PermissionProblemAndRefusal) {
    script({{"output", "FAIL  remote_audio is digital silence\nFAIL  microphone permission is denied.\n"},
            {"exit", 2}});
    Result denied = runFake();
    // Exit 2 is what makes permissionProblem() true.
    EXPECT_TRUE(denied.permissionProblem());
    EXPECT_EQ(denied.micOK, false);
    EXPECT_EQ(denied.remoteOK, false);

    script({{"output", header + "FAIL  a recording is in progress — stop it first\n"}, {"exit", 1}});
    Result refused = runFake();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_FALSE(refused.passed());
    // The refusal prints no verdict lines, so both verdicts stay nullopt and are logged as none.
    EXPECT_EQ(refused.micOK, std::nullopt);
    EXPECT_NE(appLog(dir).find(" selftest: exit 1 mic=none remote=none\n"), std::string::npos) << appLog(dir);
}

TEST_F(SelfTestRun, OutputThatIsNotUTF8IsReplacedNotFatal) {
    // The script has no output field; the raw bytes go into fake-selftest-output instead, since a
    // JSON string could not carry them.
    script({{"exit", 0}});
    FileIO::atomicWrite("PASS  local_mic \xff\xfe ok\n", dir / "data/fake-selftest-output");
    Result r = runFake();
    EXPECT_EQ(r.micOK, true);
    // Each of the two invalid bytes becomes its own replacement character, while the rest of the
    // line and the mic verdict survive.
    EXPECT_EQ(r.lines, std::vector<std::string>{"PASS  local_mic \xEF\xBF\xBD\xEF\xBF\xBD ok"});
}

TEST_F(SelfTestRun, AMissingRecorderGives127AndLogsNothing) {
    // When the start fails, the result is exit 127 and a single line with a fixed localized
    // prefix, and no log line is written.
    Result r = runBlocking(dir / "no-such-recorder", dir / "data", 15, 30s);
    EXPECT_EQ(r.exitCode, 127);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_TRUE(r.lines[0].starts_with("не удалось запустить проверку: ")) << r.lines[0];
    EXPECT_EQ(r.micOK, std::nullopt);
    EXPECT_EQ(appLog(dir), "");
}

// The limit leaves a stand-in started under a sanitizer and a loaded machine time to set itself up.
TEST_F(SelfTestRun, AHungChildIsStoppedWithSIGTERMAfterTheLimit) {
    script({{"output", "PASS  local_mic ok\n"}, {"hang", true}});
    // The child prints a mic verdict and then hangs. It is stopped after the 3 s limit, the
    // reported exit code is the signal number, and output read before the stop still counts.
    Result r = runFake(3s, 300ms);
    EXPECT_EQ(r.exitCode, SIGTERM);
    EXPECT_EQ(r.micOK, true);
    EXPECT_NE(appLog(dir).find("selftest: no result after 3.0 s (a 15 s test), stopping it"), std::string::npos)
        << appLog(dir);
    // For a 15-second test the default limit is 75 s.
    EXPECT_EQ(timeLimit(15), 75s);
}

TEST_F(SelfTestRun, AChildIgnoringSIGTERMIsKilled) {
    script({{"output", "started\n"}, {"hang", true}, {"ignore_term", true}});
    // With SIGTERM ignored, the child outlives the 300 ms grace and is killed; the exit code is
    // SIGKILL's number.
    EXPECT_EQ(runFake(3s, 300ms).exitCode, SIGKILL);
}

TEST_F(SelfTestRun, AGrandchildHoldingTheOutputCannotHangTheRunner) {
    script({{"output", "PASS  remote_audio ok\n"}, {"grandchild", true}});
    // The grandchild keeps the output open, yet the result is the child's own exit 0 rather than
    // the SIGTERM that ending at the 3 s limit would give.
    Result r = runFake(3s, 300ms);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.remoteOK, true);
}

TEST_F(SelfTestRun, AStopEndsTheChildLongBeforeTheLimit) {
    // Asked before the start and while the child runs (once it printed, so it is past its set-up).
    for (const bool whileRunning : {false, true}) {
        script({{"output", "PASS  local_mic ok\n"}, {"hang", true}});
        // The args file is removed each round, so the stopper waits for this round's child and not
        // the previous one.
        std::filesystem::remove(dir / "data/fake-selftest-args.json");
        std::stop_source stop;
        if (!whileRunning) stop.request_stop();
        // The jthread's own token is requested when it is destroyed, which ends the yield loop if
        // runBlocking returns before the args file appears.
        std::jthread stopper([&](std::stop_token gone) {
            if (!whileRunning) return;
            while (!gone.stop_requested() && !std::filesystem::exists(dir / "data/fake-selftest-args.json"))
                std::this_thread::yield();
            stop.request_stop();
        });
        const auto began = std::chrono::steady_clock::now();
        // The 600 s limit is far beyond the test's own timing check, so only the stop can end the
        // child in time.
        Result r = runBlocking(MORVAGLINT_FAKE_RECORDER, dir / "data", 15, 600s, 300ms, stop.get_token());
        EXPECT_EQ(r.exitCode, SIGTERM) << whileRunning;
        // Far below the limit: the stop does not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << whileRunning;
        EXPECT_NE(appLog(dir).find("selftest: no longer wanted, stopping it"), std::string::npos) << appLog(dir);
    }
}
