// Call proposals through the controller: the automatic-start road, the user's answers and the ignore
// list, reconnects, new calls and app switches, and notification answers that come too late.
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"

#include "kit/LessonTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// Zoom's host id, used as the microphone holder throughout.
const std::string zoom = "us.zoom.xos";

// Expected analytics journal lines; shown and answered carry the application's analytics kind,
// such as "zoom" or "browser", and os is always "linux".
std::string shown(const std::string& app) {
    return analyticsLine("autostart_prompt_shown", {{"app", app}, {"os", "linux"}});
}
// after_s is the whole number of seconds between showing the prompt and its answer.
std::string answered(const std::string& app, const std::string& answer, int64_t after) {
    return analyticsLine("autostart_prompt_answered", {{"after_s", after}, {"answer", answer}, {"app", app}, {"os", "linux"}});
}
std::string boundary(const std::string& app, const std::string& decision, bool prompt) {
    return analyticsLine("call_boundary_decision", {{"app", app}, {"decision", decision}, {"os", "linux"}, {"prompt", prompt}});
}
// The start request expected for an automatic recording, with the fixture's fixed role, language
// and version fields and the given signals.
Json autoStart(const Json& signals) {
    return Json{{"cmd", "start"}, {"role", "student"}, {"language", "es"}, {"mode", "auto"},
                {"app_version", "1.2.0"}, {"app_build", "12"}, {"signals", signals}};
}
// The first signal of an automatic start: since is when the call was first seen holding the
// microphone.
Json zoomHolds(const LessonFixture& f, double since) {
    return Json{{"kind", "app_audio_input"}, {"at", f.iso(since)}, {"app", zoom},
                {"detail", "Zoom holds the microphone (us.zoom.xos)"}};
}
// The second signal: the confirmation at the time the start was decided, with the reason in
// detail.
Json confirm(const LessonFixture& f, double at, const std::string& detail, const std::string& app = zoom) {
    return Json{{"kind", "user_confirm"}, {"at", f.iso(at)}, {"app", app}, {"detail", detail}};
}
const std::string countdownDetail =
    "auto-start is on; the prompt «Это урок?» was shown for 10 s and the user did not press «Не урок»";
std::string newCallDetail(const std::string& name) {
    return "a new call: " + name +
           " took the microphone after the previous call had ended; the previous lesson was finished and this one started";
}
// The stop request expected, with who or what ended the recording.
Json stop(const std::string& endedBy) { return Json{{"cmd", "stop"}, {"ended_by", endedBy}}; }

// Zoom from t = 10, proposed at 13, recorded from 23 (recording 1); at t = 24, all journal entries taken.
void recordingZoom(LessonFixture& f) {
    f.start();
    f.at(9);
    f.holdMic({zoom});
    f.at(24);
    // An ASSERT in a void helper ends only the helper; the calling test goes on after a failure.
    ASSERT_TRUE(f.c().machine().isRecording());
    // Clears the journal so each test sees only the entries it causes.
    f.take();
}

} // namespace

// MARK: the automatic-start road

TEST(CallProposals, AutomaticStartRoadOfACall) {
    // Zoom is held from 10, so nothing happens until 12; at 13 the 3 s confirmation gives a
    // proposal with a 10 s countdown.
    LessonFixture f;
    f.start();
    f.at(9);
    f.holdMic({zoom});
    f.at(12);
    EXPECT_TRUE(f.journal.empty());
    f.at(13);
    EXPECT_EQ(f.c().startProposal(), "Zoom");
    EXPECT_EQ(f.c().startCountdown(), Seconds(10));
    EXPECT_EQ(f.c().startProposalAt(), f.t0 + 13s);
    f.at(22);
    // The entries made at 13 are still the only ones at 22, so the countdown runs without any
    // further reports.
    EXPECT_EQ(f.take(), (Journal{shown("zoom"), "env: proposeStart Zoom 10"}));
    f.at(23);
    const std::string a = recordingID(1);
    // At 23 the countdown ends: answered as a timeout after 10 s, proposals cleared, the automatic
    // recording announced and the start sent with both signals.
    EXPECT_EQ(f.take(), (Journal{answered("zoom", "timeout", 10), "env: clearProposals", "env: autoRecordingStarted Zoom",
                                 requestLine(autoStart(Json::array({zoomHolds(f, 10), confirm(f, 23, countdownDetail)})))}));
    EXPECT_FALSE(f.c().startProposal());
    EXPECT_FALSE(f.c().startProposalApp());
    EXPECT_EQ(f.c().autoRecording(), (AutoRecording{"Zoom", f.clock.now(), false, false}));
    // The recording is queued from the start reply, under the data directory's recordings folder.
    EXPECT_EQ(f.c().queue().item(a)->dir, (f.data / "recordings" / a).string()) << "enqueued from the start reply";
    f.at(99);
    EXPECT_TRUE(f.journal.empty());
    // Released at 100: the stop proposal comes at 130, after 30 s.
    f.holdMic({});
    f.at(129);
    EXPECT_TRUE(f.journal.empty());
    f.at(130);
    EXPECT_EQ(f.c().stopProposal(), "Zoom");
    f.at(189);
    EXPECT_EQ(f.take(), (Journal{"env: proposeStop Zoom 60"}));
    f.at(190);
    // At 190 the 60 s stop countdown runs out: an automatic stop with no prompt answered, and the
    // stop request with session_ended.
    EXPECT_EQ(f.take(), (Journal{boundary("zoom", "auto_stop", false), "env: clearProposals", "env: clearProposals",
                                 requestLine(stop("session_ended"))}));
    EXPECT_FALSE(f.c().stopProposal());
    EXPECT_FALSE(f.c().autoRecording());
    EXPECT_FALSE(f.c().machine().isRecording());
    f.at(200);
    EXPECT_TRUE(f.journal.empty());
    EXPECT_EQ(f.lessonLines(),
              (std::vector<std::string>{
                  "mic: us.zoom.xos -> call apps: Zoom",
                  "detector: Zoom — us.zoom.xos took the microphone (holds the mic since " + f.iso(10) +
                      ") — proposing to record",
                  "start: " + a + " role student lang es mode auto",
                  "mic: nobody",
                  "detector: Zoom (us.zoom.xos) released the microphone",
                  "detector: Zoom has not held the microphone for 30 s — proposing to stop",
                  "detector: us.zoom.xos released the microphone 30 s ago — proposing to stop",
                  "detector: nobody answered «звонок закончился?» for 60 s — stopping",
                  "stop: " + a + " 3 chunks, 180.5 s, ended_by session_ended",
              }));
}

// A helper process reported with its responsible application is named after that application in
// the log and in the signals.
TEST(CallProposals, AnAuxiliaryProcessIsNamedForItsHost) {
    LessonFixture f;
    f.start();
    f.daemon->mics = Json::array({Json{{"pid", 5}, {"bundle_id", "com.google.Chrome.helper"},
                                       {"responsible_pid", 4}, {"responsible_bundle_id", "com.google.Chrome"}}});
    f.at(23);
    const auto lines = f.lessonLines();
    EXPECT_EQ(lines.at(1), "detector: Chrome — com.google.Chrome.helper for com.google.Chrome took the microphone "
                           "(holds the mic since " + f.iso(1) + ") — proposing to record");
    const auto requests = f.requests();
    ASSERT_EQ(requests.size(), 1u);
    // substr(9) drops the "request: " prefix of the journal line to leave the request's JSON.
    const Json signals = Json::parse(requests[0].substr(9))["signals"];
    EXPECT_EQ(signals[0]["app"], "com.google.Chrome");
    EXPECT_EQ(signals[0]["detail"], "Chrome holds the microphone (com.google.Chrome.helper for com.google.Chrome)");
    EXPECT_EQ(signals[1]["app"], "com.google.Chrome");
}

// MARK: answers

TEST(CallProposals, RecordPressedInThePrompt) {
    // Proposed at 13 and accepted at 17.9, so after_s is 4 and the confirmation signal is stamped
    // 17.9.
    LessonFixture f;
    f.start();
    f.at(9);
    f.holdMic({zoom});
    f.at(13);
    f.take();
    f.at(17.9);
    f.c().acceptProposal();
    // The answer's work is posted to the main executor; runPending carries it out before the
    // journal is read.
    f.main.runPending();
    const std::string a = recordingID(1);
    EXPECT_EQ(f.take(), (Journal{answered("zoom", "record", 4), "env: clearProposals",
                                 "env: autoRecordingStarted Zoom confirmed",
                                 requestLine(autoStart(Json::array({zoomHolds(f, 10),
                                                                       confirm(f, 17.9, "the user pressed «Записать» in the prompt shown")})))}));
    EXPECT_FALSE(f.c().startProposal());
    EXPECT_FALSE(f.c().startProposalAt());
    EXPECT_FALSE(f.c().startProposalApp()) << "all three start fields cleared";
    EXPECT_EQ(f.c().autoRecording()->confirmedByUser, true);
    EXPECT_EQ(f.c().queue().item(a)->confirmVia, "prompt_record");

    // Once recording, every further answer only clears proposals and reports nothing to analytics.
    f.at(18);
    ASSERT_TRUE(f.c().machine().isRecording());
    f.c().acceptProposal();
    f.c().declineProposal();
    f.c().declineAndIgnore();
    f.main.runPending();
    EXPECT_EQ(f.take(), (Journal{"env: clearProposals", "env: clearProposals", "env: clearProposals"}))
        << "a second answer reports nothing";
}

TEST(CallProposals, NotALessonIsRememberedWhileTheCallLasts) {
    // Zoom holds the microphone before the start, so it is proposed at 3 and answered one second
    // later at 4.
    LessonFixture f;
    f.holdMic({zoom});
    f.start();
    f.at(4);
    f.c().declineProposal();
    EXPECT_EQ(f.take(), (Journal{shown("zoom"), "env: proposeStart Zoom 10", answered("zoom", "not_lesson", 1),
                                 "env: clearProposals"}));
    f.at(60);
    EXPECT_TRUE(f.journal.empty()) << "declined while it holds the microphone";
    f.holdMic({}); // let go at 61
    f.at(79);
    f.holdMic({zoom}); // back at 80, after 19 s: the same call
    f.at(100);
    EXPECT_TRUE(f.journal.empty());
    f.holdMic({}); // let go at 101
    f.at(121);     // forgotten after 20 s
    f.holdMic({zoom});
    f.at(124);
    EXPECT_TRUE(f.journal.empty());
    // Held again from 122, after being forgotten at 121, the 3 s confirmation gives the proposal
    // at 125.
    f.at(125);
    EXPECT_EQ(f.take(), (Journal{shown("zoom"), "env: proposeStart Zoom 10"}));
}

TEST(CallProposals, AnAnswerAfterALongSilenceCountsAnHourAtMost) {
    LessonFixture f;
    f.holdMic({zoom});
    f.start();
    f.at(3);
    // With the recorder failing no status arrives, so the countdown never ends and the prompt
    // stays open.
    f.recorder->fail("no answer from the recorder"); // no status: the countdown stands still
    f.at(7203.5);
    f.take();
    f.c().declineProposal();
    // The answer comes 7200.5 s after the prompt, but after_s is capped at 3600.
    EXPECT_EQ(f.take(), (Journal{answered("zoom", "not_lesson", 3600), "env: clearProposals"}));
}

TEST(CallProposals, DoNotAskAgainKeepsALowerCasedListAndUnignoreMatchesExactly) {
    LessonFixture f;
    f.holdMic({"com.google.Chrome"});
    f.start();
    f.at(3);
    f.c().declineAndIgnore();
    // The ignore list is kept in user defaults as JSON, with the host lower-cased and the display
    // name.
    const std::string stored = R"([{"host":"com.google.chrome","name":"Chrome"}])";
    EXPECT_EQ(f.defaults.string("ignoredCallApps"), stored);
    EXPECT_EQ(f.c().ignoredApps(), (std::vector<IgnoredApp>{{"com.google.chrome", "Chrome"}}));
    EXPECT_EQ(f.c().detector().ignored, (std::set<std::string>{"com.google.chrome"}));
    EXPECT_EQ(f.take(), (Journal{shown("browser"), "env: proposeStart Chrome 10", answered("browser", "ignore_app", 0),
                                 "env: clearProposals"}));
    f.holdMic({});
    f.at(30);
    f.holdMic({"com.google.Chrome"});
    f.at(60);
    EXPECT_TRUE(f.journal.empty()) << "never proposed again";

    // unignore matches the stored host exactly: the upper-cased host removes nothing.
    f.c().unignore("COM.GOOGLE.CHROME");
    EXPECT_EQ(f.c().ignoredApps().size(), 1u) << "exact match only";
    EXPECT_EQ(f.c().detector().ignored, (std::set<std::string>{"com.google.chrome"}));
    f.c().unignore("com.google.chrome");
    EXPECT_TRUE(f.c().ignoredApps().empty());
    EXPECT_EQ(f.defaults.string("ignoredCallApps"), "[]");
    // Held again since 61, the proposal comes three seconds later at 64, once the host is no
    // longer ignored.
    f.at(63);
    EXPECT_TRUE(f.journal.empty());
    f.at(64);
    EXPECT_EQ(f.take(), (Journal{shown("browser"), "env: proposeStart Chrome 10"})) << "proposals are back";
    EXPECT_EQ(f.lessonLines(), (std::vector<std::string>{
                                   "mic: com.google.Chrome -> call apps: Chrome",
                                   "detector: Chrome — com.google.Chrome took the microphone (holds the mic since " +
                                       f.iso(0) + ") — proposing to record",
                                   "detector: «не спрашивать» for Chrome (com.google.chrome)",
                                   "mic: nobody",
                                   "detector: com.google.Chrome: released the microphone for 20 s — its next call "
                                   "will be offered again",
                                   "mic: com.google.Chrome -> call apps: Chrome",
                                   "detector: prompts for COM.GOOGLE.CHROME are back",
                                   "detector: prompts for com.google.chrome are back",
                                   "detector: Chrome — com.google.Chrome took the microphone (holds the mic since " +
                                       f.iso(61) + ") — proposing to record",
                               }));
}

TEST(CallProposals, TheIgnoreListIsStoredOnlyWhenAskedAndComparedLowerCased) {
    for (bool persist : {true, false}) {
        LessonFixture f;
        // A stored entry with capitals in its host, to show it still matches after lower-casing.
        f.defaults.set("ignoredCallApps", R"([{"host":"Other.App","name":"O"}])");
        f.holdMic({zoom});
        // With persistence off the new entry joins the ignore set but is not written to defaults.
        f.start([&](AppController& c) { c.setPersistSettings(persist); });
        f.at(3);
        f.c().declineAndIgnore();
        // The stored entry with capitals stays ignored after the change.
        EXPECT_EQ(f.c().detector().ignored, (std::set<std::string>{"other.app", zoom})) << persist;
        EXPECT_EQ(f.defaults.string("ignoredCallApps"),
                  persist ? R"([{"host":"Other.App","name":"O"},{"host":"us.zoom.xos","name":"Zoom"}])"
                          : R"([{"host":"Other.App","name":"O"}])")
            << persist;
    }
}

// MARK: reconnects, new calls and app switches

TEST(CallProposals, AShortReleaseIsAReconnect) {
    LessonFixture f;
    // Released at 100 and back at 105: a 5 s gap is a reconnect, so nothing is reported.
    recordingZoom(f);
    f.at(99);
    f.holdMic({});
    f.at(104);
    f.holdMic({zoom});
    f.at(200);
    EXPECT_TRUE(f.journal.empty());
    EXPECT_EQ(f.log->matching("a reconnect"),
              std::vector<std::string>{"detector: Zoom took the microphone again after 5 s — the same call (a reconnect)"});
}

TEST(CallProposals, ACallBackAfterTheGapIsANewLessonWhenNobodyAnswers) {
    LessonFixture f;
    recordingZoom(f);
    f.at(99);
    f.holdMic({});
    // Released at 100, so the stop proposal comes at 130.
    f.at(130);
    EXPECT_EQ(f.c().stopProposal(), "Zoom");
    f.at(134);
    f.holdMic({zoom});
    // Back at 135, 35 s after release: the stop proposal gives way to a new-call proposal with a
    // 15 s countdown.
    f.at(135);
    EXPECT_FALSE(f.c().stopProposal());
    EXPECT_EQ(f.c().newCallProposal(), "Zoom");
    EXPECT_EQ(f.c().newCallCountdown(), Seconds(15));
    EXPECT_EQ(f.take(), (Journal{"env: proposeStop Zoom 60", "env: proposeNewCall Zoom 15"}));
    f.at(149);
    EXPECT_TRUE(f.journal.empty());
    f.at(150);
    // At 150 nobody has answered: the recording is stopped and a new automatic one started, whose
    // signals are both stamped 150.
    EXPECT_EQ(f.take(), (Journal{boundary("zoom", "new_lesson", false), "env: clearProposals", "env: clearProposals",
                                 requestLine(stop("session_ended")), "env: autoRecordingStarted Zoom",
                                 requestLine(autoStart(Json::array({zoomHolds(f, 150), confirm(f, 150, newCallDetail("Zoom"))})))}));
    EXPECT_FALSE(f.c().newCallProposal());
    EXPECT_EQ(f.c().machine().currentRecordingID, recordingID(2));
    EXPECT_TRUE(f.c().autoRecording());
    const auto lines = f.lessonLines();
    // Only the last four lesson lines belong to the new-call switch.
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "new call: Zoom — finishing this lesson, starting a new one",
                        "stop: " + recordingID(1) + " 3 chunks, 180.5 s, ended_by session_ended",
                        "new call: " + recordingID(1) + " finished; a new lesson for Zoom",
                        "start: " + recordingID(2) + " role student lang es mode auto",
                    }));
}

TEST(CallProposals, AnotherAppWhileTheCallIsAway) {
    enum class Answer { same, leaves, stopFails };
    for (Answer answer : {Answer::same, Answer::leaves, Answer::stopFails}) {
        LessonFixture f;
        recordingZoom(f);
        f.at(99);
        f.holdMic({});
        // Zoom released at 100 and Telegram holding from 110: a switch is proposed as a new call
        // at once.
        f.at(109);
        f.holdMic({"org.telegram.desktop"});
        f.at(110);
        EXPECT_EQ(f.take(), (Journal{"env: proposeNewCall Telegram 15"}));
        switch (answer) {
        case Answer::same:
            // The boundary is reported for the recorded Zoom, but the detector then follows
            // Telegram.
            f.c().keepThisCall();
            // The recorded app, not the returning one.
            EXPECT_EQ(f.take(), (Journal{boundary("zoom", "keep", true), "env: clearProposals"}));
            EXPECT_EQ(f.c().detector().recApp->name, "Telegram");
            f.at(200);
            EXPECT_TRUE(f.journal.empty());
            EXPECT_EQ(f.log->matching("new call: ").back(), "new call: the user said it is the same lesson");
            break;
        case Answer::leaves:
            // Telegram leaving withdraws the proposal without a prompt answer, and the countdown
            // value is left as it was.
            f.holdMic({});
            f.at(112);
            EXPECT_EQ(f.take(), (Journal{boundary("zoom", "keep", false), "env: clearProposals"}));
            EXPECT_FALSE(f.c().newCallProposal());
            EXPECT_EQ(f.c().newCallCountdown(), Seconds(15)) << "kept";
            break;
        case Answer::stopFails:
            // The fake recorder answers only stop requests, with an error; other requests get its
            // default reply.
            f.daemon->reply = [](const Json& request) -> std::optional<Json> {
                if (request["cmd"] == "stop") return Json{{"ok", false}, {"error", "disk on fire"}};
                return std::nullopt;
            };
            f.c().acceptNewCall();
            f.main.runPending();
            EXPECT_EQ(f.take(), (Journal{boundary("telegram", "new_lesson", true), "env: clearProposals",
                                         "env: clearProposals", requestLine(stop("session_ended"))}));
            EXPECT_EQ(f.c().machine().actionError, "disk on fire");
            // The failed stop leaves the recording running and the error shown, and no new start
            // follows.
            EXPECT_TRUE(f.c().machine().isRecording());
            f.daemon->reply = {};
            f.c().stopLesson("user_stop");
            f.main.runPending();
            EXPECT_EQ(f.take(), (Journal{"env: clearProposals", requestLine(stop("user_stop"))}))
                << "the failed stop dropped the new call";
            break;
        }
    }
}

TEST(CallProposals, ANewCallWhileNothingRecordsStartsAtOnce) {
    LessonFixture f;
    recordingZoom(f);
    f.at(99);
    f.holdMic({});
    f.at(130);
    f.holdMic({zoom});
    f.at(140);
    ASSERT_TRUE(f.c().newCallProposal());
    // The recorder has gone idle but the controller has not polled yet, so the machine's state is
    // set to idle by hand.
    f.daemon->state = "idle"; // the recorder stopped by itself; the next status is not yet in
    f.daemon->id.reset();
    LessonMachine machine = f.c().machine();
    machine.recorder->state = RecorderState::idle;
    showState(f.c(), {.machine = machine, .newCall = "Zoom"});
    f.take();
    f.c().acceptNewCall();
    f.main.runPending();
    const auto journal = f.take();
    // With nothing recording there is no stop request: only the boundary, a clear, the automatic
    // start notice and the start request.
    ASSERT_EQ(journal.size(), 4u) << ::testing::PrintToString(journal);
    EXPECT_EQ(journal[0], boundary("zoom", "new_lesson", true));
    EXPECT_EQ(journal[2], "env: autoRecordingStarted Zoom");
    EXPECT_TRUE(journal[3].starts_with("request: {\"app_build\"")) << journal[3];
}

// MARK: faults

TEST(CallProposals, AManualStartClosesTheOpenStartProposal) {
    LessonFixture f;
    f.holdMic({zoom});
    f.start();
    f.at(5);
    ASSERT_TRUE(f.c().startProposal());
    // A manual start closes the open start proposal, which Zoom's proposal at 3 reports as
    // dismissed after 3 s.
    f.c().startLesson(std::nullopt, "manual");
    f.at(6);
    EXPECT_FALSE(f.c().startProposal());
    EXPECT_FALSE(f.c().startProposalApp());
    EXPECT_FALSE(f.c().startProposalAt());
    const auto journal = f.take();
    EXPECT_EQ(std::vector<std::string>(journal.end() - 2, journal.end()),
              (Journal{"env: clearProposals", answered("zoom", "dismissed", 3)}));
    f.c().stopLesson("user_stop");
    f.holdMic({});
    f.at(20);
    // With no proposal left behind, the update installation may begin.
    EXPECT_TRUE(f.c().beginUpdateInstallation(f.clock.uptime(), 0)) << "nothing stale holds the update back";
}

TEST(CallProposals, DiscardingTheLastRecordingClosesTheStartProposal) {
    LessonFixture f;
    f.holdMic({zoom});
    // A queued recording becomes the lesson's current recording, so discarding it acts on this
    // recording.
    f.start([&](AppController& c) { c.queue().enqueue(recordingID(9), (f.data / "recordings/9").string()); });
    f.at(5);
    ASSERT_TRUE(f.c().startProposal());
    ASSERT_EQ(f.c().machine().currentRecordingID, recordingID(9));
    f.take();
    f.c().discardLesson(std::nullopt);
    EXPECT_FALSE(f.c().startProposal());
    EXPECT_FALSE(f.c().startProposalApp());
    // Proposed at 3 and discarded at 5, the proposal reports dismissed after 2 s.
    EXPECT_EQ(f.take(), (Journal{"env: clearProposals", "env: clearProposals", answered("zoom", "dismissed", 2)}));
    f.at(60);
    // The call of the discarded lesson is declined, so no new proposal comes while it still holds
    // the microphone.
    EXPECT_TRUE(f.take().empty()) << "the call of the discarded lesson is not proposed again";
}

TEST(CallProposals, ARecorderThatStopsByItselfClosesTheStopProposalAndItsNotice) {
    LessonFixture f;
    recordingZoom(f);
    f.at(99);
    f.holdMic({});
    f.at(130);
    ASSERT_TRUE(f.c().stopProposal());
    f.take();
    // The recorder going idle on its own at 131 closes both the stop proposal and the automatic
    // recording notice.
    f.daemon->state = "idle";
    f.daemon->id.reset();
    f.at(131);
    EXPECT_FALSE(f.c().stopProposal());
    EXPECT_FALSE(f.c().autoRecording());
    EXPECT_EQ(f.take(), (Journal{"env: clearProposals", "env: clearProposals"}));
}

TEST(CallProposals, ANotificationAnswerActsOnlyWhileItsProposalIsOpen) {
    LessonFixture f;
    recordingZoom(f);
    // The recorder stops by itself; the "recording" notice of the automatic start is withdrawn.
    f.daemon->state = "idle";
    f.daemon->id.reset();
    f.holdMic({});
    f.at(30);
    EXPECT_EQ(f.take(), (Journal{"env: clearProposals"}));
    f.c().startLesson(std::nullopt, "manual");
    f.at(31);
    ASSERT_TRUE(f.c().machine().isRecording());
    f.take();
    // None of these answers has an open proposal here, so each must return false and leave the
    // manual recording untouched.
    for (auto [category, action] : std::vector<std::pair<const char*, const char*>>{
             {"AUTO_REC", "DISCARD"}, {"AUTO_REC", "KEEP"}, {"CALL_END", "STOP"}, {"CALL_END", "DISCARD"},
             {"CALL_END", "KEEP"}, {"CALL_START", "RECORD"}, {"CALL_START", "NOT_LESSON"}, {"NEW_CALL", "NEW"},
             {"NEW_CALL", "SAME"}, {"NOT_LESSON", "DISCARD"}, {"NOT_LESSON", "IS_LESSON"}, {"AUTO_REC", ""},
             {"UPDATE", "DOWNLOAD"}}) {
        EXPECT_FALSE(f.c().answerNotification(category, action)) << category << " " << action;
    }
    f.main.runPending();
    EXPECT_TRUE(f.take().empty());
    EXPECT_TRUE(f.c().machine().isRecording());
    EXPECT_FALSE(f.c().queue().item(recordingID(2))->discardedAt) << "the manual recording is kept";

    // While open, the answer is carried out.
    f.holdMic({zoom});
    // Zoom is adopted by the manual recording at 32 and released right after, so its stop proposal
    // comes at 63, and only then does the CALL_END answer act.
    f.at(32); // adopted: the manual recording follows Zoom
    f.holdMic({});
    f.at(63);
    ASSERT_TRUE(f.c().stopProposal());
    f.take();
    EXPECT_TRUE(f.c().answerNotification("CALL_END", "KEEP"));
    EXPECT_EQ(f.take(), (Journal{boundary("zoom", "keep", true), "env: clearProposals"}));
}
