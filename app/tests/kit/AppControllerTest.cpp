/*
 * Drives AppController through ControllerFixture's fakes (recorder, transport, upload pump, clock,
 * network monitor and main executor). It checks how settings are loaded, what each recorder status
 * causes, how services start and stop, status polling and daemon restarts, the pump's waits per
 * outcome, and the update check and installation gate. Each test or case builds a fresh fixture.
 * Time moves only through main.advance and the fake clock, so intervals are counted in fake
 * seconds, with one status poll per second. micUser, idleStatus and recordingStatus build recorder
 * replies in the JSON shape the controller parses. showState forces controller state that is hard
 * to reach through statuses.
 */
#include "app/kit/AppController.h"

#include "kit/ControllerTesting.h"

#include <algorithm>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;
using Phase = LessonMachine::Phase;

namespace {

// Builds one microphone user. A missing bundle id is sent as JSON null. With a responsible app,
// that app is reported under pid + 1, so the mic line can name the pid and the app it acts for.
Json micUser(std::optional<std::string> bundleID, int64_t pid,
             std::optional<std::string> responsible = std::nullopt) {
    Json user{{"pid", pid}, {"bundle_id", bundleID ? Json(*bundleID) : Json(nullptr)}};
    if (responsible) {
        user["responsible_pid"] = pid + 1;
        user["responsible_bundle_id"] = *responsible;
    }
    return user;
}

// An idle status. The default empty mic_users array means nobody holds the microphone.
Json idleStatus(Json micUsers = Json::array()) { return Json{{"state", "idle"}, {"mic_users", micUsers}}; }

// A recording status with a fixed elapsed time. Leaving out dir tests the controller's derived
// folder.
Json recordingStatus(const std::string& id, std::optional<std::string> dir, int64_t chunks = 0) {
    Json status{{"state", "recording"}, {"recording_id", id}, {"chunks", chunks}, {"elapsed_s", 10.0}};
    if (dir) status["dir"] = *dir;
    return status;
}

} // namespace

// MARK: construction and settings

TEST(AppControllerSettings, DefaultsAndTheirKinds) {
    struct Case {
        const char* name;
        Json stored;
        std::string role, language;
        bool autoStart;
        std::vector<IgnoredApp> ignored;
        std::set<std::string> ignoredHosts;
    };
    const std::string list = R"([{"host":"US.Zoom.xos","name":"Zoom"}])";
    // Any stored value of the wrong kind falls back to its default (student, es, automatic start
    // on) instead of being converted. One bad element discards the whole ignore list. Empty
    // strings are kept as real values. The stored host keeps its case in ignoredApps, but the
    // detector's set holds it lowercased.
    const std::vector<Case> cases = {
        {"empty", Json::object(), "student", "es", true, {}, {}},
        {"stored values", Json{{"role", "teacher"}, {"language", "en"}, {"autoStart", false}}, "teacher", "en", false, {}, {}},
        {"empty text kept", Json{{"role", ""}, {"language", ""}}, "", "", true, {}, {}},
        {"autoStart as text", Json{{"autoStart", "false"}}, "student", "es", true, {}, {}},
        {"autoStart as number", Json{{"autoStart", 0}}, "student", "es", true, {}, {}},
        {"role of another kind", Json{{"role", 5}}, "student", "es", true, {}, {}},
        {"ignore list", Json{{"ignoredCallApps", list}}, "student", "es", true, {{"US.Zoom.xos", "Zoom"}}, {"us.zoom.xos"}},
        {"ignore list with a bad element",
         Json{{"ignoredCallApps", R"([{"host":"a","name":"A"},{"host":1}])"}}, "student", "es", true, {}, {}},
        {"ignore list not JSON", Json{{"ignoredCallApps", "[{"}}, "student", "es", true, {}, {}},
    };
    for (const auto& c : cases) {
        ControllerFixture f;
        // Values go straight into the fake defaults before construction, as if an earlier run had
        // stored them.
        for (const auto& [key, value] : c.stored.items()) f.defaults.set(key, value);
        auto& controller = f.make();
        EXPECT_EQ(controller.role(), c.role) << c.name;
        EXPECT_EQ(controller.language(), c.language) << c.name;
        EXPECT_EQ(controller.autoStart(), c.autoStart) << c.name;
        EXPECT_EQ(controller.detector().enabled, c.autoStart) << c.name;
        EXPECT_EQ(controller.ignoredApps(), c.ignored) << c.name;
        EXPECT_EQ(controller.detector().ignored, c.ignoredHosts) << c.name;
        // Reading a setting must not write it back, so role stays absent unless the case stored
        // it.
        EXPECT_EQ(f.defaults.value("role"), c.stored.contains("role") ? std::optional(c.stored["role"]) : std::nullopt)
            << c.name << ": nothing written back";
        // Construction alone begins no activity and sends no recorder request.
        EXPECT_TRUE(f.activity->events.empty()) << c.name << ": construction starts nothing";
        EXPECT_EQ(f.recorder->requests(), 0u) << c.name;
    }
}

TEST(AppControllerSettings, LinkStateFromTheStoredToken) {
    ControllerFixture without;
    EXPECT_EQ(without.make().link(), LinkState(LinkState::Unlinked{}));
    EXPECT_FALSE(without.controller->api().token());

    ControllerFixture with;
    // A saved token makes the controller linked at construction and hands the token to the API,
    // before any account refresh fills in names.
    with.tokens->save("secret");
    EXPECT_EQ(with.make().link(), LinkState(LinkState::Linked{}));
    EXPECT_EQ(with.controller->api().token(), "secret");
}

TEST(AppControllerSettings, SettersPersistOnlyWhenAsked) {
    for (bool persist : {true, false}) {
        ControllerFixture f;
        auto& controller = f.make();
        // With persistence off, the setters still change state and notify the views, but the
        // defaults stay empty.
        controller.setPersistSettings(persist);
        int changes = 0;
        controller.changed().connect([&] { ++changes; });
        controller.setRole("teacher");
        controller.setLanguage("de");
        controller.setAutoStart(false);
        EXPECT_EQ(controller.role(), "teacher");
        EXPECT_EQ(controller.language(), "de");
        EXPECT_FALSE(controller.autoStart());
        EXPECT_FALSE(controller.detector().enabled);
        // One changed notification per setter call.
        EXPECT_EQ(changes, 3);
        if (persist) {
            EXPECT_EQ(f.defaults.string("role"), "teacher");
            EXPECT_EQ(f.defaults.string("language"), "de");
            // autoStart is written as a JSON Boolean, the only kind the loader accepts back.
            EXPECT_EQ(f.defaults.boolean("autoStart"), false) << "stored as a Boolean";
        } else {
            EXPECT_FALSE(f.defaults.value("role"));
            EXPECT_FALSE(f.defaults.value("language"));
            EXPECT_FALSE(f.defaults.value("autoStart"));
        }
    }
}

TEST(AppControllerSettings, PreviewStateShowsCannedProposals) {
    ControllerFixture f;
    auto& controller = f.make();
    const auto now = f.clock.uptime();
    showState(controller, {.link = LinkState::Linked{"Анна", std::nullopt, std::nullopt},
                                .startProposal = "Chrome",
                                .stopProposal = "Zoom",
                                .newCall = "Telegram",
                                .ignored = std::vector<IgnoredApp>{{"x", "X"}}});
    // The canned start proposal named Chrome maps to a fixed app record, with the Chrome bundle id
    // used as both identifiers.
    EXPECT_EQ(controller.startProposalApp(), CallDetector::App("com.google.Chrome", "com.google.Chrome", "Chrome"));
    // Canned proposals are dated from the fake uptime: the start proposal 3 s ago, the stop
    // proposal 12 s ago, and the new call 4 s ago with a 15 s countdown.
    EXPECT_EQ(controller.startProposalAt(), now - 3s);
    EXPECT_EQ(controller.stopProposalAt(), now - 12s);
    EXPECT_EQ(controller.newCallProposal(), "Telegram");
    EXPECT_EQ(controller.newCallProposalAt(), now - 4s);
    EXPECT_EQ(controller.newCallCountdown(), Seconds(15));
    EXPECT_EQ(controller.ignoredApps().size(), 1u);

    // An empty state clears every proposal but leaves the ignore list, which is only replaced when
    // one is given.
    showState(controller, {});
    EXPECT_FALSE(controller.startProposalApp());
    EXPECT_FALSE(controller.startProposalAt());
    EXPECT_FALSE(controller.newCallProposalAt());
    EXPECT_FALSE(controller.newCallCountdown());
    EXPECT_EQ(controller.ignoredApps().size(), 1u) << "no list given leaves the list";
}

// MARK: effects and the process activity

TEST(AppControllerEffects, ActivityReasonsSwitchEndingTheOldFirst) {
    ControllerFixture f;
    auto& controller = f.started();
    const std::string watching = "begin Morvaglint: watching for a call to start";
    const std::string working = "begin Morvaglint: recording or uploading a lesson";
    // started() delivers the first status. With automatic start on, the controller begins the
    // watching activity.
    EXPECT_EQ(f.activity->events, std::vector<std::string>{watching}) << "first status: automatic start is on";

    // Turning automatic start off ends watching, a second off changes nothing, and on begins it
    // again. A recording status then switches to the working reason, and the idle status switches
    // back. Each switch ends the old reason before beginning the new one.
    controller.setAutoStart(false);
    controller.setAutoStart(false); // unchanged: still re-evaluated, nothing to change
    controller.setAutoStart(true);
    f.recorder->setStatus(recordingStatus(recordingID(1), "/d/1"));
    f.main.advance(1s);
    f.recorder->setStatus(idleStatus());
    f.main.advance(1s);
    EXPECT_EQ(f.activity->events,
              (std::vector<std::string>{watching, "end", watching, "end", working, "end", watching}));
}

TEST(AppControllerEffects, ANewRecordingIsEnqueuedWithItsFolderThenKicked) {
    // A status without a folder stands for <dataDir>/recordings/<id>.
    for (std::optional<std::string> dir : {std::optional<std::string>("/somewhere/else"), std::optional<std::string>()}) {
        ControllerFixture f;
        // The status is set before started(), so the very first poll already reports recording 7.
        f.recorder->setStatus(recordingStatus(recordingID(7), dir));
        auto& controller = f.started();
        auto item = controller.queue().item(recordingID(7));
        ASSERT_TRUE(item);
        // value_or gives the expected folder for both loop cases: the status's own dir, or
        // <data>/recordings/<id> when it is absent.
        EXPECT_EQ(item->dir, dir.value_or((f.data / "recordings" / recordingID(7)).string()));
        // The kick was set after the enqueue: the pump's next wait finds it.
        f.pump->push(PumpOutcome::idle());
        EXPECT_TRUE(f.pump->waits(1).at(0).kicked);
    }
}

TEST(AppControllerEffects, RecordingChangedIsToldOnlyOnChange) {
    ControllerFixture f;
    auto& controller = f.make();
    std::vector<bool> told;
    int changes = 0;
    controller.recordingChanged().connect([&](bool recording) { told.push_back(recording); });
    controller.changed().connect([&] { ++changes; });
    controller.startServices();
    // runPending delivers the first, idle status without moving time.
    f.main.runPending();
    f.recorder->setStatus(recordingStatus(recordingID(2), "/d/2"));
    f.main.advance(3s);
    f.recorder->setStatus(idleStatus());
    f.main.advance(1s);
    // recordingChanged fires only on a transition. Three recording statuses and then one idle give
    // true and then false, and the first idle status tells nothing.
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    // changed fires for every status: the first plus four advanced seconds.
    EXPECT_GE(changes, 5) << "every status notifies the views";
}

// MARK: services

TEST(AppControllerServices, AccountRefreshOnlyWithAToken) {
    ControllerFixture without;
    without.started();
    // Without a token, no request may reach the account endpoint.
    for (const auto& request : without.serviceRequests())
        EXPECT_EQ(request.find("/api/v1/device/self"), std::string::npos) << request;

    ControllerFixture with;
    with.tokens->save("secret");
    with.transport->setHandler([](const HTTPRequest& request) {
        if (request.url.ends_with("/api/v1/device/self"))
            return HTTPResponse{200, R"({"user":{"display_name":"Анна","email":"a@x"},"workspace":{"name":"W"}})"};
        return HTTPResponse{404, "{}"};
    });
    auto& controller = with.started();
    // The refreshed account fills the link with the display name, email and workspace.
    EXPECT_EQ(controller.link(), LinkState(LinkState::Linked{"Анна", "a@x", "W"}));
}

TEST(AppControllerServices, RefusedTokenAtRefreshUnlinks) {
    ControllerFixture f;
    f.tokens->save("secret");
    f.transport->setHandler([](const HTTPRequest& request) {
        return request.url.ends_with("/api/v1/device/self") ? HTTPResponse{401, "{}"} : HTTPResponse{404, "{}"};
    });
    auto& controller = f.started();
    // A 401 at refresh unlinks with the refused-token text, deletes the stored token and clears it
    // from the API.
    EXPECT_EQ(controller.link(), LinkState(LinkState::Unlinked{std::string(AppController::refusedTokenText)}));
    EXPECT_FALSE(f.tokens->load());
    EXPECT_FALSE(controller.api().token());
}

TEST(AppControllerServices, OnlyASatisfiedPathKicksThePump) {
    ControllerFixture f;
    f.started();
    // started() registers the network monitor's handler, which the test then calls directly.
    ASSERT_TRUE(f.network->handler);
    // An unsatisfied path must not kick the pump, so the pump's next wait is unkicked. A satisfied
    // one kicks it.
    f.network->handler(false);
    f.pump->push(PumpOutcome::idle());
    EXPECT_FALSE(f.pump->waits(1).at(0).kicked);
    f.network->handler(true);
    f.pump->push(PumpOutcome::idle());
    EXPECT_TRUE(f.pump->waits(2).at(1).kicked);
}

TEST(AppControllerServices, StoredItemsAppearAndAreFollowedWithoutAChange) {
    ControllerFixture f;
    {
        // A separate queue writes two items into the same uploads file before the controller is
        // built. Recording 2 is enqueued 10 s later, so it is the newer one.
        auto api = std::make_shared<ServerAPI>("http://service.test", std::nullopt, f.transport);
        UploadQueue stored(f.data / "app/uploads.json", f.data / "recordings", api, [&] { return f.clock.now(); });
        stored.enqueue(recordingID(1), "/d/1");
        f.clock.advance(10s);
        stored.enqueue(recordingID(2), "/d/2");
    }
    auto& controller = f.started();
    ASSERT_EQ(controller.uploads().size(), 2u);
    // Uploads are listed newest first, and the machine follows the newest item even though no
    // status reported it.
    EXPECT_EQ(controller.uploads().front().recordingID, recordingID(2));
    EXPECT_EQ(controller.machine().currentRecordingID, recordingID(2)) << "the newest one is followed";
    EXPECT_TRUE(controller.queue().enrollSince()) << "set at start-up";
}

TEST(AppControllerServices, StopServicesTwiceEndsPollingAndCancelsTheMonitor) {
    ControllerFixture f;
    auto& controller = f.started();
    f.main.advance(2s);
    const size_t before = f.recorder->requests();
    // One status at start plus one per advanced second gives 1 + 2 = 3.
    EXPECT_EQ(before, 3u) << "at once, then every second";
    controller.stopServices();
    // A second stop must cause no error. The network monitor is cancelled, and no further polls
    // happen over the next 5 s.
    controller.stopServices();
    EXPECT_TRUE(f.network->cancelled);
    f.main.advance(5s);
    EXPECT_EQ(f.recorder->requests(), before);
}

TEST(AppControllerServices, StartUpLogsItsLine) {
    ControllerFixture f;
    LogCapture log(f.data / "app");
    f.started();
    // The start line names the version, build, server and data directory.
    EXPECT_EQ(log.matching(" start; ").at(0),
              "app 1.2.0 (12) start; server http://service.test; data " + f.data.path().string());
}

// MARK: status polling and reachability

TEST(AppControllerPolling, OneStatusDoesItsWorkInOrder) {
    ControllerFixture f;
    LogCapture log(f.data / "app");
    f.recorder->setStatus(idleStatus());
    f.started();
    // Six seconds without answers, then a slow answer arriving 7.9 s after the last one: a recording
    // made by hand while a call holds the microphone.
    f.recorder->fail("no answer from the recorder");
    // Six failed polls leave the last answered status 6 s old.
    f.main.advance(6s);
    // The answer itself takes 0.9 s of fake time, so the gap measured when it arrives is 6 + 1 +
    // 0.9 = 7.9 s, logged as 7 s.
    f.recorder->setAnswer([&](const Json&) {
        f.clock.advance(900ms);
        Json status = recordingStatus(recordingID(1), "/d/1");
        status["ok"] = true;
        status["mic_users"] = Json::array({micUser("us.zoom.xos", 10)});
        return status;
    });
    f.main.advance(1s);
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.starts_with("poll: ") || line.starts_with("mic: ") || line.starts_with("detector: ")) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "poll: 7 s since the previous recorder status (the call detector was blind)");
    // The bundle id is mapped to the call app's display name.
    EXPECT_EQ(lines[1], "mic: us.zoom.xos -> call apps: Zoom");
    // A recording the detector did not start counts as made by hand, and its call is the app
    // holding the microphone.
    EXPECT_TRUE(lines[2].starts_with("detector: recording by hand: its call is Zoom")) << lines[2];
}

TEST(AppControllerPolling, GapLineBoundaries) {
    struct Case {
        std::chrono::milliseconds silence; // between the two answered statuses
        std::optional<std::string> line;
    };
    // 5 s of silence still logs nothing, while 6 s logs a 6 s gap. The line needs more than 5 s
    // between answered statuses.
    const std::vector<Case> cases = {
        {1000ms, std::nullopt},
        {5000ms, std::nullopt},
        {6000ms, "poll: 6 s since the previous recorder status (the call detector was blind)"},
    };
    for (const auto& c : cases) {
        ControllerFixture f;
        LogCapture log(f.data / "app");
        f.started();
        f.recorder->fail("no answer from the recorder");
        // The first answer came at start. silence − 1 s of failed polls, then one more second,
        // brings the next answer exactly silence after it.
        f.main.advance(c.silence - 1s);
        f.recorder->setStatus(idleStatus());
        f.main.advance(1s);
        auto lines = log.matching("poll: ");
        EXPECT_EQ(lines.empty() ? std::nullopt : std::optional(lines.front()), c.line) << c.silence.count();
    }
}

TEST(AppControllerPolling, MicrophoneLineOnlyWhenTheSetChanges) {
    ControllerFixture f;
    LogCapture log(f.data / "app");
    f.started(); // nobody at launch: no line
    const Json a = micUser("org.example.a", 1), b = micUser(std::nullopt, 42, "com.example.host");
    // {a, b}, {b, a} and {b, a, a} are the same set, so only the first set and the empty list log
    // a line.
    for (const Json& users : {Json::array({a, b}), Json::array({b, a}), Json::array({b, a, a}), Json::array()}) {
        f.recorder->setStatus(idleStatus(users));
        f.main.advance(1s);
    }
    EXPECT_EQ(log.matching("mic: "),
              (std::vector<std::string>{"mic: org.example.a, pid 42 for com.example.host", "mic: nobody"}));
}

TEST(AppControllerPolling, AnUnansweredStatusShowsTheRecorderDownAndStartsTheDaemonAtMostEveryFiveSeconds) {
    ControllerFixture f;
    LogCapture log(f.data / "app");
    f.recorder->fail("no answer from the recorder");
    auto& controller = f.started();
    EXPECT_EQ(controller.machine().phase(), Phase(LessonMachine::RecorderDown{"no answer from the recorder"}));
    // A failed first status starts the daemon at once.
    EXPECT_EQ(f.recorder->ensured(), 1) << "at the first failure";
    f.main.advance(5s);
    // The throttle needs more than 5 s since the last start. At 5 s nothing happens, at 6 s the
    // second start comes, and then every 6 s after that.
    EXPECT_EQ(f.recorder->ensured(), 1) << "exactly 5 s later: not yet";
    f.main.advance(1s);
    EXPECT_EQ(f.recorder->ensured(), 2);
    f.main.advance(6s);
    EXPECT_EQ(f.recorder->ensured(), 3);

    // A start failure is logged once, and its text replaces the down reason shown.
    f.recorder->ensureError = "spawn recorder: No such file or directory";
    f.main.advance(6s);
    EXPECT_EQ(log.matching("recorder: cannot start: "),
              std::vector<std::string>{"recorder: cannot start: spawn recorder: No such file or directory"});
    EXPECT_EQ(controller.machine().phase(),
              Phase(LessonMachine::RecorderDown{"spawn recorder: No such file or directory"}));
    // Failed polls never produce a gap line.
    EXPECT_TRUE(log.matching("poll: ").empty()) << "failures log nothing";
}

TEST(AppControllerPolling, IntervalsKeepTheirLengthWhenTheWallClockSteps) {
    for (const auto step : {std::chrono::hours(1), -std::chrono::hours(1)}) {
        const std::string name = step > 0s ? "forward" : "back";
        ControllerFixture f;
        LogCapture log(f.data / "app");
        int checks = 0;
        f.transport->setHandler([&](const HTTPRequest& request) {
            if (!request.url.ends_with("/latest.json")) return HTTPResponse{404, "{}"};
            ++checks;
            return HTTPResponse{200, R"({"version":"1.0.0"})"};
        });
        auto& controller = f.make();
        // A 10 s check interval lets both timers be watched across a wall-clock step.
        controller.setUpdateCheckEvery(10);
        controller.startServices();
        f.main.runPending();
        ASSERT_EQ(checks, 1) << name;
        f.main.advance(2s);
        // Stepping the wall clock an hour either way must not create a status gap or move the
        // update check, which stays 10 s after the previous one.
        f.clock.stepWall(step);
        f.main.advance(1s);
        EXPECT_TRUE(log.matching("poll: ").empty()) << name << ": a step is no gap between statuses";
        f.main.advance(6s);
        EXPECT_EQ(checks, 1) << name << ": 9 s after the check";
        f.main.advance(1s);
        EXPECT_EQ(checks, 2) << name << ": 10 s after the check";

        f.recorder->fail("no answer from the recorder");
        f.main.advance(1s);
        EXPECT_EQ(f.recorder->ensured(), 1) << name;
        // Stepping back must not shorten or lengthen the restart throttle either: 5 s after the
        // last start is still too soon, and 6 s is enough.
        f.clock.stepWall(-step);
        f.main.advance(5s);
        EXPECT_EQ(f.recorder->ensured(), 1) << name << ": 5 s after the last start";
        f.main.advance(1s);
        EXPECT_EQ(f.recorder->ensured(), 2) << name << ": 6 s after the last start";

        // The quiet period before an installation counts steady time too.
        f.recorder->setStatus(Json{{"state", "idle"}});
        f.main.advance(1s);
        f.clock.stepWall(step);
        f.main.advance(30s);
        // The quiet period starts at the first idle status after the failures. 30 s later, a 31 s
        // requirement is refused and a 30 s one passes.
        EXPECT_FALSE(controller.beginUpdateInstallation(f.clock.uptime(), 31)) << name;
        EXPECT_TRUE(controller.beginUpdateInstallation(f.clock.uptime(), 30)) << name;
    }
}

TEST(AppControllerPolling, RefusedStatusTexts) {
    struct Case {
        Json reply;
        std::string shown;
    };
    // The error text is shown only when ok is the Boolean false and error is a string. Any other
    // shape, including ok given as the text "true", shows "status failed".
    const std::vector<Case> cases = {
        {Json{{"ok", false}, {"error", "busy elsewhere"}}, "busy elsewhere"},
        {Json{{"ok", false}}, "status failed"},
        {Json{{"ok", "true"}, {"state", "idle"}}, "status failed"},
        {Json{{"ok", false}, {"error", 7}}, "status failed"},
    };
    for (const auto& c : cases) {
        ControllerFixture f;
        f.recorder->setAnswer([reply = c.reply](const Json&) { return reply; });
        auto& controller = f.started();
        EXPECT_EQ(controller.machine().phase(), Phase(LessonMachine::RecorderDown{c.shown})) << c.reply.dump();
    }
}

TEST(AppControllerPolling, AnIdleStatusClearsFinishedMarkersOnlyWithNothingPending) {
    // With nothing pending, the first idle status clears the auto-recording and not-a-lesson
    // markers. A pending start keeps both.
    for (bool pending : {false, true}) {
        ControllerFixture f;
        auto& controller = f.make();
        LessonMachine machine;
        if (pending) machine.pending = LessonMachine::Pending::starting;
        showState(controller, {.machine = machine,
                                    .autoRecording = AutoRecording{"Zoom", f.clock.now()},
                                    .notLesson = NotLessonAlert{recordingID(1), "Zoom", std::nullopt, f.clock.uptime(), std::nullopt}});
        controller.startServices();
        f.main.runPending();
        EXPECT_EQ(controller.autoRecording().has_value(), pending);
        EXPECT_EQ(controller.notLesson().has_value(), pending);
    }
}

TEST(AppControllerPolling, TheDetectorCountsBusyWhileAnythingIsUnderWay) {
    enum class Busy { nothing, pending, installing, selfTest };
    // A pending start, an update being installed or a running self-test each stop the detector
    // from noting a call's first sighting.
    for (Busy busy : {Busy::nothing, Busy::pending, Busy::installing, Busy::selfTest}) {
        ControllerFixture f;
        auto& controller = f.started(); // one idle status: the install gate can open
        f.main.advance(1s);
        if (busy == Busy::pending) {
            LessonMachine machine = controller.machine();
            machine.pending = LessonMachine::Pending::starting;
            showState(controller, {.machine = machine});
        }
        if (busy == Busy::installing) {
            // A quiet period of 0 with an idle status just received, so the gate opens.
            ASSERT_TRUE(controller.beginUpdateInstallation(f.clock.uptime(), 0));
        }
        if (busy == Busy::selfTest) controller.setSelfTestRunning(true);
        f.recorder->setStatus(idleStatus(Json::array({micUser("us.zoom.xos", 10)})));
        f.main.advance(1s);
        EXPECT_EQ(controller.detector().firstSeen().has_value(), busy == Busy::nothing) << static_cast<int>(busy);
    }
}

// MARK: the upload pump

TEST(AppControllerPump, WaitsAndChangesPerOutcome) {
    ControllerFixture f;
    auto& controller = f.started();
    // A 0.1 s retry leads to a 500 ms wait and a 3.1 s retry to a 3250 ms wait. The server problem
    // shows the latest retry's reason.
    f.pump->push(PumpOutcome::retry(0.1, "нет связи"));
    f.pump->push(PumpOutcome::retry(3.1, "сервер занят"));
    ASSERT_TRUE(f.mainUntil([&] { return controller.serverProblem() == "сервер занят"; }));
    f.pump->push(PumpOutcome::idle());
    ASSERT_TRUE(f.mainUntil([&] { return !controller.serverProblem(); }));
    f.recorder->setStatus(recordingStatus(recordingID(3), "/d/3"));
    f.main.advance(1s);
    f.pump->push(PumpOutcome::idle());
    f.pump->push(PumpOutcome::working());
    auto waits = f.pump->waits(5);
    std::vector<UploadPump::Duration> durations;
    for (const auto& wait : waits) durations.push_back(wait.duration);
    // Idle waits 30 s before any recording, but 5 s once a recording status has arrived. Working
    // waits 5 s.
    EXPECT_EQ(durations, (std::vector<UploadPump::Duration>{500ms, 3250ms, 30s, 5s, 5s}));
}

TEST(AppControllerPump, UnauthorizedUnlinksOnlyALinkedDevice) {
    const std::vector<std::pair<const char*, LinkState>> cases = {
        {"linked", LinkState::Linked{"Анна", std::nullopt, std::nullopt}},
        {"unlinked", LinkState::Unlinked{}},
        {"waiting", LinkState::Waiting{"ABCD", "https://x", SteadyTime{}, std::nullopt}},
        {"unknown", LinkState::Unknown{}},
        {"requesting", LinkState::Requesting{}},
    };
    for (const auto& [name, link] : cases) {
        ControllerFixture f;
        f.tokens->save("secret");
        auto& controller = f.make();
        showState(controller, {.link = link});
        controller.startServices();
        f.main.runPending();
        f.pump->push(PumpOutcome::unauthorized());
        // An unauthorized outcome waits 30 s whatever the link state.
        EXPECT_EQ(f.pump->waits(1).at(0).duration, 30s) << name;
        // The outcome was posted to the main executor before the wait began.
        f.main.runPending();
        const bool linked = link.isLinked();
        // Only a linked device is unlinked and loses its stored and API token. Every other state
        // stays as shown.
        EXPECT_EQ(controller.link(), linked ? LinkState(LinkState::Unlinked{std::string(AppController::refusedTokenText)})
                                            : link)
            << name;
        EXPECT_EQ(f.tokens->load().has_value(), !linked) << name;
        EXPECT_EQ(controller.api().token().has_value(), !linked) << name;
    }
}

TEST(AppControllerPump, IdleClearsAProblemOfProcessIncomplete) {
    ControllerFixture f;
    f.tokens->save("secret");
    // Only the request to finish the recording fails: the problem is its own, not the start-up's.
    f.transport->setHandler([](const HTTPRequest& request) {
        if (request.url.ends_with("/process-incomplete")) return HTTPResponse{409, R"({"error":"not_final"})"};
        return HTTPResponse{200, R"({"user":{"display_name":"Анна","email":"a@x"},"workspace":{"name":"W"}})"};
    });
    auto& controller = f.started();
    // The account refresh succeeds, so no problem comes from start-up.
    ASSERT_FALSE(controller.serverProblem()) << *controller.serverProblem();
    ASSERT_TRUE(controller.queue().enqueue(recordingID(4), "/d/4"));
    // runPending delivers the 409 reply. It must be sent once and becomes the server problem,
    // carrying the server's error code.
    controller.processIncomplete(recordingID(4));
    f.main.runPending();
    const auto sent = f.serviceRequests();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& r) { return r.ends_with("/process-incomplete"); }), 1)
        << testing::PrintToString(sent);
    ASSERT_TRUE(controller.serverProblem());
    EXPECT_NE(controller.serverProblem()->find("not_final"), std::string::npos) << *controller.serverProblem();
    f.pump->push(PumpOutcome::idle());
    EXPECT_TRUE(f.pump->waits(1).at(0).kicked) << "kicked either way";
    // The next idle outcome clears the problem, even though processIncomplete raised it, not the
    // pump.
    ASSERT_TRUE(f.mainUntil([&] { return !controller.serverProblem(); }));
}

TEST(AppControllerPump, EnrolmentOfOlderRecordingsLogsItsCountAndKicks) {
    ControllerFixture f;
    LogCapture log(f.data / "app");
    auto& controller = f.started();
    controller.uploadAllLocal();
    f.main.runPending();
    // No recordings are on disk, so zero are enrolled. The enrolment still kicks the pump.
    EXPECT_EQ(log.matching("upload: enrolled"),
              std::vector<std::string>{"upload: enrolled 0 older local recordings"});
    f.pump->push(PumpOutcome::idle());
    EXPECT_TRUE(f.pump->waits(1).at(0).kicked);
    // retryUploads kicks the pump as well.
    controller.retryUploads();
    f.main.runPending();
    f.pump->push(PumpOutcome::idle());
    EXPECT_TRUE(f.pump->waits(2).at(1).kicked);
}

TEST(AppControllerPump, AKickEndsALongWaitAndStoppingEndsTheLoop) {
    ControllerFixture f;
    // Real waits let the test time how fast the kick wakes the loop and how fast the stop ends it.
    f.realWait = true;
    auto& controller = f.started();
    f.pump->push(PumpOutcome::idle()); // then a 30 s wait on the kick flag
    const auto kicked = std::chrono::steady_clock::now();
    controller.kickUploads();
    ASSERT_TRUE(f.pump->runs(2));
    // The flag wakes the waiting loop at once, far within the 30 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - kicked, 5s);

    f.pump->push(PumpOutcome::idle()); // the next 30 s wait
    const auto stopped = std::chrono::steady_clock::now();
    controller.stopServices();
    f.controller.reset(); // joins the loop
    // Stopping must also end a 30 s wait well within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
}

// MARK: updates

TEST(AppControllerUpdates, VersionComparison) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Parts compare as numbers, and a missing part counts as 0, so 1.2 equals 1.2.0 and 2 is older
    // than 10. Empty parts are skipped, so 1..2 reads as 1.2. A part with any character that is
    // not an ASCII digit, or one too long to fit, counts as 0, so 1.0b2 is not newer than 1.0.
    const std::vector<Case> cases = {
        {"1.10", "1.9", true},     {"1.2", "1.2.0", false},   {"1.2.0", "1.2", false}, {"1.2.1", "1.2", true},
        {"2", "10", false},        {"1.0b2", "1.0", false},   {"1.a", "1.0", false},   {"1.0", "1.0", false},
        {"1..2", "1.1", true},     {".2.", "0.1", true},      {"", "0", false},         {"1.1", "1.0.9", true},
        {"99999999999999999999", "1", false}, // too long: 0
        {"1.٣", "1.2", false},     // another script's digit makes the part 0
        {"1.2²", "1.1", false},    // so does a superscript
        {"13", "12", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateGate::isNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(AppControllerUpdates, ChecksOnTheFirstStatusThenEverySixHours) {
    ControllerFixture f;
    LogCapture log(f.data / "app");
    int checks = 0;
    f.transport->setHandler([&](const HTTPRequest& request) {
        if (request.url != "http://service.test/download/linux/latest.json") return HTTPResponse{404, "{}"};
        ++checks;
        return HTTPResponse{200, R"({"version":"1.3.0","build":"20"})"};
    });
    auto& controller = f.started();
    // The default check interval is 21600 s, six hours.
    EXPECT_EQ(controller.updateCheckEvery(), 21600);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(controller.updateAvailable(), (ServerAPI::Release{"1.3.0", "20", "http://service.test/download/linux"}));
    // 21598 s plus the next 2 s make exactly 21600 s after the first check, when the second check
    // runs.
    f.main.advance(21598s);
    EXPECT_EQ(checks, 1);
    f.main.advance(2s);
    EXPECT_EQ(checks, 2);
    // The update line and the environment call happen once, because the second check finds the
    // same version.
    EXPECT_EQ(log.matching("update: "), std::vector<std::string>{"update: 1.3.0 is published (running 1.2.0)"});
    EXPECT_EQ(f.env.calls, std::vector<std::string>{"updateAvailable 1.3.0 http://service.test/download/linux"})
        << "the same version is told once";
}

TEST(AppControllerUpdates, NoCheckWhileTheUpdaterManagesUpdates) {
    ControllerFixture f;
    auto& controller = f.make();
    // While an external updater manages updates, nothing is requested from the download path, even
    // over 30000 s.
    controller.setManagesUpdates(true);
    controller.startServices();
    f.main.advance(30000s);
    for (const auto& request : f.serviceRequests()) EXPECT_EQ(request.find("/download/"), std::string::npos);
}

TEST(AppControllerUpdates, AnOlderReleaseLeavesAnEarlierFind) {
    ControllerFixture f;
    std::string published = "1.3.0";
    f.transport->setHandler([&](const HTTPRequest& request) {
        if (!request.url.ends_with("/latest.json")) return HTTPResponse{404, "{}"};
        return HTTPResponse{200, Json{{"version", published}}.dump()};
    });
    auto& controller = f.make();
    controller.setUpdateCheckEvery(10);
    controller.startServices();
    f.main.runPending();
    published = "1.1.0";
    f.main.advance(10s);
    // A later check that finds an older version keeps the earlier, newer find.
    EXPECT_EQ(controller.updateAvailable()->version, "1.3.0");
}

TEST(AppControllerUpdates, InstallationGateTestsInOrder) {
    // Statuses arrive every second from t = 0; each case asks at the given time after the last one.
    struct Case {
        const char* name;
        std::function<void(ControllerFixture&)> setUp;
        std::chrono::milliseconds after; // since the last status
        double quiet;
        bool allowed;
    };
    // A last status 5 s old blocks the gate while 4.9 s passes, so the last status must be younger
    // than 5 s. A recording, a microphone user, a pending start or an unreachable recorder blocks
    // it. An open stop proposal does not, unlike start and new-call proposals.
    const std::vector<Case> cases = {
        {"quiet 0, idle, nothing open", {}, 0ms, 0, true},
        {"last status exactly 5 s old", {}, 5000ms, 0, false},
        {"last status 4.9 s old", {}, 4900ms, 0, true},
        {"not quiet for 30 s yet", {}, 0ms, 30, false},
        {"quiet for 30 s", [](ControllerFixture& f) { f.main.advance(30s); }, 0ms, 30, true},
        {"a microphone user", [](ControllerFixture& f) {
             f.recorder->setStatus(idleStatus(Json::array({micUser("org.example.a", 1)})));
             f.main.advance(1s);
         }, 0ms, 0, false},
        {"recording", [](ControllerFixture& f) {
             f.recorder->setStatus(recordingStatus(recordingID(5), "/d/5"));
             f.main.advance(1s);
         }, 0ms, 0, false},
        {"start proposal open", [](ControllerFixture& f) {
             showState(*f.controller, {.machine = f.controller->machine(), .startProposal = "Zoom"});
         }, 0ms, 0, false},
        {"new-call proposal open", [](ControllerFixture& f) {
             showState(*f.controller, {.machine = f.controller->machine(), .newCall = "Zoom"});
         }, 0ms, 0, false},
        {"stop proposal open", [](ControllerFixture& f) {
             showState(*f.controller, {.machine = f.controller->machine(), .stopProposal = "Zoom"});
         }, 0ms, 0, true},
        {"a start pending", [](ControllerFixture& f) {
             LessonMachine machine = f.controller->machine();
             machine.pending = LessonMachine::Pending::starting;
             showState(*f.controller, {.machine = machine});
         }, 0ms, 0, false},
        {"recorder unreachable", [](ControllerFixture& f) {
             f.recorder->fail("no answer from the recorder");
             f.main.advance(1s);
         }, 0ms, 0, false},
    };
    for (const auto& c : cases) {
        ControllerFixture f;
        auto& controller = f.started();
        if (c.setUp) c.setUp(f);
        // after moves the asking time past the last status without running any further polls.
        const SteadyTime now = f.clock.uptime() + c.after;
        EXPECT_EQ(controller.beginUpdateInstallation(now, c.quiet), c.allowed) << c.name;
        // installingUpdate follows the gate's answer.
        EXPECT_EQ(controller.installingUpdate(), c.allowed) << c.name;
    }

    ControllerFixture f;
    auto& controller = f.make();
    // Before any status arrives, the gate stays shut.
    EXPECT_FALSE(controller.beginUpdateInstallation(f.clock.uptime(), 0)) << "no status yet";
    controller.startServices();
    f.main.runPending();
    EXPECT_TRUE(controller.beginUpdateInstallation(f.clock.uptime(), 0));
    // A second begin is refused while installing, and cancelling reopens the gate.
    EXPECT_FALSE(controller.beginUpdateInstallation(f.clock.uptime(), 0)) << "already installing";
    controller.cancelUpdateInstallation();
    EXPECT_TRUE(controller.beginUpdateInstallation(f.clock.uptime(), 0));
    controller.setUpdateStatus("Загружаю обновление");
    EXPECT_EQ(controller.updateStatus(), "Загружаю обновление");
}
