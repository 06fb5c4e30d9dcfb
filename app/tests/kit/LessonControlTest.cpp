/*
 * Tests LessonControl on its own, with a fake clock and two executors that the test's thread pumps
 * by hand. A status request runs on the recorder executor, and its answer reaches the machine only
 * when the main executor runs. The first test checks that polling keeps a one-second rhythm, that
 * a slow answer makes the missed deadlines collapse into a single one, and that one log line
 * reports the gap. The second test checks that a discard waits for the stop's reply, and is
 * dropped when that stop fails.
 */
#include "app/kit/lesson/LessonControl.h"

#include "kit/LessonTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// The unit alone, its main and recorder executors each a manual one on one clock, pumped by the test's
// thread; the daemon scripted; what the lesson does to the uploads kept as lines in `uploads`.
struct LessonUnitFixture {
    TempDir data;
    LogCapture log{data / "app"};
    ManualClock clock;
    ManualExecutor main{clock};
    ManualExecutor recorderQ{clock};
    Journal journal;
    std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>(journal);
    std::shared_ptr<ScriptedRecorder> recorder = std::make_shared<ScriptedRecorder>();
    std::vector<std::string> uploads;
    std::unique_ptr<LessonControl> lesson;

    LessonUnitFixture() {
        main.runPending(); // the test's thread is the main executor's
        daemon->dirBase = "/recordings";
        // The scripted recorder hands every request to the scripted daemon. The lambda holds its
        // own copy of the shared pointer.
        recorder->setAnswer([daemon = daemon](const Json& request) { return daemon->answer(request); });
        lesson = std::make_unique<LessonControl>(LessonControl::Seams{.main = main,
                                                                      .recorderQ = recorderQ,
                                                                      .clock = clock,
                                                                      .recorder = recorder,
                                                                      .recordingsDir = "/recordings",
                                                                      .appVersion = "1.2.0",
                                                                      .appBuild = "12"});
        LessonControl::Hooks hooks;
        // Each enqueue is kept as "enqueue <id> <dir>", so a test can compare the whole order of
        // upload actions as plain strings.
        hooks.enqueue = [this](const std::string& id, const std::string& dir) {
            uploads.push_back("enqueue " + id + " " + dir);
        };
        // The second argument is ignored, so a discard line holds only the recording id.
        hooks.discard = [this](const std::string& id, std::optional<std::string>) {
            uploads.push_back("discard " + id);
        };
        lesson->setHooks(std::move(hooks));
    }
    // Runs what is due on every executor, and what that posts, until nothing is left.
    void settle() {
        // runPending is added up as a count here. The loop stops only after a pass in which
        // neither executor ran anything. The recorder executor goes first, so what it posts to
        // main runs in the same pass.
        while (recorderQ.runPending() + main.runPending() > 0) {
        }
    }
    // Time moves through the recorder executor, which runs the polling; settle then drains what
    // the due tasks posted on either executor.
    void advance(std::chrono::nanoseconds by) {
        recorderQ.advance(by);
        settle();
    }
    // The lock guards the recorder's list of commands while the "status" entries in it are
    // counted.
    size_t statusRequests() {
        std::lock_guard guard(recorder->lock);
        return size_t(std::count(recorder->commands.begin(), recorder->commands.end(), "status"));
    }
};

} // namespace

TEST(LessonControl, AsksForAStatusEverySecondAndMergesTheDeadlinesASlowAnswerMissed) {
    LessonUnitFixture f;
    const SteadyTime t0 = f.clock.uptime();
    // The third status takes 6.5 s to come.
    int asked = 0;
    f.recorder->setAnswer([&f, &asked, daemon = f.daemon](const Json& request) {
        // Only the third status request moves the shared clock forward by 6.5 s, from inside the
        // answer. The reply therefore comes back late, as a slow daemon's would.
        if (request.value("cmd", "") == "status" && ++asked == 3) f.clock.advance(6500ms);
        return daemon->answer(request);
    });
    f.lesson->startPolling();
    // Only the recorder executor runs, so the request is sent but its answer is still waiting on
    // main.
    f.recorderQ.runPending();
    EXPECT_EQ(f.statusRequests(), 1u);
    EXPECT_FALSE(f.lesson->machine().recorder) << "the status reaches the machine on the main executor";
    f.main.runPending();
    EXPECT_TRUE(f.lesson->machine().recorder);
    EXPECT_EQ(f.lesson->lastPoll(), t0);

    // 999 ms is short of the one-second period, so no second request goes out; the next 1 ms
    // completes it.
    f.advance(999ms);
    EXPECT_EQ(f.statusRequests(), 1u);
    f.advance(1ms);
    EXPECT_EQ(f.statusRequests(), 2u);
    // The slow one is asked at 2 s and answers at 8.5 s; the four deadlines it missed are one, due at once.
    f.advance(1s);
    EXPECT_EQ(f.clock.uptime(), t0 + 8500ms);
    EXPECT_EQ(f.statusRequests(), 4u);
    EXPECT_EQ(f.lesson->lastPoll(), t0 + 8500ms);
    // The next period is counted from 8.5 s, so the fifth request goes out at 9.5 s.
    f.advance(999ms);
    EXPECT_EQ(f.statusRequests(), 4u);
    f.advance(1ms);
    EXPECT_EQ(f.statusRequests(), 5u);
    EXPECT_EQ(f.log.matching("poll: "),
              std::vector<std::string>{"poll: 7 s since the previous recorder status (the call detector was blind)"});

    // Once polling stops, five more seconds bring no status request.
    f.lesson->stopPolling();
    f.advance(5s);
    EXPECT_EQ(f.statusRequests(), 5u);
}

// Run once with a stop that succeeds, and once with a first stop that fails.
TEST(LessonControl, ADiscardWaitsForTheStopAndIsForgottenWhenTheStopFails) {
    struct Case {
        const char* name;
        bool stopFails;
        bool discarded;
    };
    for (const Case c : {Case{"the stop succeeds", false, true}, Case{"the stop fails, a later one succeeds", true, false}}) {
        LessonUnitFixture f;
        bool failed = false;
        // The scripted reply fails only the first "stop", and only when the case asks for it.
        // Returning nullopt hands every other request to the daemon's own behaviour.
        f.daemon->reply = [&](const Json& request) -> std::optional<Json> {
            if (!c.stopFails || failed || request.value("cmd", "") != "stop") return std::nullopt;
            failed = true;
            return Json{{"ok", false}, {"error", "busy"}};
        };
        f.lesson->startPolling();
        f.settle();
        f.lesson->requestStart(std::nullopt, std::string(RecorderMode::manual), std::nullopt, std::nullopt);
        f.advance(1s); // the next status shows the recording
        ASSERT_TRUE(f.lesson->machine().isRecording()) << c.name;
        // The first id the daemon hands out. Its folder is the fixture's "/recordings" base plus
        // the id.
        const std::string id = recordingID(1);
        const std::vector<std::string> started{"enqueue " + id + " /recordings/" + id};
        EXPECT_EQ(f.uploads, started) << c.name;

        f.lesson->discardLesson(std::nullopt);
        // Only the recorder executor runs, so the stop is sent but its reply has not reached main
        // yet.
        f.recorderQ.runPending();
        EXPECT_EQ(f.uploads, started) << c.name << ": nothing is discarded before the stop's reply";
        f.advance(1s);
        // After the failed stop the discard is forgotten. The later user stop ends the recording
        // but adds no discard line.
        if (c.stopFails) {
            ASSERT_TRUE(f.lesson->machine().isRecording()) << c.name;
            f.lesson->stopLesson(std::string(RecorderEndedBy::userStop));
            f.advance(1s);
        }
        EXPECT_FALSE(f.lesson->machine().isRecording()) << c.name;
        std::vector<std::string> want = started;
        if (c.discarded) want.push_back("discard " + id);
        EXPECT_EQ(f.uploads, want) << c.name;
    }
}
