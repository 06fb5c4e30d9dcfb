/*
 * Drives UpdateGate with a manual clock, two manual executors and a fake HTTP transport. The tests
 * check when an installation may begin and how release checks are spaced and announced.
 * GateFixture builds the gate, counts changed() signals and records announced versions. The lesson
 * side's answer is the atRest field, returned by the lessonAtRest seam. answerChecks drains the
 * service queue and then the main executor, so a check sent through the transport is also answered
 * within one call.
 */
#include "app/kit/update/UpdateGate.h"

#include "kit/ServiceTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// The gate on manual executors, with the lesson side's answer in a field.
struct GateFixture {
    ManualClock clock;
    ManualExecutor main{clock};
    ManualExecutor serviceQ{clock};
    // Shared with the ServerAPI given to the gate, so tests set its handler and count the requests
    // it received.
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    bool atRest = true;
    std::vector<std::string> announced;
    int changes = 0;
    std::unique_ptr<UpdateGate> gate;

    GateFixture() {
        main.runPending(); // the test's thread runs the main executor
        gate = std::make_unique<UpdateGate>(
            UpdateGate::Seams{.main = main,
                              .serviceQ = serviceQ,
                              .api = std::make_shared<ServerAPI>("http://service.test", std::nullopt, transport),
                              .runningVersion = "1.4.0",
                              .lessonAtRest = [this](SteadyTime) { return atRest; }},
            UpdateGate::Effects{.announced = [this](const ServerAPI::Release& r) { announced.push_back(r.version); }});
        gate->changed().connect([this] { ++changes; });
    }
    // serviceQ is drained first so that whatever it leaves for main is run by the second call.
    void answerChecks() {
        serviceQ.runPending();
        main.runPending();
    }
};

} // namespace

// Each case feeds polled statuses at the given seconds, then asks at askedAt with a 60 s quiet
// period. Quiet at 0 s and 30 s opens at 60 s but not at 59 s. A busy status at 10 s restarts the
// quiet from 20 s, so 60 s is too soon. With no status, or with the lesson side not at rest,
// nothing opens.
TEST(UpdateGate, OpensOnlyAfterTheQuietPeriodWithTheLessonSideAtRest) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, int>> statuses; // quiet, at second
        bool atRest;
        int askedAt;
        bool opens;
    };
    const Case cases[] = {
        {"quiet long enough", {{true, 0}, {true, 30}}, true, 60, true},
        {"not yet", {{true, 0}, {true, 30}}, true, 59, false},
        {"the quiet starts over after a busy status", {{true, 0}, {false, 10}, {true, 20}}, true, 60, false},
        {"the lesson side not at rest", {{true, 0}}, false, 600, false},
        {"no status yet", {}, true, 600, false},
    };
    for (const auto& c : cases) {
        GateFixture f;
        const SteadyTime start = f.clock.uptime();
        for (const auto& [quiet, at] : c.statuses) f.gate->polled(quiet, start + std::chrono::seconds(at));
        f.atRest = c.atRest;
        EXPECT_EQ(f.gate->beginInstallation(start + std::chrono::seconds(c.askedAt), 60), c.opens) << c.name;
        EXPECT_EQ(f.gate->installing(), c.opens) << c.name;
        if (c.opens) {
            // While an installation is under way, a second beginInstallation fails even after the
            // quiet period.
            EXPECT_FALSE(f.gate->beginInstallation(start + 61s, 60)) << "once at a time";
        }
    }

    GateFixture f;
    f.gate->polled(true, f.clock.uptime());
    // unreachable after a quiet status cancels that quiet: an hour later the gate still stays
    // shut.
    f.gate->unreachable();
    EXPECT_FALSE(f.gate->beginInstallation(f.clock.uptime() + 3600s, 60)) << "a silent recorder is not quiet";
}

// Checks are 21600 s apart: a call at 21599 s sends nothing and one at 21600 s sends the second
// request. The announced effect fires once per version, and a found release older than the
// available one changes nothing.
TEST(UpdateGate, ChecksOncePerIntervalAndAnnouncesEachNewerVersionOnce) {
    GateFixture f;
    f.transport->setHandler([](const HTTPRequest&) { return HTTPResponse{200, R"({"version":"1.5.0"})"}; });
    const SteadyTime start = f.clock.uptime();
    f.gate->checkIfDue(start, {});
    f.gate->checkIfDue(start + 21599s, {});
    f.answerChecks();
    EXPECT_EQ(f.transport->requests().size(), 1u);
    EXPECT_EQ(f.announced, std::vector<std::string>{"1.5.0"});
    f.gate->checkIfDue(start + 21600s, {});
    f.answerChecks();
    EXPECT_EQ(f.transport->requests().size(), 2u);
    EXPECT_EQ(f.announced, std::vector<std::string>{"1.5.0"}) << "the same version is told once";
    ASSERT_TRUE(f.gate->available());
    EXPECT_EQ(f.gate->available()->version, "1.5.0");

    f.gate->releaseFound(ServerAPI::Release{"1.3.9", "", ""});
    EXPECT_EQ(f.gate->available()->version, "1.5.0") << "an older release is no news";

    // The application's updater checks itself: the own check stays off.
    f.gate->setManagesUpdates(true);
    f.gate->checkIfDue(start + 100000s, {});
    f.answerChecks();
    EXPECT_EQ(f.transport->requests().size(), 2u);

    // An answer arriving after the gate is gone is dropped.
    f.gate->setManagesUpdates(false);
    f.transport->setHandler([](const HTTPRequest&) { return HTTPResponse{200, R"({"version":"1.6.0"})"}; });
    f.gate->checkIfDue(start + 200000s, {});
    // The gate is destroyed while the 1.6.0 check is still pending; draining afterwards must
    // neither announce it nor touch the freed gate.
    f.gate.reset();
    f.answerChecks();
    EXPECT_EQ(f.announced, std::vector<std::string>{"1.5.0"});
}
