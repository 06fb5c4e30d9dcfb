// The not-a-lesson alert through the controller: verdicts reach it from the real upload queue polling a
// scripted service; deadlines run on the statuses of a scripted daemon.
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"

#include "kit/LessonTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// A recording by hand from t = 1 (recording 1) whose queue asks the service for its lesson check at
// every pass; `verdict` hands the controller a new one at the current time.
struct AlertFixture : LessonFixture {
    // The handler captures its own copy of the shared_ptr, so the routes table lives as long as
    // the transport handler does.
    std::shared_ptr<Routes> routes = std::make_shared<Routes>();
    // The lesson_check the service returns; verdict replaces it before each poll.
    Json check = Json::object();
    // The recording that recording() starts, numbered 1.
    const std::string id = recordingID(1);
    std::optional<RecordingFolder> folder;

    AlertFixture() {
        tokens->save("secret");
        transport->setHandler([routes = routes](const HTTPRequest& request) { return routes->answer(request); });
        // The check is read on each request, so every poll serves whichever verdict was set last.
        routes->on("GET /api/v1/recordings/ID", [this](const HTTPRequest&) {
            return HTTPResponse{200, Json{{"lesson_check", check}}.dump()};
        });
        // Downloads fail with 404, so these tests exercise only the lesson-check path.
        routes->on("GET /download/.*", 404);
    }
    void recording(std::vector<std::string> mics = {}) {
        start([](AppController& c) { c.queue().setLessonCheckPolling(0, 0); });
        holdMic(mics);
        at(1);
        // Starting by hand queues work on the main executor; runPending runs it before the
        // recording folder is made.
        c().startLesson(std::nullopt, "manual");
        main.runPending();
        // The folder is created at the current time (t = 1) and given data, so the queue has a
        // real recording to poll about.
        folder.emplace(data / "recordings", id, clock.now());
        folder->grow(1);
        at(2);
        // At t = 2 the daemon status shows the recording. An ASSERT in a void helper ends only the
        // helper, not the calling test.
        ASSERT_TRUE(c().machine().isRecording());
        // Discards the journal so far, so each test sees only what follows its own verdicts.
        take();
    }
    void verdict(Json given) {
        check = std::move(given);
        // pump makes the queue poll the service now, and runPending hands the resulting verdict to
        // the controller.
        c().queue().pump();
        main.runPending();
    }
    // Any change of the queue reports every item again.
    void queueChanges() {
        // Static across fixtures, so each call enqueues a fresh id (101, 102, ...) and the queue
        // really changes.
        static int other = 100;
        c().queue().enqueue(recordingID(++other), (data / "recordings/x").string());
        main.runPending();
    }
    std::vector<std::string> probeLines() const { return log->matching("probe: "); }
};

// The stop request the controller sends, tagged with why it ended.
Json stop(const std::string& endedBy) { return Json{{"cmd", "stop"}, {"ended_by", endedBy}}; }

} // namespace

TEST(NotLessonAlert, ASuspectedRecordingIsStoppedAtItsDeadline) {
    AlertFixture f;
    f.recording({"us.zoom.xos"});
    f.at(10);
    // The alert opens at t = 10 with a deadline of 10 + 90 = 100 s.
    f.verdict({{"state", "suspected"}, {"reason", "Music only"}, {"confidence", 0.8}, {"auto_stop_s", 90}});
    ASSERT_TRUE(f.c().notLesson());
    // The app name "Zoom" comes from the held microphone "us.zoom.xos".
    EXPECT_EQ(*f.c().notLesson(), (NotLessonAlert{f.id, "Zoom", "Music only", f.t0 + 10s, f.t0 + 100s}));
    EXPECT_EQ(f.take(), (Journal{"env: notLessonSuspected Zoom Music only 90"}));
    f.queueChanges();
    // The queue reports every item again after a change; the unchanged verdict must not open a
    // second alert.
    f.verdict(f.check);
    EXPECT_TRUE(f.take().empty()) << "the same verdict again: one alert";
    f.at(99);
    EXPECT_TRUE(f.take().empty());
    f.at(100);
    // At the deadline the controller stops with ended_by not_a_lesson and closes the alert.
    EXPECT_EQ(f.take(), (Journal{"env: notLessonStopped Zoom", "env: clearProposals", requestLine(stop("not_a_lesson"))}));
    EXPECT_FALSE(f.c().notLesson());
    EXPECT_EQ(f.probeLines(), (std::vector<std::string>{
                                  "probe: " + f.id + " suspected (confidence 0.8) — asking the user; stopping in 90 s without an answer",
                                  "probe: " + f.id + " no answer for 90 s — stopping it (kept, not analysed)"}));
}

TEST(NotLessonAlert, VerdictsOpenAndCloseTheAlert) {
    AlertFixture f;
    f.recording();
    f.at(10);
    f.verdict({{"state", "suspected"}});
    // Without auto_stop_s the wait is 120 s: 10 + 120 = 130.
    EXPECT_EQ(f.c().notLesson()->autoStopAt, f.t0 + 130s) << "120 s without auto_stop_s";
    f.at(20);
    f.verdict({{"state", "confirmed"}});
    EXPECT_FALSE(f.c().notLesson()) << "closed silently";
    f.at(30);
    f.verdict({{"state", "suspected"}, {"confidence", 1.0}, {"auto_stop_s", 60}});
    // A new suspected verdict after the alert closed opens a fresh one: 30 + 60 = 90.
    EXPECT_EQ(f.c().notLesson()->autoStopAt, f.t0 + 90s) << "a fresh deadline";
    f.verdict({{"state", "unsure"}});
    EXPECT_EQ(f.c().notLesson()->autoStopAt, f.t0 + 90s) << "an open alert is never updated";
    f.verdict({{"state", "lesson"}});
    EXPECT_FALSE(f.c().notLesson());
    f.verdict({{"state", "unsure"}, {"confidence", 0.42}});
    // An unsure verdict opens an alert with no deadline at all.
    EXPECT_FALSE(f.c().notLesson()->autoStopAt);
    f.verdict({{"state", "something new"}});
    EXPECT_TRUE(f.c().notLesson()) << "another state changes nothing";
    f.at(1000);
    EXPECT_TRUE(f.c().machine().isRecording()) << "an unsure verdict never stops";
    // "-" stands for a missing app, reason or deadline in the journal lines.
    EXPECT_EQ(f.take(), (Journal{"env: notLessonSuspected - - 120", "env: notLessonSuspected - - 60",
                                 "env: notLessonSuspected - - -"}));
    EXPECT_EQ(f.probeLines(),
              (std::vector<std::string>{
                  "probe: " + f.id + " suspected (confidence ?) — asking the user; stopping in 120 s without an answer",
                  "probe: " + f.id + " suspected (confidence 1.0) — asking the user; stopping in 60 s without an answer",
                  "probe: " + f.id + " unsure (confidence 0.42) — asking the user"}));
}

TEST(NotLessonAlert, ServiceWaitsOutOfRange) {
    struct Case {
        Json autoStop;
        std::string stopping;           // in the log line
        std::optional<double> stopsAt;  // seconds after the first status
    };
    // A zero or negative wait falls back to 120 s (stop at 130). 0.5 is logged as 0 s and reached
    // at the first status after t = 10, at 11. Huge values are logged at the maximum and never
    // stop within the 5000 s checked.
    const std::vector<Case> cases = {
        {0, "120", 130},
        {-5, "120", 130},
        {0.5, "0", 11},
        {1e300, "9223372036854775807", std::nullopt},
        {9.3e18, "9223372036854775807", std::nullopt},
    };
    for (const auto& c : cases) {
        AlertFixture f;
        f.recording();
        f.at(10);
        f.verdict({{"state", "suspected"}, {"auto_stop_s", c.autoStop}});
        EXPECT_EQ(f.probeLines().at(0),
                  "probe: " + f.id + " suspected (confidence ?) — asking the user; stopping in " + c.stopping +
                      " s without an answer")
            << c.autoStop;
        // One second before the expected stop nothing is sent; at that time exactly one request
        // goes out, or none when no stop is expected.
        f.at(c.stopsAt.value_or(5000) - 1);
        EXPECT_TRUE(f.requests().empty()) << c.autoStop;
        f.at(c.stopsAt.value_or(5000));
        EXPECT_EQ(f.requests().size(), c.stopsAt ? 1u : 0u) << c.autoStop;
    }
}

// When the deadline (10 + 30 = 40) arrives and nothing fitting is recording, the alert only
// closes: no journal entry and no second probe line.
TEST(NotLessonAlert, ADeadlineThatFindsNothingToStopOnlyCloses) {
    enum class Then { stopPending, recorderIdle, anotherRecording };
    for (Then then : {Then::stopPending, Then::recorderIdle, Then::anotherRecording}) {
        AlertFixture f;
        f.recording();
        f.at(10);
        f.verdict({{"state", "suspected"}, {"auto_stop_s", 30}});
        f.take();
        switch (then) {
        case Then::stopPending: {
            // A copy of the machine marked as already stopping, fed back to the controller as its
            // shown state.
            LessonMachine machine = f.c().machine();
            machine.pending = LessonMachine::Pending::stopping;
            showState(f.c(), {.machine = machine, .notLesson = f.c().notLesson()});
            f.at(40);
            break;
        }
        case Then::recorderIdle:
            // The idle status at t = 11 closes the alert well before its deadline.
            f.daemon->state = "idle";
            f.daemon->id.reset();
            f.at(11);
            EXPECT_FALSE(f.c().notLesson()) << "the idle status closes it";
            f.at(40);
            break;
        case Then::anotherRecording:
            // The daemon now records a different id, so the deadline finds nothing of its own to
            // stop.
            f.daemon->id = recordingID(5);
            f.at(40);
            break;
        }
        EXPECT_FALSE(f.c().notLesson()) << static_cast<int>(then);
        EXPECT_TRUE(f.take().empty()) << static_cast<int>(then);
        EXPECT_EQ(f.probeLines().size(), 1u) << static_cast<int>(then);
    }
}

// IS_LESSON confirms through probe_panel and keeps recording past the deadline of 40. DISCARD
// stops the recording and marks the item discarded. Either answer closes the question for good.
TEST(NotLessonAlert, TheUsersAnswers) {
    enum class Answer { isLesson, discard };
    for (Answer answer : {Answer::isLesson, Answer::discard}) {
        AlertFixture f;
        f.recording();
        f.at(10);
        f.verdict({{"state", "suspected"}, {"auto_stop_s", 30}});
        f.take();
        if (answer == Answer::isLesson) {
            EXPECT_TRUE(f.c().answerNotification("NOT_LESSON", "IS_LESSON"));
            f.main.runPending();
            EXPECT_EQ(f.c().queue().item(f.id)->confirmVia, "probe_panel");
            f.at(100);
            EXPECT_TRUE(f.c().machine().isRecording());
        } else {
            EXPECT_TRUE(f.c().answerNotification("NOT_LESSON", "DISCARD"));
            f.main.runPending();
            // The discard path clears proposals twice before sending the stop.
            EXPECT_EQ(f.take(), (Journal{"env: clearProposals", "env: clearProposals", requestLine(stop("not_a_lesson"))}));
            EXPECT_TRUE(f.c().queue().item(f.id)->discardedAt);
        }
        EXPECT_FALSE(f.c().notLesson());
        // The alert is gone, so a second answer is refused.
        EXPECT_FALSE(f.c().answerNotification("NOT_LESSON", "IS_LESSON")) << "answered already";
        f.verdict({{"state", "unsure"}});
        EXPECT_FALSE(f.c().notLesson()) << "no second question about an answered recording";
        EXPECT_TRUE(f.take().empty());
    }
}

// A recording confirmed with analyseAnyway (confirmVia app_later) is never asked about, even on a
// later suspected verdict.
TEST(NotLessonAlert, AnalyseAnywayConfirmsThatRecording) {
    AlertFixture f;
    f.recording();
    f.c().analyseAnyway(f.id);
    f.main.runPending();
    EXPECT_EQ(f.c().queue().item(f.id)->confirmVia, "app_later");
    f.verdict({{"state", "suspected"}});
    EXPECT_FALSE(f.c().notLesson()) << "a recording the user confirmed is not asked about";
}
