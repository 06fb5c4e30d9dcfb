// Linking, sign-out, the account refresh and the service's pages, on the fake clock against a scripted
// device API.
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"

#include <gtest/gtest.h>

namespace morvaglint::app {
// Readable link states in failures.
static void PrintTo(const LinkState& state, std::ostream* out) {
    // GoogleTest finds this PrintTo by argument-dependent lookup because it sits in LinkState's
    // namespace. Each if constexpr tests one alternative, so exactly one branch writes for any
    // held state.
    std::visit(
        [&](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            // Optional texts print quoted, or as none when absent, so a missing message and an
            // empty one read differently in a failure.
            const auto text = [](const std::optional<std::string>& t) {
                return t ? "\"" + *t + "\"" : "none";
            };
            if constexpr (std::is_same_v<Case, LinkState::Unlinked>)
                *out << "unlinked(" << text(c.message) << ")";
            if constexpr (std::is_same_v<Case, LinkState::Waiting>)
                *out << "waiting(" << c.code << ", " << c.url << ", note " << text(c.note) << ")";
            if constexpr (std::is_same_v<Case, LinkState::Linked>)
                *out << "linked(" << text(c.user) << ", " << text(c.email) << ", " << text(c.workspace)
                     << ")";
            if constexpr (std::is_same_v<Case, LinkState::Unknown>) *out << "unknown";
            if constexpr (std::is_same_v<Case, LinkState::Requesting>) *out << "requesting";
        },
        state.value);
}
} // namespace morvaglint::app

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// The default authorize reply points here, and every sign-in that reaches a code expects this as
// the first page opened.
const std::string verifyURL = "http://service.test/device?user_code=ABCD-EFGH";
// The user-facing texts below are compared word for word with what the controller shows.
const std::string expiredText = "Код истёк. Нажмите «Войти» ещё раз.";
const std::string deniedText = "Привязка отклонена в браузере.";
const std::string retryNote = "нет связи с сервером, пробую снова";
// This log line is written once a code is issued; every case that reaches a code expects it first
// among the link: lines.
const std::string issuedLine = "link: code issued, waiting for confirmation in the browser";

// Records deviceLinked in the same calls list as the page openings, so tests can check the order
// of opening and linking.
struct LinkEnvironment : EnvironmentLog {
    void deviceLinked(const std::string& as) override { calls.push_back("deviceLinked " + as); }
};

// Token-poll answers by name.
HTTPResponse pollAnswer(const std::string& name) {
    // offline throws the error the controller treats as no connection. token returns a full grant
    // with user and workspace names.
    if (name == "offline") throw TransportError("connection refused");
    if (name == "token")
        return {200, R"({"access_token":"tok-1","user":{"display_name":"Анна","email":"anna@x"},)"
                     R"("workspace":{"name":"Школа"}})"};
    if (name == "500") return {500, R"({"error":"boom","message":"later"})"};
    if (name == "403") return {403, R"({"error":"forbidden","message":"no"})"};
    // Error-code names become 400 bodies. map::at throws std::out_of_range on an unknown name, so
    // a mistyped script fails the test instead of polling on quietly.
    const std::map<std::string, std::string> codes = {{"pending", "authorization_pending"},
                                                      {"slow", "slow_down"},
                                                      {"expired", "expired_token"},
                                                      {"denied", "access_denied"}};
    return {400, R"({"error":")" + codes.at(name) + R"("})"};
}

// True only for a Waiting state whose note is the retry text. Other states, and Waiting with no
// note, count as having no note.
bool hasNote(const LinkState& state) {
    const auto* waiting = std::get_if<LinkState::Waiting>(&state.value);
    return waiting && waiting->note == retryNote;
}

// The scripted device API: "authorize" answers `authorization` (or `authorize` when set), token polls
// take `polls` in order and then stay pending; every poll's time since linking began is kept.
struct LinkingFixture : ControllerFixture {
    // ready() installs this environment, so page openings and deviceLinked calls land in
    // linkEnv.calls.
    LinkEnvironment linkEnv;
    // Tests edit these fields before linking starts. By default the code lives 600 s and asks for
    // a poll every 5 s.
    Json authorization{{"device_code", "dc-1"},
                       {"user_code", "ABCD-EFGH"},
                       {"verification_uri_complete", verifyURL},
                       {"expires_in", 600},
                       {"interval", 5}};
    // When set, this answers authorize instead of the JSON above; tests use it to fail, count or
    // interrupt code requests.
    std::function<HTTPResponse(const HTTPRequest&)> authorize;
    // Each entry answers one token poll, front first.
    std::deque<std::function<HTTPResponse()>> polls;
    // Answers every non-device-flow request with 404 unless a test replaces it. Sign-out, the
    // account refresh and the login link all go through it.
    std::function<HTTPResponse(const HTTPRequest&)> other = [](const HTTPRequest&) {
        return HTTPResponse{404, "{}"};
    };
    // Seconds of virtual time from begin to each token poll, so expectations such as {5, 10, 15}
    // read as clock seconds.
    std::vector<double> pollTimes;
    std::vector<std::string> polledCodes;
    std::vector<LinkState> states; // every distinct state the views were shown
    // ready() sets this, and pollTimes and the Waiting expiry are measured from it.
    SteadyTime begin;

    // Every request the fake transport receives is routed through answer().
    LinkingFixture() {
        transport->setHandler([this](const HTTPRequest& request) { return answer(request); });
    }
    // The controller lives in the base fixture, so base members are destroyed after this class's
    // members. Resetting it first keeps it from outliving linkEnv and the handlers it may still
    // call.
    ~LinkingFixture() { controller.reset(); }

    // Queues named answers for successive polls; each closure keeps its own copy of the name.
    void script(const std::vector<std::string>& names) {
        for (const auto& name : names)
            polls.push_back([name] { return pollAnswer(name); });
    }

    // Requests are dispatched by URL suffix. Copying a handler before the call lets one that
    // reassigns authorize or other keep running on its copy; the restart case of
    // ACancelledTaskNeverWritesTheState reassigns authorize from inside the running handler.
    HTTPResponse answer(const HTTPRequest& request) {
        if (request.url.ends_with("/api/v1/device/authorize")) {
            auto handler = authorize; // a handler may replace itself
            return handler ? handler(request) : HTTPResponse{200, authorization.dump()};
        }
        if (request.url.ends_with("/api/v1/device/token")) {
            pollTimes.push_back(std::chrono::duration<double>(clock.uptime() - begin).count());
            // Keeps the device_code each poll sent, so a test can tell which sign-in task polled;
            // the poll's body is parsed as JSON.
            polledCodes.push_back(Json::parse(*request.body).value("device_code", ""));
            // Once the script runs out, every poll stays pending, so tests script only up to the
            // answer that matters.
            if (polls.empty()) return pollAnswer("pending");
            // The answer is moved out and popped before it runs, so an answer that throws or
            // queues more polls still leaves the queue in order.
            auto next = std::move(polls.front());
            polls.pop_front();
            return next();
        }
        auto handler = other;
        return handler(request);
    }

    // Starts the controller, attaches linkEnv and the state recorder, and marks begin. Tests
    // needing a controller that is not started, or not wired this way, call make() or started()
    // instead.
    AppController& ready() {
        auto& started = ControllerFixture::started();
        started.setEnv(&linkEnv);
        started.changed().connect([this] {
            // A state equal to the last recorded one is skipped, so repeated change signals with
            // the same link add nothing.
            if (states.empty() || states.back() != controller->link()) states.push_back(controller->link());
        });
        begin = clock.uptime();
        return started;
    }

    // Starts linking and lets `seconds` of virtual time pass.
    AppController& linkFor(std::chrono::seconds seconds) {
        auto& controller = ready();
        controller.startLinking();
        main.advance(seconds);
        return controller;
    }

    // Narrows the fixture's request list to the device API, so tests can count the authorize,
    // token and self requests.
    std::vector<std::string> deviceRequests() const {
        std::vector<std::string> out;
        for (const auto& request : serviceRequests())
            if (request.find("/api/v1/device/") != std::string::npos) out.push_back(request);
        return out;
    }
};

// Every save throws a keychain error, to check that a token which cannot be stored is dropped.
class FailingTokenStore : public MemoryTokenStore {
public:
    void save(const std::string&) override { throw KeychainError(-61, "нет доступа к связке ключей"); }
};

// A keyring call held by a prompt (a password to choose, a keyring to unlock): it goes on once the test
// answers, or after 5 s. Thread: any.
class KeyringPrompt {
public:
    // Records the calling thread, then blocks until answer() is called or 5 s pass. The timeout
    // keeps a test that never answers from hanging for good.
    void hold() {
        std::unique_lock guard(lock_);
        heldOn_ = std::this_thread::get_id();
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::seconds(5), [this] { return answered_; });
    }
    // The thread the call was made on, once it was.
    std::optional<std::thread::id> heldOn() {
        std::lock_guard guard(lock_);
        return heldOn_;
    }
    // answered_ is never reset, so any later hold on the same prompt returns at once.
    void answer() {
        std::lock_guard guard(lock_);
        answered_ = true;
        changed_.notify_all();
    }

private:
    // lock_ guards heldOn_ and answered_, which the held thread and the test thread both touch.
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<std::thread::id> heldOn_;
    bool answered_ = false;
};

} // namespace

// MARK: the sign-in task

TEST(DeviceLinking, PollingTimelines) {
    // Every linked case ends in this state, built from the token answer's display name, email and
    // workspace.
    const LinkState linked = LinkState::Linked{"Анна", "anna@x", "Школа"};
    struct Case {
        const char* name;
        double expiresIn, interval;
        std::vector<std::string> answers;
        std::chrono::seconds runFor;
        std::vector<double> pollTimes;
        LinkState final;
        bool noteShown;
        std::vector<std::string> logLines;
    };
    // With interval 5, polls fall at 5, 10 and 15 s, and interval 0 polls every second. Each
    // slow_down adds 5 s for good: 5, then 15, then 30 and 45. Offline and 500 keep the 5 s step
    // but show the note. A code valid for 10 s is still polled at 10; one valid for 12 s ends at
    // expiry without the poll due at 15.
    const std::vector<Case> cases = {
        {"confirmed after 12 s",
         600,
         5,
         {"pending", "pending", "token"},
         30s,
         {5, 10, 15},
         linked,
         false,
         {issuedLine, "link: linked (workspace Школа)"}},
        {"interval 0 polls every second",
         600,
         0,
         {"pending", "pending", "token"},
         10s,
         {1, 2, 3},
         linked,
         false,
         {issuedLine, "link: linked (workspace Школа)"}},
        {"slow_down grows the interval for good",
         600,
         5,
         {"slow", "slow", "pending", "token"},
         60s,
         {5, 15, 30, 45},
         linked,
         false,
         {issuedLine, "link: linked (workspace Школа)"}},
        {"offline and 500 keep the code and the interval",
         600,
         5,
         {"offline", "500", "pending", "token"},
         30s,
         {5, 10, 15, 20},
         linked,
         true,
         {issuedLine, "link: linked (workspace Школа)"}},
        {"a code valid to the second is still polled",
         10,
         5,
         {},
         30s,
         {5, 10},
         LinkState::Unlinked{expiredText},
         false,
         {issuedLine}},
        {"expiry ends without asking the service",
         12,
         5,
         {"offline", "offline"},
         60s,
         {5, 10},
         LinkState::Unlinked{expiredText},
         true,
         {issuedLine}},
        {"the service says the code expired",
         600,
         5,
         {"pending", "expired"},
         30s,
         {5, 10},
         LinkState::Unlinked{expiredText},
         false,
         {issuedLine}},
        {"refused in the browser",
         600,
         5,
         {"denied"},
         30s,
         {5},
         LinkState::Unlinked{deniedText},
         false,
         {issuedLine}},
        {"another refusal fails",
         600,
         5,
         {"403"},
         30s,
         {5},
         LinkState::Unlinked{"Не получилось: сервер ответил 403 forbidden: no"},
         false,
         {issuedLine, "link: failed: сервер ответил 403 forbidden: no"}},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        LogCapture log(f.data / "app");
        // The authorize reply is edited before linking starts, so the whole timeline follows from
        // these two numbers.
        f.authorization["expires_in"] = c.expiresIn;
        f.authorization["interval"] = c.interval;
        f.script(c.answers);
        auto& controller = f.linkFor(c.runFor);
        EXPECT_EQ(f.pollTimes, c.pollTimes) << c.name;
        EXPECT_EQ(controller.link(), c.final) << c.name;
        // At least Requesting, the first Waiting and a final state must have been shown.
        ASSERT_GE(f.states.size(), 3u) << c.name;
        EXPECT_EQ(f.states[0], LinkState(LinkState::Requesting{})) << c.name;
        // The first Waiting state carries no note yet. Its expiry is begin plus expires_in,
        // converted from fractional Seconds to the steady clock's unit.
        EXPECT_EQ(f.states[1],
                  LinkState(LinkState::Waiting{
                      "ABCD-EFGH", verifyURL,
                      f.begin + std::chrono::duration_cast<SteadyTime::duration>(Seconds(c.expiresIn)),
                      std::nullopt}))
            << c.name;
        // Among these cases, only those with an offline poll ever show the retry note.
        EXPECT_EQ(std::any_of(f.states.begin(), f.states.end(), hasNote), c.noteShown) << c.name;
        EXPECT_EQ(log.matching("link: "), c.logLines) << c.name;
        const bool isLinked = c.final.isLinked();
        // In every case here the verification page is the first environment call. A linked case
        // ends with deviceLinked under the email; any other has nothing after the opening.
        EXPECT_EQ(f.linkEnv.calls.front(), "open " + verifyURL) << c.name;
        EXPECT_EQ(f.linkEnv.calls.back(), isLinked ? "deviceLinked anna@x" : "open " + verifyURL) << c.name;
        // The token reaches the store only when linked, and the API client holds whatever the
        // store holds.
        EXPECT_EQ(f.tokens->load(), isLinked ? std::optional<std::string>("tok-1") : std::nullopt) << c.name;
        EXPECT_EQ(controller.api().token(), f.tokens->load()) << c.name;
    }
}

// The note set by the offline poll at 5 s must survive the pending polls at 10 and 15 s.
TEST(DeviceLinking, TheNoteStaysUntilTheStateChanges) {
    LinkingFixture f;
    f.script({"offline", "pending", "pending"});
    auto& controller = f.linkFor(6s);
    EXPECT_TRUE(hasNote(controller.link()));
    f.main.advance(10s);
    EXPECT_TRUE(hasNote(controller.link())) << "pending answers write nothing";
    EXPECT_EQ(f.pollTimes, (std::vector<double>{5, 10, 15}));
}

// The linked name is user.email if present, else user.name, else an empty string; a missing
// workspace is logged as ?.
TEST(DeviceLinking, LinkedAsTheEmailElseTheUserName) {
    struct Case {
        const char* name;
        std::string reply;
        std::string as;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"e-mail", R"({"access_token":"t","user":{"name":"Анна","email":"a@x"},"workspace":{"name":"W"}})",
         "a@x", "link: linked (workspace W)"},
        {"user name", R"({"access_token":"t","user":{"name":"Анна"}})", "Анна", "link: linked (workspace ?)"},
        {"nothing", R"({"access_token":"t"})", "", "link: linked (workspace ?)"},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        LogCapture log(f.data / "app");
        // The one queued reply answers the first poll, due at 5 s, which is why linkFor(5s) is
        // enough.
        f.polls.push_back([reply = c.reply] { return HTTPResponse{200, reply}; });
        f.linkFor(5s);
        EXPECT_EQ(f.linkEnv.calls.back(), "deviceLinked " + c.as) << c.name;
        EXPECT_EQ(log.matching("link: linked").at(0), c.logLine) << c.name;
    }
}

// Runs once with a token answer and once with a denial. Only a successful link clears the server
// problem shown earlier and kicks the upload pump's next wait.
TEST(DeviceLinking, ASuccessfulLinkClearsProblemsAndWakesTheUploads) {
    for (const std::string answer : {"token", "denied"}) {
        LinkingFixture f;
        f.script({answer});
        auto& controller = f.ready();
        // The pump finishes its first run and waits; a kick during the next run is seen by the next wait.
        f.pump->push(PumpOutcome::idle());
        ASSERT_EQ(f.pump->waits(1).size(), 1u);
        ASSERT_TRUE(f.pump->runs(2));
        f.main.runPending();
        // A server problem is shown beforehand so the test can see whether linking clears it.
        showState(controller, {.link = LinkState::Unlinked{}, .serverProblem = "сервер занят"});
        controller.startLinking();
        f.main.advance(5s);
        const bool linked = answer == "token";
        EXPECT_EQ(controller.link().isLinked(), linked) << answer;
        EXPECT_EQ(controller.serverProblem().has_value(), !linked) << answer;
        f.pump->push(PumpOutcome::idle());
        // The second recorded wait is marked kicked only in the token case.
        EXPECT_EQ(f.pump->waits(2).at(1).kicked, linked) << answer;
    }
}

// Covers failures that leave no usable code: no connection for authorize, a verification address
// that is not a web page, and a device id that cannot be written. Each ends Unlinked with a
// message after the failure prefix, logs it once and opens nothing.
TEST(DeviceLinking, FailuresBeforeAndAfterTheCode) {
    struct Case {
        const char* name;
        std::function<void(LinkingFixture&)> arrange;
        std::string message; // after "Не получилось: "
        size_t deviceRequests;
    };
    const std::vector<Case> cases = {
        {"no connection for the code",
         [](LinkingFixture& f) {
             // Throwing from authorize stands for no connection; the request still counts as one
             // device request.
             f.authorize = [](const HTTPRequest&) -> HTTPResponse {
                 throw TransportError("connection refused");
             };
         },
         "нет связи с сервером (connection refused)", 1},
        {"the code is not a web address",
         [](LinkingFixture& f) { f.authorization["verification_uri_complete"] = "file:///etc/passwd"; },
         "непонятный ответ сервера: authorize: fields missing", 1},
        {"the device id cannot be kept",
         [](LinkingFixture& f) { std::filesystem::create_directories(f.data / "device.json/x"); }, "", 0},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        LogCapture log(f.data / "app");
        c.arrange(f);
        auto& controller = f.linkFor(30s);
        const auto* unlinked = std::get_if<LinkState::Unlinked>(&controller.link().value);
        // A message must exist and start with the failure prefix plus the case's text. The empty
        // text of the device id case accepts any reason.
        ASSERT_TRUE(unlinked && unlinked->message) << c.name;
        EXPECT_TRUE(unlinked->message->starts_with("Не получилось: " + c.message))
            << c.name << ": " << *unlinked->message;
        // The single log line repeats the message without its user-facing prefix.
        EXPECT_EQ(log.matching("link: "),
                  std::vector<std::string>{"link: failed: " +
                                           unlinked->message->substr(std::string("Не получилось: ").size())})
            << c.name;
        // In the device id case, device.json is a folder holding a file. No device request at all
        // means deviceID failed before authorize was asked.
        EXPECT_EQ(f.deviceRequests().size(), c.deviceRequests) << c.name;
        EXPECT_TRUE(f.linkEnv.calls.empty()) << c.name << ": nothing opened";
    }
}

// A save that throws leaves the link Unlinked with the keyring message and the API without a
// token. deviceLinked is never called, so the verification page is the only call.
TEST(DeviceLinking, ATokenThatCannotBeStoredIsNeverUsed) {
    LinkingFixture f;
    f.tokens = std::make_shared<FailingTokenStore>();
    f.script({"token"});
    auto& controller = f.linkFor(5s);
    EXPECT_EQ(controller.link(),
              LinkState(LinkState::Unlinked{"Не получилось: Keyring: нет доступа к связке ключей"}));
    EXPECT_FALSE(controller.api().token());
    EXPECT_EQ(f.linkEnv.calls, std::vector<std::string>{"open " + verifyURL});
}

// The save blocks in KeyringPrompt on another thread. Meanwhile the main thread must keep running
// posted work, and the link must stay Waiting until the save returns.
TEST(DeviceLinking, TheMainThreadAnswersWhileTheKeyringHoldsTheSave) {
    // A keyring that asks the user for a password first: the save returns when the test lets it.
    class PromptingTokenStore : public MemoryTokenStore {
    public:
        void save(const std::string& token) override {
            prompt.hold();
            MemoryTokenStore::save(token);
        }
        KeyringPrompt prompt;
    };

    // Locals are destroyed in reverse order, so declaring the queue before the fixture keeps it
    // alive until the controller is gone.
    SerialQueue service("app.morvaglint.service", "mv-service"); // outlives the controller
    LinkingFixture f;
    auto store = std::make_shared<PromptingTokenStore>();
    f.tokens = store;
    // A real serial queue takes the place of the fixture's, so the token save can run on a thread
    // other than the test's.
    f.serviceQ = &service;
    f.script({"token"});
    auto& controller = f.ready();
    controller.startLinking();
    // The code must be shown before the 5 s to the first poll are let pass.
    ASSERT_TRUE(f.mainUntil([&] { return std::holds_alternative<LinkState::Waiting>(controller.link().value); }));
    f.main.advance(5s);
    // The poll's reply comes back from the service thread; the main thread takes it and asks for the save.
    ASSERT_TRUE(f.mainUntil([&] { return store->prompt.heldOn().has_value(); }));
    // While the save is held, the thread that made it must differ from the test's thread, which
    // runs the main queue.
    const auto savingOn = store->prompt.heldOn();
    EXPECT_NE(*savingOn, std::this_thread::get_id()) << "the keyring is asked off the main thread";
    EXPECT_TRUE(std::holds_alternative<LinkState::Waiting>(controller.link().value)) << "linked only once kept";
    bool answered = false;
    // A posted task that runs while the save is held shows the main queue is not stuck behind the
    // keyring.
    f.main.post([&] { answered = true; });
    f.main.runPending();
    EXPECT_TRUE(answered) << "the main thread runs other work meanwhile";

    // Releasing the prompt lets the save finish. Only then may the link turn Linked with tok-1 in
    // the API.
    store->prompt.answer();
    EXPECT_TRUE(f.mainUntil([&] { return controller.link().isLinked(); }));
    EXPECT_EQ(controller.api().token(), "tok-1");
}

// At startup the stored token is read off the main thread while the load is held. Until it
// returns, the link is Unknown, whenTokenKnown callbacks wait, no request needing the token goes
// out and the upload pump has not run. A sign-out asked meanwhile must take effect once the read
// ends.
TEST(DeviceLinking, TheStoredTokenIsReadOffTheMainThreadAndWhatNeedsItWaits) {
    // A keyring that asks the user to unlock it first: the read returns when the test lets it.
    class LockedTokenStore : public MemoryTokenStore {
    public:
        using MemoryTokenStore::MemoryTokenStore;
        std::optional<std::string> load() override {
            prompt.hold();
            return MemoryTokenStore::load();
        }
        KeyringPrompt prompt;
    };

    struct Case {
        const char* name;
        bool signOutMeanwhile;
        LinkState link;
        bool tokenKept;
    };
    const Case cases[] = {
        {"nothing asked meanwhile", false, LinkState::Linked{"Анна", "anna@x", std::nullopt}, true},
        {"a sign-out asked meanwhile", true, LinkState::Unlinked{}, false},
    };
    for (const auto& c : cases) {
        SerialQueue service("app.morvaglint.service", "mv-service"); // outlives the controller
        std::vector<std::string> asked;
        std::mutex askedLock;
        LinkingFixture f;
        // The store already holds tok-1, so the held load is all that stands between startup and a
        // linked state.
        auto store = std::make_shared<LockedTokenStore>("tok-1");
        f.tokens = store;
        f.serviceQ = &service;
        // This handler runs on the service thread while the test reads asked on the main thread,
        // hence askedLock around each access.
        f.other = [&](const HTTPRequest& request) {
            {
                std::lock_guard guard(askedLock);
                asked.push_back(request.method + " " + request.url);
            }
            // A DELETE is the sign-out's revocation. Any other request is the account refresh,
            // answered with a profile that has no workspace.
            if (request.method == "DELETE") return HTTPResponse{200, R"({"status":"revoked"})"};
            return HTTPResponse{200, R"({"user":{"display_name":"Анна","email":"anna@x"}})"};
        };
        auto& controller = f.ready();
        ASSERT_TRUE(f.mainUntil([&] { return store->prompt.heldOn().has_value(); })) << c.name;
        EXPECT_NE(*store->prompt.heldOn(), std::this_thread::get_id())
            << c.name << ": the keyring is asked off the main thread";
        EXPECT_FALSE(controller.tokenKnown()) << c.name;
        EXPECT_EQ(controller.link(), LinkState(LinkState::Unknown{})) << c.name << ": neither linked nor not yet";
        bool known = false;
        // The callback is registered while the token is still unknown, so it must not run until
        // the read ends.
        controller.whenTokenKnown([&] { known = true; });
        if (c.signOutMeanwhile) {
            controller.unlink();
            // signingOut turns true at once, yet the check below shows no revocation request has
            // gone out.
            EXPECT_TRUE(controller.signingOut()) << c.name;
        }
        bool answered = false;
        f.main.post([&] { answered = true; });
        f.main.runPending();
        EXPECT_TRUE(answered) << c.name << ": the main thread runs other work meanwhile";
        EXPECT_FALSE(known) << c.name;
        {
            std::lock_guard guard(askedLock);
            EXPECT_TRUE(asked.empty()) << c.name << ": nothing that needs the token goes before it is read";
        }
        // A run without the token would find every upload refused and sign this computer out.
        EXPECT_EQ(f.pump->runsSoFar(), 0u) << c.name << ": the uploads wait for the token";

        store->prompt.answer();
        // Waits for both the expected link and the end of any sign-out, so the sign-out case is
        // judged after its revocation.
        ASSERT_TRUE(f.mainUntil([&] { return controller.link() == c.link && !controller.signingOut(); }))
            << c.name << ": " << ::testing::PrintToString(controller.link());
        EXPECT_TRUE(known) << c.name;
        // With the token known, the upload pump is now let run.
        EXPECT_TRUE(f.pump->runs(1)) << c.name;
        EXPECT_EQ(controller.api().token().has_value(), c.tokenKept) << c.name;
        // The clear follows the read on the service queue.
        service.sync([] {});
        EXPECT_EQ(f.tokens->load().has_value(), c.tokenKept) << c.name << ": no token left for the next start";
    }
}

// A second startLinking while a code is shown drops the first task and asks for a new code. The
// authorize stub numbers each reply, so the calls and the polled codes show which task acted.
TEST(DeviceLinking, ANewSignInWhileACodeIsShownIssuesAndOpensANewCode) {
    LinkingFixture f;
    int issued = 0;
    f.authorize = [&](const HTTPRequest&) {
        ++issued;
        Json reply = f.authorization;
        reply["device_code"] = "dc-" + std::to_string(issued);
        reply["user_code"] = "CODE-" + std::to_string(issued);
        reply["verification_uri_complete"] =
            "http://service.test/device?user_code=CODE-" + std::to_string(issued);
        return HTTPResponse{200, reply.dump()};
    };
    // With interval 5 the first code is polled once, at 5 s, and the restart comes at 7 s.
    auto& controller = f.linkFor(7s); // one poll with the first code
    controller.startLinking();
    EXPECT_EQ(controller.link(), LinkState(LinkState::Requesting{})) << "at once";
    // The second code, issued at 7 s, is polled at 12, 17, 22, 27, 32 and 37 s: six dc-2 polls
    // after the single dc-1.
    f.main.advance(30s);
    EXPECT_EQ(f.linkEnv.calls,
              (std::vector<std::string>{"open http://service.test/device?user_code=CODE-1",
                                        "open http://service.test/device?user_code=CODE-2"}));
    EXPECT_EQ(f.polledCodes,
              (std::vector<std::string>{"dc-1", "dc-2", "dc-2", "dc-2", "dc-2", "dc-2", "dc-2"}))
        << "the first task's timer (due at 10 s) polls nothing";
    const auto* waiting = std::get_if<LinkState::Waiting>(&controller.link().value);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->code, "CODE-2");
}

// A cancelled or superseded task writes nothing, also when its request was in flight (the transport
// reports a cut-short request as no connection).
TEST(DeviceLinking, ACancelledTaskNeverWritesTheState) {
    struct Case {
        const char* name;
        bool withToken;
        std::function<void(LinkingFixture&, AppController&)> during; // while a request is in flight
        bool duringAuthorize;
        LinkState final;
    };
    // With no stored token, cancelling leaves Unlinked with no message. With a stored token it
    // leaves a Linked state with empty fields, not the named one shown before.
    const auto cancel = [](LinkingFixture&, AppController& c) { c.cancelLinking(); };
    // Swaps authorize for a failing one from inside the running handler, so the new task fails
    // with a message while the interrupted one must stay silent.
    const auto restart = [](LinkingFixture& f, AppController& c) {
        f.authorize = [](const HTTPRequest&) -> HTTPResponse { throw TransportError("connection refused"); };
        c.startLinking();
    };
    const LinkState failedAgain =
        LinkState::Unlinked{"Не получилось: нет связи с сервером (connection refused)"};
    const std::vector<Case> cases = {
        {"cancel while the code is asked for", false, cancel, true, LinkState::Unlinked{}},
        {"cancel while polling", false, cancel, false, LinkState::Unlinked{}},
        {"cancel while polling, with a token", true, cancel, false, LinkState::Linked{}},
        {"a new sign-in while the code is asked for", false, restart, true, failedAgain},
        {"a new sign-in while polling", false, restart, false, failedAgain},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        LogCapture log(f.data / "app");
        if (c.withToken) f.tokens->save("old");
        auto& controller = f.ready();
        // A named Linked state is shown first, so any write by the cancelled task would differ
        // from it.
        showState(controller, {.link = LinkState::Linked{"Анна", std::nullopt, std::nullopt}});
        // Runs the case's action while the request is in flight, then throws as a request cut
        // short would.
        auto interrupt = [&f, &controller, during = c.during](const HTTPRequest&) -> HTTPResponse {
            during(f, controller);
            throw TransportError("cancelled");
        };
        // duringAuthorize interrupts the code request; otherwise the interrupt answers the first
        // poll, at 5 s.
        if (c.duringAuthorize)
            f.authorize = interrupt;
        else
            f.polls.push_back([&] { return interrupt(HTTPRequest{}); });
        controller.startLinking();
        f.main.advance(30s);
        EXPECT_EQ(controller.link(), c.final) << c.name;
        EXPECT_FALSE(std::any_of(f.states.begin(), f.states.end(), hasNote)) << c.name;
        // Only the restart cases log a failure, and only once, for the new task.
        EXPECT_EQ(log.matching("link: failed").size(), c.final == failedAgain ? 1u : 0u) << c.name;
        // No poll follows the interrupt: none when the code request was cut, only the interrupted
        // one when polling.
        EXPECT_EQ(f.pollTimes.size(), c.duringAuthorize ? 0u : 1u) << c.name << ": no poll after the cancel";
    }
}

// Cancelling at 3 s, before the first poll due at 5 s, must leave no poll in the next 60 s. A
// stored token must be kept.
TEST(DeviceLinking, CancelDuringTheSleepStopsPolling) {
    for (bool withToken : {false, true}) {
        LinkingFixture f;
        if (withToken) f.tokens->save("old");
        auto& controller = f.linkFor(3s);
        controller.cancelLinking();
        EXPECT_EQ(controller.link(),
                  withToken ? LinkState(LinkState::Linked{}) : LinkState(LinkState::Unlinked{}));
        f.main.advance(60s);
        EXPECT_TRUE(f.pollTimes.empty()) << withToken;
        EXPECT_EQ(f.tokens->load().has_value(), withToken);
    }
}

// MARK: sign-out

TEST(DeviceLinking, SignOut) {
    struct Case {
        const char* name;
        std::function<HTTPResponse()> answer;
        bool signedOut;
        std::string logLine;
        std::optional<std::string> problem;
    };
    // This advice is appended to both failed sign-out messages.
    const std::string advice =
        ". Компьютер остаётся привязан — повторите, когда будет связь, или отвяжите его в кабинете: "
        "Настройки → Устройства.";
    // A revoked answer and a 401 both sign out. A 500 or no connection keeps the link and the
    // token, and shows a problem message.
    const std::vector<Case> cases = {
        {"revoked",
         [] {
             return HTTPResponse{200, R"({"status":"revoked"})"};
         },
         true, "link: signed out, the token is revoked on the server", std::nullopt},
        {"401: the token was unknown already",
         [] {
             return HTTPResponse{401, R"({"error":"unauthorized"})"};
         },
         true, "link: signed out, the token is revoked on the server", std::nullopt},
        {"500: still linked",
         [] {
             return HTTPResponse{500, R"({"error":"boom","message":"down"})"};
         },
         false, "link: sign-out failed, still linked: сервер ответил 500 boom: down",
         "Не получилось выйти: сервер ответил 500 boom: down" + advice},
        {"offline: still linked", []() -> HTTPResponse { throw TransportError("connection refused"); }, false,
         "link: sign-out failed, still linked: нет связи с сервером (connection refused)",
         "Не получилось выйти: нет связи с сервером (connection refused)" + advice},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        LogCapture log(f.data / "app");
        f.tokens->save("tok-1");
        std::vector<HTTPRequest> revocations;
        // Only a DELETE of the device self address counts as a revocation; every other request
        // gets 404.
        f.other = [&](const HTTPRequest& request) {
            if (request.method == "DELETE" && request.url == "http://service.test/api/v1/device/self") {
                revocations.push_back(request);
                return c.answer();
            }
            return HTTPResponse{404, "{}"};
        };
        auto& controller = f.ready();
        const LinkState before = LinkState::Linked{"Анна", "anna@x", std::nullopt};
        showState(controller, {.link = before});
        // Records each change of signingOut; a sign-out must go true and then false, once.
        std::vector<bool> signingOut;
        controller.changed().connect([&] {
            if (signingOut.empty() || signingOut.back() != controller.signingOut())
                signingOut.push_back(controller.signingOut());
        });
        // unlink only starts the sign-out; the revocation request goes out when the main queue
        // runs.
        controller.unlink();
        EXPECT_TRUE(controller.signingOut()) << c.name;
        f.main.runPending();
        ASSERT_EQ(revocations.size(), 1u) << c.name;
        // The revocation carries the stored token as a bearer header.
        EXPECT_EQ(revocations[0].header("Authorization"), "Bearer tok-1") << c.name;
        EXPECT_EQ(signingOut, (std::vector<bool>{true, false})) << c.name;
        EXPECT_EQ(controller.link(), c.signedOut ? LinkState(LinkState::Unlinked{}) : before) << c.name;
        EXPECT_EQ(f.tokens->load().has_value(), !c.signedOut) << c.name;
        EXPECT_EQ(controller.api().token().has_value(), !c.signedOut) << c.name;
        EXPECT_EQ(controller.signOutProblem(), c.problem) << c.name;
        EXPECT_EQ(log.matching("link: "), std::vector<std::string>{c.logLine}) << c.name;
    }
}

// With no stored token, unlink finishes at once: Unlinked, no sign-out in progress, no request and
// no log line.
TEST(DeviceLinking, SignOutWithoutATokenAsksNobody) {
    LinkingFixture f;
    LogCapture log(f.data / "app");
    auto& controller = f.ready();
    showState(controller, {.link = LinkState::Linked{}});
    controller.unlink();
    EXPECT_EQ(controller.link(), LinkState(LinkState::Unlinked{}));
    EXPECT_FALSE(controller.signingOut());
    f.main.runPending();
    EXPECT_TRUE(f.deviceRequests().empty());
    EXPECT_TRUE(log.matching("link: ").empty());
}

// A sign-out at 6 s, after the first poll at 5 s, ends the sign-in: no further poll comes in the
// next 60 s, and the state is Unlinked.
TEST(DeviceLinking, SignOutEndsASignInUnderWay) {
    LinkingFixture f;
    f.tokens->save("tok-1");
    f.other = [](const HTTPRequest&) { return HTTPResponse{200, "{}"}; };
    auto& controller = f.linkFor(6s);
    controller.unlink();
    f.main.advance(60s);
    EXPECT_EQ(controller.link(), LinkState(LinkState::Unlinked{}));
    EXPECT_EQ(f.pollTimes, std::vector<double>{5});
}

// MARK: the account refresh

TEST(DeviceLinking, AccountRefreshAnswers) {
    struct Case {
        const char* name;
        HTTPResponse reply;
        LinkState link;
        std::optional<std::string> problem;
        bool tokenKept;
    };
    // A profile fills the Linked state and clears the old problem. A 401 unlinks with
    // refusedTokenText and removes the token, but leaves the old problem. A 503 keeps a Linked
    // state with empty fields and the token, and shows the server's error.
    const std::vector<Case> cases = {
        {"profile",
         {200, R"({"user":{"display_name":"Анна","email":"a@x"},"workspace":{"name":"W"}})"},
         LinkState::Linked{"Анна", "a@x", "W"},
         std::nullopt,
         true},
        {"refused token",
         {401, "{}"},
         LinkState::Unlinked{std::string(AppController::refusedTokenText)},
         "старая",
         false},
        {"service trouble",
         {503, R"({"error":"busy","message":"wait"})"},
         LinkState::Linked{},
         "сервер ответил 503 busy: wait",
         true},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        f.tokens->save("tok-1");
        f.other = [&](const HTTPRequest&) { return c.reply; };
        // make() builds the controller without starting it, so the refresh runs only once
        // startServices is called.
        auto& controller = f.make();
        showState(controller, {.link = LinkState::Linked{}, .serverProblem = "старая"});
        controller.startServices();
        f.main.runPending();
        EXPECT_EQ(controller.link(), c.link) << c.name;
        EXPECT_EQ(controller.serverProblem(), c.problem) << c.name;
        EXPECT_EQ(f.tokens->load().has_value(), c.tokenKept) << c.name;
    }
}

// While the refresh waits for the service, the user starts a sign-in or signs out (carried out to the
// end before the refresh's answer comes back): the answer changes nothing.
TEST(DeviceLinking, ALateRefreshIsIgnored) {
    struct Case {
        const char* name;
        std::function<void(AppController&)> meanwhile;
        LinkState expected; // a waiting state's expiry is not compared
    };
    // A sign-in started meanwhile stays Waiting on the default code, and a sign-out stays
    // Unlinked; the refresh's old name is never shown.
    const std::vector<Case> cases = {
        {"a sign-in runs", [](AppController& c) { c.startLinking(); },
         LinkState::Waiting{"ABCD-EFGH", verifyURL, SteadyTime{}, std::nullopt}},
        {"signed out", [](AppController& c) { c.unlink(); }, LinkState::Unlinked{}},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        f.tokens->save("tok-1");
        f.other = [&](const HTTPRequest& request) {
            if (request.method == "GET" && request.url.ends_with("/api/v1/device/self")) {
                // The action and the main queue run inside the refresh request, so both finish
                // before its reply returns.
                c.meanwhile(*f.controller);
                f.main.runPending();
                return HTTPResponse{200, R"({"user":{"name":"Старое имя"}})"};
            }
            return HTTPResponse{200, "{}"}; // the revocation
        };
        auto& controller = f.started();
        auto link = controller.link();
        // The expiry depends on when the code was issued, so it is zeroed on a copy before the
        // comparison.
        if (auto* waiting = std::get_if<LinkState::Waiting>(&link.value)) waiting->expires = SteadyTime{};
        EXPECT_EQ(link, c.expected) << c.name;
    }
}

// MARK: the service's pages

TEST(DeviceLinking, OnlyWebPagesAreOpened) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        std::vector<std::string> opened;
    };
    // Only http and https addresses are opened, and no address opens the lesson list. Anything
    // else is refused with one open: log line.
    const std::vector<Case> cases = {
        {"the lesson list", std::nullopt, {"open http://service.test/lessons/"}},
        {"a lesson card", "https://service.test/lessons/7", {"open https://service.test/lessons/7"}},
        {"a local file", "file:///etc/passwd", {}},
        {"a custom handler", "zoommtg://join?x=1", {}},
        {"not a URL", "lessons/7", {}},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        LogCapture log(f.data / "app");
        auto& controller = f.ready();
        controller.openInBrowser(c.url);
        EXPECT_EQ(f.linkEnv.calls, c.opened) << c.name;
        EXPECT_EQ(log.matching("open: ").size(), c.opened.empty() ? 1u : 0u) << c.name;
    }
}

TEST(DeviceLinking, LoginLink) {
    struct Case {
        const char* name;
        std::function<HTTPResponse()> reply;
        std::string opened;
        std::optional<std::string> problem;
    };
    // On success the returned link is opened. On no connection or a non-web address, the plain
    // login page opens instead and the reason becomes the server problem.
    const std::vector<Case> cases = {
        {"signed-in link",
         [] {
             return HTTPResponse{200, R"({"url":"https://service.test/login/?link=abc"})"};
         },
         "https://service.test/login/?link=abc", std::nullopt},
        {"no connection", []() -> HTTPResponse { throw TransportError("connection refused"); },
         "http://service.test/login/", "нет связи с сервером (connection refused)"},
        {"not a web address",
         [] {
             return HTTPResponse{200, R"({"url":"file:///etc/passwd"})"};
         },
         "http://service.test/login/", "непонятный ответ сервера: login-link: no url"},
    };
    for (const auto& c : cases) {
        LinkingFixture f;
        f.tokens->save("tok-1");
        f.other = [&](const HTTPRequest& request) {
            // Only login-link requests are answered; every other request gets 404.
            return request.url.ends_with("/api/v1/device/login-link") ? c.reply() : HTTPResponse{404, "{}"};
        };
        // The controller is made but not started, and linkEnv is attached by hand because ready()
        // is not used here.
        auto& controller = f.make();
        controller.setEnv(&f.linkEnv);
        controller.openLoginLink();
        f.main.runPending();
        EXPECT_EQ(f.linkEnv.calls, std::vector<std::string>{"open " + c.opened}) << c.name;
        EXPECT_EQ(controller.serverProblem(), c.problem) << c.name;
    }
}
