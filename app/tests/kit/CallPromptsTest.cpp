// The call prompts on their own: what they ask of the lesson through their effects, with the lesson
// held in a field the test sets.
#include "app/kit/lesson/CallPrompts.h"

#include "kit/LessonTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

RecorderStatus statusOf(RecorderState state, std::vector<std::string> micHolders = {}) {
    RecorderStatus status;
    status.state = state;
    if (state != RecorderState::idle) status.recordingID = "r1";
    for (const auto& id : micHolders) status.micApps.push_back(MicApp(id, 10, std::nullopt));
    return status;
}

// The prompts with effects that write to a journal: "start <mode> <confirmVia or -> <app host>",
// "stop <endedBy>", "discard <id or ->", "confirm <id> <via>", and the environment's and the analytics'
// entries.
struct PromptsFixture {
    ManualClock clock;
    ManualExecutor main{clock};
    MemoryUserDefaults defaults;
    Journal journal;
    JournalEnvironment env{journal};
    JournalAnalytics analytics{journal};
    LessonMachine lesson;
    std::vector<Json> lastSignals;
    std::unique_ptr<CallPrompts> prompts;

    PromptsFixture() {
        main.runPending(); // the test's thread runs the main executor
        setLesson(statusOf(RecorderState::idle));
        prompts = std::make_unique<CallPrompts>(
            CallPrompts::Seams{main, clock, defaults},
            CallPrompts::Effects{
                .lesson = [this]() -> const LessonMachine& { return lesson; },
                .start = [this](std::vector<Json> signals, const std::string& mode,
                                std::optional<std::string> confirmVia, const CallDetector::App& app) {
                    lastSignals = std::move(signals);
                    journal.push_back("start " + mode + " " + confirmVia.value_or("-") + " " + app.host);
                },
                .stop = [this](const std::string& endedBy) { journal.push_back("stop " + endedBy); },
                .discard = [this](std::optional<std::string> id) { journal.push_back("discard " + id.value_or("-")); },
                .confirm = [this](const std::string& id, const std::string& via) {
                    journal.push_back("confirm " + id + " " + via);
                },
                .env = [this]() -> AppEnvironment* { return &env; },
                .analytics = [this]() -> AnalyticsSink& { return analytics; },
                .persist = [] { return true; },
            });
        prompts->setEnabled(true);
    }
    void setLesson(const RecorderStatus& status) {
        lesson = LessonMachine();
        lesson.handle(LessonMachine::Polled{status});
    }
    // A status each second for `seconds`, as the lesson's poll delivers them.
    void poll(const RecorderStatus& status, int seconds, bool busy = false) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1s);
            prompts->polled(status, busy);
        }
    }
    bool logged(const std::string& entry) const {
        return std::find(journal.begin(), journal.end(), entry) != journal.end();
    }
};

} // namespace

// A call that keeps the microphone is proposed, and the countdown's end starts an automatic recording of
// it through the lesson; while the controller says it is busy nothing is proposed or started.
TEST(CallPrompts, ACallIsProposedThenStartedThroughTheLesson) {
    for (const bool busy : {false, true}) {
        PromptsFixture f;
        const auto zoom = statusOf(RecorderState::idle, {"us.zoom.xos"});
        f.poll(zoom, 5, busy);
        EXPECT_EQ(f.prompts->startProposal().has_value(), !busy) << busy;
        EXPECT_EQ(f.logged("env: proposeStart Zoom 10"), !busy) << busy;
        // Up to the countdown's end; the lesson would report the recording from then on.
        for (int second = 0; second < 11 && !f.logged("start auto - us.zoom.xos"); ++second) f.poll(zoom, 1, busy);
        EXPECT_EQ(f.logged("start auto - us.zoom.xos"), !busy) << busy;
        if (busy) continue;
        EXPECT_FALSE(f.prompts->startProposal());
        ASSERT_TRUE(f.prompts->autoRecording());
        EXPECT_EQ(f.prompts->autoRecording()->appName, "Zoom");
        ASSERT_EQ(f.lastSignals.size(), 2u);
        EXPECT_EQ(f.lastSignals[0].value("kind", ""), "app_audio_input");
        EXPECT_EQ(f.lastSignals[1].value("kind", ""), "user_confirm");
    }
}

// A notification's answer acts only while what it was posted for is open, and what it asks of the lesson
// goes through the effects.
TEST(CallPrompts, NotificationAnswersReachTheLessonOnlyWhileTheirPromptIsOpen) {
    struct Case {
        const char* category;
        const char* action;
        CallPrompts::Shown open;
        const char* effect;
    };
    const Case cases[] = {
        {"CALL_END", "STOP", {.stopProposal = "Zoom"}, "stop session_ended"},
        {"CALL_END", "DISCARD", {.stopProposal = "Zoom"}, "discard -"},
        {"AUTO_REC", "DISCARD", {.autoRecording = AutoRecording{"Zoom", {}, false, false}}, "discard -"},
        {"AUTO_REC", "KEEP", {.autoRecording = AutoRecording{"Zoom", {}, false, false}}, "confirm r1 banner_keep"},
        {"NOT_LESSON", "IS_LESSON", {.notLesson = NotLessonAlert{"r1", "Zoom", std::nullopt, {}, std::nullopt}},
         "confirm r1 probe_panel"},
        {"NOT_LESSON", "DISCARD", {.notLesson = NotLessonAlert{"r1", "Zoom", std::nullopt, {}, std::nullopt}},
         "discard r1"},
    };
    for (const auto& c : cases) {
        PromptsFixture f;
        f.setLesson(statusOf(RecorderState::recording));
        EXPECT_FALSE(f.prompts->answerNotification(c.category, c.action)) << c.category << " " << c.action;
        EXPECT_TRUE(f.journal.empty()) << c.category << " " << c.action;
        f.prompts->show(c.open);
        EXPECT_TRUE(f.prompts->answerNotification(c.category, c.action)) << c.category << " " << c.action;
        EXPECT_TRUE(f.logged(c.effect)) << c.category << " " << c.action;
    }
    PromptsFixture f;
    f.prompts->show({.stopProposal = "Zoom"});
    EXPECT_FALSE(f.prompts->answerNotification("CALL_END", "PLAY")) << "an unknown action";
}

// The service suspects the recording in progress is no lesson: the user is asked, and without an answer
// the recording is stopped at the deadline, once.
TEST(CallPrompts, AnUnansweredSuspicionStopsTheRecordingAtItsDeadline) {
    PromptsFixture f;
    const auto recording = statusOf(RecorderState::recording);
    f.setLesson(recording);
    UploadItem item("r1", "/tmp/r1", f.clock.now());
    item.lessonCheck = ServerAPI::LessonCheck{"suspected", "music", 0.9, 30};
    f.prompts->uploadsChanged({item});
    ASSERT_TRUE(f.prompts->notLesson());
    EXPECT_TRUE(f.logged("env: notLessonSuspected - music 30"));
    f.poll(recording, 29);
    EXPECT_FALSE(f.logged("stop not_a_lesson"));
    f.poll(recording, 1);
    EXPECT_TRUE(f.logged("stop not_a_lesson"));
    EXPECT_TRUE(f.logged("env: notLessonStopped -"));
    EXPECT_FALSE(f.prompts->notLesson());
    f.journal.clear();
    f.prompts->uploadsChanged({item});
    EXPECT_FALSE(f.prompts->notLesson()) << "the recording was answered for";
    EXPECT_TRUE(f.journal.empty());
}
