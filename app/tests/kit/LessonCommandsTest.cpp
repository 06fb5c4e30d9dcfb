// The lesson commands through the controller against a scripted daemon: refusals, replies and their
// failures, discarding, pausing, and recordings started by hand.
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"

#include "kit/LessonTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// The bundle identifier the scripted microphone holder reports; the detector names it Zoom in
// proposals and logs.
const std::string zoom = "us.zoom.xos";

// The expected stop request; its ended_by reason is what the controller was given, or what it
// chose itself for discards and automatic stops.
Json stop(const std::string& endedBy) { return Json{{"cmd", "stop"}, {"ended_by", endedBy}}; }

// A reply hook that supplies no reply of its own for any request, as the hooks below also do for
// the commands they don't script.
std::optional<Json> none(const Json&) { return std::nullopt; }

// A recording started by hand at t = 1 (recording 1), all journal entries taken.
void recordingByHand(LessonFixture& f) {
    f.start();
    f.at(1);
    f.c().startLesson(std::nullopt, "manual");
    f.at(2);
    ASSERT_TRUE(f.c().machine().isRecording());
    // Emptying the journal here lets callers compare only what their own commands produce.
    f.take();
}

} // namespace

// MARK: start

TEST(LessonCommands, StartByHandSendsTheMenuSignal) {
    // The fixture runs the first status before startLesson; without it the start is refused, as
    // the refusal table below shows.
    LessonFixture f;
    f.start();
    f.at(5);
    f.c().startLesson(std::nullopt, "manual");
    // startLesson only marks the start as pending. The request goes out when the main queue runs,
    // so the request line appears after runPending.
    EXPECT_EQ(f.c().machine().pending, LessonMachine::Pending::starting);
    f.main.runPending();
    // Role student and language es come from the fixture. The single menu_button signal carries
    // the time of the call, t = 5, and the menu text.
    const Json request{{"cmd", "start"},        {"role", "student"}, {"language", "es"},
                       {"mode", "manual"},      {"app_version", "1.2.0"}, {"app_build", "12"},
                       {"signals", Json::array({{{"kind", "menu_button"}, {"at", f.iso(5)},
                                                 {"detail", "Morvaglint menu: «Начать урок»"}}})}};
    EXPECT_EQ(f.take(), (Journal{requestLine(request)}));
    // The recorder is made sure of once before the request. The ensureError case in StartReplies
    // shows that a failure there sends nothing.
    EXPECT_EQ(f.recorder->ensured(), 1) << "the daemon is made sure of first";
    EXPECT_EQ(f.c().machine().currentRecordingID, recordingID(1));
    EXPECT_EQ(f.c().machine().pending, LessonMachine::Pending::none);
    // A start by hand never counts as an automatic recording, even though the same startLesson is
    // used for both.
    EXPECT_FALSE(f.c().autoRecording());
    EXPECT_EQ(f.lessonLines(), std::vector<std::string>{"start: " + recordingID(1) + " role student lang es mode manual"});
}

TEST(LessonCommands, StartRefusalsSendNothing) {
    struct Case {
        const char* name;
        std::function<void(LessonFixture&)> setUp;
    };
    const std::vector<Case> cases = {
        {"before the first status", {}},
        {"while an update installs", [](LessonFixture& f) {
             f.start();
             // The second argument is passed as zero. The assertion only needs the installation to
             // have begun, so that starts are blocked.
             ASSERT_TRUE(f.c().beginUpdateInstallation(f.clock.uptime(), 0));
         }},
        {"while a start is pending", [](LessonFixture& f) {
             f.start();
             LessonMachine machine = f.c().machine();
             machine.pending = LessonMachine::Pending::starting;
             // Forces a pending start into the shown state without sending anything, so the second
             // start meets an unfinished one.
             showState(f.c(), {.machine = machine});
         }},
        {"while recording", [](LessonFixture& f) { recordingByHand(f); }},
        {"while the recorder is unreachable", [](LessonFixture& f) {
             f.start();
             f.recorder->fail("no answer from the recorder");
             // Advancing time lets a status poll meet the failing recorder, so the controller
             // knows it is unreachable.
             f.at(1);
         }},
    };
    for (const auto& c : cases) {
        LessonFixture f;
        if (c.setUp) c.setUp(f);
        else {
            // start() is skipped in this branch, so the log capture and the environment must be
            // attached by hand.
            f.log = std::make_unique<LogCapture>(f.data / "app");
            f.make().setEnv(&f.journalEnv);
        }
        // Snapshots of the machine, the log length and the ensure count. A refusal must leave all
        // of them unchanged, not just send no request.
        const LessonMachine before = f.c().machine();
        const size_t lines = f.log->lines().size();
        const size_t ensured = f.recorder->ensured();
        f.c().startLesson(std::nullopt, "manual");
        // An automatic start with an empty signal list and confirmation prompt_record must be
        // refused in the same way as one by hand.
        f.c().startLesson(Json::array().get<std::vector<Json>>(), "auto", "prompt_record");
        f.main.runPending();
        EXPECT_TRUE(f.take().empty()) << c.name;
        EXPECT_EQ(f.c().machine(), before) << c.name;
        EXPECT_EQ(f.log->lines().size(), lines) << c.name;
        EXPECT_EQ(f.recorder->ensured(), ensured) << c.name;
    }
}

TEST(LessonCommands, StartReplies) {
    struct Case {
        const char* name;
        std::function<Json()> reply; // throws for a failing exchange
        std::optional<std::string> error;
        std::optional<std::string> dir; // of the enqueued recording
    };
    // The id all scripted replies name, so the queue can be searched for it whether the start
    // succeeded or not.
    const std::string id = recordingID(7);
    const std::vector<Case> cases = {
        {"ok with id and folder", [&] { return Json{{"ok", true}, {"recording_id", id}, {"dir", "/elsewhere"}}; },
         std::nullopt, "/elsewhere"},
        {"no folder", [&] { return Json{{"ok", true}, {"recording_id", id}}; }, std::nullopt, ""},
        {"no id", [] { return Json{{"ok", true}}; }, "recorder refused to start", std::nullopt},
        {"id of another type", [] { return Json{{"ok", true}, {"recording_id", 7}}; }, "recorder refused to start",
         std::nullopt},
        {"refused with a reason",
         [] { return Json{{"ok", false}, {"error", "not enough disk space to record (12 MB free)"}}; },
         "not enough disk space to record (12 MB free)", std::nullopt},
        {"ok not true", [&] { return Json{{"ok", "yes"}, {"recording_id", id}}; }, "recorder refused to start",
         std::nullopt},
        {"no answer", []() -> Json { throw RecorderError("no answer from the recorder"); },
         "no answer from the recorder", std::nullopt},
    };
    for (const auto& c : cases) {
        LessonFixture f;
        f.start();
        // The hook captures the case by reference and scripts only the start command; the thrown
        // RecorderError stands for an exchange that got no answer.
        f.daemon->reply = [&](const Json& request) -> std::optional<Json> {
            if (request["cmd"] == "start") return c.reply();
            return std::nullopt;
        };
        f.c().startLesson(std::nullopt, "manual", "app_later");
        f.main.runPending();
        EXPECT_EQ(f.c().machine().actionError, c.error) << c.name;
        EXPECT_EQ(f.c().machine().pending, LessonMachine::Pending::none) << c.name;
        const auto item = f.c().queue().item(id);
        if (c.dir) {
            ASSERT_TRUE(item) << c.name;
            // An empty expected dir means the reply named no folder, so the queue falls back to
            // data/recordings/<id>.
            EXPECT_EQ(item->dir, c.dir->empty() ? (f.data / "recordings" / id).string() : *c.dir) << c.name;
            // The third argument of startLesson is stored with the queued recording as the way it
            // gets confirmed.
            EXPECT_EQ(item->confirmVia, "app_later") << c.name << ": confirmed after the start";
            EXPECT_EQ(f.lessonLines(), std::vector<std::string>{"start: " + id + " role student lang es mode manual"});
        } else {
            EXPECT_FALSE(item) << c.name;
            // A failed start queues nothing and logs the same text the user is shown as the action
            // error.
            EXPECT_EQ(f.lessonLines(), std::vector<std::string>{"start failed: " + *c.error}) << c.name;
        }
    }

    LessonFixture f;
    f.start();
    // Here the recorder cannot be brought up at all. The error is shown, no request reaches the
    // daemon, and dismissError clears it.
    f.recorder->ensureError = "the recorder did not start in 6 s — see /x.log";
    f.c().startLesson(std::nullopt, "manual");
    f.main.runPending();
    EXPECT_EQ(f.c().machine().actionError, "the recorder did not start in 6 s — see /x.log");
    EXPECT_TRUE(f.requests().empty());
    f.c().dismissError();
    EXPECT_FALSE(f.c().machine().actionError);
}

// MARK: stop

TEST(LessonCommands, StopRepliesAndTheirLogLine) {
    struct Case {
        const char* name;
        std::function<Json()> reply;
        std::optional<std::string> line, error;
    };
    const std::string a = recordingID(1);
    // Missing chunks or duration_s print as "?". A refusal or a missing answer writes no stop line
    // and keeps the recording going.
    const std::vector<Case> cases = {
        {"full reply", [] { return Json{{"ok", true}, {"chunks", 12}, {"duration_s", 301.123}}; },
         "stop: " + a + " 12 chunks, 301.123 s, ended_by user_stop", std::nullopt},
        {"no numbers", [] { return Json{{"ok", true}}; }, "stop: " + a + " ? chunks, ? s, ended_by user_stop",
         std::nullopt},
        {"refused", [] { return Json{{"ok", false}, {"error", "not recording"}}; }, std::nullopt, "not recording"},
        {"refused without a reason", [] { return Json{{"ok", false}}; }, std::nullopt, "recorder refused to stop"},
        {"no answer", []() -> Json { throw RecorderError("no answer from the recorder"); }, std::nullopt,
         "no answer from the recorder"},
    };
    for (const auto& c : cases) {
        LessonFixture f;
        recordingByHand(f);
        f.daemon->reply = [&](const Json& request) -> std::optional<Json> {
            if (request["cmd"] == "stop") return c.reply();
            return std::nullopt;
        };
        f.c().stopLesson("user_stop");
        EXPECT_EQ(f.c().machine().pending, LessonMachine::Pending::stopping) << c.name;
        f.main.runPending();
        // The proposals are cleared before the stop request is sent, even when the stop then
        // fails.
        EXPECT_EQ(f.take(), (Journal{"env: clearProposals", requestLine(stop("user_stop"))})) << c.name;
        EXPECT_EQ(f.c().machine().actionError, c.error) << c.name;
        // The machine leaves recording only on success, so the recording continues exactly when an
        // error is expected.
        EXPECT_EQ(f.c().machine().isRecording(), c.error.has_value()) << c.name;
        const auto lines = f.log->matching("stop: ");
        // Compares the last "stop: " log line, or none when no such line was written.
        EXPECT_EQ(lines.empty() ? std::nullopt : std::optional(lines.back()), c.line) << c.name;
    }
}

TEST(LessonCommands, StopRefusalsAndTheBoundaryEvent) {
    LessonFixture idle;
    idle.start();
    // Stop, pause and resume are all ignored when nothing records; nothing is sent and nothing is
    // journalled.
    idle.c().stopLesson("user_stop");
    idle.c().pauseLesson();
    idle.c().resumeLesson();
    idle.main.runPending();
    EXPECT_TRUE(idle.take().empty()) << "not recording";

    // A recording by hand that follows Zoom, with a stop proposal open.
    for (const std::string endedBy : {"session_ended", "user_stop"}) {
        LessonFixture f;
        f.start([](AppController& c) { c.setAutoStart(false); });
        f.holdMic({zoom});
        f.c().startLesson(std::nullopt, "manual");
        // The microphone is released at t = 1. By t = 32 the detector has opened a stop proposal
        // for Zoom, even though automatic start is off.
        f.at(1);
        f.holdMic({});
        f.at(32);
        ASSERT_EQ(f.c().stopProposal(), "Zoom") << "also with automatic start off";
        f.take();
        f.c().stopLesson(endedBy);
        f.main.runPending();
        Journal expected{"env: clearProposals", requestLine(stop(endedBy))};
        // Only a stop by the user while the proposal is open records a call_boundary_decision of
        // "stop", ahead of clearing the proposals. It also adds Zoom to the detector's declined
        // set; session_ended does neither.
        if (endedBy == "user_stop")
            expected.insert(expected.begin(),
                            analyticsLine("call_boundary_decision",
                                          {{"app", "zoom"}, {"decision", "stop"}, {"os", "linux"}, {"prompt", true}}));
        EXPECT_EQ(f.take(), expected) << endedBy;
        EXPECT_EQ(f.c().detector().declined.contains(zoom), endedBy == "user_stop") << endedBy;
    }
}

// MARK: pause and resume

TEST(LessonCommands, PauseAndResume) {
    LessonFixture f;
    recordingByHand(f);
    // Resume while recording is refused and sends nothing.
    f.c().resumeLesson();
    f.main.runPending();
    EXPECT_TRUE(f.take().empty()) << "resume while recording";
    f.c().pauseLesson();
    // Pause is pending until the main queue runs. The status at t = 3 then reports it, which makes
    // canResume true.
    EXPECT_EQ(f.c().machine().pending, LessonMachine::Pending::pausing);
    f.main.runPending();
    f.at(3);
    EXPECT_EQ(f.take(), (Journal{requestLine({{"cmd", "pause"}})}));
    EXPECT_TRUE(f.c().machine().canResume());
    f.c().pauseLesson();
    f.main.runPending();
    EXPECT_TRUE(f.take().empty()) << "pause while paused";

    // A refusal without an error text gives "resume failed"; one with a reason shows that reason.
    // Neither is written to the log.
    f.daemon->reply = [](const Json&) -> std::optional<Json> { return Json{{"ok", false}}; };
    f.c().resumeLesson();
    f.main.runPending();
    EXPECT_EQ(f.c().machine().actionError, "resume failed");
    f.daemon->reply = [](const Json&) -> std::optional<Json> { return Json{{"ok", false}, {"error", "device gone"}}; };
    f.c().resumeLesson();
    f.main.runPending();
    EXPECT_EQ(f.c().machine().actionError, "device gone");
    EXPECT_TRUE(f.log->matching("resume").empty()) << "not logged";
}

// MARK: discard

TEST(LessonCommands, DiscardTheCurrentRecordingStopsItFirst) {
    for (bool stopWorks : {true, false}) {
        LessonFixture f;
        recordingByHand(f);
        const std::string a = recordingID(1);
        // When stopWorks is false, every request gets a refusal, so the stop sent for the discard
        // fails.
        if (!stopWorks) f.daemon->reply = [](const Json&) -> std::optional<Json> { return Json{{"ok", false}}; };
        f.c().discardLesson(std::nullopt);
        f.main.runPending();
        // Proposals are cleared twice, once for the discard and once by the stop. The stop is sent
        // with ended_by not_a_lesson.
        EXPECT_EQ(f.take(), (Journal{"env: clearProposals", "env: clearProposals", requestLine(stop("not_a_lesson"))}));
        EXPECT_EQ(f.log->matching("discard: "), std::vector<std::string>{"discard: " + a + " — stopping the recording first"});
        // The discard mark is set only after a successful stop; a failed stop leaves the recording
        // running and unmarked.
        EXPECT_EQ(f.c().queue().item(a)->discardedAt.has_value(), stopWorks) << "only after the stop succeeded";
        EXPECT_EQ(f.c().machine().isRecording(), !stopWorks);
        if (!stopWorks) {
            // With the refusing hook replaced, a later stop by the user succeeds. The item is
            // still not discarded, so the discard was not kept for later.
            f.daemon->reply = none;
            f.c().stopLesson("user_stop");
            f.main.runPending();
            EXPECT_FALSE(f.c().queue().item(a)->discardedAt) << "the failed stop forgot the discard";
        }
    }
}

TEST(LessonCommands, DiscardWhileAStopIsPendingOnlyClearsTheProposals) {
    LessonFixture f;
    recordingByHand(f);
    LessonMachine machine = f.c().machine();
    machine.pending = LessonMachine::Pending::stopping;
    // A stop is already pending while a stop proposal for Zoom is shown.
    showState(f.c(), {.machine = machine, .stopProposal = "Zoom"});
    // With the stop pending, discarding only withdraws the proposals. No second stop is sent, and
    // the recording is not marked as discarded.
    f.c().discardLesson(std::nullopt);
    f.main.runPending();
    EXPECT_EQ(f.take(), (Journal{"env: clearProposals"}));
    EXPECT_FALSE(f.c().stopProposal());
    EXPECT_FALSE(f.c().queue().item(recordingID(1))->discardedAt);
}

TEST(LessonCommands, DiscardAnOlderRecordingLeavesTheCurrentOneAlone) {
    LessonFixture f;
    const std::string older = recordingID(9);
    f.holdMic({zoom});
    // The older recording is queued before the first status, so it is already in the queue when
    // Zoom's call starts recording 1.
    f.start([&](AppController& c) { c.queue().enqueue(older, (f.data / "recordings" / older).string()); });
    f.at(20); // proposed at 3, recorded from 13
    f.holdMic({});
    f.at(51);
    ASSERT_TRUE(f.c().stopProposal());
    ASSERT_TRUE(f.c().autoRecording());
    const CallDetector detector = f.c().detector();
    f.take();
    // Discarding a recording other than the current one sends nothing. It keeps the stop proposal,
    // the automatic recording and the detector's state as they were.
    f.c().discardLesson(older);
    f.main.runPending();
    EXPECT_TRUE(f.take().empty()) << "no proposal withdrawn, nothing sent";
    EXPECT_TRUE(f.c().queue().item(older)->discardedAt);
    EXPECT_FALSE(f.c().queue().item(recordingID(1))->discardedAt);
    EXPECT_EQ(f.c().stopProposal(), "Zoom");
    EXPECT_TRUE(f.c().autoRecording());
    EXPECT_EQ(f.c().detector(), detector) << "the call stays with the recording";
    f.at(111);
    // The open proposal still ends the current recording at t = 111, with ended_by session_ended.
    EXPECT_EQ(f.requests(), (std::vector<std::string>{requestLine(stop("session_ended"))})) << "its stop still comes";

    // Nothing records: discarding the last one forgets the call still holding the microphone.
    LessonFixture g;
    g.holdMic({zoom});
    g.start();
    g.at(23);
    // Zoom still holds the microphone when its recording is stopped at t = 23 and discarded at t =
    // 24. Discarding it adds Zoom to the declined set, so that call is not proposed again.
    g.c().stopLesson("session_ended");
    g.at(24);
    g.c().discardLesson(std::nullopt);
    g.main.runPending();
    EXPECT_TRUE(g.c().queue().item(recordingID(1))->discardedAt);
    EXPECT_TRUE(g.c().detector().declined.contains(zoom));
}

// MARK: recordings by hand

TEST(LessonCommands, ARecordingByHandFollowsItsCallEvenWithAutomaticStartOff) {
    LessonFixture f;
    f.start([](AppController& c) { c.setAutoStart(false); });
    f.holdMic({zoom});
    f.at(5);
    // With automatic start off, holding the microphone alone proposes nothing.
    EXPECT_TRUE(f.take().empty()) << "no proposal with automatic start off";
    f.c().startLesson(std::nullopt, "manual");
    f.at(6);
    // Started by hand while Zoom holds the microphone, the recording takes Zoom as its call, and
    // the detector logs that.
    EXPECT_EQ(f.log->matching("recording by hand"),
              std::vector<std::string>{
                  "detector: recording by hand: its call is Zoom (us.zoom.xos) — leaving that call will offer to stop"});
    f.take();
    f.holdMic({});
    f.at(37);
    // Releasing the microphone at t = 37 proposes a stop with 60. Nothing happens at t = 96; at t
    // = 97, 60 after the proposal, the stop comes as auto_stop with no prompt.
    EXPECT_EQ(f.take(), (Journal{"env: proposeStop Zoom 60"}));
    f.at(96);
    EXPECT_TRUE(f.journal.empty());
    f.at(97);
    EXPECT_EQ(f.take(), (Journal{analyticsLine("call_boundary_decision",
                                               {{"app", "zoom"}, {"decision", "auto_stop"}, {"os", "linux"}, {"prompt", false}}),
                                 "env: clearProposals", "env: clearProposals", requestLine(stop("session_ended"))}));

    LessonFixture g;
    recordingByHand(g);
    g.at(1000);
    // A recording by hand with no call holding the microphone is never stopped by the detector,
    // however much time passes.
    EXPECT_TRUE(g.take().empty()) << "no call: never stopped by the detector";
}

// MARK: faults

TEST(LessonCommands, AFailedAutomaticStartWithdrawsItsNoticeAndIsNotProposedAgain) {
    LessonFixture f;
    f.start();
    f.daemon->reply = [](const Json& request) -> std::optional<Json> {
        if (request["cmd"] == "start") return Json{{"ok", false}, {"error", "not enough disk space to record (12 MB free)"}};
        return std::nullopt;
    };
    f.holdMic({zoom});
    // The refused start is still recorded as an automatic recording first. Its notice is then
    // withdrawn at once, so the last three entries are the start notice, the request and the
    // clearing.
    f.at(14); // proposed at 4, started at 14
    const auto journal = f.take();
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[journal.size() - 3], "env: autoRecordingStarted Zoom");
    EXPECT_TRUE(journal[journal.size() - 2].starts_with("request: ")) << journal[journal.size() - 2];
    EXPECT_EQ(journal.back(), "env: clearProposals") << "the notice withdrawn at once";
    EXPECT_EQ(f.c().machine().actionError, "not enough disk space to record (12 MB free)");
    // The automatic recording is kept until the next status, at t = 15, which clears the proposals
    // again and drops it.
    EXPECT_TRUE(f.c().autoRecording()) << "until the next status";
    f.at(15);
    EXPECT_EQ(f.take(), (Journal{"env: clearProposals"}));
    f.at(200);
    // While Zoom keeps the microphone, the failed call is not proposed again up to t = 200.
    EXPECT_TRUE(f.take().empty()) << "no propose-start-fail loop while Zoom holds the microphone";
    EXPECT_FALSE(f.c().autoRecording());
    f.holdMic({});
    f.at(230);
    // Zoom takes the microphone again after releasing it at t = 230. Its next call gets a fresh
    // prompt with analytics at t = 234, but not yet at t = 233.
    f.holdMic({zoom});
    f.at(233);
    EXPECT_TRUE(f.journal.empty());
    f.at(234);
    EXPECT_EQ(f.take(), (Journal{analyticsLine("autostart_prompt_shown", {{"app", "zoom"}, {"os", "linux"}}),
                                 "env: proposeStart Zoom 10"}))
        << "its next call is proposed again";
}

TEST(LessonCommands, KeepAnAutomaticRecordingConfirmsIt) {
    LessonFixture f;
    f.start();
    // Keeping when no automatic recording exists does nothing.
    f.c().keepAutoRecording();
    EXPECT_TRUE(f.take().empty()) << "no automatic recording";
    f.holdMic({zoom});
    // By t = 24 Zoom's call has been proposed and recorded automatically, so recording 1 exists.
    f.at(24);
    f.take();
    f.c().keepAutoRecording();
    f.main.runPending();
    // Keeping withdraws the proposals, marks the banner as dismissed, and confirms the queued
    // recording as banner_keep.
    EXPECT_EQ(f.take(), (Journal{"env: clearProposals"}));
    EXPECT_TRUE(f.c().autoRecording()->bannerDismissed);
    EXPECT_EQ(f.c().queue().item(recordingID(1))->confirmVia, "banner_keep");
}
