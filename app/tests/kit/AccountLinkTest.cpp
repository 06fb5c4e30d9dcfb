// The account link on its own: what it tells the rest of the application, in order, and that nothing it
// started reaches anybody once it is gone.
#include "app/kit/service/AccountLink.h"
#include "kit/ServiceTesting.h"
#include "kit/TestSupport.h"
#include "kit/UploadTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <stop_token>
#include <thread>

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

    // `serviceQ`: default the main executor; `store`: default `tokens`.
    AccountLink& make(Executor* serviceQ = nullptr, std::shared_ptr<TokenStore> store = nullptr) {
        AccountLink::Effects effects;
        effects.serverProblem = [this](std::optional<std::string> problem) {
            told.push_back("serverProblem " + problem.value_or("none"));
        };
        effects.open = [this](const std::string& url) { told.push_back("open " + url); };
        effects.linked = [this](const std::string& who) { told.push_back("linked " + who); };
        effects.tokenKnown = [this] { told.push_back("tokenKnown"); };
        const AppConfig config(data.path(), data / "bin/morvaglint-recorder", "http://service.test", "1.2.0", "12");
        unit = std::make_unique<AccountLink>(
            config, AccountLink::Seams{main, serviceQ ? *serviceQ : main, clock, api, store ? store : tokens},
            std::move(effects));
        return *unit;
    }
    // Runs the main executor's tasks, which other threads post, until `done` (at most 10 s).
    bool mainUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            main.runPending();
            std::this_thread::yield();
        }
        return true;
    }
};

// The service's answer that starts a sign-in.
const Json authorization{{"device_code", "dc-1"},
                         {"user_code", "ABCD-EFGH"},
                         {"verification_uri_complete", "http://service.test/device?user_code=ABCD-EFGH"},
                         {"expires_in", 600},
                         {"interval", 5}};

} // namespace

TEST(AccountLink, WhatItTellsTheRest) {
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

namespace {

// A keyring that holds one kind of call ("lookup", "store" or "erase") until it is cancelled, as while its
// unlock prompt waits for the user; it gives up on its own after a while, so that a quit that waits for it
// shows as slow instead of hanging the test. Cancelled, every call fails at once.
class HeldSecrets : public SecretBackend {
public:
    HeldSecrets(std::string held, std::optional<std::string> stored) : held_(std::move(held)), stored_(std::move(stored)) {}

    std::optional<std::string> lookup(const std::string&, const std::string&) override {
        call("lookup");
        std::lock_guard guard(lock_);
        return stored_;
    }
    void store(const std::string&, const std::string&, const std::string&, const std::string& secret) override {
        call("store");
        std::lock_guard guard(lock_);
        stored_ = secret;
    }
    void erase(const std::string&, const std::string&) override {
        call("erase");
        std::lock_guard guard(lock_);
        stored_.reset();
    }
    void cancel() override {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        changed_.notify_all();
    }

    // Whether the held call has come.
    bool holding() {
        std::lock_guard guard(lock_);
        return holding_;
    }
    std::optional<std::string> stored() {
        std::lock_guard guard(lock_);
        return stored_;
    }

private:
    void call(const std::string& kind) {
        std::unique_lock guard(lock_);
        if (kind == held_ && !cancelled_) {
            holding_ = true;
            changed_.wait_for(guard, 10s, [this] { return cancelled_; });
        }
        if (cancelled_) throw KeychainError(KeychainError::abandoned, "abandoned");
    }

    std::mutex lock_;
    std::condition_variable changed_;
    const std::string held_;
    std::optional<std::string> stored_;
    bool holding_ = false;
    bool cancelled_ = false;
};

} // namespace

// The unit's end is the application's quit: a keyring call it started, held by the keyring, is abandoned, so
// the service executor's join returns at once instead of when the keyring answers. An abandoned save leaves
// no token and is logged, as its reply finds nobody to tell.
TEST(AccountLink, ItsEndAbandonsTheKeyringsCallInsteadOfWaitingForIt) {
    struct Case {
        const char* name;
        std::string held;
        std::optional<std::string> stored;
        std::function<void(AccountLinkFixture&)> act;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"the token's load at start", "lookup", "tok-1", [](AccountLinkFixture&) {}, {}},
        {"a save after a sign-in", "store", std::nullopt,
         [&](AccountLinkFixture& f) {
             f.answer = [&](const HTTPRequest& request) {
                 if (request.url.ends_with("/authorize")) return HTTPResponse{200, authorization.dump()};
                 return HTTPResponse{200, R"({"access_token":"tok-2","user":{"email":"anna@x"}})"};
             };
             ASSERT_TRUE(f.mainUntil([&] { return f.unit->tokenKnown(); }));
             f.unit->startLinking();
             ASSERT_TRUE(f.mainUntil([&] { return std::holds_alternative<LinkState::Waiting>(f.unit->link().value); }));
             f.main.advance(5s); // the poll that brings the token
         },
         {"link: the quit abandoned saving the token: not kept"}},
        {"a clear at sign-out", "erase", "tok-1",
         [](AccountLinkFixture& f) {
             f.answer = [](const HTTPRequest&) { return HTTPResponse{200, R"({"status":"revoked"})"}; };
             ASSERT_TRUE(f.mainUntil([&] { return f.unit->tokenKnown(); }));
             f.unit->signOut([&f](bool) { f.told.push_back("done"); });
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountLinkFixture f;
        LogCapture log(f.data / "app");
        auto secrets = std::make_shared<HeldSecrets>(c.held, c.stored);
        auto service = std::make_unique<SerialQueue>("test.account-link", "test-account");
        f.make(service.get(), std::make_shared<KeychainTokenStore>("http://service.test", "test.token", secrets));
        c.act(f);
        ASSERT_TRUE(f.mainUntil([&] { return secrets->holding(); }));
        const auto told = f.told;

        const auto quitting = std::chrono::steady_clock::now();
        f.unit.reset();
        service.reset(); // joins the service thread
        EXPECT_LT(std::chrono::steady_clock::now() - quitting, 2s) << "the keyring's call is abandoned, not waited for";
        f.main.runPending();
        EXPECT_EQ(f.told, told) << "nothing told after the end";
        EXPECT_EQ(secrets->stored(), c.stored) << "the held call changed nothing";
        EXPECT_EQ(log.matching("abandoned"), c.logged);
    }
}
