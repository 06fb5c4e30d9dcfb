/*
 * Tests ServerAPI against a FakeTransport that records every HTTPRequest and answers with a
 * scripted status and body, a failure, or a custom handler. The generic call method is checked for
 * how it builds requests and how it turns replies into a Reply of status plus JSON object, or into
 * an APIError. The named operations are then checked for their methods, URLs and bodies, and for
 * how they read replies into typed results: Release, Authorization, TokenPoll, Me and
 * RecordingState. APIError is checked first, because later tests compare errors by equality.
 */
#include "app/kit/service/ServerAPI.h"

#include "kit/ServiceTesting.h"

#include <gtest/gtest.h>
#include <regex>

using namespace morvaglint::app;
using morvaglint::app::test::errorOf;
using morvaglint::app::test::FakeTransport;

namespace {

// The base carries a path prefix, so each URL check shows API paths appended after it.
constexpr const char* base = "https://service.example/prefix";

// Cases build a fresh Client, so the recorded requests and the scripted reply belong to that case
// alone; the API starts with token tok-1.
struct Client {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    ServerAPI api{base, std::string("tok-1"), transport};
};

// What a call ended with: its reply object, or the error it threw.
struct Outcome {
    std::optional<int64_t> status;
    Json object;
    std::optional<APIError> error;
};

// Only APIError is caught; any other exception escapes and fails the test.
template <typename Call> Outcome outcomeOf(Call&& call) {
    try {
        ServerAPI::Reply reply = call();
        return {reply.status, reply.object, std::nullopt};
    } catch (const APIError& error) {
        return {std::nullopt, Json(), error};
    }
}

std::string repeat(std::string_view text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

// These cases show transient errors: offline, later, and HTTP 408, 429 and 500 to 599. Lasting
// errors include 404, 499, bad responses and unauthorized. code() is set only for HTTP errors.
TEST(APIError, DescriptionsCodesAndTransience) {
    struct Case {
        APIError error;
        std::string description;
        std::optional<std::string> code;
        bool transient;
    };
    const std::vector<Case> cases = {
        {APIError::offline("Connection refused"), "нет связи с сервером (Connection refused)", std::nullopt,
         true},
        {APIError::http(502, "http_502", "<html>"), "сервер ответил 502 http_502: <html>", "http_502", true},
        {APIError::http(404, "no_recording", "gone"), "сервер ответил 404 no_recording: gone", "no_recording",
         false},
        {APIError::http(499, "x", "m"), "сервер ответил 499 x: m", "x", false},
        {APIError::http(408, "x", "m"), "сервер ответил 408 x: m", "x", true},
        {APIError::http(429, "x", "m"), "сервер ответил 429 x: m", "x", true},
        {APIError::http(500, "x", "m"), "сервер ответил 500 x: m", "x", true},
        {APIError::http(599, "x", "m"), "сервер ответил 599 x: m", "x", true},
        {APIError::badResponse("authorize: fields missing"),
         "непонятный ответ сервера: authorize: fields missing", std::nullopt, false},
        {APIError::later("повторю позже"), "повторю позже", std::nullopt, true},
        {APIError::unauthorized(), "сервер не принял ключ этого компьютера — войдите заново", std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.isTransient(), c.transient);
    }
    // Equality covers the message and the kind: the same status and code with a different message
    // differ, and offline and later with the same text differ.
    EXPECT_EQ(APIError::http(400, "a", "b"), APIError::http(400, "a", "b"));
    EXPECT_NE(APIError::http(400, "a", "b"), APIError::http(400, "a", "c"));
    EXPECT_NE(APIError::offline("x"), APIError::later("x"));
}

TEST(ServerAPICall, RepliesBecomeResultsOrErrors) {
    // A thousand-byte text body is cut to its first 200 bytes in the error message.
    const std::string thousandBytes = repeat("abcdefghij", 100);
    // A two-byte letter straddling byte 200 is cut and replaced.
    const std::string splitLetter = repeat("a", 199) + "й" + repeat("b", 50);
    // The three-byte sign starts at byte 198, so the 200-byte cut keeps two of its bytes. These
    // become one replacement character after 198 letters.
    const std::string splitSign = repeat("a", 198) + "€" + repeat("b", 50);
    struct Case {
        std::string name;
        int64_t status;
        std::string body;
        bool auth;
        std::set<int64_t> accept;
        Outcome expected;
    };
    // Any status in the accept set gives a Reply, even 401 or 0. Its object is the body when the
    // body is a JSON object and an empty object otherwise. An unaccepted 0 means no HTTP status
    // and becomes offline. An unaccepted 401 becomes unauthorized only on an authed call. A
    // redirect is not followed and is an error.
    const std::vector<Case> cases = {
        {"empty body", 200, "", true, {200}, {200, Json::object(), {}}},
        {"array body", 200, "[1,2]", true, {200}, {200, Json::object(), {}}},
        {"invalid JSON", 201, "{\"a\":", true, {200, 201}, {201, Json::object(), {}}},
        {"scalar body", 200, "42", true, {200}, {200, Json::object(), {}}},
        {"object body", 200, R"({"a":1,"b":[true]})", true, {200}, {200, Json{{"a", 1}, {"b", {true}}}, {}}},
        {"accepted 401", 401, "{}", true, {401}, {401, Json::object(), {}}},
        {"accepted 0", 0, "", true, {0}, {0, Json::object(), {}}},
        {"no HTTP status", 0, "garbage", true, {200}, {{}, {}, APIError::offline("no HTTP status")}},
        {"401 with auth",
         401,
         R"({"error":"x","message":"y"})",
         true,
         {200},
         {{}, {}, APIError::unauthorized()}},
        {"401 without auth", 401, "", false, {200}, {{}, {}, APIError::http(401, "http_401", "")}},
        {"401 without auth, coded",
         401,
         R"({"error":"nope"})",
         false,
         {200},
         {{}, {}, APIError::http(401, "nope", R"({"error":"nope"})")}},
        {"503 coded",
         503,
         R"({"error":"maintenance","message":"back soon"})",
         true,
         {200},
         {{}, {}, APIError::http(503, "maintenance", "back soon")}},
        {"mistyped code and message",
         404,
         R"({"error":5,"message":null})",
         true,
         {200},
         {{}, {}, APIError::http(404, "http_404", R"({"error":5,"message":null})")}},
        {"long text body",
         400,
         thousandBytes,
         true,
         {200},
         {{}, {}, APIError::http(400, "http_400", thousandBytes.substr(0, 200))}},
        {"split letter",
         400,
         splitLetter,
         true,
         {200},
         {{}, {}, APIError::http(400, "http_400", repeat("a", 199) + "\xEF\xBF\xBD")}},
        {"split three-byte sign",
         400,
         splitSign,
         true,
         {200},
         {{}, {}, APIError::http(400, "http_400", repeat("a", 198) + "\xEF\xBF\xBD")}},
        {"invalid bytes",
         502,
         "ok\xFF\xC3(",
         true,
         {200},
         {{}, {}, APIError::http(502, "http_502", "ok\xEF\xBF\xBD\xEF\xBF\xBD(")}},
        {"redirect", 302, "", true, {200}, {{}, {}, APIError::http(302, "http_302", "")}},
        // The service's own texts are cut where they are read, so no copy of them anywhere is long.
        {"long message",
         503,
         R"({"error":"busy","message":")" + repeat("m", 199) + "й" + repeat("m", 100000) + R"("})",
         true,
         {200},
         {{}, {}, APIError::http(503, "busy", repeat("m", 199) + "\xEF\xBF\xBD")}},
        {"long code",
         400,
         R"({"error":")" + repeat("c", 1000) + R"(","message":"m"})",
         true,
         {200},
         {{}, {}, APIError::http(400, repeat("c", 64), "m")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.transport->reply(c.status, c.body);
        Outcome got = outcomeOf([&] { return client.api.call("GET", "/x", {}, {}, {}, c.auth, c.accept); });
        EXPECT_EQ(got.status, c.expected.status);
        // The reply object is compared only when the call is expected to succeed; on errors the
        // description is compared too, beyond equality.
        if (c.expected.status) {
            EXPECT_EQ(got.object, c.expected.object);
        }
        EXPECT_EQ(got.error, c.expected.error);
        if (got.error && c.expected.error) {
            EXPECT_EQ(got.error->description(), c.expected.error->description());
        }
    }
}

// Headers go out in a fixed order: Accept, then Content-Type when there is a body, then
// Authorization when authed, then the extra headers. An extra header matching a default name
// regardless of case replaces that default's value in place, keeping the default's name.
TEST(ServerAPICall, BuildsTheRequest) {
    struct Case {
        std::string name;
        std::optional<std::string> json;
        std::optional<std::string> raw;
        ServerAPI::Headers headers;
        bool auth;
        std::optional<std::string> body;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const std::vector<Case> cases = {
        {"no body, no auth", {}, {}, {}, false, {}, {{"Accept", "application/json"}}},
        {"json wins over raw",
         R"({"a":1})",
         "RAW",
         {},
         true,
         R"({"a":1})",
         {{"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"Authorization", "Bearer tok-1"}}},
        {"raw",
         {},
         std::string("\x00\x01", 2),
         {},
         true,
         std::string("\x00\x01", 2),
         {{"Accept", "application/json"},
          {"Content-Type", "application/octet-stream"},
          {"Authorization", "Bearer tok-1"}}},
        {"extra fields last, same name replaced",
         {},
         {},
         {{"accept", "text/plain"}, {"X-Content-SHA256", "ab"}},
         false,
         {},
         {{"Accept", "text/plain"}, {"X-Content-SHA256", "ab"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.transport->reply(200, "{}");
        client.api.call("POST", "/api/v1/thing", c.json, c.raw, c.headers, c.auth, {200});
        HTTPRequest sent = client.transport->last();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.url, std::string(base) + "/api/v1/thing");
        // Every request carries a 60-second timeout and the reply bound maxReplyBytes.
        EXPECT_EQ(sent.timeout, 60);
        EXPECT_EQ(sent.maxBody, ServerAPI::maxReplyBytes) << "every reply is read up to a bound";
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.headers, c.fields);
    }
}

TEST(ServerAPICall, TokenAndTransportFailures) {
    Client client;
    // Without a token, an authed call fails as unauthorized before anything reaches the transport.
    client.api.setToken(std::nullopt);
    EXPECT_EQ(errorOf([&] { client.api.call("GET", "/a", {}, {}, {}, true, {200}); }),
              APIError::unauthorized());
    EXPECT_TRUE(client.transport->requests().empty()) << "nothing is sent without a token";

    client.api.setToken("tok-2");
    client.transport->reply(200, "{}");
    client.api.call("GET", "/a", {}, {}, {}, true, {200});
    EXPECT_EQ(client.transport->last().header("Authorization"), "Bearer tok-2");

    // A transport failure becomes offline carrying the transport's text unchanged.
    client.transport->fail("Failed to connect to 127.0.0.1 port 9: Connection refused");
    EXPECT_EQ(errorOf([&] { client.api.call("GET", "/a", {}, {}, {}, true, {200}); }),
              APIError::offline("Failed to connect to 127.0.0.1 port 9: Connection refused"));

    // An APIError thrown inside the transport reaches the caller unchanged rather than being
    // wrapped as offline.
    client.transport->setHandler(
        [](const HTTPRequest&) -> HTTPResponse { throw APIError::later("not now"); });
    EXPECT_EQ(errorOf([&] { client.api.call("GET", "/a", {}, {}, {}, true, {200}); }),
              APIError::later("not now"));
    EXPECT_EQ(client.api.token(), "tok-2") << "no failure changes the token";
}

// MARK: linking, profile and releases

TEST(ServerAPILinking, LatestRelease) {
    // The release is fetched from base/download/platform/latest.json with no Authorization header,
    // though the client holds a token. Hence 401 is a plain HTTP error, and 404 gives no release
    // rather than an error.
    struct Case {
        std::string name;
        int64_t status;
        std::string body;
        std::optional<ServerAPI::Release> release;
        std::optional<APIError> error;
    };
    const std::string page = std::string(base) + "/download/linux";
    // A non-string build reads as empty, an empty or missing version gives no release, and the
    // package's sha256 is lower-cased, so 64 A's come back as 64 a's.
    std::vector<Case> cases = {
        {"full", 200, R"({"version":"1.4.0","build":"77"})", ServerAPI::Release{"1.4.0", "77", page}, {}},
        {"no build", 200, R"({"version":"1.4.0","build":7})", ServerAPI::Release{"1.4.0", "", page}, {}},
        {"a package", 200,
         R"({"version":"1.4.0","build":"77","package":{"url":"https://cdn.test/p.tar.gz","size":9,"sha256":")" +
             std::string(64, 'A') + R"(","signature":"c2ln"}})",
         ServerAPI::Release{"1.4.0", "77", page,
                            ServerAPI::Package{"https://cdn.test/p.tar.gz", 9, std::string(64, 'a'), "c2ln"}},
         {}},
        {"empty version", 200, R"({"version":""})", {}, {}},
        {"no version", 200, "{}", {}, {}},
        {"404", 404, R"({"error":"not_found"})", {}, {}},
        {"500", 500, "", {}, APIError::http(500, "http_500", "")},
        {"401 is plain http", 401, "", {}, APIError::http(401, "http_401", "")},
    };
    // Any missing or malformed part leaves the release without a package: it is only announced.
    const std::string sha = std::string(64, 'b');
    // Rejected packages: not an object, no url, a non-https url, size 0, size as text, a digest
    // not 64 long, a digest with non-hex letters, and an empty signature.
    for (const std::string& package : std::vector<std::string>{
             R"("none")", R"({"size":9,"sha256":")" + sha + R"(","signature":"c2ln"})",
          R"({"url":"ftp://cdn.test/p","size":9,"sha256":")" + sha + R"(","signature":"c2ln"})",
          R"({"url":"https://cdn.test/p","size":0,"sha256":")" + sha + R"(","signature":"c2ln"})",
          R"({"url":"https://cdn.test/p","size":"9","sha256":")" + sha + R"(","signature":"c2ln"})",
          R"({"url":"https://cdn.test/p","size":9,"sha256":"abc","signature":"c2ln"})",
          R"({"url":"https://cdn.test/p","size":9,"sha256":")" + std::string(64, 'g') + R"(","signature":"c2ln"})",
          R"({"url":"https://cdn.test/p","size":9,"sha256":")" + sha + R"(","signature":""})"}) {
        cases.push_back({"package " + package, 200, R"({"version":"1.4.0","build":"77","package":)" + package + "}",
                         ServerAPI::Release{"1.4.0", "77", page}, {}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.transport->reply(c.status, c.body);
        if (c.error) {
            EXPECT_EQ(errorOf([&] { client.api.latestRelease("linux"); }), *c.error);
        } else {
            EXPECT_EQ(client.api.latestRelease("linux"), c.release);
        }
        HTTPRequest sent = client.transport->last();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.url, page + "/latest.json");
        EXPECT_FALSE(sent.header("Authorization"));
    }
}

// Authorize is an unauthed POST whose compact JSON body has exactly five fields. It adds a
// non-empty model, the OS family and a three-part dotted OS version to the given device id and app
// version.
TEST(ServerAPILinking, AuthorizeSendsHostFactsWithoutToken) {
    Client client;
    client.transport->reply(201, R"({"device_code":"dc","user_code":"ABCD-1234",
        "verification_uri_complete":"https://service.example/device?user_code=ABCD-1234",
        "expires_in":900,"interval":2.5})");
    auto authorization = client.api.authorize("0f8e6a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b", "0.1.0");
    EXPECT_EQ(authorization,
              (ServerAPI::Authorization{"dc", "ABCD-1234",
                                        "https://service.example/device?user_code=ABCD-1234", 900, 2.5}));
    HTTPRequest sent = client.transport->last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, std::string(base) + "/api/v1/device/authorize");
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    Json body = Json::parse(*sent.body);
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body["device_id"], "0f8e6a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(body["os_family"], "linux");
    EXPECT_EQ(body["app_version"], "0.1.0");
    EXPECT_TRUE(body["model"].is_string() && !body["model"].get<std::string>().empty());
    EXPECT_TRUE(std::regex_match(body["os_version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
    EXPECT_EQ(sent.body->find('\n'), std::string::npos) << "compact";
}

TEST(ServerAPILinking, AuthorizationReplies) {
    // Shared start of each reply body, so each case adds only the fields it varies.
    const std::string codes = R"("device_code":"dc","user_code":"UC")";
    struct Case {
        std::string name;
        int64_t status;
        std::string body;
        std::optional<std::pair<double, double>> expiresAndInterval;
        std::optional<APIError> error;
    };
    const APIError missing = APIError::badResponse("authorize: fields missing");
    // Missing expires_in and interval default to 600 and 5. An interval given as text is ignored,
    // so "3" still gives 5, while a numeric expires_in of 60 is used. An http verification URL
    // passes; text that is not a URL, a file URL and a javascript URL are all reported as fields
    // missing.
    const std::vector<Case> cases = {
        {"defaults",
         200,
         "{" + codes + R"(,"verification_uri_complete":"http://h/device?c=1"})",
         std::pair{600.0, 5.0},
         {}},
        {"interval as text",
         200,
         "{" + codes + R"(,"verification_uri_complete":"https://h/d","interval":"3","expires_in":60})",
         std::pair{60.0, 5.0},
         {}},
        {"not a URL", 200, "{" + codes + R"(,"verification_uri_complete":"not a url"})", {}, missing},
        {"file URL", 200, "{" + codes + R"(,"verification_uri_complete":"file:///etc/passwd"})", {}, missing},
        {"custom scheme",
         200,
         "{" + codes + R"x(,"verification_uri_complete":"javascript:alert(1)"})x",
         {},
         missing},
        {"no device code",
         200,
         R"({"user_code":"UC","verification_uri_complete":"https://h/d"})",
         {},
         missing},
        {"user code mistyped",
         200,
         R"({"device_code":"dc","user_code":7,"verification_uri_complete":"https://h/d"})",
         {},
         missing},
        {"401 is plain http",
         401,
         R"({"error":"unknown_device"})",
         {},
         APIError::http(401, "unknown_device", R"({"error":"unknown_device"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.transport->reply(c.status, c.body);
        if (c.error) {
            EXPECT_EQ(errorOf([&] { client.api.authorize("id", "0.1.0"); }), *c.error);
        } else {
            auto authorization = client.api.authorize("id", "0.1.0");
            EXPECT_EQ(authorization.expiresIn, c.expiresAndInterval->first);
            EXPECT_EQ(authorization.interval, c.expiresAndInterval->second);
        }
    }
}

TEST(ServerAPILinking, TokenPollOutcomes) {
    using Poll = ServerAPI::TokenPoll;
    struct Case {
        std::string name;
        int64_t status;
        std::string body;
        std::optional<Poll> poll;
        std::optional<APIError> error;
    };
    // Only a 400 is read as a poll answer. The four known error codes map to their outcomes,
    // slow_down always gives slowDown(5), and any other 400, even a non-JSON one, counts as
    // expired. A 403 with access_denied stays an HTTP error.
    const std::vector<Case> cases = {
        {"pending", 400, R"({"error":"authorization_pending"})", Poll::pending(), {}},
        {"slow down", 400, R"({"error":"slow_down","message":"easy"})", Poll::slowDown(5), {}},
        {"expired", 400, R"({"error":"expired_token"})", Poll::expired(), {}},
        {"denied", 400, R"({"error":"access_denied"})", Poll::denied(), {}},
        {"unknown code", 400, R"({"error":"invalid_grant"})", Poll::expired(), {}},
        {"HTML 400", 400, "<html>bad request</html>", Poll::expired(), {}},
        {"403 denied is http",
         403,
         R"({"error":"access_denied"})",
         {},
         APIError::http(403, "access_denied", R"({"error":"access_denied"})")},
        {"500", 500, R"({"error":"oops","message":"m"})", {}, APIError::http(500, "oops", "m")},
        {"linked",
         200,
         R"({"access_token":"T","user":{"display_name":"Анна","email":"a@x"},"workspace":{"name":"School"}})",
         Poll::token("T", "Анна", "a@x", "School"),
         {}},
        {"email only",
         200,
         R"({"access_token":"T","user":{"email":"a@x"},"workspace":"School"})",
         Poll::token("T", std::nullopt, "a@x", std::nullopt),
         {}},
        {"name fallback",
         201,
         R"({"access_token":"T","user":{"display_name":null,"name":"Ann"}})",
         Poll::token("T", "Ann", std::nullopt, std::nullopt),
         {}},
        {"no token", 200, R"({"access_token":5})", {}, APIError::badResponse("token: no access_token")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.transport->reply(c.status, c.body);
        if (c.error) {
            EXPECT_EQ(errorOf([&] { client.api.pollToken("dc-1"); }), *c.error);
        } else {
            EXPECT_EQ(client.api.pollToken("dc-1"), *c.poll);
        }
        HTTPRequest sent = client.transport->last();
        EXPECT_EQ(sent.url, std::string(base) + "/api/v1/device/token");
        // The poll body holds only the device code, and the request is unauthed on every outcome.
        EXPECT_EQ(Json::parse(*sent.body), (Json{{"device_code", "dc-1"}}));
        EXPECT_FALSE(sent.header("Authorization"));
    }
}

TEST(ServerAPILinking, ProfileSignOutAndLoginLink) {
    {
        Client client;
        client.transport->reply(200, "{}");
        // An empty reply gives an empty Me rather than an error; because me is authed, a 401
        // becomes unauthorized.
        EXPECT_EQ(client.api.me(), ServerAPI::Me{});
        client.transport->reply(200, R"({"user":{"display_name":"A","email":"e"},"workspace":{"name":"W"}})");
        EXPECT_EQ(client.api.me(), (ServerAPI::Me{"A", "e", "W"}));
        client.transport->reply(401, R"({"error":"unauthorized"})");
        EXPECT_EQ(errorOf([&] { client.api.me(); }), APIError::unauthorized());
        EXPECT_EQ(client.transport->last().url, std::string(base) + "/api/v1/device/self");
        EXPECT_EQ(client.transport->last().header("Authorization"), "Bearer tok-1");
    }
    {
        Client client;
        client.transport->reply(200, "");
        // revokeSelf is a DELETE on the same device/self path as me, with neither a body nor a
        // Content-Type.
        client.api.revokeSelf();
        HTTPRequest sent = client.transport->last();
        EXPECT_EQ(sent.method, "DELETE");
        EXPECT_EQ(sent.url, std::string(base) + "/api/v1/device/self");
        EXPECT_FALSE(sent.body);
        EXPECT_FALSE(sent.header("Content-Type"));
    }
    struct Case {
        std::string body;
        std::optional<std::string> url;
    };
    // Only the first reply is accepted. A non-string url, a missing url, a file URL, a custom
    // scheme and an https URL without a host all give the same bad response.
    const std::vector<Case> links = {
        {R"({"url":"https://service.example/login/once?t=abc"})", "https://service.example/login/once?t=abc"},
        {R"({"url":5})", {}},
        {"{}", {}},
        {R"({"url":"file:///home"})", {}},
        {R"({"url":"x-scheme://open"})", {}},
        {R"({"url":"https://"})", {}},
    };
    for (const auto& c : links) {
        SCOPED_TRACE(c.body);
        Client client;
        client.transport->reply(200, c.body);
        if (c.url) {
            EXPECT_EQ(client.api.loginLink(), *c.url);
        } else {
            EXPECT_EQ(errorOf([&] { client.api.loginLink(); }), APIError::badResponse("login-link: no url"));
        }
        HTTPRequest sent = client.transport->last();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_FALSE(sent.body);
        EXPECT_FALSE(sent.header("Content-Type"));
    }
}

// MARK: recordings and chunks

TEST(ChunkKey, NamesOrderAndTypedForm) {
    // File names pad the sequence number to six digits; a wider number is written in full.
    const std::vector<std::pair<ChunkKey, std::string>> names = {
        {{"local_mic", 0}, "local_mic-000000.ogg"},
        {{"remote_audio", 42}, "remote_audio-000042.ogg"},
        {{"remote_audio", 999999}, "remote_audio-999999.ogg"},
        {{"local_mic", 1000000}, "local_mic-1000000.ogg"},
    };
    for (const auto& [key, name] : names)
        EXPECT_EQ(key.fileName(), name);

    // Keys order by sequence number first and by track only on a tie, so remote_audio 1 sorts
    // before local_mic 2.
    EXPECT_LT((ChunkKey{"remote_audio", 1}), (ChunkKey{"local_mic", 2}));
    EXPECT_LT((ChunkKey{"local_mic", 3}), (ChunkKey{"remote_audio", 3}));
    EXPECT_FALSE((ChunkKey{"local_mic", 3}) < (ChunkKey{"local_mic", 3}));
    EXPECT_EQ(std::hash<ChunkKey>()({"local_mic", 3}), std::hash<ChunkKey>()({"local_mic", 3}));

    ChunkKey key{"remote_audio", 7};
    EXPECT_EQ(key.typedJson(), (Json{{"track", "remote_audio"}, {"seq", 7}}));
    EXPECT_EQ(ChunkKey::fromTypedJson(key.typedJson()), key);
    // fromTypedJson needs both track and seq; either one missing throws JsonError.
    EXPECT_THROW(ChunkKey::fromTypedJson(Json{{"track", "local_mic"}}), JsonError);
    EXPECT_THROW(ChunkKey::fromTypedJson(Json{{"seq", 1}}), JsonError);
}

TEST(ServerAPIRecordings, RecordingStateReading) {
    using State = ServerAPI::RecordingState;
    using Check = ServerAPI::LessonCheck;
    struct Case {
        std::string name;
        std::string reply;
        State expected;
    };
    // State fields are read from the reply's snake_case names. The job status comes from the
    // nested job object, and the missing chunks from chunks.missing.
    State full;
    full.recordingID = "r";
    full.lessonID = "L";
    full.final = true;
    full.status = "complete";
    full.lessonStatus = "ready";
    full.jobStatus = "done";
    full.lessonURL = "https://h/lessons/L";
    full.missing = {{"remote_audio", 2}};
    full.present = 9;
    full.lessonCheck = Check{"suspected", "music", 0.8, 90};
    State skipped;
    skipped.missing = {{"local_mic", 1}, {"remote_audio", 3}};
    State oddCheck;
    oddCheck.lessonCheck = Check{"lesson", std::nullopt, 1.0, std::nullopt};
    // Each field is read only when its JSON type matches; otherwise it keeps its default, which is
    // how "mistyped" equals an empty State. Missing entries without a track, with a text or
    // fractional seq, or not an object are skipped, while a seq of 3.0 reads as 3.
    const std::vector<Case> cases = {
        {"empty", "{}", State{}},
        {"full",
         R"({"recording_id":"r","lesson_id":"L","final":true,"status":"complete","lesson_status":"ready",
             "job":{"status":"done"},"lesson_url":"https://h/lessons/L",
             "chunks":{"present":9,"missing":[{"track":"remote_audio","seq":2}]},
             "lesson_check":{"state":"suspected","reason":"music","confidence":0.8,"auto_stop_s":90}})",
         full},
        {"bad entries skipped",
         R"({"chunks":{"missing":[{"track":"local_mic","seq":1},{"track":"local_mic","seq":"2"},{"seq":4},
             {"track":"remote_audio","seq":3.0},{"track":"remote_audio","seq":3.5},7]}})",
         skipped},
        {"mistyped", R"({"recording_id":1,"final":"yes","job":"done","chunks":{"present":[],"missing":{}},
             "lesson_check":{"state":5}})",
         State{}},
        {"check without state", R"({"lesson_check":{"reason":"x"}})", State{}},
        {"integer confidence", R"({"lesson_check":{"state":"lesson","confidence":1,"auto_stop_s":"soon"}})",
         oddCheck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(State(Json::parse(c.reply)), c.expected);
    }

    ServerAPI::ChunkList list(Json::parse(
        R"({"final":true,"present":[{"track":"local_mic","seq":0}],"missing":[{"track":"remote_audio","seq":1}]})"));
    EXPECT_TRUE(list.final);
    EXPECT_EQ(list.present, (std::vector<ChunkKey>{{"local_mic", 0}}));
    EXPECT_EQ(list.missing, (std::vector<ChunkKey>{{"remote_audio", 1}}));
    // A present field that is not an array leaves the list empty.
    EXPECT_TRUE(ServerAPI::ChunkList(Json::parse(R"({"present":3})")).present.empty());
}

TEST(ServerAPIRecordings, LessonCheckTypedForm) {
    using Check = ServerAPI::LessonCheck;
    // The typed form uses the key autoStopS and holds it as a number, so 120 compares as 120.0;
    // unset optionals are left out.
    Check full{"suspected", "music", 0.5, 120};
    EXPECT_EQ(full.typedJson(),
              (Json{{"state", "suspected"}, {"reason", "music"}, {"confidence", 0.5}, {"autoStopS", 120.0}}));
    EXPECT_EQ(Check::fromTypedJson(full.typedJson()), full);
    Check bare{"unsure", {}, {}, {}};
    EXPECT_EQ(bare.typedJson(), (Json{{"state", "unsure"}}));
    EXPECT_EQ(Check::fromTypedJson(bare.typedJson()), bare);
    EXPECT_THROW(Check::fromTypedJson(Json{{"reason", "x"}}), JsonError);
    // fromReply gives no check for a reply that is not an object.
    EXPECT_EQ(Check::fromReply(Json("suspected")), std::nullopt);
}

TEST(ServerAPIRecordings, RequestsOfEachOperation) {
    const std::string id = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f";
    const std::string recordings = std::string(base) + "/api/v1/recordings";
    const std::string manifest = "{\n  \"schema\" : \"manifest.v1\"\n}\n";
    struct Case {
        std::string name;
        std::function<void(ServerAPI&)> call;
        std::string method;
        std::string url;
        std::optional<std::string> body;
        std::optional<std::string> contentType;
        std::optional<std::string> digest;
    };
    // putChunk sends the body as octet-stream with its digest in X-Content-SHA256; confirmLesson
    // sends a JSON body naming the via value.
    const std::vector<Case> cases = {
        {"create",
         [&](ServerAPI& api) { api.createRecording(manifest); },
         "POST",
         recordings,
         manifest,
         "application/json",
         {}},
        {"manifest",
         [&](ServerAPI& api) { api.postManifest(id, manifest); },
         "POST",
         recordings + "/" + id + "/manifest",
         manifest,
         "application/json",
         {}},
        {"chunk", [&](ServerAPI& api) { api.putChunk(id, "remote_audio", 12, "OggS", sha256Hex("OggS")); },
         "PUT", recordings + "/" + id + "/chunks/remote_audio/12", "OggS", "application/octet-stream",
         sha256Hex("OggS")},
        {"chunk list",
         [&](ServerAPI& api) { api.chunks(id); },
         "GET",
         recordings + "/" + id + "/chunks",
         {},
         {},
         {}},
        {"state", [&](ServerAPI& api) { api.recording(id); }, "GET", recordings + "/" + id, {}, {}, {}},
        {"discard",
         [&](ServerAPI& api) { api.discardRecording(id); },
         "DELETE",
         recordings + "/" + id,
         {},
         {},
         {}},
        {"confirm",
         [&](ServerAPI& api) { api.confirmLesson(id, "banner_keep"); },
         "POST",
         recordings + "/" + id + "/confirm-lesson",
         R"({"via":"banner_keep"})",
         "application/json",
         {}},
        {"process incomplete",
         [&](ServerAPI& api) { api.processIncomplete(id); },
         "POST",
         recordings + "/" + id + "/process-incomplete",
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.transport->reply(200, "{}");
        c.call(client.api);
        HTTPRequest sent = client.transport->last();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.url, c.url);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.header("Content-Type"), c.contentType);
        EXPECT_EQ(sent.header("X-Content-SHA256"), c.digest);
        EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");

        // With the token removed, every operation fails as unauthorized, and the request count
        // stays at the one authed send.
        client.api.setToken(std::nullopt);
        EXPECT_EQ(errorOf([&] { c.call(client.api); }), APIError::unauthorized());
        EXPECT_EQ(client.transport->requests().size(), 1u);
    }
}

TEST(ServerAPIRecordings, SpecialStatusMappings) {
    const std::string id = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f";
    // Both of these messages are transient later errors, so a caller can retry.
    const APIError notYetDeletable = APIError::later("сервер ещё не умеет удалять записи — повторю позже");
    const APIError notYetCreated = APIError::later("запись ещё не на сервере — подтвержу позже");
    struct Case {
        std::string name;
        int64_t status;
        std::string body;
        std::function<Json(ServerAPI&)> call;
        Json result;
        std::optional<APIError> error;
    };
    auto discard = [&](ServerAPI& api) { return Json(api.discardRecording(id)); };
    auto put = [&](ServerAPI& api) { return Json(api.putChunk(id, "local_mic", 0, "x", sha256Hex("x"))); };
    auto confirm = [&](ServerAPI& api) {
        auto check = api.confirmLesson(id, "prompt_record");
        return check ? check->typedJson() : Json();
    };
    // For discard, an empty reply means discarded, a status field passes through as given, and any
    // 404 means not_on_server. A 405 becomes a later error, while 410 stays plain HTTP even with
    // error discarded. For putChunk, an empty reply means stored, and a 404 is passed on as the
    // server's error.
    const std::vector<Case> cases = {
        {"discard, empty reply", 200, "", discard, "discarded", {}},
        {"discard, status", 200, R"({"status":"already_gone"})", discard, "already_gone", {}},
        {"discard, 404", 404, R"({"error":"anything"})", discard, "not_on_server", {}},
        {"discard, 405", 405, "", discard, {}, notYetDeletable},
        {"discard, 410 discarded",
         410,
         R"({"error":"discarded"})",
         discard,
         {},
         APIError::http(410, "discarded", R"({"error":"discarded"})")},
        {"chunk, empty reply", 200, "", put, "stored", {}},
        {"chunk, duplicate", 200, R"({"status":"duplicate"})", put, "duplicate", {}},
        {"chunk, 404 passes",
         404,
         R"({"error":"no_recording","message":"m"})",
         put,
         {},
         APIError::http(404, "no_recording", "m")},
        {"confirm, check",
         200,
         R"({"lesson_check":{"state":"confirmed"}})",
         confirm,
         Json{{"state", "confirmed"}},
         {}},
        {"confirm, no check", 201, "{}", confirm, Json(), {}},
        {"confirm, 404 no_recording", 404, R"({"error":"no_recording"})", confirm, {}, notYetCreated},
        {"confirm, other 404", 404, R"({"error":"not_found"})", confirm, Json(), {}},
        {"confirm, 405", 405, "", confirm, Json(), {}},
        {"confirm, 409",
         409,
         R"({"error":"conflict","message":"m"})",
         confirm,
         {},
         APIError::http(409, "conflict", "m")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.transport->reply(c.status, c.body);
        if (c.error) {
            EXPECT_EQ(errorOf([&] { c.call(client.api); }), *c.error);
        } else {
            EXPECT_EQ(c.call(client.api), c.result);
        }
    }
    EXPECT_TRUE(notYetDeletable.isTransient());
    EXPECT_TRUE(notYetCreated.isTransient());
}

TEST(ServerAPIRecordings, UnsafePathPartsAreRefusedBeforeSending) {
    const std::string good = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f";
    // Refused as a lasting failure: retrying cannot mend an argument.
    const std::vector<std::pair<std::function<void(ServerAPI&)>, std::string>> calls = {
        {[](ServerAPI& api) { api.recording("../../device/self"); },
         "recording id is not a lower-case UUID: ..%2F..%2Fdevice%2Fself"},
        {[](ServerAPI& api) { api.recording("3F2A9C1E-7B4D-4E8A-9C0F-1A2B3C4D5E6F"); },
         "recording id is not a lower-case UUID: 3F2A9C1E-7B4D-4E8A-9C0F-1A2B3C4D5E6F"},
        {[](ServerAPI& api) { api.discardRecording(""); }, "recording id is not a lower-case UUID: "},
        {[](ServerAPI& api) { api.confirmLesson("x", "app_later"); }, "recording id is not a lower-case UUID: x"},
        {[](ServerAPI& api) { api.postManifest("3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f?x=1", "{}"); },
         "recording id is not a lower-case UUID: 3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f%3Fx%3D1"},
        {[&](ServerAPI& api) { api.putChunk(good, "local_mic/../x", 0, "x", sha256Hex("x")); },
         "unknown track: local_mic%2F..%2Fx"},
        {[&](ServerAPI& api) { api.putChunk(good, "local_mic", -1, "x", sha256Hex("x")); },
         "negative chunk number: -1"},
        {[&](ServerAPI&) { ServerAPI::chunkPath(good, "screen", 0); }, "unknown track: screen"},
    };
    for (const auto& [call, message] : calls) {
        SCOPED_TRACE(message);
        Client client;
        client.transport->reply(200, "{}");
        // Each refusal is a lasting bad response raised before any request reaches the transport.
        const APIError error = errorOf([&] { call(client.api); });
        EXPECT_EQ(error, APIError::badResponse(message));
        EXPECT_FALSE(error.isTransient());
        EXPECT_TRUE(client.transport->requests().empty());
    }
    Client client;
    client.transport->reply(200, R"({"version":"2"})");
    // The platform is not refused but percent-encoded in the URL, so slashes and the space cannot
    // alter the path.
    client.api.latestRelease("linux/../x y");
    EXPECT_EQ(client.transport->last().url, std::string(base) + "/download/linux%2F..%2Fx%20y/latest.json");
}

TEST(Sha256Hex, KnownDigests) {
    // Two fixed reference digests pin the output as 64 lower-case hex characters with no
    // separators.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
