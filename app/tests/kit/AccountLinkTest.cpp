// The account link on its own: what it tells the rest of the application, in order, and that nothing it
// started reaches anybody once it is gone.
#include "app/kit/service/AccountLink.h"
#include "kit/ServiceTesting.h"
#include "kit/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

const std::string accountURL = "http://service.test/api/v1/device/self";

// A unit on virtual time whose effects, and the requests the service sees, go to one list in order.
struct AccountLinkFixture {
    TempDir data;
    ManualClock clock;
    ManualExecutor main{clock};
    std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ServerAPI> api = std::make_shared<ServerAPI>("http://service.test", std::nullopt, transport);
    std::function<HTTPResponse(const HTTPRequest&)> answer = [](const HTTPRequest&) { return HTTPResponse{404, "{}"}; };
    std::vector<std::string> told;
    std::unique_ptr<AccountLink> unit;

    AccountLinkFixture() {
        main.runPending(); // the test's thread is the main executor's from now on
        transport->setHandler([this](const HTTPRequest& request) {
            told.push_back(request.method + " " + request.url);
            return answer(request);
        });
    }
    ~AccountLinkFixture() { unit.reset(); }

    // `serviceQ`: default the main executor.
    AccountLink& make(Executor* serviceQ = nullptr) {
        AccountLink::Effects effects;
        effects.serverProblem = [this](std::optional<std::string> problem) {
            told.push_back("serverProblem " + problem.value_or("none"));
        };
        effects.open = [this](const std::string& url) { told.push_back("open " + url); };
        effects.linked = [this](const std::string& who) { told.push_back("linked " + who); };
        effects.tokenKnown = [this] { told.push_back("tokenKnown"); };
        const AppConfig config(data.path(), data / "bin/morvaglint-recorder", "http://service.test", "1.2.0", "12");
        unit = std::make_unique<AccountLink>(
            config, AccountLink::Seams{main, serviceQ ? *serviceQ : main, clock, api, tokens}, std::move(effects));
        return *unit;
    }
};

} // namespace

TEST(AccountLink, WhatItTellsTheRest) {
    const Json authorization{{"device_code", "dc-1"},
                             {"user_code", "ABCD-EFGH"},
                             {"verification_uri_complete", "http://service.test/device?user_code=ABCD-EFGH"},
                             {"expires_in", 600},
                             {"interval", 5}};
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::function<HTTPResponse(const HTTPRequest&)> answer;
        std::function<void(AccountLinkFixture&)> act;
        std::vector<std::string> told;
        LinkState link;
        bool tokenKept;
    };
    const auto refreshWith = [](HTTPResponse reply) {
        return [reply](const HTTPRequest& request) { return request.method == "GET" ? reply : HTTPResponse{404, "{}"}; };
    };
    const auto started = [](AccountLinkFixture& f) { f.unit->start(); };
    const std::vector<Case> cases = {
        {"a confirmed sign-in",
         std::nullopt,
         [&](const HTTPRequest& request) {
             if (request.url.ends_with("/authorize")) return HTTPResponse{200, authorization.dump()};
             return HTTPResponse{200, R"({"access_token":"tok-1","user":{"email":"anna@x"}})"};
         },
         [](AccountLinkFixture& f) {
             f.main.runPending();
             f.unit->startLinking();
             f.main.advance(5s);
         },
         {"tokenKnown", "POST http://service.test/api/v1/device/authorize",
          "open http://service.test/device?user_code=ABCD-EFGH", "POST http://service.test/api/v1/device/token",
          "serverProblem none", "linked anna@x"},
         LinkState::Linked{std::nullopt, "anna@x", std::nullopt},
         true},
        // Started before the store answers: the rest learns of the token before the refresh goes out.
        {"the account refreshed",
         "tok-1",
         refreshWith({200, R"({"user":{"email":"a@x"}})"}),
         started,
         {"tokenKnown", "GET " + accountURL, "serverProblem none"},
         LinkState::Linked{std::nullopt, "a@x", std::nullopt},
         true},
        {"the token refused by the refresh",
         "tok-1",
         refreshWith({401, "{}"}),
         started,
         {"tokenKnown", "GET " + accountURL},
         LinkState::Unlinked{std::string(AccountLink::refusedTokenText)},
         false},
        {"the service in trouble",
         "tok-1",
         refreshWith({503, R"({"error":"busy","message":"wait"})"}),
         started,
         {"tokenKnown", "GET " + accountURL, "serverProblem сервер ответил 503 busy: wait"},
         LinkState::Linked{},
         true},
        {"not started: no refresh", "tok-1", refreshWith({200, "{}"}), [](AccountLinkFixture&) {}, {"tokenKnown"},
         LinkState::Linked{}, true},
        {"the login link unreachable",
         "tok-1",
         [](const HTTPRequest&) -> HTTPResponse { throw TransportError("connection refused"); },
         [](AccountLinkFixture& f) {
             f.main.runPending();
             f.unit->openLoginLink();
         },
         {"tokenKnown", "POST http://service.test/api/v1/device/login-link",
          "serverProblem нет связи с сервером (connection refused)", "open http://service.test/login/"},
         LinkState::Linked{},
         true},
    };
    for (const auto& c : cases) {
        AccountLinkFixture f;
        if (c.stored) f.tokens->save(*c.stored);
        f.answer = c.answer;
        auto& unit = f.make();
        c.act(f);
        f.main.runPending();
        EXPECT_EQ(f.told, c.told) << c.name;
        EXPECT_EQ(unit.link(), c.link) << c.name;
        EXPECT_EQ(f.tokens->load().has_value(), c.tokenKept) << c.name;
    }
}

// What the unit started goes with it: a job still queued on the service executor neither runs nor answers,
// and a request already in flight is cut short, so no request outlives the unit and no effect reaches a
// coordinator that may be gone too.
TEST(AccountLink, NothingRunsOnceTheUnitIsGone) {
    struct Case {
        const char* name;
        std::function<void(AccountLinkFixture&)> act;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"the account refresh", [](AccountLinkFixture& f) { f.unit->start(); }, "GET " + accountURL},
        {"a sign-in", [](AccountLinkFixture& f) { f.unit->startLinking(); },
         "POST http://service.test/api/v1/device/authorize"},
        {"a sign-out", [](AccountLinkFixture& f) { f.unit->signOut([&f](bool) { f.told.push_back("done"); }); },
         "DELETE " + accountURL},
        {"the login link", [](AccountLinkFixture& f) { f.unit->openLoginLink(); },
         "POST http://service.test/api/v1/device/login-link"},
    };
    for (const auto& c : cases) {
        {
            SCOPED_TRACE(std::string(c.name) + ", queued");
            AccountLinkFixture f;
            ManualExecutor service{f.clock};
            f.tokens->save("tok-1");
            f.make(&service);
            service.runPending();
            f.main.runPending();
            ASSERT_EQ(f.told, std::vector<std::string>{"tokenKnown"});
            c.act(f);
            f.unit.reset();
            service.runPending();
            f.main.runPending();
            EXPECT_EQ(f.told, std::vector<std::string>{"tokenKnown"});
            EXPECT_EQ(f.tokens->load(), "tok-1");
        }
        {
            SCOPED_TRACE(std::string(c.name) + ", in flight");
            AccountLinkFixture f;
            auto service = std::make_unique<SerialQueue>("test.account-link", "test-account");
            std::promise<void> sent;
            std::atomic<bool> cutShort = false;
            // Holds the request until it is cancelled; a request nobody cancels gives up after a while.
            f.answer = [&](const HTTPRequest& request) -> HTTPResponse {
                std::promise<void> cancelled;
                std::stop_callback onCancel(request.cancel, [&] { cancelled.set_value(); });
                sent.set_value();
                cutShort = cancelled.get_future().wait_for(10s) == std::future_status::ready;
                throw TransportError("cancelled");
            };
            f.tokens->save("tok-1");
            f.make(service.get());
            service->sync([] {});
            f.main.runPending();
            ASSERT_EQ(f.told, std::vector<std::string>{"tokenKnown"});
            c.act(f);
            ASSERT_EQ(sent.get_future().wait_for(10s), std::future_status::ready);
            f.unit.reset();
            service.reset(); // waits for the request
            f.main.runPending();
            EXPECT_TRUE(cutShort);
            EXPECT_EQ(f.told, (std::vector<std::string>{"tokenKnown", c.request}));
            EXPECT_EQ(f.tokens->load(), "tok-1");
        }
    }
}
