// The scenario runner's parts that need no recorder: its flags, its texts and records, its line writer,
// and its waits on virtual time over a controller with a scripted recorder.
#include "app/ui/scenario/Headless.h"

#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using namespace std::chrono_literals;

namespace {

// A runner over a controller on virtual time: its lines are kept, its pauses move the clock.
struct Runner {
    // `before` sets the scene before the services start.
    explicit Runner(const std::function<void(ControllerFixture&)>& before = {}) : c(start(before)) {}

    // Members are built in the order they are declared, so the fixture exists before start() runs
    // on it, and headless is built only after c refers to the started controller.
    ControllerFixture f;
    std::vector<Json> lines;
    // The exact text of each written line, kept so tests can check formatting that parsing would
    // hide.
    std::vector<std::string> raw;
    AppController& c;
    // The pause callback advances the fixture's main loop on virtual time, so every wait inside
    // Headless costs no real time and still moves the clock the tests measure.
    Headless headless{c,
                      {[this](std::string_view line) {
                           raw.emplace_back(line);
                           lines.push_back(Json::parse(line));
                       },
                       f.clock, [this](std::chrono::milliseconds pause) { f.main.advance(pause); }}};

    // The events written so far, "t" left out; forgotten.
    std::vector<Json> take() {
        std::vector<Json> out;
        // std::exchange leaves lines empty, so the next take() returns only lines written after
        // this one.
        for (Json line : std::exchange(lines, {})) {
            // The timestamp changes with the clock, so it is dropped to let tests compare whole
            // lines.
            line.erase("t");
            out.push_back(std::move(line));
        }
        return out;
    }
    // Elapsed virtual seconds; a whole-second advance gives an exact double, e.g. 25.0.
    double seconds(SteadyTime since) const { return Seconds(f.clock.uptime() - since).count(); }

private:
    AppController& start(const std::function<void(ControllerFixture&)>& before) {
        // Runs on the fixture before started(), so scripted tokens or recorder failures are in
        // place before the services first act.
        if (before) before(f);
        return f.started();
    }
};

Json idleStatus() {
    return Json{{"state", "idle"}, {"mic_permission", "authorized"}};
}

// A recorder reply for a live recording with 3.5 s elapsed and 2 chunks, used where only the id
// matters.
Json recordingStatus(const std::string& id) {
    return Json{{"state", "recording"}, {"recording_id", id}, {"elapsed_s", 3.5}, {"chunks", 2}};
}

} // namespace

// The defaults, as the expected values show, are scenario "status", seconds 120, timeout 900 and
// lessons 1. Each flag is looked up on its own: its first occurrence wins, a value that does not
// parse leaves the default, and a missing value does too.
TEST(HeadlessFlags, ValueAfterTheFirstOccurrenceElseTheDefault) {
    struct Case {
        std::vector<std::string> arguments;
        HeadlessFlags expected;
    };
    auto flags = [](std::string scenario, double seconds, double timeout, int64_t lessons) {
        HeadlessFlags f;
        f.scenario = std::move(scenario);
        f.seconds = seconds;
        f.timeout = timeout;
        f.lessons = lessons;
        return f;
    };
    // A value is taken whatever it looks like, and the flag it looks like is still read.
    HeadlessFlags withRole = flags("record", 120, 900, 4);
    withRole.role = "teacher";
    withRole.language = "--lessons";
    // Among the cases: "--seconds --timeout 5" gives seconds the unparsable "--timeout", so
    // seconds stays 120 while timeout still reads 5; "+3" is accepted but "+-3" and a value too
    // large for 64 bits are not.
    const Case cases[] = {
        {{"Morvaglint", "--scenario", "record"}, flags("record", 120, 900, 1)},
        {{"Morvaglint", "--scenario"}, flags("status", 120, 900, 1)},
        {{"Morvaglint", "--scenario", "x", "--seconds", "abc"}, flags("x", 120, 900, 1)},
        {{"Morvaglint", "--scenario", "x", "--lessons", "2.5"}, flags("x", 120, 900, 1)},
        {{"Morvaglint", "--scenario", "x", "--lessons", "+3"}, flags("x", 120, 900, 3)},
        {{"Morvaglint", "--scenario", "x", "--lessons", "-2"}, flags("x", 120, 900, -2)},
        {{"Morvaglint", "--scenario", "x", "--lessons", "+-3"}, flags("x", 120, 900, 1)},
        {{"Morvaglint", "--scenario", "x", "--lessons", "99999999999999999999"}, flags("x", 120, 900, 1)},
        {{"Morvaglint", "--scenario", "a", "--scenario", "b", "--seconds", "3", "--seconds", "4"},
         flags("a", 3, 900, 1)},
        {{"Morvaglint", "--scenario", "x", "--seconds", "--timeout", "5"}, flags("x", 120, 5, 1)},
        {{"Morvaglint", "--scenario", "x", "--timeout"}, flags("x", 120, 900, 1)},
        {{"Morvaglint", "--seconds", "0", "--timeout", "-1.5", "--scenario", "x"}, flags("x", 0, -1.5, 1)},
        {{"Morvaglint", "--scenario", "x", "--seconds", "+2.5e1", "--timeout", ".5"}, flags("x", 25, 0.5, 1)},
        // Only finite decimal numbers.
        {{"Morvaglint", "--scenario", "x", "--seconds", "inf", "--timeout", "nan"}, flags("x", 120, 900, 1)},
        {{"Morvaglint", "--scenario", "x", "--seconds", "1e400", "--timeout", "0x10"},
         flags("x", 120, 900, 1)},
        {{"Morvaglint", "--scenario", "x", "--seconds", " 5", "--timeout", ""}, flags("x", 120, 900, 1)},
        {{"Morvaglint", "--scenario", "record", "--role", "teacher", "--language", "--lessons", "4"},
         withRole},
    };
    // PrintToString puts the argument list in the failure message, so a failing case can be told
    // apart.
    for (const Case& k : cases)
        EXPECT_EQ(HeadlessFlags::parse(k.arguments), k.expected) << ::testing::PrintToString(k.arguments);
}

// Each phase renders as its case name, then its labelled values in brackets; optional values show
// as Optional(...) or nil, doubles always carry a decimal part (30 becomes "30.0"), and cases
// without values print just their name.
TEST(PhaseText, CaseNamesWithTheirValues) {
    using M = LessonMachine;
    // Texts are quoted with their quotes, backslashes and newline escaped, while Cyrillic text
    // passes through unchanged.
    const std::pair<M::Phase, std::string> lesson[] = {
        {M::RecorderDown{"no \"daemon\" \\ here\n"}, R"(recorderDown("no \"daemon\" \\ here\n"))"},
        {M::Recording{12.5}, "recording(elapsed: 12.5)"},
        {M::Paused{30}, "paused(elapsed: 30.0)"},
        {M::Uploading{2, 5, false}, "uploading(done: 2, total: 5, offline: false)"},
        {M::Processing{"queued"}, R"(processing("queued"))"},
        {M::Ready{"https://example.test/lessons/1"},
         R"(ready(url: Optional("https://example.test/lessons/1")))"},
        {M::Ready{}, "ready(url: nil)"},
        {M::Failed{"сервер"}, R"(failed("сервер"))"},
        {M::Discarded{true}, "discarded(pending: true)"},
        {M::NotALesson{}, "notALesson(reason: nil)"},
        {M::Connecting{}, "connecting"},
        {M::Idle{}, "idle"},
        {M::Starting{}, "starting"},
        {M::Stopping{}, "stopping"},
    };
    for (const auto& [phase, text] : lesson)
        EXPECT_EQ(PhaseText::render(phase), text);

    using U = UploadItem::Phase;
    const std::pair<U, std::string> upload[] = {
        {U::uploading(1, 3), "uploading(done: 1, total: 3)"},
        {U::processing("processing"), R"(processing("processing"))"},
        {U::failed("x"), R"(failed("x"))"},
        {U::skipped("no\taudio"), R"(skipped("no\taudio"))"},
        {U::discarded(true), "discarded(confirmed: true)"},
        {U::notALesson("short"), R"(notALesson(reason: Optional("short")))"},
        {U::notALesson(std::nullopt), "notALesson(reason: nil)"},
        {U::waiting(), "waiting"},
        {U::ready(), "ready"},
        {U::needsDecision(), "needsDecision"},
    };
    for (const auto& [phase, text] : upload)
        EXPECT_EQ(PhaseText::render(phase), text);

    // The clock pins wall time, so a Waiting deadline of uptime plus 600 s renders as the wall
    // time ten minutes later, 03:10:00.000Z.
    ManualClock clock(ISO::date("2026-12-15T03:00:00Z").value());
    const std::pair<LinkState, std::string> links[] = {
        {LinkState::Unlinked{}, "unlinked(nil)"},
        {LinkState::Unlinked{"Код истёк."}, R"(unlinked(Optional("Код истёк.")))"},
        {LinkState::Waiting{"AB-CD", "http://x/device?user_code=AB-CD", clock.uptime() + 600s, std::nullopt},
         R"(waiting(code: "AB-CD", url: "http://x/device?user_code=AB-CD", expires: "2026-12-15T03:10:00.000Z", note: nil))"},
        {LinkState::Linked{"Анна", std::nullopt, std::nullopt},
         R"(linked(user: Optional("Анна"), email: nil, workspace: nil))"},
        {LinkState::Unknown{}, "unknown"},
        {LinkState::Requesting{}, "requesting"},
    };
    for (const auto& [link, text] : links)
        EXPECT_EQ(PhaseText::render(link, clock), text);
}

TEST(PhaseText, NumbersAndQuotedTexts) {
    const std::pair<double, std::string> numbers[] = {
        {0, "0.0"},
        {-2, "-2.0"},
        {0.1, "0.1"},
        {100000, "100000.0"},
        {1.0 / 3, "0.3333333333333333"},
        {1e16, "1e+16"},
        {0.00001, "1e-05"},
        {0.0001, "0.0001"},
    };
    for (const auto& [value, text] : numbers)
        EXPECT_EQ(PhaseText::number(value), text) << value;
    EXPECT_EQ(PhaseText::quoted("a\"b\\c\r\x1b\x7f"), R"("a\"b\\c\r\u{1B}\u{7F}")");
}

TEST(HeadlessRecords, StatusRecordBeforeAndAfterAStatus) {
    ControllerFixture before;
    // A controller that has never had a status reports state "unknown", zeros, nulls and the phase
    // "connecting".
    EXPECT_EQ(Headless::statusJSON(before.make()), (Json{{"state", "unknown"},
                                                         {"recording_id", nullptr},
                                                         {"elapsed_s", 0},
                                                         {"chunks", 0},
                                                         {"mic_db", nullptr},
                                                         {"remote_db", nullptr},
                                                         {"mic_state", nullptr},
                                                         {"remote_state", nullptr},
                                                         {"mic_permission", nullptr},
                                                         {"mic_users", Json::array()},
                                                         {"phase", "connecting"},
                                                         {"linked", false}}));

    Runner r;
    // Only the microphone's track: the other track's values stay null.
    r.f.recorder->setStatus(
        {{"state", "recording"},
         {"recording_id", "r1"},
         {"elapsed_s", 12.25},
         {"chunks", 3},
         {"mic_permission", "authorized"},
         {"mic_users", Json::array({Json{{"bundle_id", "us.zoom.xos"}, {"pid", 41}}, Json{{"pid", 42}}})},
         {"tracks", {{"local_mic", {{"state", "recording"}, {"level_db", -31.5}}}}}});
    // One virtual second lets the started controller poll the recorder, so the scripted status is
    // in place before it is read.
    r.f.main.advance(1s);
    // Each microphone user shows as its bundle id when it has one, otherwise as "pid" and its
    // number.
    EXPECT_EQ(Headless::statusJSON(r.c), (Json{{"state", "recording"},
                                               {"recording_id", "r1"},
                                               {"elapsed_s", 12.25},
                                               {"chunks", 3},
                                               {"mic_db", -31.5},
                                               {"remote_db", nullptr},
                                               {"mic_state", "recording"},
                                               {"remote_state", nullptr},
                                               {"mic_permission", "authorized"},
                                               {"mic_users", {"us.zoom.xos", "pid 42"}},
                                               {"phase", "recording(elapsed: 12.25)"},
                                               {"linked", false}}));
}

TEST(HeadlessRecords, UploadRecord) {
    // No item gives an empty object, not a record full of nulls.
    EXPECT_EQ(Headless::itemJSON(nullptr), Json::object());

    UploadItem item("r1", "/data/recordings/r1", WallTime{});
    item.total = 5;
    item.finalSent = true;
    item.missingOnServer = 7;
    item.lessonURL = "http://127.0.0.1:9/lessons/1";
    EXPECT_EQ(Headless::itemJSON(&item), (Json{{"recording_id", "r1"},
                                               {"phase", "uploading(done: 0, total: 5)"},
                                               {"total", 5},
                                               {"uploaded", 0},
                                               {"final", false},
                                               {"server_complete", false},
                                               {"lesson_status", nullptr},
                                               {"job_status", nullptr},
                                               {"lesson_url", "http://127.0.0.1:9/lessons/1"},
                                               {"failure", nullptr},
                                               {"last_error", nullptr},
                                               {"discarded", false},
                                               {"discard_confirmed", false}}));

    // The cases show how "uploaded" is derived: server complete gives the total (4); after the
    // final chunk is sent it is total minus missing on the server, floored at 0 (5 - 2 = 3, 5 - 7
    // = 0); otherwise it is the count of sent files capped at the total (5 sent of 3 gives 3).
    struct Case {
        int64_t total;
        bool finalSent;
        bool serverComplete;
        int64_t missing;
        int sent;
        int64_t uploaded;
    };
    const Case cases[] = {{5, true, false, 7, 0, 0},
                          {5, true, false, 2, 0, 3},
                          {3, false, false, 0, 5, 3},
                          {3, false, false, 0, 2, 2},
                          {4, true, true, 9, 0, 4}};
    for (const Case& k : cases) {
        UploadItem counted("r1", "/d", WallTime{});
        counted.total = k.total;
        counted.finalSent = k.finalSent;
        counted.serverComplete = k.serverComplete;
        counted.missingOnServer = k.missing;
        for (int i = 0; i < k.sent; ++i)
            counted.sent.insert("local_mic/" + std::to_string(i) + "/x");
        EXPECT_EQ(Headless::itemJSON(&counted)["uploaded"], k.uploaded) << k.total << " " << k.sent;
    }

    // Once discardedAt is set, discard_confirmed follows discardConfirmed, with an unset value
    // read as false.
    item.discardedAt = WallTime{};
    EXPECT_EQ(Headless::itemJSON(&item)["discard_confirmed"], false) << "absent";
    item.discardConfirmed = false;
    EXPECT_EQ(Headless::itemJSON(&item)["discard_confirmed"], false);
    item.discardConfirmed = true;
    EXPECT_EQ(Headless::itemJSON(&item)["discarded"], true);
    EXPECT_EQ(Headless::itemJSON(&item)["discard_confirmed"], true);
}

// emitEvent writes keys sorted and compact on one line ending in a newline, and replaces any "t"
// the caller gave with the clock's current wall time.
TEST(HeadlessOutput, OneSortedCompactLineWithItsTime) {
    Runner r;
    r.headless.emitEvent({{"event", "x"},
                          {"t", "the caller's"},
                          {"nested", {{"zeta", 1}, {"alpha", {{"b", true}, {"a", "http://host/a/b"}}}}},
                          {"n", 2.5}});
    ASSERT_EQ(r.raw.size(), 1u);
    EXPECT_EQ(r.raw[0],
              R"({"event":"x","n":2.5,"nested":{"alpha":{"a":"http://host/a/b","b":true},"zeta":1},"t":")" +
                  ISO::string(r.f.clock.now()) + "\"}\n");
    EXPECT_EQ(r.raw[0].size(), r.raw[0].find('\n') + 1) << "one line";

    // What cannot be written is dropped without a word.
    r.headless.emitEvent({{"event", "y"}, {"n", std::nan("")}});
    r.headless.emitEvent({{"event", "y"}, {"text", std::string("\xff\xfe")}});
    EXPECT_EQ(r.raw.size(), 1u);
}

// Every environment call below becomes one line, except clearProposals, which writes nothing;
// durations are kept only where listed (auto_stop_in, countdown), and the notification body is
// left out.
TEST(HeadlessOutput, EnvironmentCallsBecomeLines) {
    Runner r;
    HeadlessEnv env(r.headless);
    UploadItem ready("r1", "/d", WallTime{});
    ready.lessonURL = "http://x/lessons/1";
    env.open("http://x/device?user_code=A");
    env.lessonReady(ready);
    env.lessonReady(UploadItem("r2", "/d", WallTime{}));
    env.proposeStart("Zoom", Seconds(10));
    env.proposeStop("Zoom", Seconds(60));
    env.clearProposals();
    env.autoRecordingStarted("Zoom", false);
    env.notify("Конспект готов", "тело не пишется");
    env.deviceLinked("anna@example.test");
    env.notLessonSuspected(std::nullopt, std::nullopt, std::nullopt);
    // An empty reason still counts as a reason, so has_reason is true here and false only when no
    // reason is given.
    env.notLessonSuspected("Zoom", "", Seconds(120));
    env.notLessonStopped("Zoom");
    env.proposeNewCall("Zoom", std::nullopt);
    env.proposeNewCall("Zoom", Seconds(15));
    env.updateAvailable("1.2.0", "http://x/download");
    const std::vector<Json> expected = {
        {{"event", "open_url"}, {"url", "http://x/device?user_code=A"}},
        {{"event", "lesson_ready"}, {"lesson_url", "http://x/lessons/1"}},
        {{"event", "lesson_ready"}, {"lesson_url", nullptr}},
        {{"event", "propose_start"}, {"app", "Zoom"}},
        {{"event", "propose_stop"}, {"app", "Zoom"}},
        {{"event", "auto_recording"}, {"app", "Zoom"}, {"confirmed", false}},
        {{"event", "notify"}, {"title", "Конспект готов"}},
        {{"event", "device_linked"}, {"as", "anna@example.test"}},
        {{"event", "not_lesson_suspected"},
         {"app", nullptr},
         {"has_reason", false},
         {"auto_stop_in", nullptr}},
        {{"event", "not_lesson_suspected"}, {"app", "Zoom"}, {"has_reason", true}, {"auto_stop_in", 120}},
        {{"event", "not_lesson_stopped"}},
        {{"event", "propose_new_call"}, {"app", "Zoom"}, {"countdown", nullptr}},
        {{"event", "propose_new_call"}, {"app", "Zoom"}, {"countdown", 15}},
        {{"event", "update_available"}, {"version", "1.2.0"}},
    };
    EXPECT_EQ(r.take(), expected);
}

// waitUntil checks at once, then after each 0.2 s pause, and once more when the limit is reached.
TEST(HeadlessWaits, TimedWaitChecksAtOnceEveryStepAndOnceAfterTheLimit) {
    Runner r;
    const SteadyTime start = r.f.clock.uptime();
    int checks = 0;
    EXPECT_TRUE(r.headless.waitUntil(5, [&] { return ++checks > 0; }));
    EXPECT_EQ(r.seconds(start), 0) << "a condition that holds costs no pause";

    checks = 0;
    EXPECT_FALSE(r.headless.waitUntil(1, [&] { return ++checks < 0; }));
    // With a 1 s limit the checks fall at 0, 0.2, 0.4, 0.6 and 0.8 s, plus one at the limit: six
    // in all, and the clock ends exactly 1.0 s later.
    EXPECT_EQ(checks, 6); // at 0, 0.2 ... 0.8 s, and once after the limit
    EXPECT_DOUBLE_EQ(r.seconds(start), 1.0);

    // Holding first at the final evaluation still counts.
    const SteadyTime deadline = r.f.clock.uptime() + 1s;
    // The condition first holds only at the 1 s limit, so it is that last check that makes the
    // wait succeed.
    EXPECT_TRUE(r.headless.waitUntil(1, [&] { return r.f.clock.uptime() >= deadline; }));
    // A negative limit still gets the check made at once.
    EXPECT_TRUE(r.headless.waitUntil(-3, [] { return true; }));
}

TEST(HeadlessWaits, RecordForReportsEveryTenSecondsForItsWholeLength) {
    Runner r;
    r.take();
    const SteadyTime start = r.f.clock.uptime();
    // A zero length writes no status and advances no time.
    r.headless.recordFor(0);
    EXPECT_TRUE(r.take().empty());
    EXPECT_EQ(r.seconds(start), 0);

    r.f.recorder->setStatus(recordingStatus("r1"));
    // 25 seconds of recording give three status lines, each with the upload record beside the
    // recorder status.
    r.headless.recordFor(25);
    EXPECT_DOUBLE_EQ(r.seconds(start), 25.0);
    const auto lines = r.take();
    ASSERT_EQ(lines.size(), 3u);
    for (const Json& line : lines) {
        EXPECT_EQ(line["event"], "status");
        EXPECT_TRUE(line.contains("upload"));
    }
    EXPECT_EQ(lines[1]["status"]["state"], "recording");
}

TEST(HeadlessWaits, UploadsNeedALinkAndAnEmptyQueueHoldsAtOnce) {
    Runner r;
    r.take();
    // Without a saved token the wait fails at once with exit code 1 and an error naming the link
    // scenario.
    EXPECT_EQ(r.headless.waitUploads(60), 1);
    EXPECT_EQ(r.take(),
              (std::vector<Json>{{{"event", "error"},
                                  {"what", "not linked: run --scenario link first (or link in the app)"}}}));

    // Saving the token before start makes the controller start linked.
    Runner linked([](ControllerFixture& f) { f.tokens->save("token"); });
    const SteadyTime start = linked.f.clock.uptime();
    linked.take();
    EXPECT_EQ(linked.headless.waitUploads(60), 0);
    EXPECT_EQ(linked.take(), (std::vector<Json>{{{"event", "uploaded"}, {"uploads", Json::array()}}}));
    EXPECT_DOUBLE_EQ(linked.seconds(start), 2.0) << "the enrolment pause only";
}

// With no item to follow, the wait runs its whole 3 s limit, then fails with an empty upload
// record.
TEST(HeadlessWaits, UploadWaitWithoutItsItemFailsAtTheLimit) {
    Runner r;
    r.take();
    const SteadyTime start = r.f.clock.uptime();
    EXPECT_EQ(r.headless.waitUploaded(std::nullopt, 3), 1);
    EXPECT_EQ(r.take(), (std::vector<Json>{{{"event", "error"}, {"upload", Json::object()}}}));
    EXPECT_DOUBLE_EQ(r.seconds(start), 3.0) << "no lesson-status wait after a failure";
}

TEST(HeadlessWaits, CallSessionsFollowEveryRecordingIdAndEndIdle) {
    Runner r;
    // idle, then "a" records, the recorder switches straight to "b", then idle again.
    const SteadyTime start = r.f.clock.uptime();
    // The scripted recorder answers by virtual time since start: idle until 2 s, recording "a"
    // until 5 s, "b" until 8 s, then idle. The jump from "a" straight to "b" must still yield a
    // stop for "a" before the start for "b".
    r.f.recorder->setAnswer([&r, start](const Json&) {
        const double t = Seconds(r.f.clock.uptime() - start).count();
        Json status = t < 2   ? idleStatus()
                      : t < 5 ? recordingStatus("a")
                      : t < 8 ? recordingStatus("b")
                              : idleStatus();
        status["ok"] = true;
        return status;
    });
    r.take();
    // Both sessions are seen, but the call returns 1 because their uploads never finish, and it
    // turns automatic start back off on the way out.
    EXPECT_EQ(r.headless.callSessions(2, 30), 1) << "neither upload is done";
    EXPECT_FALSE(r.c.autoStart()) << "automatic start off again";
    std::vector<Json> tracked;
    // Periodic status, upload and error lines vary with timing, so only the session events are
    // compared.
    for (Json line : r.take())
        if (line["event"] != "status" && line["event"] != "error" && line["event"] != "uploaded")
            tracked.push_back(line);
    const std::vector<Json> expected = {
        {{"event", "autostart_on"}, {"lessons", 2}},
        {{"event", "rec_started"}, {"recording_id", "a"}, {"app", nullptr}},
        {{"event", "rec_stopped"}, {"recording_id", "a"}},
        {{"event", "rec_started"}, {"recording_id", "b"}, {"app", nullptr}},
        {{"event", "rec_stopped"}, {"recording_id", "b"}},
        {{"event", "sessions_done"}, {"recordings", {"a", "b"}}, {"extra", false}},
    };
    EXPECT_EQ(tracked, expected);
}

// Asking for zero sessions still turns automatic start on and reports status once, then finishes
// with exit code 0 as soon as the recorder is idle.
TEST(HeadlessWaits, CallSessionsOfNoneEndAsSoonAsIdle) {
    Runner r;
    // One second lets the first status come in, so the recorder is already known to be idle.
    r.f.main.advance(1s);
    r.take();
    EXPECT_EQ(r.headless.callSessions(0, 30), 0);
    const auto lines = r.take();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), (Json{{"event", "autostart_on"}, {"lessons", 0}}));
    EXPECT_EQ(lines[1]["event"], "status");
    EXPECT_EQ(lines.back(),
              (Json{{"event", "sessions_done"}, {"recordings", Json::array()}, {"extra", false}}));
}

// A recording that is still live at the 20 s limit gives exit code 1 and an error naming it as
// live, with nothing stopped.
TEST(HeadlessWaits, CallSessionsTimeOutWithTheLiveRecording) {
    Runner r;
    r.f.recorder->setStatus(recordingStatus("a"));
    r.take();
    EXPECT_EQ(r.headless.callSessions(1, 20), 1);
    const auto lines = r.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Json{{"event", "error"},
                                  {"what", "call sessions timeout"},
                                  {"stopped", Json::array()},
                                  {"live", "a"}}));
    EXPECT_FALSE(r.c.autoStart());
}

TEST(HeadlessScenarios, NoRecorderStatusIsTheOnlyLine) {
    // The recorder fails from the start, so the runner never gets past its first line.
    Runner r(
        [](ControllerFixture& f) { f.recorder->fail("the recorder is not running (Connection refused)"); });
    // The scenario name is not checked at all here: a down recorder gives exit code 2 and the
    // recorder line alone.
    EXPECT_EQ(r.headless.run("whatever", 1, 1), 2);
    const auto lines = r.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["what"], "recorder");
    EXPECT_EQ(lines[0]["phase"], R"x(recorderDown("the recorder is not running (Connection refused)"))x");
}

TEST(HeadlessScenarios, UnknownNamesAreRefusedAfterTheRecorderLine) {
    Runner r;
    r.take();
    // Names are case-sensitive; an unknown one gives exit code 64, after the recorder line has
    // been written.
    EXPECT_EQ(r.headless.run("Status", 1, 1), 64);
    const auto lines = r.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "recorder");
    EXPECT_EQ(lines[1], (Json{{"event", "error"}, {"what", "unknown scenario Status"}}));
}

TEST(HeadlessScenarios, CannotStartWhileARecordingRuns) {
    Runner r;
    r.f.recorder->setStatus(recordingStatus("a"));
    r.f.main.advance(1s);
    // Each scenario that starts a recording refuses with exit code 1 and the current status while
    // "a" is being recorded.
    for (const char* name : {"record", "start-only", "discard-after"}) {
        r.take();
        EXPECT_EQ(r.headless.run(name, 1, 1), 1) << name;
        const auto lines = r.take();
        ASSERT_EQ(lines.size(), 2u) << name;
        EXPECT_EQ(lines[1]["what"], "cannot start");
        EXPECT_EQ(lines[1]["status"]["recording_id"], "a");
    }
    // The recorder's command log is read while holding its lock.
    std::lock_guard guard(r.f.recorder->lock);
    EXPECT_EQ(std::count(r.f.recorder->commands.begin(), r.f.recorder->commands.end(), "start"), 0);
}

TEST(HeadlessWaits, AStopThatNeverCompletesFailsAfterFortyFiveSeconds) {
    // The recorder refuses the stop and goes on recording.
    Runner r([](ControllerFixture& f) {
        // Every stop throws, and every other request reports that recording "a" goes on.
        f.recorder->setAnswer([](const Json& request) {
            if (request.value("cmd", "") == "stop") throw RecorderError("stop timed out");
            Json status = recordingStatus("a");
            status["ok"] = true;
            return status;
        });
    });
    r.take();
    const SteadyTime start = r.f.clock.uptime();
    // The stop gives up after 45 virtual seconds and returns 1, well before the 600 s upload
    // limit.
    EXPECT_EQ(r.headless.stopAndUpload(600), 1);
    EXPECT_DOUBLE_EQ(r.seconds(start), 45.0);
    const auto lines = r.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "error");
    EXPECT_EQ(lines.back()["what"], "stop");
    EXPECT_TRUE(lines.back()["error"].is_string()) << lines.back().dump();
    std::lock_guard guard(r.f.recorder->lock);
    // The failed stop is sent exactly once and is not retried during the 45 s.
    EXPECT_EQ(std::count(r.f.recorder->commands.begin(), r.f.recorder->commands.end(), "stop"), 1);
}
