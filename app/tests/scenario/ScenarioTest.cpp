// `Morvaglint --scenario` end to end through the harness: the real recorder on a private sound server, the
// stand-in of the service, the application's own transport. Lines are parsed, never compared as text.
#include "scenario/ScenarioTesting.h"

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
namespace fs = std::filesystem;

namespace {

// The service's interval between token polls, shortened so linking takes about a second.
const std::array<std::string, 3> quickPolls = {"POST", "config", R"({"interval": 1})"};

// Environment lines may interleave anywhere; the checks below look at the scenario's own events.
const std::vector<std::string> environmentEvents = {"open_url",     "device_linked",  "propose_start",
                                                    "propose_stop", "auto_recording", "notify",
                                                    "lesson_ready", "status"};

// The error_code overload keeps a missing path from throwing. symlink_status looks at a link
// itself, so a dangling token link still counts as present.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// The processes whose command line names `text`.
std::vector<std::string> processesNaming(const std::string& text) {
    std::vector<std::string> out;
    std::error_code error;
    // An error_code is passed, so a /proc that cannot be read gives an empty list instead of an
    // exception. Entries whose cmdline cannot be read are skipped.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        auto cmdline = FileIO::readFile(entry.path() / "cmdline");
        if (!cmdline) continue;
        // cmdline separates arguments with NUL bytes; turning them into spaces lets one substring
        // search span the whole command line.
        std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
        if (cmdline->find(text) != std::string::npos) out.push_back(*cmdline);
    }
    return out;
}

} // namespace

TEST(Scenario, StatusReportsTheRecorderAndAnEmptyQueue) {
    Harness h({.runs = {"--scenario status"}});
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(names(events), (std::vector<std::string>{"recorder", "status", "exit"}));
    const Json& recorder = events[0];
    // The recorder line must name the helper program configured for the build.
    EXPECT_EQ(recorder["helper"], MORVAGLINT_RECORDER_PROGRAM);
    EXPECT_TRUE(recorder["server"].get<std::string>().starts_with("http://127.0.0.1:")) << recorder.dump();
    EXPECT_EQ(recorder["status"]["state"], "idle");
    EXPECT_EQ(recorder["status"]["mic_permission"], "authorized");
    EXPECT_EQ(recorder["status"]["linked"], false);
    // Counting the status keys makes any added or dropped field fail the test.
    EXPECT_EQ(recorder["status"].size(), 12u);
    EXPECT_EQ(events[1]["uploads"], Json::array());
    EXPECT_EQ(events[1]["status"]["phase"], "idle");
}

// A name that matches no scenario starts nothing: no recorder line, no daemon asked for.
TEST(Scenario, AnUnknownNameIsRefusedBeforeAnythingStarts) {
    // Names are matched case-sensitively: Status is not status, so it is refused with code 64
    // before any recorder line.
    Harness h({.runs = {"--scenario Status"}});
    ASSERT_EQ(h.finish(), 64);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    ASSERT_EQ(names(events), (std::vector<std::string>{"error", "exit"}));
    EXPECT_EQ(events[0]["what"], "unknown scenario Status");
}

TEST(Scenario, ASecondRunnerBesideARunningOneIsRefused) {
    Harness h({.runs = {"--scenario attach"}});
    ASSERT_TRUE(h.until("recorder", 60s));
    // The first still runs: it waits 20 s for a recording to attach to.
    ChildProcess second(
        {MORVAGLINT_EXECUTABLE, "--scenario", "status"},
        {.env = {{"MORVAGLINT_DATA_DIR", h.dataDir().string()}}, .pipeInput = false, .pipeOutput = true});
    // The refusal must be its first line: an exit event carrying code 75 and the reason.
    const auto line = second.readLine(30s);
    const int code = second.wait();
    EXPECT_EQ(code, 75);
    ASSERT_TRUE(line);
    const auto refusal = parseJson(*line).value_or(Json());
    EXPECT_EQ(refusal.value("event", ""), "exit") << *line;
    EXPECT_EQ(refusal.value("code", -1), 75);
    EXPECT_TRUE(refusal.value("error", "").starts_with("another Morvaglint runs on ")) << *line;
    // The first runner, left with no recording, then ends with 1, as attach does when nothing
    // records.
    EXPECT_EQ(h.finish(), 1);
}

TEST(Scenario, LinkingThroughTheCodeConfirmedInTheBrowser) {
    Harness h({.runs = {"--scenario link --timeout 60"}, .controls = {quickPolls}});
    const auto code = h.until("code", 60s);
    ASSERT_TRUE(code);
    const std::string userCode = code->value("user_code", "");
    // The verification URL carries the same user code as a query parameter; the approval below
    // uses that code.
    EXPECT_TRUE(code->value("url", "").ends_with("/device?user_code=" + userCode)) << code->dump();
    // Approving through the control endpoint plays the browser confirmation that the run waits
    // for.
    h.control("POST", "approve", {{"user_code", userCode}});
    ASSERT_EQ(h.finish(), 0);

    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    EXPECT_EQ(names(events),
              (std::vector<std::string>{"recorder", "open_url", "code", "device_linked", "linked", "exit"}));
    EXPECT_EQ(first(events, "open_url")["url"], code->value("url", ""));
    EXPECT_EQ(first(events, "device_linked")["as"], "anna@example.test");
    const Json linked = first(events, "linked");
    EXPECT_EQ(linked["user"], "Анна Тестова");
    EXPECT_EQ(linked["email"], "anna@example.test");
    EXPECT_EQ(linked["workspace"], "Тестовая школа");
    EXPECT_EQ(linked["shown"], "Компьютер привязан как anna@example.test");
    EXPECT_FALSE(linked.contains("already"));

    const auto token = FileIO::readFile(h.tokenFile());
    ASSERT_TRUE(token && !token->empty());
    struct stat info {};
    ASSERT_EQ(::stat(h.tokenFile().c_str(), &info), 0);
    // The stored token must be readable and writable by its owner only: the permission bits must
    // be 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Scenario, LinkingWhenLinkedStartsNoSignIn) {
    // token = true starts the run already linked, so link returns at once with already set.
    Harness h({.runs = {"--scenario link"}, .token = true});
    ASSERT_EQ(h.finish(), 0);
    const auto events = h.run(0);
    EXPECT_EQ(names(events), (std::vector<std::string>{"recorder", "linked", "exit"}));
    Json linked = first(events, "linked");
    // The t field is dropped so the rest can be compared as a whole object.
    linked.erase("t");
    EXPECT_EQ(linked, (Json{{"event", "linked"}, {"already", true}}));
    // An empty authorizations map in the service's state shows that no device code was requested.
    EXPECT_EQ(h.serviceState().value("authorizations", Json::object()).size(), 0u) << "no code requested";
}

TEST(Scenario, ARefusedCodeDoesNotEndTheLinkWaitEarly) {
    // The code is denied right after it appears, yet the run must wait out its 4 s timeout: at
    // least 3.5 s pass after the code.
    Harness h({.runs = {"--scenario link --timeout 4"}, .controls = {quickPolls}});
    const auto code = h.until("code", 60s);
    ASSERT_TRUE(code);
    const auto codeAt = std::chrono::steady_clock::now();
    h.control("POST", "deny", {{"user_code", code->value("user_code", "")}});
    ASSERT_EQ(h.finish(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - codeAt, 3500ms) << "ended before --timeout";
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    // The error is the line just before the final exit event.
    const Json error = events.at(events.size() - 2);
    EXPECT_EQ(error["what"], "link timeout");
    EXPECT_EQ(error["link"], R"(unlinked(Optional("Привязка отклонена в браузере.")))");
}

TEST(Scenario, UnlinkRevokesTheTokenOnTheServiceAndForgetsIt) {
    // Both runs share one data directory: the first revokes and deletes the token, the second runs
    // with none.
    Harness h({.runs = {"--scenario unlink", "--scenario unlink"}, .token = true});
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    ASSERT_EQ(names(events), (std::vector<std::string>{"recorder", "unlinked", "exit"}));
    EXPECT_EQ(events[1]["revoked_on_server"], true);
    EXPECT_EQ(events[1]["problem"], nullptr);
    EXPECT_FALSE(present(h.tokenFile()));
    const Json tokens = h.serviceState().value("tokens", Json());
    ASSERT_FALSE(tokens.empty()) << h.serviceState().dump();
    // Every token the service issued must be marked revoked.
    for (const auto& token : tokens)
        EXPECT_EQ(token.value("revoked", false), true) << token.dump();

    // Without a token there is nothing to revoke: signed out all the same.
    const auto again = h.run(1, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first(again, "unlinked")["revoked_on_server"], true);
}

TEST(Scenario, UnlinkThatTheServiceRefusesKeepsTheToken) {
    // Only DELETE on the device's own path fails with 500, so the revoke request is the one
    // refused.
    Harness h(
        {.runs = {"--scenario unlink"},
         .token = true,
         .controls = {
             {"POST", "faults",
              R"({"method": "DELETE", "path": "^/api/v1/device/self$", "action": "respond", "status": 500,
                                 "body": {"error": "internal", "message": "boom"}})"}}});
    ASSERT_EQ(h.finish(), 1);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    const Json error = first(events, "error");
    EXPECT_FALSE(error.contains("what"));
    EXPECT_EQ(error["revoked_on_server"], false);
    EXPECT_TRUE(error.value("problem", "").starts_with("Не получилось выйти: ")) << error.dump();
    // A refused revoke leaves the token file in place, so the device stays linked.
    EXPECT_TRUE(present(h.tokenFile()));
}

TEST(Scenario, RecordStopsUploadsAndWaitsForTheLesson) {
    // Two seconds of recording while linked; the run goes through stop, upload and the lesson
    // status before exiting.
    Harness h({.runs = {"--scenario record --seconds 2 --timeout 120"}, .token = true});
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    EXPECT_EQ(names(events, environmentEvents),
              (std::vector<std::string>{"recorder", "started", "stopped", "uploaded", "done", "exit"}));
    const Json started = first(events, "started");
    const std::string id = started.value("recording_id", "");
    ASSERT_FALSE(id.empty()) << started.dump();
    EXPECT_TRUE(started["pid"].is_number_integer());
    // The status event, though left out of the order check, must name the running recording.
    EXPECT_EQ(first(events, "status")["status"]["recording_id"], id);
    EXPECT_EQ(first(events, "stopped")["recording_id"], id);
    const Json uploaded = first(events, "uploaded")["upload"];
    EXPECT_EQ(uploaded["recording_id"], id);
    EXPECT_EQ(uploaded["server_complete"], true);
    EXPECT_EQ(uploaded["final"], true);
    EXPECT_EQ(uploaded["uploaded"], uploaded["total"]);
    EXPECT_GE(uploaded["total"].get<int>(), 2) << "one chunk per track at least";
    // The upload object's key count is pinned, so a change to its shape shows here.
    EXPECT_EQ(uploaded.size(), 13u);
    EXPECT_FALSE(first(events, "done")["upload"]["lesson_status"].is_null());

    const Json recording = h.serviceState()["recordings"][id];
    EXPECT_EQ(recording.value("final", false), true) << recording.dump();
    const auto chunk = FileIO::readFile(h.work() / "service" / "chunks" / id / "local_mic-000000.ogg");
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->starts_with("OggS"));
    // The chunk must also hold MORVAGLINT_RECORDING= followed by the id, tying the file to this
    // recording.
    EXPECT_NE(chunk->find("MORVAGLINT_RECORDING=" + id), std::string::npos);
}

TEST(Scenario, StartOnlyLeavesTheRecordingThatAttachStopsAndUploads) {
    // Three runs on the same data. The first starts a recording and leaves it running, the second
    // cannot start another, and the third attaches to it and finishes it.
    Harness h({.runs = {"--scenario start-only --seconds 1", "--scenario record --seconds 1",
                        "--scenario attach --seconds 1 --timeout 120"},
               .token = true});
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto leaving = h.run(0, &status);
    expectWellFormed(leaving, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names(leaving, environmentEvents),
              (std::vector<std::string>{"recorder", "started", "leaving", "exit"}));
    const std::string id = first(leaving, "started").value("recording_id", "");
    EXPECT_EQ(first(leaving, "leaving")["status"]["state"], "recording");

    // The recording still runs when the next runner starts: nothing more is started.
    const auto refused = h.run(1, &status);
    // The second run exits with 1 and reports the recording already running under the first run's
    // id.
    EXPECT_EQ(status, 1);
    const Json error = first(refused, "error");
    EXPECT_EQ(error["what"], "cannot start");
    EXPECT_EQ(error["status"]["recording_id"], id);

    const auto attached = h.run(2, &status);
    expectWellFormed(attached, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names(attached, environmentEvents),
              (std::vector<std::string>{"recorder", "attached", "stopped", "uploaded", "done", "exit"}));
    EXPECT_EQ(first(attached, "attached")["recording_id"], id);
    EXPECT_EQ(first(attached, "stopped")["recording_id"], id);
    EXPECT_EQ(first(attached, "uploaded")["upload"]["server_complete"], true);
}

TEST(Scenario, AttachWithNothingRecording) {
    // Without a token and with the recorder idle, attach fails at once with exit 1.
    Harness h({.runs = {"--scenario attach --seconds 1"}});
    ASSERT_EQ(h.finish(), 1);
    const auto events = h.run(0);
    EXPECT_EQ(names(events), (std::vector<std::string>{"recorder", "error", "exit"}));
    EXPECT_EQ(first(events, "error")["what"], "nothing to attach to");
    EXPECT_EQ(first(events, "error")["status"]["state"], "idle");
}

TEST(Scenario, UploadSendsWhatARunWithoutLinkLeftOnDisk) {
    // Unlinked: the recording stays on disk; linked later, "upload" sends it.
    Harness h({.runs = {"--scenario upload", "--scenario record --seconds 1 --timeout 3", "--scenario link",
                        "--scenario upload --timeout 120"},
               .controls = {{"POST", "config", R"({"interval": 1, "auto_approve_after_s": 0})"}}});
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto unlinked = h.run(0, &status);
    // Unlinked, upload fails at once with exit 1 and the hint to link first.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(names(unlinked), (std::vector<std::string>{"recorder", "error", "exit"}));
    EXPECT_EQ(first(unlinked, "error")["what"], "not linked: run --scenario link first (or link in the app)");

    const auto recorded = h.run(1, &status);
    EXPECT_EQ(status, 1) << "the upload cannot happen";
    EXPECT_EQ(names(recorded, environmentEvents),
              (std::vector<std::string>{"recorder", "started", "stopped", "error", "exit"}));
    const std::string id = first(recorded, "stopped").value("recording_id", "");
    // The recording run ends with an error whose upload state is not server complete.
    EXPECT_NE(first(recorded, "error")["upload"].value("server_complete", false), true);

    // Linking emits code and linked; open_url and device_linked are in the left-out list.
    EXPECT_EQ(names(h.run(2, &status), environmentEvents),
              (std::vector<std::string>{"recorder", "code", "linked", "exit"}));
    EXPECT_EQ(status, 0);

    const auto uploaded = h.run(3, &status);
    expectWellFormed(uploaded, status);
    EXPECT_EQ(status, 0);
    const Json uploads = first(uploaded, "uploaded")["uploads"];
    // Exactly one upload: the recording the second run left on disk, matched by its stopped id.
    ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
    EXPECT_EQ(uploads[0]["recording_id"], id);
    EXPECT_EQ(uploads[0]["server_complete"], true);
}

TEST(Scenario, DiscardAfterStopRemovesTheRecordingEverywhere) {
    Harness h({.runs = {"--scenario discard-after --seconds 1 --timeout 120"}, .token = true});
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    EXPECT_EQ(
        names(events, environmentEvents),
        (std::vector<std::string>{"recorder", "started", "stopped", "discard_pressed", "discarded", "exit"}));
    const std::string id = first(events, "started").value("recording_id", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(first(events, "stopped")["upload"]["recording_id"], id);
    const Json discarded = first(events, "discarded");
    EXPECT_EQ(discarded["recording_id"], id);
    EXPECT_EQ(discarded["local_dir_gone"], true);
    EXPECT_EQ(discarded["upload"]["discarded"], true);
    EXPECT_EQ(discarded["upload"]["discard_confirmed"], true);
    // The local folder named by the id must be gone, and the service must hold a string for its
    // discard.
    EXPECT_FALSE(present(h.dataDir() / "recordings" / id));
    EXPECT_TRUE(h.serviceState()["recordings"][id].value("discarded", Json()).is_string())
        << h.serviceState()["recordings"][id].dump();
}

TEST(Scenario, ACallIsRecordedByItselfDiscardedAndNotProposedAgain) {
    // The call holds the microphone from before the run to the harness's end.
    Harness h({.runs = {"--scenario autostart-discard --seconds 2 --timeout 120"},
               .token = true,
               .during = {"PULSE_PROP=application.id=us.zoom.xos exec parec -d virtmic --raw >/dev/null"}});
    // The during command runs for the whole harness life: parec holds virtmic under a call
    // application's id, so the detector sees a call throughout.
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    EXPECT_EQ(names(events, {"status", "notify"}),
              (std::vector<std::string>{"recorder", "autostart_on", "propose_start", "propose_seen",
                                        "auto_recording", "started", "discard_pressed", "discarded",
                                        "no_new_prompt", "exit"}));
    EXPECT_EQ(first(events, "propose_start")["app"], "Zoom");
    EXPECT_EQ(first(events, "propose_seen")["app"], "Zoom");
    // confirmed false: the call was recorded without the user accepting the proposal.
    EXPECT_EQ(first(events, "auto_recording")["confirmed"], false);
    const Json started = first(events, "started");
    EXPECT_EQ(started["mode"], "auto");
    EXPECT_EQ(started["banner"], true);
    const Json discarded = first(events, "discarded");
    EXPECT_EQ(discarded["recording_id"], started["recording_id"]);
    EXPECT_EQ(discarded["local_dir_gone"], true);
    EXPECT_EQ(discarded["upload"]["discarded"], true);
    EXPECT_EQ(discarded["upload"]["discard_confirmed"], true);
    // After the discard the run waits 20 seconds and sees no new proposal.
    EXPECT_EQ(first(events, "no_new_prompt")["seconds"], 20);
}

TEST(Scenario, NoCallApplicationNoStartProposal) {
    // With no call application the proposal never comes, and the run fails with 1 after its 4 s
    // timeout.
    Harness h({.runs = {"--scenario autostart-discard --timeout 4"}, .token = true});
    ASSERT_EQ(h.finish(), 1);
    const auto events = h.run(0);
    EXPECT_EQ(names(events, {"status"}),
              (std::vector<std::string>{"recorder", "autostart_on", "error", "exit"}));
    EXPECT_EQ(first(events, "error")["what"], "no start proposal");
    EXPECT_EQ(first(events, "error")["status"]["mic_users"], Json::array());
}

TEST(Scenario, CallSessionsOfNoLessonsEndWhenIdle) {
    // With zero lessons asked for, the run ends as soon as it is idle, with no recordings and no
    // extra.
    Harness h({.runs = {"--scenario call-sessions --lessons 0 --timeout 60"}, .token = true});
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    EXPECT_EQ(names(events, {"status"}),
              (std::vector<std::string>{"recorder", "autostart_on", "sessions_done", "exit"}));
    EXPECT_EQ(first(events, "autostart_on")["lessons"], 0);
    EXPECT_EQ(first(events, "sessions_done")["recordings"], Json::array());
    EXPECT_EQ(first(events, "sessions_done")["extra"], false);
}

TEST(Scenario, NoRecorderStatusIsTheOnlyLineAndCodeTwo) {
    // A "recorder" that exits at once never answers a status.
    Harness h({.runs = {"--scenario status"}, .recorder = "/bin/false"});
    ASSERT_EQ(h.finish(), 2);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    ASSERT_EQ(names(events), (std::vector<std::string>{"error", "exit"}));
    EXPECT_EQ(events[0]["what"], "recorder");
    const std::string phase = events[0].value("phase", "");
    // The phase is either still connecting or a recorder-down text, depending on when the failure
    // is noticed.
    EXPECT_TRUE(phase == "connecting" || phase.starts_with("recorderDown(\"")) << phase;
}

TEST(Scenario, AHarnessStoppedHalfWayStopsEverythingItStarted) {
    // A 60 s start-only run keeps every process alive while the harness is interrupted.
    Harness h({.runs = {"--scenario start-only --seconds 60"}, .token = true});
    const auto started = h.until("started", 60s);
    ASSERT_TRUE(started);
    // The runner's pid comes from its started event.
    const auto runner = static_cast<pid_t>(started->value("pid", 0));
    ASSERT_FALSE(processesNaming(h.work().string()).empty()) << "the daemon, the stand-in, the sound server";
    EXPECT_EQ(h.interrupt(), 130);
    // Signal 0 only probes; a nonzero result means the runner can no longer be signalled.
    EXPECT_NE(::kill(runner, 0), 0) << "the runner";
    // No process whose command line names the work directory may remain.
    EXPECT_EQ(processesNaming(h.work().string()), std::vector<std::string>{});
}
