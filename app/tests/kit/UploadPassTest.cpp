// The queue's passes and upload step against a scripted service: stages, error sorting, polls.
#include "app/kit/upload/UploadQueue.h"

#include "kit/UploadTesting.h"

#include <gtest/gtest.h>

#include <future>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;
using Kind = PumpOutcome::Kind;

namespace {

// Drives the upload queue's pump against a scripted route table and checks the outcome kind and
// delay, the stored item fields, the back-off failure count and the log lines for each scenario.
// Each test builds a fresh PassFixture, creates recording folders with chunks, registers handlers
// by method and URL pattern, and then pumps one or more times, moving the fake clock between
// calls. Handlers may call back into the queue, stop a shutdown token or change captured
// variables, so they can observe and disturb a pass from inside its requests. The reopen, seed and
// state helpers test behaviour across a restart, and t0 anchors every folder start time and all
// clock arithmetic.
const WallTime t0 = *ISO::date("2026-03-02T10:00:00Z");

// With an enrolment date, so the passes' scans find the test's folders.
struct PassFixture : QueueFixture {
    // The enrolment date is set before any folder exists, so folders started at t0 or later are
    // found by scanning, while older ones are enqueued explicitly, as in the steady-clock test
    // with its folder two hours older.
    PassFixture() : QueueFixture(t0) { queue->setEnrollSinceIfUnset(t0); }
    // Only defaults the start time to t0; during a pass, the fake clock decides what time it is.
    RecordingFolder folder(int n, WallTime startedAt = t0) { return QueueFixture::folder(n, startedAt); }
};

// Builds the service's JSON error reply, with an error code and a message that defaults to "m".
// The cases expect both fields in the item and log text, so errorBody("maintenance", "back soon")
// under 503 reads "503 maintenance: back soon".
std::string errorBody(const std::string& code, const std::string& message = "m") {
    return Json{{"error", code}, {"message", message}}.dump();
}

} // namespace

// Each case scripts the reply to the creation POST and the expected result. Connection loss, a
// missing status, 503, 408 and 429 retry after 2 s and count one back-off failure. A 503 with
// retry_now retries after 0.5 s and counts none. A 401 yields unauthorized. A 400 bad_manifest
// becomes a lasting failure and the pass ends idle. An empty body falls back to an http_<status>
// code with an empty message.
TEST(UploadPass, SortsEachErrorOfAStepIntoOutcomeAndItemState) {
    struct Case {
        const char* name;
        std::function<HTTPResponse(const HTTPRequest&)> create;
        Kind kind;
        // Seconds until the next pump is wanted; 0 in the cases that do not retry.
        double after;
        // lastError holds the transient text and failure the lasting one; in this table, each case
        // sets exactly one of them.
        std::optional<std::string> lastError, failure;
        // Expected back-off failure count after one pass: 1 for errors that lengthen the wait, 0
        // for retry_now, 401 and 400.
        int64_t backoffFailures;
    };
    // Makes a handler that always returns the given status and body; a status of 0 with an empty
    // body is how the no-HTTP-status case is scripted.
    auto reply = [](int64_t status, std::string body) {
        return [=](const HTTPRequest&) { return HTTPResponse{status, body}; };
    };
    const std::vector<Case> cases = {
        {"no connection", [](const HTTPRequest&) -> HTTPResponse { throw TransportError("refused"); }, Kind::retry, 2,
         "нет связи с сервером (refused)", std::nullopt, 1},
        {"no HTTP status", reply(0, ""), Kind::retry, 2, "нет связи с сервером (no HTTP status)", std::nullopt, 1},
        {"503 with a message", reply(503, errorBody("maintenance", "back soon")), Kind::retry, 2,
         "сервер ответил 503 maintenance: back soon", std::nullopt, 1},
        {"408", reply(408, ""), Kind::retry, 2, "сервер ответил 408 http_408: ", std::nullopt, 1},
        {"429", reply(429, ""), Kind::retry, 2, "сервер ответил 429 http_429: ", std::nullopt, 1},
        {"503 retry_now", reply(503, errorBody("retry_now", "x")), Kind::retry, 0.5, "сервер ответил 503 retry_now: x",
         std::nullopt, 0},
        {"401", reply(401, errorBody("unauthorized")), Kind::unauthorized, 0,
         "сервер не принял ключ этого компьютера — войдите заново", std::nullopt, 0},
        {"400 bad_manifest", reply(400, errorBody("bad_manifest", "no")), Kind::idle, 0, std::nullopt,
         "сервер ответил 400 bad_manifest: no", 0},
    };
    // A fresh fixture for each case keeps the back-off count, routes and log separate, so the
    // counts of 1 and 0 below hold per case.
    for (const auto& c : cases) {
        PassFixture f;
        f.folder(1).grow(1);
        f.routes->on("POST /api/v1/recordings", c.create);
        // In one pass, the scan finds the folder and the creation POST fails; no chunk PUT may
        // follow, as the PUT count below shows.
        const auto outcome = f.queue->pump();
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.after, c.after) << c.name;
        // The reason is compared only for retries, the outcome kind that carries the wait and its
        // cause.
        if (c.kind == Kind::retry) {
            EXPECT_EQ(outcome.reason, c.lastError) << c.name;
        }
        EXPECT_EQ(f.item(1).lastError, c.lastError) << c.name;
        EXPECT_EQ(f.item(1).failure, c.failure) << c.name;
        EXPECT_EQ(f.queue->backoff().failures, c.backoffFailures) << c.name;
        EXPECT_EQ(f.count("PUT .*"), 0u) << c.name;
        if (c.kind == Kind::retry) {
            // The expected line is "upload: <id> transient: <lastError> — retry in <after> s". The
            // cast truncates after, so a 0.5 s wait prints as "0".
            EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " transient: " + *c.lastError + " — retry in " +
                                      std::to_string(static_cast<int>(c.after)) + " s")
                          .size(),
                      1u)
                << c.name;
        }
        if (c.failure) {
            EXPECT_EQ(f.logs.matching("needs attention: " + *c.failure).size(), 1u) << c.name;
        }
    }
}

// An error code of discarded, whether sent with 410 or 500, means the lesson was removed on the
// service's side. The item is discarded and confirmed, its local folder is removed without any
// DELETE request, and the same pass still creates recording 2.
TEST(UploadPass, AnyStatusWithCodeDiscardedIsADeletionInTheCabinet) {
    for (int64_t status : {410, 500}) {
        PassFixture f;
        auto folder = f.folder(1);
        folder.grow(1);
        // Recording 2 starts a second later; the test expects it to be created in the same pass
        // after recording 1's discard.
        f.folder(2, t0 + 1s).grow(1);
        f.routes->on("POST /api/v1/recordings", [&](const HTTPRequest& request) {
            // The handler picks the recording by its id in the request body, so only recording 1's
            // creation is refused.
            if (request.body->find(recordingID(1)) != std::string::npos) return HTTPResponse{status, errorBody("discarded")};
            return HTTPResponse{201, "{}"};
        });
        EXPECT_EQ(f.queue->pump().kind, Kind::working) << status;
        auto item = f.item(1);
        EXPECT_TRUE(item.discardedAt);
        EXPECT_EQ(item.discardConfirmed, true);
        EXPECT_TRUE(item.isSettled());
        EXPECT_FALSE(std::filesystem::exists(folder.dir()));
        EXPECT_EQ(f.count("DELETE .*"), 0u);
        EXPECT_TRUE(f.item(2).created) << "the pass goes on";
        EXPECT_EQ(f.logs.matching("was deleted on the server (lesson deleted in the cabinet) — local files deleted").size(), 1u);
    }
}

// Four enqueued recordings meet three kinds of replies. Recording 1 is created. Recording 2 gets a
// lasting 400, and the pass goes on. Recording 3 gets a 500 with an empty body, a transient error
// that ends the pass before recording 4. The pumps that follow report waits of 4 and then 8
// seconds, doubling from the first 2.
TEST(UploadPass, ATransientErrorEndsThePassAndALastingOneDoesNot) {
    PassFixture f;
    for (int n : {1, 2, 3, 4}) f.folder(n, t0 + std::chrono::seconds(n)).grow(1);
    for (int n : {1, 2, 3, 4}) {
        f.clock.advance(1s); // enqueued one after the other
        f.queue->enqueue(recordingID(n), (f.recordings / recordingID(n)).string());
    }
    f.routes->on("POST /api/v1/recordings", [](const HTTPRequest& request) {
        if (request.body->find(recordingID(2)) != std::string::npos) return HTTPResponse{400, errorBody("bad_manifest")};
        if (request.body->find(recordingID(3)) != std::string::npos) return HTTPResponse{500, ""};
        return HTTPResponse{201, "{}"};
    });
    EXPECT_EQ(f.queue->pump().kind, Kind::retry);
    EXPECT_TRUE(f.item(1).created);
    EXPECT_TRUE(f.item(2).failure);
    EXPECT_TRUE(f.item(3).lastError);
    EXPECT_FALSE(f.item(4).created) << "waits for the next pass";
    EXPECT_EQ(f.queue->backoff().failures, 1);
    EXPECT_EQ(f.queue->pump().after, 4);
    EXPECT_EQ(f.queue->pump().after, 8);
}

// Without a token, an empty queue reports idle and a queue with work reports unauthorized. Either
// way, no request goes out and the back-off stays at zero.
TEST(UploadPass, NoTokenSendsNothing) {
    PassFixture f;
    f.api->setToken(std::nullopt);
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    f.folder(1).grow(1);
    EXPECT_EQ(f.queue->pump().kind, Kind::unauthorized);
    EXPECT_TRUE(f.routes->requests().empty());
    EXPECT_EQ(f.queue->backoff().failures, 0);
}

// The PUT handler calls pump from inside a running pass, once per call, three times on each of the
// first two PUTs. All six calls return working at once. After the outer pass, exactly one further
// pass runs and finds nothing to send, so there is still one creation POST and four PUTs, two
// tracks with two chunks each.
TEST(UploadPass, APumpAskedForDuringARunMakesExactlyOneMorePass) {
    PassFixture f;
    f.folder(1).grow(2);
    int asked = 0;
    std::vector<Kind> nested;
    f.routes->on("PUT .*", [&](const HTTPRequest&) {
        // Limiting the nesting to the first two PUTs keeps any later PUT from starting more nested
        // pumps.
        if (asked++ < 2) {
            for (int i = 0; i < 3; ++i) nested.push_back(f.queue->pump().kind); // another thread's request
        }
        return HTTPResponse{201, "{}"};
    });
    const auto outcome = f.queue->pump();
    EXPECT_EQ(nested, std::vector<Kind>(6, Kind::working));
    EXPECT_EQ(outcome.kind, Kind::working);
    EXPECT_EQ(f.count("POST /api/v1/recordings"), 1u);
    EXPECT_EQ(f.count("PUT .*"), 4u) << "the first pass sent all, the second found nothing left";
    (void)outcome;
}

// grow(2) makes four chunks over local_mic and remote_audio. Overwriting local_mic/1 breaks its
// digest and removing remote_audio/0 leaves it missing, so only local_mic/0 and remote_audio/1 go,
// in manifest order and without a "passing over" log. After a reopen and grow(1), only the two new
// chunks are sent, making four PUTs, so the sent list persists across the restart.
TEST(UploadPass, ChunksGoOnceInManifestOrderWithTheirDigest) {
    PassFixture f;
    auto folder = f.folder(1);
    folder.grow(2);
    // A chunk changed on disk since the manifest was written, and one that is gone: neither is sent.
    FileIO::atomicWrite("changed", folder.chunkFile({"local_mic", 1}));
    std::filesystem::remove(folder.chunkFile({"remote_audio", 0}));
    std::vector<HTTPRequest> puts;
    f.routes->on("PUT .*", [&](const HTTPRequest& request) {
        puts.push_back(request);
        return HTTPResponse{201, R"({"status":"stored"})"};
    });
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_TRUE(puts[0].url.ends_with("/chunks/local_mic/0"));
    EXPECT_TRUE(puts[1].url.ends_with("/chunks/remote_audio/1"));
    // chunks()[0] is local_mic/0, the first PUT; its header carries the digest the manifest
    // recorded, and the body carries its raw bytes.
    EXPECT_EQ(puts[0].header("X-Content-SHA256"), folder.chunks()[0].sha256);
    EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(*puts[0].body, folder.chunks()[0].data);
    EXPECT_EQ(f.item(1).sent.size(), 2u);
    EXPECT_EQ(f.logs.matching("passing over").size(), 0u);

    f.reopen();
    folder.grow(1);
    f.queue->pump();
    EXPECT_EQ(puts.size(), 4u) << "after a restart only the new chunks go";
}

// Both local_mic PUTs get a 409, so sent holds only the two accepted remote_audio chunks and no
// failure is set while the manifest is still open. Once writeManifest(true) makes it final, the
// next pass ends idle, and the failure text is the chunk_conflict one.
TEST(UploadPass, ConflictsArePassedOverWhileRecordingAndFailTheFinalUpload) {
    PassFixture f;
    auto folder = f.folder(1);
    folder.grow(2);
    f.routes->on("PUT .*/local_mic/0", 409, errorBody("chunk_conflict", "other hash"));
    f.routes->on("PUT .*/local_mic/1", 409, errorBody("not_in_manifest"));
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    EXPECT_EQ(f.item(1).sent.size(), 2u);
    EXPECT_FALSE(f.item(1).failure);
    folder.writeManifest(true);
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    EXPECT_EQ(f.item(1).failure, "сервер ответил 409 chunk_conflict: other hash");
}

// The third PUT reports no_recording. The queue clears created and returns a 0.5 s retry with a
// synthesized 409 retry_now reason, leaving the back-off unchanged. The log reads "retry in 0 s"
// because the wait is truncated. sent keeps its two accepted chunks. The next pass creates the
// recording again and sends the refused third chunk and the untried fourth: five PUTs in all.
TEST(UploadPass, ALostRecordingIsCreatedAgainSoon) {
    PassFixture f;
    auto folder = f.folder(1);
    folder.grow(2);
    int puts = 0;
    f.routes->on("PUT .*", [&](const HTTPRequest&) {
        return ++puts == 3 ? HTTPResponse{404, errorBody("no_recording")} : HTTPResponse{201, "{}"};
    });
    auto outcome = f.queue->pump();
    EXPECT_EQ(outcome, PumpOutcome::retry(0.5, "сервер ответил 409 retry_now: recording re-created"));
    EXPECT_EQ(f.queue->backoff().failures, 0);
    EXPECT_EQ(f.logs.matching("— retry in 0 s").size(), 1u);
    auto item = f.item(1);
    EXPECT_FALSE(item.created);
    EXPECT_EQ(item.sent.size(), 2u);
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    EXPECT_EQ(f.count("POST /api/v1/recordings"), 2u);
    EXPECT_EQ(f.count("PUT .*"), 5u) << "the refused one again";

    // The same on the other recording endpoints.
    folder.writeManifest(true);
    // The function-local static counter makes only the first manifest POST report no_recording;
    // later calls get the final reply.
    f.routes->on("POST /api/v1/recordings/ID/manifest", [&](const HTTPRequest&) {
        static int n = 0;
        return n++ == 0 ? HTTPResponse{404, errorBody("no_recording")} : HTTPResponse{200, R"({"final":true})"};
    });
    EXPECT_EQ(f.queue->pump().after, 0.5);
    EXPECT_FALSE(f.item(1).created);
    EXPECT_FALSE(f.item(1).failure);
}

// A discard from inside the first PUT stops the chunk step after that one request, but the 201
// that comes back is still added to sent, and the folder is removed locally. The server-side
// delete then comes in the next passes: 405 method_not_allowed gives a retry with its own reason,
// and a 404 no_recording confirms the discard as not_on_server, ending idle.
TEST(UploadPass, ADiscardDuringAChunkUploadStopsTheStep) {
    PassFixture f;
    auto folder = f.folder(1);
    folder.grow(2);
    f.queue->confirmLesson(recordingID(1), "prompt_record"); // not known yet: ignored
    f.routes->on("PUT .*", [&](const HTTPRequest&) {
        f.queue->discard(recordingID(1)); // from another thread while the request is out
        return HTTPResponse{201, "{}"};
    });
    f.queue->pump();
    EXPECT_EQ(f.count("PUT .*"), 1u);
    auto item = f.item(1);
    EXPECT_TRUE(item.discardedAt);
    EXPECT_EQ(item.sent.size(), 1u) << "the acceptance is still recorded";
    EXPECT_FALSE(std::filesystem::exists(folder.dir()));
    f.routes->on("DELETE .*", 405, errorBody("method_not_allowed"));
    auto outcome = f.queue->pump();
    EXPECT_EQ(outcome.kind, Kind::retry);
    EXPECT_EQ(outcome.reason, "сервер ещё не умеет удалять записи — повторю позже");
    // Clearing the routes drops the PUT and 405 handlers, so the 404 is the only DELETE route.
    f.routes->routes.clear();
    f.routes->on("DELETE .*", 404, errorBody("no_recording"));
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    EXPECT_EQ(f.item(1).discardConfirmed, true);
    EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " discarded on the server (not_on_server)").size(), 1u);
}

// The confirmation follows the creation in the same pass: the first request is the creation POST
// and the last is confirm-lesson. The first 404 yields a retry whose reason says the confirmation
// will come later. On the second pass, the test expects confirmSent to be set, the lesson check to
// be cleared and two confirm requests in total.
TEST(UploadPass, TheLessonConfirmationFollowsTheCreation) {
    PassFixture f;
    f.folder(1).grow(1);
    f.queue->enqueue(recordingID(1), (f.recordings / recordingID(1)).string());
    f.queue->confirmLesson(recordingID(1), "banner_keep");
    // The mutable captured n counts calls for this handler alone: 0 gives the 404, anything after
    // gives the 405.
    f.routes->on("POST .*/confirm-lesson", [n = 0](const HTTPRequest& request) mutable {
        EXPECT_EQ(*request.body, R"({"via":"banner_keep"})");
        if (n++ == 0) return HTTPResponse{404, errorBody("no_recording")};
        return HTTPResponse{405, errorBody("method_not_allowed")};
    });
    auto outcome = f.queue->pump();
    EXPECT_EQ(outcome.reason, "запись ещё не на сервере — подтвержу позже");
    const auto order = f.routes->requests();
    EXPECT_EQ(order.front(), "POST /api/v1/recordings");
    EXPECT_EQ(order.back(), "POST /api/v1/recordings/ID/confirm-lesson");
    f.queue->pump();
    EXPECT_EQ(f.item(1).confirmSent, true);
    EXPECT_FALSE(f.item(1).lessonCheck);
    EXPECT_EQ(f.logs.matching("the server knows it is a lesson (banner_keep)").size(), 1u);
    EXPECT_EQ(f.count("POST .*/confirm-lesson"), 2u);
}

// Lesson checks start once the recording is 200 s old and repeat every 15 s. None runs at 199.9 s
// or 214 s, and the five checks fall at 200, 215, 230, 245 and 260 s. The replies are unsure,
// unsure, suspected, confirmed and an empty object. Only changes are logged, so three lines
// appear, and the empty reply keeps the confirmed result. A confidence of 1 prints as "1.0".
TEST(UploadPass, LessonChecksFromTwoHundredSecondsEveryFifteen) {
    PassFixture f;
    const std::string started = ISO::string(t0);
    auto folder = f.folder(1, t0);
    folder.grow(1);
    std::vector<std::string> checks = {R"({"lesson_check":{"state":"unsure"}})",
                                       R"({"lesson_check":{"state":"unsure"}})",
                                       R"({"lesson_check":{"state":"suspected","confidence":0.8,"auto_stop_s":90}})",
                                       R"({"lesson_check":{"state":"confirmed","confidence":1}})", R"({})"};
    size_t next = 0;
    f.routes->on("GET /api/v1/recordings/ID", [&](const HTTPRequest&) { return HTTPResponse{200, checks.at(next++)}; });
    auto polls = [&] { return f.count("GET /api/v1/recordings/ID"); };
    // Moves the fake clock to t0 plus the given offset, however far it already is, then runs a
    // pass and returns the poll count.
    auto at = [&](std::chrono::milliseconds since) {
        f.clock.advance(t0 + since - f.clock.now());
        f.queue->pump();
        return polls();
    };
    EXPECT_EQ(at(199900ms), 0u);
    EXPECT_EQ(at(200s), 1u);
    EXPECT_EQ(at(214s), 1u);
    EXPECT_EQ(at(215s), 2u);
    EXPECT_EQ(at(230s), 3u);
    EXPECT_EQ(at(245s), 4u);
    EXPECT_EQ(at(260s), 5u);
    // lessonCheckPolled keeps the wall time of the last check, here the fifth one at t0 + 260 s.
    EXPECT_EQ(f.item(1).lessonCheckPolled, t0 + 260s);
    EXPECT_EQ(f.item(1).lessonCheck, (ServerAPI::LessonCheck{"confirmed", std::nullopt, 1.0, std::nullopt}))
        << "a reply without a check keeps the last";
    const auto lines = f.logs.matching("lesson check:");
    EXPECT_EQ(lines, (std::vector<std::string>{"upload: " + recordingID(1) + " lesson check: unsure",
                                               "upload: " + recordingID(1) + " lesson check: suspected (0.8)",
                                               "upload: " + recordingID(1) + " lesson check: confirmed (1.0)"}));
    folder.writeManifest(true);
    f.routes->on("POST .*/manifest", 200, R"({"final":true})");
    // With the manifest final, the pass at 400 s reconciles through the chunk list instead of
    // checking the lesson, so the poll count stays at 5.
    f.routes->on("GET .*/chunks", 200, R"({"missing":[{"track":"local_mic","seq":0}]})");
    EXPECT_EQ(at(400s), 5u) << "no lesson check once the manifest is final";
}

// grow(2, true) writes a final manifest, and the creation reply already says final and incomplete,
// so no manifest POST is sent. The first missing list names remote_audio/1, which is sent again
// although it is in sent, plus local_mic/7, which was never made, and local_mic/0, which was
// removed. The second list names only local_mic/7, so missingOnServer is 1, and the item fails
// with the count in its text.
TEST(UploadPass, ReconciliationSendsWhatItHasAndFailsOnWhatItLacks) {
    PassFixture f;
    auto folder = f.folder(1);
    folder.grow(2, true);
    f.routes->on("POST /api/v1/recordings", 201, R"({"final":true,"status":"incomplete"})");
    std::vector<std::string> lists = {
        R"({"missing":[{"track":"remote_audio","seq":1},{"track":"local_mic","seq":7},{"track":"local_mic","seq":0}]})",
        R"({"missing":[{"track":"local_mic","seq":7}]})"};
    size_t next = 0;
    f.routes->on("GET .*/chunks", [&](const HTTPRequest&) { return HTTPResponse{200, lists.at(next++)}; });
    std::filesystem::remove(folder.chunkFile({"local_mic", 0})); // gone: unavailable
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    auto item = f.item(1);
    EXPECT_TRUE(item.finalSent);
    EXPECT_EQ(f.count("POST .*/manifest"), 0u) << "the creation carried the final manifest";
    EXPECT_EQ(item.missingOnServer, 1);
    EXPECT_EQ(item.failure, "сервер ждёт 1 фрагм., которых нет на этом компьютере");
    const auto all = f.routes->requests();
    EXPECT_EQ(std::count(all.begin(), all.end(), "PUT /api/v1/recordings/ID/chunks/remote_audio/1"), 2)
        << "sent again although in sent: the service's list decides";

    // The user asks the service to go on without it; the next pass polls at once.
    f.routes->on("POST .*/process-incomplete", 200, "{}");
    f.routes->on("GET /api/v1/recordings/ID", 200, R"({"lesson_status":"processing","job":{"status":"running"}})");
    // processIncomplete marks the item complete on the server and clears its failure. The next
    // pass polls the result at once, with the clock still at t0, and shows the processing phase.
    f.queue->processIncomplete(recordingID(1));
    EXPECT_TRUE(f.item(1).serverComplete);
    EXPECT_FALSE(f.item(1).failure);
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    EXPECT_EQ(f.item(1).phase(), UploadItem::Phase::processing("processing"));
    EXPECT_EQ(f.item(1).lastPolled, t0);
}

// Because the creation reply says complete, no chunk list is fetched, and the first result poll
// runs in the same pass. At 29 s nothing is polled. At 30 s the poll sees ready, the pass ends
// idle, the ready handler gets the id once, and the lesson URL is stored.
TEST(UploadPass, TheResultIsPolledEveryThirtySecondsAndReadyReportedOnce) {
    PassFixture f;
    f.folder(1).grow(1, true);
    std::string status = "queued";
    f.routes->on("POST /api/v1/recordings", 201, R"({"final":true,"status":"complete"})");
    f.routes->on("GET /api/v1/recordings/ID", [&](const HTTPRequest&) {
        return HTTPResponse{200, Json{{"final", true}, {"status", "complete"}, {"lesson_status", status},
                                      {"lesson_url", "http://service.test/lessons/1"}}.dump()};
    });
    auto polls = [&] { return f.count("GET /api/v1/recordings/ID"); };
    EXPECT_EQ(f.queue->pump().kind, Kind::working);
    EXPECT_EQ(polls(), 1u) << "the first poll in the same step";
    EXPECT_EQ(f.count("GET .*/chunks"), 0u) << "complete from the creation's reply";
    f.clock.advance(29s);
    f.queue->pump();
    EXPECT_EQ(polls(), 1u);
    f.clock.advance(1s);
    status = "ready";
    EXPECT_EQ(f.queue->pump().kind, Kind::idle);
    EXPECT_EQ(polls(), 2u);
    EXPECT_EQ(f.ready, std::vector<std::string>{recordingID(1)});
    EXPECT_EQ(f.item(1).lessonURL, "http://service.test/lessons/1");
    EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " lesson ready").size(), 1u);

    // Even a restart and a forced further poll do not report it again.
    UploadItem again = f.item(1);
    again.readyNotified = true;
    again.lessonStatus = "processing";
    f.seed(again);
    f.clock.advance(60s);
    f.queue->pump();
    EXPECT_EQ(polls(), 3u);
    EXPECT_EQ(f.ready.size(), 1u);
    EXPECT_EQ(f.item(1).phase(), UploadItem::Phase::ready());
}

// Ready can arrive in the creation reply, the final manifest's reply or a result poll. In each
// case the lesson is reported once, and readyNotified reaches the persisted state, so neither a
// later pass nor a restart reports it again.
TEST(UploadPass, AReadyLessonIsReportedOnceWhicheverReplySaysSo) {
    const std::string ready = R"({"final":true,"status":"complete","missing":[],"lesson_status":"ready",)"
                              R"("lesson_url":"http://service.test/lessons/1"})";
    struct Case {
        const char* name;
        bool finalAtCreation;       // the recording is already final when the queue first sees it
        const char* creationReply;  // POST /api/v1/recordings
        const char* manifestReply;  // POST .../manifest
        const char* resultReply;    // GET /api/v1/recordings/<id>
    };
    const std::vector<Case> cases = {
        {"the creation's reply", true, ready.c_str(), "{}", "{}"},
        {"the final manifest's reply", false, R"({"final":false})", ready.c_str(), "{}"},
        {"a result poll", false, R"({"final":false})", R"({"final":true,"status":"complete","missing":[]})",
         ready.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassFixture f;
        auto folder = f.folder(1);
        folder.grow(1, c.finalAtCreation);
        f.routes->on("POST /api/v1/recordings", 201, c.creationReply);
        f.routes->on("POST .*/manifest", 200, c.manifestReply);
        f.routes->on("GET /api/v1/recordings/ID", 200, c.resultReply);
        f.queue->pump();
        folder.writeManifest(true);
        f.queue->pump();

        EXPECT_EQ(f.item(1).phase(), UploadItem::Phase::ready());
        EXPECT_EQ(f.ready, std::vector<std::string>{recordingID(1)});
        EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " lesson ready").size(), 1u);
        // state() reads the persisted JSON, so this checks the flag that a reopen will load.
        EXPECT_EQ(f.state()["items"][recordingID(1)]["readyNotified"], true);

        // Neither a further pass nor a restart reports it again.
        f.clock.advance(60s);
        f.queue->pump();
        f.reopen();
        f.queue->pump();
        EXPECT_EQ(f.ready.size(), 1u);
    }
}

// A DELETE refused with 403 or 409 settles the discard and keeps the service's reason in the phase
// and the log, leaving the back-off at zero. A 503 is transient, so it retries and counts one
// back-off failure. A settled discard is not asked again when time passes; retryFailed sends the
// DELETE once more, and with the routes cleared it ends as discarded(true).
TEST(UploadPass, ALastingRefusalToDeleteSettlesTheDiscardUntilARetry) {
    struct Case {
        const char* name;
        int64_t status;
        std::string body;
        Kind kind;
        bool settled;
    };
    const std::vector<Case> cases = {
        {"403 forbidden", 403, errorBody("forbidden", "lesson is locked"), Kind::idle, true},
        {"409 conflict", 409, errorBody("in_use", "being processed"), Kind::idle, true},
        {"503 (transient)", 503, errorBody("maintenance", "later"), Kind::retry, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassFixture f;
        f.folder(1).grow(1);
        // The first pass creates the recording and sends its chunks, so the discard that follows
        // has to go to the server.
        f.queue->pump();
        f.queue->discard(recordingID(1));
        f.routes->on("DELETE .*", c.status, c.body);
        const auto outcome = f.queue->pump();
        EXPECT_EQ(outcome.kind, c.kind);
        auto item = f.item(1);
        EXPECT_EQ(item.isSettled(), c.settled);
        EXPECT_EQ(f.queue->backoff().failures, c.settled ? 0 : 1) << "a transient error keeps its back-off";
        if (!c.settled) continue;
        // The expected text is built the same way the queue describes an HTTP error, from the
        // body's error and message fields.
        const std::string why = APIError::http(c.status, *jsonString(Json::parse(c.body), "error"),
                                               *jsonString(Json::parse(c.body), "message"))
                                    .description();
        EXPECT_EQ(item.phase(), UploadItem::Phase::discarded(false, why)) << "the card says why";
        EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " the server refused the deletion: " + why).size(), 1u);
        f.clock.advance(60s);
        f.queue->pump();
        EXPECT_EQ(f.count("DELETE .*"), 1u) << "settled: not asked again by itself";

        f.routes->routes.clear();
        f.queue->retryFailed();
        EXPECT_EQ(f.queue->pump().kind, Kind::idle);
        EXPECT_EQ(f.count("DELETE .*"), 2u) << "the retry asks again";
        EXPECT_EQ(f.item(1).phase(), UploadItem::Phase::discarded(true));
    }
}

// The handler stops the token and then throws, as a cancelled transfer would. The test expects no
// retry outcome, no second PUT, no creation of recording 2, no lastError or failure, a back-off of
// zero and no transient log line.
TEST(UploadPass, AShutdownDuringARequestIsNoFailureOfTheItem) {
    PassFixture f;
    f.folder(1).grow(2);
    f.folder(2).grow(1);
    std::stop_source shutdown;
    f.routes->on("PUT .*", [&](const HTTPRequest&) -> HTTPResponse {
        shutdown.request_stop();
        throw TransportError("cancelled");
    });
    const auto outcome = f.queue->pump(shutdown.get_token());
    EXPECT_NE(outcome.kind, Kind::retry);
    EXPECT_EQ(f.count("PUT .*"), 1u) << "nothing more is started";
    EXPECT_EQ(f.count("POST /api/v1/recordings"), 1u) << "not even the next recording";
    const auto item = f.item(1);
    // The streamed message is evaluated only when the check fails, which is exactly when lastError
    // holds a value, so the dereference is reached only then.
    EXPECT_FALSE(item.lastError) << *item.lastError;
    EXPECT_FALSE(item.failure);
    EXPECT_EQ(f.queue->backoff().failures, 0);
    EXPECT_TRUE(f.logs.matching("transient").empty());
}

// Right after the first poll, the wall clock jumps an hour back or forward while the steady clock
// advances by the case's wait. The test expects the poll to follow the steady time alone: 30 s for
// the result poll, and half the wait against the 15 s lesson-check interval.
TEST(UploadPass, PollWaitsRunOnTheSteadyClockWhateverTheWallClockDoes) {
    struct Case {
        const char* name;
        std::chrono::seconds step; // of the wall clock, right after a poll
        std::chrono::seconds wait; // steady time then
        bool polls;
    };
    const std::vector<Case> cases = {
        {"wall back an hour, the full wait", -1h, 30s, true},
        {"wall back an hour, short of the wait", -1h, 29s, false},
        {"wall forward an hour, short of the wait", 1h, 29s, false},
        {"wall forward an hour, the full wait", 1h, 30s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            PassFixture f; // the result poll, every 30 s
            f.folder(1).grow(1, true);
            f.routes->on("POST /api/v1/recordings", 201, R"({"final":true,"status":"complete"})");
            f.routes->on("GET /api/v1/recordings/ID", 200, R"({"lesson_status":"queued"})");
            f.queue->pump();
            ASSERT_EQ(f.count("GET /api/v1/recordings/ID"), 1u);
            // wallStep moves only the wall clock; the advance that follows moves the steady time
            // that the waits are measured on.
            f.wallStep = c.step;
            f.clock.advance(c.wait);
            f.queue->pump();
            EXPECT_EQ(f.count("GET /api/v1/recordings/ID"), c.polls ? 2u : 1u) << "result poll";
        }
        {
            PassFixture f; // the lesson check, every 15 s; the recording is old enough whatever the step
            // Two hours of age keeps the recording past the 200 s lesson-check threshold even when
            // the wall clock steps back an hour.
            f.folder(1, t0 - 2h).grow(1);
            f.queue->enqueue(recordingID(1), (f.recordings / recordingID(1)).string());
            f.routes->on("GET /api/v1/recordings/ID", 200, R"({"lesson_check":{"state":"unsure"}})");
            f.queue->pump();
            ASSERT_EQ(f.count("GET /api/v1/recordings/ID"), 1u);
            f.wallStep = c.step;
            // Integer halving gives 29 s / 2 = 14 s, one second short of the interval, while 30 s
            // / 2 gives exactly 15 s.
            f.clock.advance(c.wait / 2);
            f.queue->pump();
            EXPECT_EQ(f.count("GET /api/v1/recordings/ID"), c.polls ? 2u : 1u) << "lesson check";
        }
    }
}

// Stepping the wall clock back an hour before the reopen leaves the stored poll time an hour
// ahead. The test expects the queue to poll 30 s after the restart anyway: nothing at 29 s, then a
// second GET at 30 s.
TEST(UploadPass, AStoredPollTimeWaitsAtMostOneIntervalAfterARestart) {
    PassFixture f;
    f.folder(1).grow(1, true);
    f.routes->on("POST /api/v1/recordings", 201, R"({"final":true,"status":"complete"})");
    f.routes->on("GET /api/v1/recordings/ID", 200, R"({"lesson_status":"queued"})");
    f.queue->pump();
    ASSERT_EQ(f.count("GET /api/v1/recordings/ID"), 1u);
    f.wallStep = -1h; // the stored poll now lies an hour in the future
    f.reopen();
    f.queue->pump();
    f.clock.advance(29s);
    f.queue->pump();
    EXPECT_EQ(f.count("GET /api/v1/recordings/ID"), 1u);
    f.clock.advance(1s);
    f.queue->pump();
    EXPECT_EQ(f.count("GET /api/v1/recordings/ID"), 2u);
}

// Each handler asks for items() from another thread and waits up to 10 s for the answer. If the
// queue kept its lock while running a handler, the probe would time out and count as blocked. The
// test expects at least one change call, exactly one ready call and no blocked probe.
TEST(UploadPass, HandlersRunWithTheQueueFreeToUse) {
    PassFixture f;
    f.folder(1).grow(1, true);
    f.routes->on("POST /api/v1/recordings", 201,
                 R"({"final":true,"status":"complete","lesson_status":"ready","lesson_url":"http://service.test/l"})");
    // Another thread asks the queue from within each handler; with the lock held it would have to wait.
    // (The probes outlive the handlers: a probe still waiting ends once the pass lets the lock go.)
    std::vector<std::future<size_t>> probes;
    // Keeping each future in probes matters, because a std::async future's destructor waits for
    // its task and a dropped one would block here. The function returns true when items() answered
    // within 10 s.
    auto free = [&] {
        probes.push_back(std::async(std::launch::async, [&] { return f.queue->items().size(); }));
        return probes.back().wait_for(10s) == std::future_status::ready;
    };
    int changes = 0, ready = 0, blocked = 0;
    f.queue->setHandlers(
        [&](const std::vector<UploadItem>&) {
            ++changes;
            if (!free()) ++blocked;
        },
        [&](const UploadItem&) {
            ++ready;
            if (!free()) ++blocked;
        });
    f.queue->pump();
    EXPECT_GT(changes, 0);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(blocked, 0);
}

namespace {

// The system's calls, but the open or the read of one file of one recording fails with `code` while
// `failing` holds.
struct FailingRead : FileOps {
    // A substring looked for in the path of the directory the file is opened in.
    std::string recording;
    // The file name, compared exactly with the name passed to openAt.
    std::string name;
    // True makes the open itself fail; false lets the open succeed and fails the first read.
    bool atOpen = true;
    // The errno value that the failing call reports.
    int code = 0;
    // A switch that lets every call through while false, so the test can scan before failures
    // start.
    bool failing = true;
    // The descriptor whose next read should fail, or -1 when there is none.
    int failedFD = -1;
    // Resolves a directory descriptor to its path through the /proc/self/fd symlink, which is
    // Linux-specific; the error_code overload keeps a failed lookup from throwing.
    static std::string folderOf(int folder) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), ec).string();
    }
    // Calls are passed through unless failing is on, the name matches and the directory path
    // contains the recording. When they match, the comma expression sets errno and returns -1 at
    // open, or else opens the file for real and remembers its descriptor for read.
    int openAt(int folder, const char* file, int flags, mode_t mode) override {
        if (!failing || name != file || folderOf(folder).find(recording) == std::string::npos)
            return FileOps::openAt(folder, file, flags, mode);
        if (atOpen) return errno = code, -1;
        return failedFD = FileOps::openAt(folder, file, flags, mode);
    }
    ssize_t read(int fd, void* data, size_t size) override {
        // Once: the number goes to the next open when this one is closed.
        if (failing && fd == failedFD) return failedFD = -1, errno = code, -1;
        return FileOps::read(fd, data, size);
    }
};

} // namespace

// Transient causes pass the item over: EIO on a read, or EMFILE, ENFILE or ENOMEM at open. The
// result is a retry after the 2 s back-off, with an empty reason and neither failure nor lastError
// set. EACCES and EPERM instead fail the item with a "needs attention" log. In every case,
// recording 2 sends both its chunks in the same pass.
TEST(UploadPass, AFileThatCannotBeReadFailsTheItemOnlyWhenTheCauseLasts) {
    enum class Outcome { passedOver, denied };
    struct Case {
        int code;
        bool atOpen;
        const char* file; // "manifest.json" or the first chunk's name
        Outcome outcome;
    };
    const std::string chunk = ChunkKey{"local_mic", 0}.fileName();
    const std::vector<Case> cases = {
        {EIO, false, "manifest.json", Outcome::passedOver},      {EIO, false, chunk.c_str(), Outcome::passedOver},
        {EMFILE, true, "manifest.json", Outcome::passedOver},    {ENFILE, true, chunk.c_str(), Outcome::passedOver},
        {ENOMEM, true, "manifest.json", Outcome::passedOver},    {EACCES, true, "manifest.json", Outcome::denied},
        {EPERM, true, chunk.c_str(), Outcome::denied},
    };
    for (const auto& c : cases) {
        // The log names a chunk by its path under chunks/, and the manifest by its bare name.
        const std::string shownName = std::string(c.file) == "manifest.json" ? "manifest.json" : "chunks/" + chunk;
        SCOPED_TRACE(std::string(c.file) + " " + std::strerror(c.code));
        FailingRead ops; // outlives the queue, which writes through it to its end
        PassFixture f;
        ops.recording = recordingID(1);
        ops.name = c.file;
        ops.atOpen = c.atOpen;
        ops.code = c.code;
        f.ops = &ops;
        // The reopen makes a new queue after f.ops has been set, so the queue's file calls go
        // through ops.
        f.reopen();
        // The reopened queue gets the enrolment date again, as the fixture's constructor gave it
        // to the first queue.
        f.queue->setEnrollSinceIfUnset(t0);
        f.folder(1).grow(1, true);
        f.folder(2).grow(1, true);
        // The scan runs with failures off so that both recordings are registered; scan(true) must
        // report 2.
        ops.failing = false;
        ASSERT_EQ(f.queue->scan(true), 2);
        // Only the first recording's files fail: the second goes on in the same pass.
        ops.failing = true;
        const auto outcome = f.queue->pump();
        const std::string read = shownName + ": cannot be read (" + std::strerror(c.code) + ")";
        EXPECT_EQ(f.item(2).sent.size(), 2u) << "the other recording goes on";
        if (c.outcome == Outcome::passedOver) {
            EXPECT_EQ(outcome.kind, Kind::retry);
            EXPECT_EQ(outcome.after, 2) << "the queue's back-off";
            // The empty reason separates a local file problem from a problem with the service.
            EXPECT_EQ(outcome.reason, "") << "no problem of the service";
            EXPECT_EQ(f.item(1).failure, std::nullopt);
            EXPECT_EQ(f.item(1).lastError, std::nullopt) << "nothing says the service is out of reach";
            EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " passed over: " + read).size(), 1u);
        } else {
            EXPECT_NE(outcome.kind, Kind::retry);
            EXPECT_EQ(f.item(1).failure, "нет доступа к файлу " + shownName + " — загрузка остановлена");
            EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " needs attention: " + read).size(), 1u);
        }

        // The cause goes: the next pass (after a retry, for a lasting one) sends the recording whole.
        ops.failing = false;
        // A denied item stays failed until retryFailed; a passed-over one is simply tried again in
        // the next pass once its wait has elapsed.
        if (c.outcome == Outcome::denied) f.queue->retryFailed();
        f.clock.advance(10s);
        f.queue->pump();
        EXPECT_EQ(f.item(1).failure, std::nullopt);
        EXPECT_EQ(f.item(1).sent.size(), 2u);
    }
}
