// The upload queue end to end over real HTTP against the local stand-in of the service.
#include "StandInService.h"
#include "app/kit/support/Clock.h"
#include "app/kit/upload/UploadQueue.h"
#include "kit/TestSupport.h"
#include "kit/UploadTesting.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;
using morvaglint::testing::StandInService;
using Kind = PumpOutcome::Kind;

namespace {

// The real current time cut to whole seconds; the fixture's clock starts here, and folders are
// dated from it.
const WallTime t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

// Each fixture starts its own service and builds its own data folder and queue. The queue runs on
// a manual clock, both for wall time and for uptime.
struct ServiceFixture {
    TempDir data;
    std::filesystem::path recordings = data / "recordings";
    std::unique_ptr<StandInService> service;
    ManualClock clock{t0};
    std::shared_ptr<ServerAPI> api;
    LogCapture logs{data / "app"};
    std::unique_ptr<UploadQueue> queue;
    std::vector<std::string> ready;

    // The order is needed: the api needs the service's URL and token, reopen needs the api, and
    // enrolling from t0 lets folders dated t0 in. The pipeline is set to zero delays, so
    // recordings become ready at once unless a test sets it otherwise.
    explicit ServiceFixture(std::vector<std::string> args = {}) : service(std::make_unique<StandInService>(args)) {
        std::filesystem::create_directories(recordings);
        api = std::make_shared<ServerAPI>(service->baseURL(), service->token(), std::make_shared<CurlTransport>(60));
        reopen();
        queue->setEnrollSinceIfUnset(t0);
        service->control("POST", "pipeline", {{"queued_s", 0}, {"processing_s", 0}});
    }
    void reopen() {
        // Replacing the queue object makes it read the state file again, as a restart would, so
        // the handlers and the jitter are set again on each call.
        queue = std::make_unique<UploadQueue>(
            data / "app/uploads.json", recordings, api, [this] { return clock.now(); }, [this] { return clock.uptime(); });
        queue->setHandlers(nullptr, [this](const UploadItem& item) { ready.push_back(item.recordingID); });
        // A jitter of exactly 1 makes backoff delays whole numbers: 2, 4, 8.
        queue->setJitter([] { return 1.0; });
    }
    RecordingFolder folder(int n, WallTime startedAt = t0) { return RecordingFolder(recordings, recordingID(n), startedAt); }
    UploadItem item(int n) const { return *queue->item(recordingID(n)); }
    void fault(Json rule) { service->control("POST", "faults", rule); }
};

// "<track>/<seq>" of every chunk upload in the journal, with its status (null: no answer).
std::vector<std::pair<std::string, Json>> chunkPuts(const Json& journal, const std::string& of = {}) {
    // An empty "of" matches every path. The key is what follows "/chunks/" (8 characters), so
    // ".../chunks/local_mic/0" gives "local_mic/0".
    std::vector<std::pair<std::string, Json>> out;
    for (const Json& entry : journal) {
        const std::string path = entry["path"];
        if (path.find(of) == std::string::npos) continue;
        auto at = path.find("/chunks/");
        if (entry["method"] == "PUT" && at != std::string::npos) out.emplace_back(path.substr(at + 8), entry["status"]);
    }
    return out;
}

size_t countOf(const Json& journal, const std::string& method, const std::string& suffix) {
    size_t n = 0;
    for (const Json& entry : journal) {
        const std::string path = entry["path"];
        // The comparison's bool adds 0 or 1.
        n += entry["method"] == method && path.ends_with(suffix);
    }
    return n;
}

std::optional<std::string> header(const Json& entry, std::string_view name) {
    for (const Json& pair : entry["headers"]) {
        // Header names compare without regard to case; the first matching [name, value] pair wins.
        if (strcasecmp(pair[0].get<std::string>().c_str(), std::string(name).c_str()) == 0) return pair[1].get<std::string>();
    }
    return std::nullopt;
}

} // namespace

TEST(UploadService, AGrowingRecordingGoesUpExactlyOnceAndIsReportedReadyOnce) {
    ServiceFixture f;
    // Processing takes 60 s on the service clock, so after the final manifest the recording stays
    // in processing.
    f.service->control("POST", "pipeline", {{"queued_s", 0}, {"processing_s", 60}});
    auto folder = f.folder(1);
    folder.grow(2);
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    folder.grow(1);
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    folder.writeManifest(true);
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    EXPECT_EQ(f.item(1).phase(), UploadItem::Phase::processing("processing"));

    // The first poll is not yet due after 29 s. One second later, with the service's clock moved
    // 60 s on, the second poll finds the lesson ready and the pass ends idle.
    f.clock.advance(29s);
    f.queue->pump();
    f.service->advanceClock(60);
    f.clock.advance(1s);
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);

    const Json journal = f.service->journal();
    EXPECT_EQ(countOf(journal, "POST", "/api/v1/recordings"), 1u);
    EXPECT_EQ(countOf(journal, "POST", "/manifest"), 1u);
    EXPECT_EQ(countOf(journal, "GET", "/chunks"), 0u) << "the final manifest's reply said complete";
    EXPECT_EQ(countOf(journal, "GET", recordingID(1)), 2u) << "polls 30 s apart until ready";
    std::vector<std::string> order;
    for (const auto& [key, status] : chunkPuts(journal)) {
        order.push_back(key);
        EXPECT_EQ(status, 201) << key;
    }
    // Each pass sends one track's chunks in seq order and then the next track's: the first pass
    // sends seq 0 and 1 of both tracks, the second pass the seq 2 chunks.
    EXPECT_EQ(order, (std::vector<std::string>{"local_mic/0", "local_mic/1", "remote_audio/0", "remote_audio/1",
                                               "local_mic/2", "remote_audio/2"}));
    for (const Json& entry : journal) {
        if (entry["method"] == "PUT") {
            // Each PUT carries a hash header equal to the hash the service computed over the body
            // it received.
            EXPECT_EQ(header(entry, "X-Content-SHA256"), entry["body_sha256"].get<std::string>());
        }
    }
    EXPECT_EQ(f.ready, std::vector<std::string>{recordingID(1)});
    const Json state = storedState(f.data / "app/uploads.json");
    EXPECT_EQ(state["items"][recordingID(1)]["readyNotified"], true);
    // The lesson URL is the service's base URL, then "/lessons/", then the stored lessonID.
    EXPECT_EQ(state["items"][recordingID(1)]["lessonURL"], f.service->baseURL() + "/lessons/" +
                                                               state["items"][recordingID(1)]["lessonID"].get<std::string>());

    f.reopen();
    // After a restart and 600 s, a ready recording that was already reported sends no request.
    f.clock.advance(600s);
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    EXPECT_EQ(f.service->journal().size(), journal.size()) << "nothing more after a restart";
}

TEST(UploadService, ARecordingFinalWhenFirstSeenNeedsNoManifestPost) {
    ServiceFixture f;
    // Final when first seen: the create carries the final manifest, so no manifest POST follows,
    // and the four PUTs cover two chunks on each of the two tracks.
    f.folder(1).grow(2, true);
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    EXPECT_EQ(f.item(1).phase(), UploadItem::Phase::ready());
    const Json journal = f.service->journal();
    EXPECT_EQ(countOf(journal, "POST", "/manifest"), 0u);
    EXPECT_EQ(chunkPuts(journal).size(), 4u);
}

TEST(UploadService, FaultMatrix) {
    // 199 one-byte letters, then a two-byte letter, so a cut after 200 bytes falls inside that
    // letter. The stored error keeps the 199 letters and ends with the replacement character
    // U+FFFD.
    const std::string html = std::string(199, 'a') + "ж" + std::string(800, 'b');
    struct Case {
        const char* name;
        Json rule;
        Kind kind;
        std::optional<std::string> lastError;
        std::optional<std::string> failure;
        size_t putsAccepted; // of the first recording's 2 chunks
        bool createdBefore = false; // the service has the recording although the faulted reply said nothing
    };
    // What the table shows: 401 ends as unauthorized. 5xx, 429 and 408 and connection-level faults
    // end as transient retries; a status without an error member is reported as http_<status>.
    // 413, and 400 on create, fail only the first recording. A create reply without usable JSON
    // still lets both chunks go when the service already has the recording. 410 discarded settles
    // the recording without a DELETE.
    const std::vector<Case> cases = {
        {"401 on a chunk", {{"method", "PUT"}, {"action", "respond"}, {"status", 401}, {"body", {{"error", "unauthorized"}}}},
         Kind::unauthorized, "сервер не принял ключ этого компьютера — войдите заново", std::nullopt, 0},
        {"500", {{"method", "PUT"}, {"action", "respond"}, {"status", 500}, {"body", ""}}, Kind::retry,
         "сервер ответил 500 http_500: ", std::nullopt, 0},
        {"429", {{"method", "PUT"}, {"action", "respond"}, {"status", 429}, {"body", ""}}, Kind::retry,
         "сервер ответил 429 http_429: ", std::nullopt, 0},
        {"408", {{"method", "PUT"}, {"action", "respond"}, {"status", 408}, {"body", ""}}, Kind::retry,
         "сервер ответил 408 http_408: ", std::nullopt, 0},
        {"503 with code and message",
         {{"method", "PUT"}, {"action", "respond"}, {"status", 503}, {"body", {{"error", "busy"}, {"message", "later please"}}}},
         Kind::retry, "сервер ответил 503 busy: later please", std::nullopt, 0},
        {"502 HTML cut in a letter",
         {{"method", "PUT"}, {"action", "respond"}, {"status", 502}, {"body", html}, {"content_type", "text/html"}},
         Kind::retry, "сервер ответил 502 http_502: " + std::string(199, 'a') + "\xEF\xBF\xBD", std::nullopt, 0},
        {"413 on a chunk", {{"method", "PUT"}, {"action", "respond"}, {"status", 413}, {"body", {{"error", "too_large"}, {"message", "big"}}}},
         Kind::idle, std::nullopt, "сервер ответил 413 too_large: big", 0},
        {"400 on create", {{"method", "POST"}, {"path", "^/api/v1/recordings$"}, {"action", "respond"}, {"status", 400},
                           {"body", {{"error", "bad_manifest"}, {"message", "no"}}}, {"count", 1}},
         Kind::working, std::nullopt, "сервер ответил 400 bad_manifest: no", 0},
        {"create answered with invalid JSON", {{"method", "POST"}, {"path", "^/api/v1/recordings$"}, {"action", "respond"},
                                               {"status", 201}, {"body", "{not json"}, {"count", 1}},
         Kind::working, std::nullopt, std::nullopt, 2, true},
        {"create answered with an array", {{"method", "POST"}, {"path", "^/api/v1/recordings$"}, {"action", "respond"},
                                           {"status", 200}, {"body", Json::array({1})}, {"count", 1}},
         Kind::working, std::nullopt, std::nullopt, 2, true},
        {"create answered with nothing", {{"method", "POST"}, {"path", "^/api/v1/recordings$"}, {"action", "respond"},
                                          {"status", 200}, {"body", ""}, {"count", 1}},
         Kind::working, std::nullopt, std::nullopt, 2, true},
        {"closed before a status line", {{"method", "PUT"}, {"action", "close"}}, Kind::retry, std::nullopt, std::nullopt, 0},
        {"not HTTP", {{"method", "PUT"}, {"action", "garbage"}, {"body", "hello\r\n\r\n"}}, Kind::retry, std::nullopt,
         std::nullopt, 0},
        {"hang", {{"method", "PUT"}, {"action", "hang"}, {"hang_s", 1}}, Kind::retry, std::nullopt, std::nullopt, 0},
        {"404 no_recording on a chunk", {{"method", "PUT"}, {"action", "respond"}, {"status", 404}, {"count", 1},
                                         {"body", {{"error", "no_recording"}, {"message", "gone"}}}},
         Kind::retry, "сервер ответил 409 retry_now: recording re-created", std::nullopt, 0},
        {"409 chunk_conflict while recording", {{"method", "PUT"}, {"action", "respond"}, {"status", 409}, {"count", 1},
                                                {"body", {{"error", "chunk_conflict"}, {"message", "x"}}}},
         Kind::working, std::nullopt, std::nullopt, 1},
        {"410 discarded", {{"method", "PUT"}, {"action", "respond"}, {"status", 410}, {"body", {{"error", "discarded"}}}},
         Kind::idle, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        ServiceFixture f;
        auto first = f.folder(1);
        first.grow(1);
        f.folder(2, t0 + 1s).grow(1);
        // The service gets the recording before the faulted create, so the create's useless reply
        // is all the queue sees.
        if (c.createdBefore) f.api->createRecording(*FileIO::readFile(first.dir() / "manifest.json"));
        f.fault(c.rule);
        f.clock.advance(1s);
        const auto outcome = f.queue->pump();
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        auto item = f.item(1);
        if (c.lastError) {
            EXPECT_EQ(item.lastError, c.lastError) << c.name;
        }
        if (c.kind == Kind::retry && !c.lastError) {
            // Connection-level faults leave lastError starting with a fixed prefix followed by a
            // detail.
            EXPECT_TRUE(item.lastError && item.lastError->starts_with("нет связи с сервером (")) << c.name << ": " << item.lastError.value_or("");
        }
        EXPECT_EQ(item.failure, c.failure) << c.name;
        size_t accepted = 0;
        for (const auto& [key, status] : chunkPuts(f.service->journal(), recordingID(1)))
            accepted += status == 201 || status == 200;
        EXPECT_EQ(accepted, c.putsAccepted) << c.name;
        // A permanent failure lets the same pass go on to recording 2; a retry or unauthorized
        // outcome ends the pass before recording 2 is created.
        if (c.failure) {
            EXPECT_TRUE(f.item(2).created) << c.name << ": the next item goes on in the same pass";
        }
        if (c.kind == Kind::retry || c.kind == Kind::unauthorized) {
            EXPECT_FALSE(f.item(2).created) << c.name << ": the pass ended";
        }
        if (std::string(c.name) == "410 discarded") {
            EXPECT_EQ(item.discardConfirmed, true);
            EXPECT_FALSE(std::filesystem::exists(f.recordings / recordingID(1)));
            EXPECT_EQ(countOf(f.service->journal(), "DELETE", recordingID(1)), 0u);
        }
    }
}

TEST(UploadService, AStoppedServiceIsRetriedWithGrowingDelaysAndUploadsResume) {
    TempDir serviceState;
    // With --state, the service saves its state when stopped and loads it again on the next start.
    ServiceFixture f({"--state", serviceState.path().string()});
    auto folder = f.folder(1);
    folder.grow(1);
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    const int port = f.service->port();
    const std::string token = *f.api->token();
    f.service.reset(); // stopped, state saved

    folder.grow(1);
    // Unreachable service: the delays step through 2, 4 and 8 s with the jitter fixed at 1.
    for (double expected : {2.0, 4.0, 8.0}) {
        auto outcome = f.queue->pump();
        EXPECT_EQ(outcome.kind, Kind::retry);
        EXPECT_EQ(outcome.after, expected);
    }
    EXPECT_EQ(f.logs.matching(" transient: нет связи с сервером (").size(), 3u);
    EXPECT_EQ(f.logs.matching("— retry in 8 s").size(), 1u);
    EXPECT_TRUE(f.item(1).lastError);

    // Restarting on the same port keeps the api's base URL valid, and the same state folder keeps
    // what was already uploaded.
    f.service = std::make_unique<StandInService>(std::vector<std::string>{"--state", serviceState.path().string(), "--port", std::to_string(port)});
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    EXPECT_FALSE(f.item(1).lastError);
    // A successful pass clears lastError and the backoff count.
    EXPECT_EQ(f.queue->backoff().failures, 0);
    std::vector<std::string> sent;
    for (const auto& [key, status] : chunkPuts(f.service->journal())) sent.push_back(key);
    EXPECT_EQ(sent, (std::vector<std::string>{"local_mic/1", "remote_audio/1"})) << "only the new chunks";
    (void)token;
}

TEST(UploadService, DiscardsDeletionsInTheCabinetAndRefusedConfirmations) {
    ServiceFixture f;
    f.folder(1).grow(1);
    f.folder(2, t0 + 1s).grow(1);
    f.folder(3, t0 + 2s).grow(1);
    f.clock.advance(1s);
    f.queue->pump();
    // Lets the service accept DELETE requests for recordings.
    f.service->control("POST", "config", {{"delete_allowed", true}});

    f.queue->discard(recordingID(1));
    // Recording 2 is deleted on the service side only, through its control endpoint.
    f.service->control("POST", "recordings/" + recordingID(2) + "/delete-in-cabinet");
    // Every confirm-lesson POST is answered 405; recording 3 is still marked as sent, with no
    // error kept.
    f.fault({{"method", "POST"}, {"path", "/confirm-lesson$"}, {"action", "respond"}, {"status", 405},
             {"body", {{"error", "method_not_allowed"}}}});
    f.queue->confirmLesson(recordingID(3), "probe_panel");
    f.queue->pump();
    f.clock.advance(300s);
    f.queue->pump(); // lesson checks now due: the cabinet deletion shows on recording 2

    auto one = f.item(1);
    EXPECT_EQ(one.discardConfirmed, true);
    EXPECT_EQ(countOf(f.service->journal(), "DELETE", recordingID(1)), 1u);
    EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " discarded on the server (discarded)").size(), 1u);
    auto two = f.item(2);
    EXPECT_TRUE(two.discardedAt);
    // The service-side deletion marks recording 2 discarded and confirmed and removes its local
    // folder, with no DELETE from the queue.
    EXPECT_EQ(two.discardConfirmed, true);
    EXPECT_FALSE(std::filesystem::exists(f.recordings / recordingID(2)));
    EXPECT_EQ(countOf(f.service->journal(), "DELETE", recordingID(2)), 0u);
    auto three = f.item(3);
    EXPECT_EQ(three.confirmSent, true);
    EXPECT_FALSE(three.lastError);

    // A new folder with a manifest for the discarded id is still not taken in by scan(true).
    std::filesystem::create_directories(f.recordings / recordingID(1));
    FileIO::atomicWrite(Json{{"recording_id", recordingID(1)}, {"started_at", ISO::string(t0)}}.dump(),
                        f.recordings / recordingID(1) / "manifest.json");
    EXPECT_EQ(f.queue->scan(true), 0) << "a discarded recording never comes back";
}

TEST(UploadService, ALostRecordingIsCreatedAgainAndTheMissingChunksReconciled) {
    ServiceFixture f;
    auto folder = f.folder(1);
    folder.grow(1);
    f.queue->pump();
    // The service drops the recording after the first upload, so the next chunk upload finds no
    // recording.
    f.service->control("POST", "recordings/" + recordingID(1) + "/forget");
    folder.grow(1);
    auto outcome = f.queue->pump();
    // That answer ends the pass with a 0.5 s retry rather than a backoff step; the next pass
    // creates the recording again.
    EXPECT_EQ(outcome.after, 0.5);
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    folder.writeManifest(true);
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    auto item = f.item(1);
    EXPECT_TRUE(item.serverComplete);
    EXPECT_EQ(item.lessonStatus, "ready");
    std::map<std::string, int> puts;
    for (const auto& [key, status] : chunkPuts(f.service->journal())) puts[key] += 1;
    EXPECT_EQ(puts, (std::map<std::string, int>{{"local_mic/0", 2}, {"local_mic/1", 2}, {"remote_audio/0", 2}, {"remote_audio/1", 1}}))
        << "the first two again by reconciliation, local_mic/1 again after the re-creation";
}

TEST(UploadService, AChunkNoLongerOnDiskEndsInAFailureUntilProcessedIncomplete) {
    ServiceFixture f;
    auto folder = f.folder(1);
    folder.grow(2, true);
    // A chunk listed in the final manifest is removed before the first pump.
    std::filesystem::remove(folder.chunkFile({"remote_audio", 1}));
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    auto item = f.item(1);
    // The recording fails with missingOnServer 1, and the removed chunk is never sent: 3 of 4.
    EXPECT_EQ(item.failure, "сервер ждёт 1 фрагм., которых нет на этом компьютере");
    EXPECT_EQ(item.missingOnServer, 1);
    EXPECT_EQ(chunkPuts(f.service->journal()).size(), 3u) << "the missing file is never asked for";

    // processIncomplete lets the service go on without the missing chunk; the recording then
    // becomes ready and is reported once.
    f.queue->processIncomplete(recordingID(1));
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    EXPECT_EQ(f.item(1).phase(), UploadItem::Phase::ready());
    EXPECT_EQ(f.ready.size(), 1u);
}

// MARK: the driver

namespace {

// Runs the upload-drive binary on a data folder and a server URL, passing the token file's path in
// the environment.
struct Driver {
    std::filesystem::path dataDir;
    std::filesystem::path tokenFile;

    ProcessResult run(const std::string& server, std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv{MORVAGLINT_UPLOAD_DRIVE, "--data-dir", dataDir.string(), "--server", server};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv, {{"MORVAGLINT_TOKEN_FILE", tokenFile.string()}});
    }
};

} // namespace

TEST(UploadDrive, BadArgumentsExit64WithTheUsage) {
    // No arguments, a missing --server or --data-dir, a non-numeric timeout and an unknown flag
    // all exit with 64 and print the usage.
    for (std::vector<std::string> argv : {std::vector<std::string>{}, {"--data-dir", "/tmp"}, {"--server", "http://x"},
                                          {"--data-dir", "/tmp", "--server", "http://x", "--timeout", "soon"},
                                          {"--data-dir", "/tmp", "--server", "http://x", "--bogus"}}) {
        argv.insert(argv.begin(), MORVAGLINT_UPLOAD_DRIVE);
        auto result = runProcess(argv);
        EXPECT_EQ(result.status, 64);
        EXPECT_NE(result.output.find("usage: upload-drive --data-dir DIR --server URL"), std::string::npos);
    }
}

TEST(UploadDrive, KilledMidUploadItSendsNothingTwiceButTheChunkInFlight) {
    StandInService service;
    service.control("POST", "pipeline", {{"queued_s", 0}, {"processing_s", 0}});
    TempDir data;
    FileIO::atomicWrite(service.token(), data / "token", 0600);
    RecordingFolder folder(data / "recordings", recordingID(1), std::chrono::system_clock::now());
    // Three chunks on each track, with a final manifest.
    folder.grow(3, true);
    // The third chunk is stored but never answered: the driver waits on it when it is killed.
    service.control("POST", "faults", {{"method", "PUT"}, {"action", "store_then_hang"}, {"skip", 2}, {"count", 1}});

    // The process is spawned here rather than through runProcess so it can be killed while it
    // runs. Its output is sent to /dev/null, and its environment is the current one plus the token
    // file variable.
    std::vector<std::string> argv{MORVAGLINT_UPLOAD_DRIVE, "--data-dir", data.path().string(), "--server",
                                  service.baseURL(), "--all"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string tokenVar = "MORVAGLINT_TOKEN_FILE=" + (data / "token").string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(tokenVar.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Wait up to 20 s for the third PUT to reach the service's journal.
    while (chunkPuts(service.journal()).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(chunkPuts(service.journal()).size(), 3u);

    Driver driver{data.path(), data / "token"};
    // A second run is started with --until-settled to finish the upload.
    auto result = driver.run(service.baseURL(), {"--until-settled", "--timeout", "60"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(R"("event":"ready")"), std::string::npos) << result.output;
    std::map<std::string, int> puts;
    for (const auto& [key, answer] : chunkPuts(service.journal())) puts[key] += 1;
    ASSERT_EQ(puts.size(), 6u);
    // Six chunk keys, each sent once, except local_mic/2: it was in flight at the kill, had no
    // answer, and went again.
    for (const auto& [key, times] : puts) EXPECT_EQ(times, key == "local_mic/2" ? 2 : 1) << key;

    // Settled: another run sends nothing.
    const size_t before = service.journal().size();
    result = driver.run(service.baseURL(), {"--until-settled", "--timeout", "30"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(service.journal().size(), before);
}

TEST(UploadDrive, UntilSettledGivesUpAtTheTimeout) {
    TempDir data;
    FileIO::atomicWrite("token", data / "token", 0600);
    RecordingFolder(data / "recordings", recordingID(1), std::chrono::system_clock::now()).grow(1);
    Driver driver{data.path(), data / "token"};
    // Nothing listens there: every run is a transient failure.
    auto result = driver.run("http://127.0.0.1:9", {"--all", "--until-settled", "--timeout", "1"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(R"("event":"outcome","outcome":"retry")"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(R"({"code":1,"event":"exit"})"), std::string::npos) << result.output;
}

TEST(UploadDrive, AFIFOWhereTheQueueJournalGoesIsReplacedAndTheRecordingUploads) {
    StandInService service;
    service.control("POST", "pipeline", {{"queued_s", 0}, {"processing_s", 0}});
    TempDir data;
    FileIO::atomicWrite(service.token(), data / "token", 0600);
    RecordingFolder(data / "recordings", recordingID(1), std::chrono::system_clock::now()).grow(1, true);
    const auto journal = data / "app/uploads.journal.jsonl";
    std::filesystem::create_directories(journal.parent_path());
    // A FIFO sits where the queue journal file goes.
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);

    Driver driver{data.path(), data / "token"};
    ProcessResult result;
    // returnsPromptly is given the FIFO's path, and the run must end within 30 s.
    EXPECT_TRUE(test::returnsPromptly(
        {journal}, [&] { result = driver.run(service.baseURL(), {"--all", "--until-settled", "--timeout", "20"}); },
        30s));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(R"("event":"ready","lesson_url")"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("files: uploads.journal.jsonl was not a regular file (No such device or address) — "
                                 "replaced by a new one"),
              std::string::npos)
        << result.output;
    // Afterwards the journal path is a file readOwnFile accepts within readLimit.
    EXPECT_TRUE(FileIO::readOwnFile(journal, UploadJournal::readLimit).ok());
}

TEST(UploadDrive, PlantedFIFOsDevicesAndLinksFailOneRecordingEachAndTheOthersUpload) {
    StandInService service;
    service.control("POST", "pipeline", {{"queued_s", 0}, {"processing_s", 0}});
    TempDir data;
    FileIO::atomicWrite(service.token(), data / "token", 0600);
    const auto now = std::chrono::system_clock::now();
    const auto recordings = data / "recordings";
    std::vector<RecordingFolder> folders;
    // Four final recordings, one chunk on each track. Recording 1 gets a FIFO as a chunk, 2 a link
    // to a device, and 3 a linked folder, while 4 is left whole; the state file is a FIFO too.
    for (int n = 1; n <= 4; ++n) folders.emplace_back(recordings, recordingID(n), now).grow(1, true);
    const auto firstChunk = [&](int n) { return folders[n - 1].chunkFile({"local_mic", 0}); };
    std::filesystem::remove(firstChunk(1));
    ASSERT_EQ(::mkfifo(firstChunk(1).c_str(), 0600), 0);
    std::filesystem::remove(firstChunk(2));
    std::filesystem::create_symlink("/dev/zero", firstChunk(2));
    std::filesystem::rename(folders[2].dir(), data / "elsewhere");
    std::filesystem::create_directory_symlink(data / "elsewhere", folders[2].dir());
    std::filesystem::create_directories(data / "app");
    ASSERT_EQ(::mkfifo((data / "app/uploads.json").c_str(), 0600), 0);

    Driver driver{data.path(), data / "token"};
    auto result = driver.run(service.baseURL(), {"--all", "--until-settled", "--timeout", "20"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(R"("event":"ready","lesson_url")"), std::string::npos) << result.output;
    // Recording 4 uploads both chunks, and nothing of recording 3 is read through its link.
    EXPECT_EQ(chunkPuts(service.journal(), recordingID(4)).size(), 2u) << "the sound recording went whole";
    EXPECT_TRUE(chunkPuts(service.journal(), recordingID(3)).empty()) << "nothing read through the link";
    for (int n : {1, 2})
        EXPECT_NE(result.output.find("upload: " + recordingID(n) +
                                     " needs attention: chunks/local_mic-000000.ogg: not a file of this recording "
                                     "(not a regular file)"),
                  std::string::npos)
            << n;
    EXPECT_NE(result.output.find("not enrolling " + folders[2].dir().string() + ": a link, not a recording folder"),
              std::string::npos);
    EXPECT_NE(result.output.find("upload: queue state unreadable (not a regular file) — kept as uploads.json.unreadable-"),
              std::string::npos);
}
