/*
 * Exercises ServerAnalytics against a FakeTransport. Events are tracked into a bounded in-memory
 * queue and sent by flush() as JSON batches, and the service's reply status decides whether each
 * batch is removed, dropped or kept. deduplicatingService plays the service side: it counts
 * repeated event ids under a shared lock, so flushes running at once can be checked for lost
 * events. Gate replaces the delayed flush's sleep, so a test decides when each wait ends and can
 * read the delays that were asked. eventually polls for results that appear on the flush task's
 * thread.
 */
#include "app/kit/service/Analytics.h"

#include "app/kit/support/Log.h"
#include "kit/ServiceTesting.h"
#include "kit/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>

using namespace morvaglint::app;
using morvaglint::app::test::FakeTransport;
using morvaglint::app::test::TempDir;

namespace {

// The extra 1500 ms gives the expected timestamp a fractional second, so the event's ts check sees
// the milliseconds written as .500 before the Z.
const WallTime fixedTime = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(9) +
                           std::chrono::milliseconds(1500);

// Each test gets its own transport and an API on it with the token "tok", so the Authorization
// header and the linked state can be checked per test.
struct Fixture {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ServerAPI> api = std::make_shared<ServerAPI>("http://svc", std::string("tok"), transport);
};

// A service that takes every event it has not seen yet.
FakeTransport::Handler deduplicatingService(std::shared_ptr<std::set<std::string>> seen,
                                            std::shared_ptr<std::mutex> lock) {
    // The set and the mutex are captured by shared_ptr, so the handler stays valid for as long as
    // the transport holds it, and the same set can be inspected after flushes from several
    // threads.
    return [seen, lock](const HTTPRequest& request) {
        Json body = Json::parse(*request.body);
        int accepted = 0, duplicates = 0;
        // The guard covers the whole batch, so two requests running at once cannot both count the
        // same id as accepted.
        std::lock_guard guard(*lock);
        for (const Json& event : body["events"]) {
            (seen->insert(event["id"].get<std::string>()).second ? accepted : duplicates) += 1;
        }
        // The reply carries both counts, which ServerAnalytics adds into flush()'s result. For
        // example, a batch of 50 with 2 repeated ids gives accepted 48 and duplicates 2.
        return HTTPResponse{202, Json{{"accepted", accepted}, {"duplicates", duplicates}}.dump()};
    };
}

// Returns the event names of one request in the order they were sent, which the tests use to check
// that events leave oldest first.
std::vector<std::string> namesIn(const HTTPRequest& request) {
    std::vector<std::string> names;
    const Json body = Json::parse(*request.body);
    for (const Json& event : body["events"])
        names.push_back(event["name"]);
    return names;
}

// The delayed flush's wait, released by the test instead of by time passing. Thread: any.
class Gate {
public:
    // Records the asked delay and wakes any awaitAsked caller. It then blocks until open() has run
    // at least as many times as this call's ticket, or until the stop token fires. The predicate's
    // value is returned, so false means the wait was stopped before its window was opened.
    bool sleep(std::chrono::nanoseconds delay, std::stop_token stop) {
        std::unique_lock guard(lock_);
        asked_.push_back(delay);
        changed_.notify_all();
        // Ticket n pairs the n-th sleep with the n-th open(). An open() issued before the sleep is
        // already counted, so that sleep returns at once.
        const size_t ticket = asked_.size();
        return changed_.wait(guard, stop, [&] { return opened_ >= ticket; });
    }
    void open() {
        std::lock_guard guard(lock_);
        ++opened_;
        changed_.notify_all();
    }
    // Waits (bounded) until the flush task has asked to sleep `count` times.
    std::vector<std::chrono::nanoseconds> awaitAsked(size_t count) {
        std::unique_lock guard(lock_);
        // Bounded at 10 s, so a flush task that never sleeps makes the caller's size check fail
        // instead of hanging. The delays asked by then are returned.
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return asked_.size() >= count; });
        return asked_;
    }

private:
    std::mutex lock_;
    // condition_variable_any is needed because sleep waits with a std::stop_token.
    std::condition_variable_any changed_;
    std::vector<std::chrono::nanoseconds> asked_;
    // Number of open() calls so far, compared with each sleep's ticket.
    size_t opened_ = 0;
};

// Tries up to 10000 times, 1 ms apart (about 10 s in all), then checks once more, so a result that
// arrives during the last sleep still counts.
template <typename Predicate> bool eventually(Predicate&& done) {
    for (int i = 0; i < 10000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

} // namespace

TEST(Analytics, EventsAndBatchBodies) {
    Fixture f;
    f.transport->reply(202, R"({"accepted":1})");
    // A delay of 0 means no automatic flush. The clock lambda pins the event's ts.
    ServerAnalytics analytics(f.api, 0, [] { return fixedTime; });
    analytics.track("autostart_prompt_shown", {{"app", "zoom"}, {"countdown", 10}, {"auto", true}});
    // flush() returns the accepted count from the scripted reply, here 1.
    EXPECT_EQ(analytics.flush(), 1);

    HTTPRequest sent = f.transport->last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "http://svc/api/v1/device/events");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    Json body = Json::parse(*sent.body);
    EXPECT_EQ(body["schema"], "events.v1");
    ASSERT_EQ(body["events"].size(), 1u);
    Json event = body["events"][0];
    // Exactly four keys are allowed (id, name, ts and props), so any extra field fails here.
    EXPECT_EQ(event.size(), 4u);
    // The id must be a lowercase version 4 UUID whose variant digit is 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(event["id"].get<std::string>(),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(event["name"], "autostart_prompt_shown");
    EXPECT_EQ(event["ts"], "2026-03-14T09:00:01.500Z");
    EXPECT_EQ(event["props"], (Json{{"app", "zoom"}, {"countdown", 10}, {"auto", true}}));
    // Numbers and Booleans keep their JSON kinds instead of being turned into strings.
    EXPECT_TRUE(event["props"]["countdown"].is_number_integer());
    EXPECT_TRUE(event["props"]["auto"].is_boolean());

    // A string literal builds the same value as a std::string. 1 and true must stay distinct even
    // though bool converts to int. int and int64_t holding the same number must hash equally.
    EXPECT_EQ(AnalyticsValue("x"), AnalyticsValue(std::string("x")));
    EXPECT_NE(AnalyticsValue(1), AnalyticsValue(true));
    EXPECT_EQ(std::hash<AnalyticsValue>()(AnalyticsValue(int64_t{7})),
              std::hash<AnalyticsValue>()(AnalyticsValue(7)));
}

TEST(Analytics, QueueKeepsTheNewest200AndSendsBatchesOf50) {
    Fixture f;
    // Without a token the device counts as not linked, so flush sends nothing and keeps the queue.
    f.api->setToken(std::nullopt);
    auto seen = std::make_shared<std::set<std::string>>();
    f.transport->setHandler(deduplicatingService(seen, std::make_shared<std::mutex>()));
    ServerAnalytics analytics(f.api, 0);
    // 201 events go into a queue capped at 200, so the oldest one, e1, is dropped.
    for (int i = 1; i <= 201; ++i)
        analytics.track("e" + std::to_string(i), {});
    EXPECT_EQ(analytics.pending(), 200u);
    EXPECT_EQ(analytics.flush(), 0) << "not linked: the events wait";
    EXPECT_TRUE(f.transport->requests().empty());

    f.api->setToken("tok");
    // Once linked, e202 pushes out e2, leaving e3 to e202.
    analytics.track("e202", {});
    EXPECT_EQ(analytics.pending(), 200u);
    EXPECT_EQ(analytics.flush(), 200);
    EXPECT_EQ(analytics.pending(), 0u);
    auto requests = f.transport->requests();
    // 200 events in batches of 50 make four requests. Batch i starts at e(3 + 50i), so the third
    // batch (i = 2) starts at e103.
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 0; i < requests.size(); ++i) {
        auto names = namesIn(requests[i]);
        ASSERT_EQ(names.size(), 50u);
        EXPECT_EQ(names.front(), "e" + std::to_string(3 + 50 * i)) << "oldest first, e1 and e2 trimmed";
    }
}

TEST(Analytics, RepliesDecideWhatIsKeptOrDropped) {
    struct Case {
        std::string name;
        std::vector<std::pair<int64_t, std::string>> replies; // nothing scripted beyond: a transport failure
        int64_t returned;
        size_t pendingAfter;
        size_t requests;
    };
    // 60 events: a batch of 50, then one of 10.
    const std::vector<Case> cases = {
        {"counts both", {{202, R"({"accepted":48,"duplicates":2})"}, {200, R"({"accepted":10})"}}, 60, 0, 2},
        {"no counts still removes", {{200, "{}"}, {202, R"({"accepted":"10","duplicates":1.5})"}}, 0, 0, 2},
        {"400 drops and goes on",
         {{400, R"({"error":"invalid_event"})"}, {202, R"({"accepted":10})"}},
         10,
         0,
         2},
        {"404 drops", {{404, ""}, {404, ""}}, 0, 0, 2},
        {"503 keeps", {{503, ""}}, 0, 60, 1},
        {"429 keeps", {{429, ""}}, 0, 60, 1},
        {"408 keeps", {{408, ""}}, 0, 60, 1},
        {"401 keeps", {{401, R"({"error":"unauthorized"})"}}, 0, 60, 1},
        {"no HTTP status keeps", {{0, ""}}, 0, 60, 1},
        {"no reply keeps", {}, 0, 60, 1},
        {"sent then 503 keeps the rest", {{202, R"({"accepted":50})"}, {503, ""}}, 50, 10, 2},
    };
    // Replies are consumed in order: the first answers the batch of 50 and the second the batch of
    // 10. A status that keeps events ends the flush before the next batch, which is why those
    // cases record one request and keep all 60. A 400 or 404 drops its batch and goes on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& [status, body] : c.replies)
            f.transport->reply(status, body);
        // With no scripted reply, the transport fails before any HTTP status exists.
        if (c.replies.empty()) f.transport->fail("Connection refused");
        ServerAnalytics analytics(f.api, 0);
        for (int i = 0; i < 60; ++i)
            analytics.track("e", {{"i", i}});
        // Only counts the service gives as integers are added. An "accepted" of "10" or a
        // "duplicates" of 1.5 adds nothing, yet the batch is still removed from the queue.
        EXPECT_EQ(analytics.flush(), c.returned);
        EXPECT_EQ(analytics.pending(), c.pendingAfter);
        EXPECT_EQ(f.transport->requests().size(), c.requests);
    }
}

TEST(Analytics, ADroppedBatchIsLogged) {
    TempDir dir;
    // Points the shared log at a temporary directory, so app.log can be read back below.
    AppLog::shared().configure(dir.path());
    Fixture f;
    f.transport->reply(400, R"({"error":"invalid_event","message":"bad"})");
    ServerAnalytics analytics(f.api, 0);
    analytics.track("e", {});
    analytics.flush();
    std::ifstream file(dir / "app.log");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The drop line must carry the batch size, the status, and the server's error code and
    // message.
    EXPECT_NE(
        text.find(" analytics: a batch of 1 refused (сервер ответил 400 invalid_event: bad) — dropped\n"),
        std::string::npos)
        << text;
    // The bearer token must appear nowhere in the log text.
    EXPECT_EQ(text.find("tok"), std::string::npos) << "the token never reaches the log";
}

TEST(Analytics, EventsTrackedDuringAFlushStayQueued) {
    Fixture f;
    ServerAnalytics* sink = nullptr;
    int calls = 0;
    // The first request calls track() from inside the flush, as an event arriving mid-send would.
    // Every later request gets 503, so the late event stays queued.
    f.transport->setHandler([&](const HTTPRequest&) {
        if (++calls == 1) {
            sink->track("late", {});
            return HTTPResponse{202, R"({"accepted":2})"};
        }
        return HTTPResponse{503, ""};
    });
    ServerAnalytics analytics(f.api, 0);
    sink = &analytics;
    analytics.track("a", {});
    analytics.track("b", {});
    // Returns 2 because the first batch was taken before late was added. The same flush then sends
    // late in a second request, which the 503 refuses, so late stays pending.
    EXPECT_EQ(analytics.flush(), 2);
    EXPECT_EQ(analytics.pending(), 1u);
    EXPECT_EQ(namesIn(f.transport->last()), std::vector<std::string>{"late"});
}

TEST(Analytics, OverlappingFlushesLoseNothing) {
    Fixture f;
    auto seen = std::make_shared<std::set<std::string>>();
    f.transport->setHandler(deduplicatingService(seen, std::make_shared<std::mutex>()));
    ServerAnalytics analytics(f.api, 0);
    for (int i = 0; i < 180; ++i)
        analytics.track("e" + std::to_string(i), {});
    int64_t first = 0, second = 0;
    {
        // Both flushes start on the same 180 events. The block's end joins both jthreads before
        // the checks.
        std::jthread a([&] { first = analytics.flush(); });
        std::jthread b([&] { second = analytics.flush(); });
    }
    EXPECT_EQ(analytics.pending(), 0u);
    EXPECT_EQ(seen->size(), 180u);
    // An event taken by both flushes is answered as a duplicate, which still adds to the returned
    // count. So the sum may exceed 180, while the set of ids is exactly 180.
    EXPECT_GE(first + second, 180) << "repeats come back as duplicates";
}

TEST(Analytics, DelayedFlushOpensAWindowPerQuietPeriod) {
    Fixture f;
    auto seen = std::make_shared<std::set<std::string>>();
    f.transport->setHandler(deduplicatingService(seen, std::make_shared<std::mutex>()));
    Gate gate;
    // With a 5 s delay and the gate as the sleep, the first track opens a window and the flush
    // task asks to sleep 5 s.
    ServerAnalytics analytics(
        f.api, 5, ServerAnalytics::defaultClock,
        [&](std::chrono::nanoseconds d, std::stop_token s) { return gate.sleep(d, s); });
    analytics.track("a", {});
    analytics.track("b", {});
    auto asked = gate.awaitAsked(1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::chrono::seconds(5));
    // c arrives while the window is open, so it joins the same batch instead of asking for another
    // sleep.
    analytics.track("c", {});
    EXPECT_TRUE(f.transport->requests().empty()) << "nothing goes before the delay";

    // Opening the gate ends the sleep. The flush then runs on the task's thread, so the test polls
    // pending() instead of reading at once.
    gate.open();
    ASSERT_TRUE(eventually([&] { return analytics.pending() == 0; }));
    ASSERT_EQ(f.transport->requests().size(), 1u);
    EXPECT_EQ(namesIn(f.transport->last()), (std::vector<std::string>{"a", "b", "c"}));
    // Still only one asked sleep: the three events shared one window.
    EXPECT_EQ(gate.awaitAsked(1).size(), 1u) << "one window for the three";

    // After the window has closed, a new event asks for a second sleep.
    analytics.track("d", {});
    EXPECT_EQ(gate.awaitAsked(2).size(), 2u) << "the next event opens the next window";
    gate.open();
    ASSERT_TRUE(eventually([&] { return analytics.pending() == 0; }));
    EXPECT_EQ(namesIn(f.transport->last()), std::vector<std::string>{"d"});
}

TEST(Analytics, NoAutomaticFlushWithoutDelayOrAfterRelease) {
    Fixture f;
    f.transport->setHandler([](const HTTPRequest&) { return HTTPResponse{202, "{}"}; });
    {
        // With a zero delay the sleep function must never be called, and the event just stays
        // pending.
        ServerAnalytics analytics(f.api, 0, ServerAnalytics::defaultClock,
                                  [](std::chrono::nanoseconds, std::stop_token) -> bool {
                                      ADD_FAILURE() << "no window with a zero delay";
                                      return true;
                                  });
        analytics.track("a", {});
        EXPECT_EQ(analytics.pending(), 1u);
    }
    Gate gate;
    {
        // The analytics is destroyed while its flush task waits in the gate. The stop token ends
        // the wait with false, so nothing is sent.
        ServerAnalytics analytics(
            f.api, 5, ServerAnalytics::defaultClock,
            [&](std::chrono::nanoseconds d, std::stop_token s) { return gate.sleep(d, s); });
        analytics.track("a", {});
        gate.awaitAsked(1);
    }
    EXPECT_TRUE(f.transport->requests().empty()) << "released while waiting: the flush never runs";

    // NoAnalytics takes an event without any request or effect shown here.
    NoAnalytics none;
    none.track("anything", {{"k", 1}});
}
