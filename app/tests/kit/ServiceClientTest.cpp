// The service client over real HTTP against the local stand-in of the service.
#include "StandInService.h"
#include "app/kit/service/Analytics.h"
#include "app/kit/service/ServerAPI.h"
#include "kit/ServiceTesting.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>

using namespace morvaglint::app;
using morvaglint::app::test::errorOf;
using morvaglint::testing::StandInService;

namespace {

// The ID that manifest() writes into every manifest; chunk paths and the other calls use it too,
// and createRecording's reply is expected to echo it.
const std::string recordingID = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Uses a fixed seed of 7, so a given size yields the same bytes on every call and run. Each char
// is the low 8 bits of one generator output, so all 256 byte values can occur.
std::string randomBytes(size_t size) {
    std::mt19937 generator(7);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(generator() & 0xFF);
    return out;
}

std::string manifest(bool final, const std::vector<std::pair<ChunkKey, std::string>>& chunks) {
    // Starting from Json::array() makes "chunks" an empty array rather than null when no chunks
    // are passed, as in manifest(false, {}).
    Json listed = Json::array();
    for (const auto& [key, digest] : chunks)
        listed.push_back({{"track", key.track}, {"seq", key.seq}, {"sha256", digest}});
    return Json{
        {"schema", "manifest.v1"}, {"recording_id", recordingID}, {"final", final}, {"chunks", listed}}
        .dump(2);
}

// A loopback port nothing listens on.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays 0 from the value-initialisation, so bind lets the kernel pick a free port,
    // and getsockname then reads back which one.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket never listened and is now closed, so a connect to this port finds no listener and
    // is refused.
    close(fd);
    return ntohs(address.sin_port);
}

// Returns the first entry whose method and path both match. On no match it records a non-fatal
// failure and returns an empty object, so the test goes on to its remaining checks.
Json entryFor(const Json& journal, const std::string& method, const std::string& path) {
    for (const Json& entry : journal) {
        if (entry["method"] == method && entry["path"] == path) return entry;
    }
    ADD_FAILURE() << "no " << method << " " << path << " in the journal";
    return Json::object();
}

// A header's value in a journal entry, by case-insensitive name.
std::optional<std::string> header(const Json& entry, std::string_view name) {
    // Takes the text by value and lowers it byte by byte; the unsigned char cast keeps tolower
    // defined for bytes above 127.
    auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Headers are a list of [name, value] pairs, and the first pair whose name matches wins.
    for (const Json& pair : entry["headers"]) {
        if (lower(pair[0].get<std::string>()) == lower(std::string(name))) return pair[1].get<std::string>();
    }
    return std::nullopt;
}

} // namespace

TEST(ServiceClient, RequestsCarryTheRightFieldsUnderAPathPrefix) {
    // The service mounts its routes under /svc, so every journal path below must start with it.
    // This shows the client keeps the base URL's own path when it appends API paths.
    StandInService service({"--prefix", "/svc"});
    ServerAPI api(service.baseURL(), service.token(), std::make_shared<CurlTransport>(10));
    // Seeds the release feed that latestRelease("linux") reads back.
    service.control("POST", "release",
                    Json{{"platform", "linux"}, {"release", {{"version", "2.0.1"}, {"build", "42"}}}});

    EXPECT_EQ(api.latestRelease("linux"),
              (ServerAPI::Release{"2.0.1", "42", service.baseURL() + "/download/linux"}));
    EXPECT_EQ(api.me(), (ServerAPI::Me{"Анна Тестова", "anna@example.test", "Тестовая школа"}));
    // rfind(prefix, 0) == 0 is a starts-with check; the rest of the link varies.
    EXPECT_EQ(api.loginLink().rfind(service.baseURL() + "/login/", 0), 0u);
    // The recording is created first so that the chunk PUT below belongs to a known recording.
    api.createRecording(manifest(false, {}));
    const std::string chunk = randomBytes(120 * 1024);
    EXPECT_EQ(api.putChunk(recordingID, "local_mic", 0, chunk, sha256Hex(chunk)), "stored");

    const auto journal = service.journal();
    const Json release = entryFor(journal, "GET", "/svc/download/linux/latest.json");
    const Json self = entryFor(journal, "GET", "/svc/api/v1/device/self");
    const Json link = entryFor(journal, "POST", "/svc/api/v1/device/login-link");
    const Json create = entryFor(journal, "POST", "/svc/api/v1/recordings");
    const Json put =
        entryFor(journal, "PUT", "/svc/api/v1/recordings/" + recordingID + "/chunks/local_mic/0");

    EXPECT_FALSE(release["authorization"].get<bool>()) << "the release check goes without the token";
    for (const Json* entry : {&self, &link, &create, &put})
        EXPECT_TRUE((*entry)["authorization"].get<bool>());
    // Applies to every request, with or without the token. Each asks for JSON, sends no cookie,
    // and sends no Expect header, so the 120 KiB body goes without a 100-continue round trip. A
    // status below 300 also means no redirect was taken.
    for (const Json* entry : {&release, &self, &link, &create, &put}) {
        SCOPED_TRACE((*entry)["path"].get<std::string>());
        EXPECT_EQ(header(*entry, "Accept"), "application/json");
        EXPECT_FALSE(header(*entry, "Cookie"));
        EXPECT_FALSE(header(*entry, "Expect"));
        EXPECT_LT((*entry)["status"].get<int>(), 300);
    }
    EXPECT_FALSE(header(release, "Content-Type"));
    EXPECT_FALSE(header(self, "Content-Type"));
    EXPECT_FALSE(header(link, "Content-Type")) << "a bodyless POST names no type";
    EXPECT_EQ(link["body_bytes"], 0);
    EXPECT_EQ(header(create, "Content-Type"), "application/json");
    EXPECT_EQ(header(put, "Content-Type"), "application/octet-stream");
    // X-Content-SHA256 is the digest the client declared. body_sha256 is what the service computed
    // over the bytes it actually received, so together they show that the body arrived intact.
    EXPECT_EQ(header(put, "X-Content-SHA256"), sha256Hex(chunk));
    EXPECT_EQ(put["body_bytes"], chunk.size());
    EXPECT_EQ(put["body_sha256"], sha256Hex(chunk));
}

TEST(ServiceClient, NoReplyIsOfflineAndRepliesAreNeverFollowed) {
    StandInService service;
    struct Case {
        std::string name;
        Json fault;
        // Only the 302 and 503 cases carry a JSON or text reply the client can read. In the others
        // no reply arrives at all, and the exact offline message is not pinned.
        std::optional<APIError> expected; // nothing: any offline error
    };
    const std::vector<Case> cases = {
        {"stall", Json{{"action", "hang"}}, std::nullopt},
        {"close before the status line", Json{{"action", "close"}}, std::nullopt},
        {"not HTTP", Json{{"action", "garbage"}}, std::nullopt},
        {"redirect", Json{{"action", "respond"}, {"status", 302}, {"body", "moved"}},
         APIError::http(302, "http_302", "moved")},
        {"maintenance",
         Json{{"action", "respond"}, {"status", 503}, {"body", {{"error", "maintenance"}, {"message", "m"}}}},
         APIError::http(503, "maintenance", "m")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json rule = c.fault;
        // "$" anchors the match so only device/self is hit. A count of 1 spends each fault on this
        // case's single request, so it does not carry over into the next case.
        rule["path"] = "/api/v1/device/self$";
        rule["count"] = 1;
        service.control("POST", "faults", rule);
        // A fresh client per case. Its timeout argument of 1 is the smallest in this file, so the
        // "hang" case ends through the timeout.
        ServerAPI api(service.baseURL(), service.token(), std::make_shared<CurlTransport>(1));
        APIError error = errorOf([&] { api.me(); });
        if (c.expected) {
            EXPECT_EQ(error, *c.expected);
        } else {
            EXPECT_EQ(error.kind(), APIError::Kind::offline) << error.description();
            EXPECT_NE(error.message(), "") << error.description();
        }
    }

    // No service listens on this port, so the connection is refused. That must also count as
    // offline, and as transient so that it is retried.
    ServerAPI refused("http://127.0.0.1:" + std::to_string(closedPort()), "t",
                      std::make_shared<CurlTransport>(5));
    APIError error = errorOf([&] { refused.me(); });
    EXPECT_EQ(error.kind(), APIError::Kind::offline);
    EXPECT_TRUE(error.isTransient());
}

TEST(ServiceClient, RepliesAreReadUpToABound) {
    StandInService service;
    ServerAPI api(service.baseURL(), service.token(), std::make_shared<CurlTransport>(10));
    // The largest real reply: the chunk list of a day-long recording on two tracks, ~200 kB.
    Json present = Json::array();
    // 2880 seq values on 2 tracks give 5760 entries, which must still fit under maxReplyBytes.
    for (int64_t seq = 0; seq < 2880; ++seq)
        for (const char* track : {"local_mic", "remote_audio"})
            present.push_back({{"track", track}, {"seq", seq}});
    // A body one space longer than maxReplyBytes, so any reply carrying it is past the bound.
    const std::string tooLong(ServerAPI::maxReplyBytes + 1, ' ');
    struct Case {
        std::string name;
        std::string path;
        Json body; // the reply, with status 200
        std::function<void()> call;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"a day's chunk list", "/chunks$", Json{{"present", present}, {"missing", Json::array()}},
         [&] { EXPECT_EQ(api.chunks(recordingID).present.size(), present.size()); }, true},
        {"a recording reply past the bound", "^/api/v1/recordings$", tooLong,
         [&] { api.createRecording(manifest(false, {})); }, false},
        {"a release feed past the bound", "/latest.json$", tooLong, [&] { api.latestRelease("linux"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.control("POST", "faults",
                        Json{{"action", "respond"}, {"status", 200}, {"body", c.body}, {"path", c.path}, {"count", 1}});
        // A fitting reply runs the call's own check, and the loop moves on without expecting an
        // error.
        if (c.fits) {
            c.call();
            continue;
        }
        // Both oversized replies, on an authenticated call and on the tokenless release feed, end
        // in the same transient "later" error rather than a parse failure.
        const APIError error = errorOf(c.call);
        EXPECT_EQ(error, APIError::later("ответ сервера длиннее 4194304 байт — повторю позже"));
        EXPECT_TRUE(error.isTransient());
    }
}

TEST(ServiceClient, CancellingEndsAWaitingRequest) {
    StandInService service;
    service.control("POST", "faults", Json{{"action", "hang"}, {"path", "/api/v1/device/self$"}});
    // A timeout argument of 60 means only the stop can end the hung request within the test.
    ServerAPI api(service.baseURL(), service.token(), std::make_shared<CurlTransport>(60));
    std::stop_source stop;
    // The loop yields until the journal shows the request, so the stop lands on a request already
    // waiting rather than before it was sent.
    std::jthread canceller([&] {
        // Waits until the request has reached the service, then cancels it.
        while (service.journal().empty())
            std::this_thread::yield();
        stop.request_stop();
    });
    EXPECT_EQ(errorOf([&] { api.me(stop.get_token()); }), APIError::offline("cancelled"));
}

TEST(ServiceClient, ACancelEndsAWaitingRequestAtOnce) {
    StandInService service;
    service.control("POST", "faults", Json{{"action", "hang"}, {"path", "/api/v1/device/self$"}});
    ServerAPI api(service.baseURL(), service.token(), std::make_shared<CurlTransport>(60));
    // Seen only at the transfer's next progress tick, a stop took about 0.2 s here (up to a second where the
    // tick is slower): five about 1 s. Woken at once, each takes a few milliseconds.
    std::chrono::steady_clock::duration waited{};
    // The hang fault has no count, so every round's request hangs until it is cancelled.
    for (size_t i = 0; i < 5; ++i) {
        std::stop_source stop;
        std::chrono::steady_clock::time_point stoppedAt;
        std::jthread canceller([&] {
            // The journal keeps earlier rounds' entries, so round i waits for the (i+1)-th entry.
            while (service.journal().size() <= i)
                std::this_thread::yield();
            // The time is taken just before request_stop, so each round measures from stop to
            // return.
            stoppedAt = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        EXPECT_EQ(errorOf([&] { api.me(stop.get_token()); }), APIError::offline("cancelled"));
        const auto returned = std::chrono::steady_clock::now();
        // The join makes the canceller's write to stoppedAt visible before it is read.
        canceller.join();
        waited += returned - stoppedAt;
    }
    // Five rounds under 500 ms means an average below 100 ms per cancel.
    EXPECT_LT(waited, std::chrono::milliseconds(500));
}

TEST(ServiceClient, LinkingRun) {
    StandInService service;
    // No token: the whole linking flow must run without authorization.
    ServerAPI api(service.baseURL(), std::nullopt, std::make_shared<CurlTransport>(10));
    const std::string deviceID = "0f8e6a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b";

    ServerAPI::Authorization start = api.authorize(deviceID, "0.1.0");
    EXPECT_EQ(start.verificationURI, service.baseURL() + "/device?user_code=" + start.userCode);
    EXPECT_EQ(start.interval, 5);
    EXPECT_EQ(start.expiresIn, 600);
    EXPECT_EQ(api.pollToken(start.deviceCode), ServerAPI::TokenPoll::pending());
    // The second poll comes at once, inside the 5-second interval, so the service answers
    // slowDown(5).
    EXPECT_EQ(api.pollToken(start.deviceCode), ServerAPI::TokenPoll::slowDown(5)) << "polled at once again";
    service.control("POST", "approve", Json{{"user_code", start.userCode}});
    // Moving the service clock 15 past the last poll clears the interval, so the next poll gets
    // the token instead of slow_down.
    service.advanceClock(15);
    ServerAPI::TokenPoll linked = api.pollToken(start.deviceCode);
    ASSERT_EQ(linked.kind, ServerAPI::TokenPoll::Kind::token);
    EXPECT_EQ(linked.user, "Анна Тестова");
    EXPECT_EQ(linked.email, "anna@example.test");
    EXPECT_EQ(linked.workspace, "Тестовая школа");

    // The service keeps the device details sent by authorize, so the ID and OS family the client
    // reported can be checked.
    const Json device = service.control("GET", "state")["authorizations"][0]["device"];
    EXPECT_EQ(device["device_id"], deviceID);
    EXPECT_EQ(device["os_family"], "linux");
    for (const Json& entry : service.journal())
        EXPECT_FALSE(entry["authorization"].get<bool>());

    api.setToken(linked.accessToken);
    EXPECT_EQ(api.me().email, "anna@example.test");
    // After revoking, the same token must be rejected: me() then fails as unauthorized.
    api.revokeSelf();
    EXPECT_EQ(errorOf([&] { api.me(); }), APIError::unauthorized());
}

TEST(ServiceClient, RecordingChunksManifestAndState) {
    StandInService service;
    ServerAPI api(service.baseURL(), service.token(), std::make_shared<CurlTransport>(10));
    const std::string mic = randomBytes(120 * 1024);
    const std::string remote = randomBytes(1000);
    const ChunkKey micKey{"local_mic", 0}, remoteKey{"remote_audio", 0};

    ServerAPI::RecordingState created = api.createRecording(manifest(false, {}));
    EXPECT_EQ(created.recordingID, recordingID);
    EXPECT_FALSE(created.final);

    // A digest that does not match the body is rejected with 400. The later PUT of the same key
    // returning "stored", not "duplicate", shows the rejected upload left nothing behind.
    APIError mismatch = errorOf([&] { api.putChunk(recordingID, "local_mic", 0, mic, sha256Hex("other")); });
    EXPECT_EQ(mismatch.kind(), APIError::Kind::http);
    EXPECT_EQ(mismatch.status(), 400);
    EXPECT_EQ(mismatch.code(), "checksum_mismatch");
    EXPECT_EQ(api.putChunk(recordingID, "local_mic", 0, mic, sha256Hex(mic)), "stored");
    EXPECT_EQ(api.putChunk(recordingID, "local_mic", 0, mic, sha256Hex(mic)), "duplicate");

    // The final manifest lists two chunks but only the mic chunk was uploaded. The recording is
    // therefore "incomplete", with present 1 and remote_audio reported missing.
    ServerAPI::RecordingState final = api.postManifest(
        recordingID, manifest(true, {{micKey, sha256Hex(mic)}, {remoteKey, sha256Hex(remote)}}));
    EXPECT_TRUE(final.final);
    EXPECT_EQ(final.status, "incomplete");
    EXPECT_EQ(final.present, 1);
    EXPECT_EQ(final.missing, std::vector<ChunkKey>{remoteKey});

    ServerAPI::ChunkList list = api.chunks(recordingID);
    EXPECT_EQ(list.present, std::vector<ChunkKey>{micKey});
    EXPECT_EQ(list.missing, std::vector<ChunkKey>{remoteKey});

    // Uploading the one missing chunk makes the recording complete, and only then is a lesson URL
    // expected.
    EXPECT_EQ(api.putChunk(recordingID, "remote_audio", 0, remote, sha256Hex(remote)), "stored");
    ServerAPI::RecordingState complete = api.recording(recordingID);
    EXPECT_EQ(complete.status, "complete");
    EXPECT_TRUE(complete.missing.empty());
    EXPECT_EQ(complete.present, 2);
    ASSERT_TRUE(complete.lessonURL);
    EXPECT_EQ(complete.lessonURL->rfind(service.baseURL() + "/lessons/", 0), 0u);

    // An ID the service does not know gives a transient "later" error, not an HTTP failure.
    EXPECT_EQ(errorOf([&] { api.confirmLesson("11111111-2222-4333-8444-555555555555", "app_later"); }),
              APIError::later("запись ещё не на сервере — подтвержу позже"));
    EXPECT_EQ(api.discardRecording(recordingID), "discarded");
    EXPECT_EQ(errorOf([&] { api.recording(recordingID); }).code(), "discarded");
    // Discarding an unknown recording returns "not_on_server" rather than throwing.
    EXPECT_EQ(api.discardRecording("11111111-2222-4333-8444-555555555555"), "not_on_server");
}

TEST(ServiceClient, AnalyticsBatchWhoseReplyWasLostCountsAsDuplicates) {
    StandInService service;
    auto api =
        std::make_shared<ServerAPI>(service.baseURL(), service.token(), std::make_shared<CurlTransport>(1));
    ServerAnalytics analytics(api, 0);
    analytics.track("autostart_prompt_shown", {{"app", "zoom"}, {"countdown", 10}, {"auto", true}});
    analytics.track("autostart_prompt_answered", {{"answer", "record"}});
    analytics.track("call_boundary_decision", {{"gap_s", 25}});

    // The service stores the batch, then never answers: the client cannot know it arrived.
    service.control("POST", "faults",
                    Json{{"action", "store_then_hang"}, {"path", "/api/v1/device/events$"}, {"count", 1}});
    // No reply arrived within the client's short timeout, so nothing counts as sent and all three
    // events stay queued.
    EXPECT_EQ(analytics.flush(), 0);
    EXPECT_EQ(analytics.pending(), 3u);

    // The resend is answered normally, and the batch the service already stored comes back as
    // duplicates. All three then count as delivered.
    EXPECT_EQ(analytics.flush(), 3) << "sent again, counted as duplicates";
    EXPECT_EQ(analytics.pending(), 0u);
    const Json events = service.control("GET", "state")["events"];
    // Exactly three stored events shows the resend did not store the batch twice.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["event"]["name"], "autostart_prompt_shown");
    EXPECT_EQ(events[0]["event"]["props"], (Json{{"app", "zoom"}, {"countdown", 10}, {"auto", true}}));
}
