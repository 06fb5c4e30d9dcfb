/*
 * Checks the upload pump in two parts. waitAfter is a pure rule that turns a pump outcome and the
 * recording state into the next delay. run loops: it pumps the queue, reports the outcome, then
 * waits, until its stop token fires. Hooks replace the recording check, the outcome report and the
 * wait, so a test can count passes, sign in between them and stop the loop. The last test keeps
 * the default wait on a real Flag to see a kick end that wait early.
 */
#include "app/kit/upload/UploadPump.h"

#include "kit/ServiceTesting.h"
#include "kit/TestSupport.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

// Retry delays are rounded up to a whole quarter second, with a floor of half a second: 3.1 s is
// 12.4 quarters, rounded up to 13, so 3250 ms. 0, 0.1 and 0.5 all give 500 ms, and 8 s and 360 s
// pass unchanged. Idle waits 5 s while recording and 30 s otherwise; unauthorized waits 30 s even
// while recording.
TEST(UploadPump, WaitsByOutcomeInWholeQuarterSeconds) {
    struct Case {
        PumpOutcome outcome;
        bool recording;
        UploadPump::Duration wait;
    };
    const std::vector<Case> cases = {
        {PumpOutcome::idle(), true, 5s},
        {PumpOutcome::idle(), false, 30s},
        {PumpOutcome::working(), false, 5s},
        {PumpOutcome::unauthorized(), true, 30s},
        {PumpOutcome::retry(0.1, "x"), false, 500ms},
        {PumpOutcome::retry(0, "x"), false, 500ms},
        {PumpOutcome::retry(0.5, "x"), false, 500ms},
        {PumpOutcome::retry(3.1, "x"), false, 3250ms},
        {PumpOutcome::retry(8, "x"), false, 8s},
        {PumpOutcome::retry(360, "x"), false, 360s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UploadPump::waitAfter(c.outcome, c.recording), c.wait)
            << static_cast<int>(c.outcome.kind) << " " << c.outcome.after;
    }
}

TEST(UploadPump, RunsTheQueueAndWaitsUntilStopped) {
    TempDir data;
    // With no token, the first pass ends as unauthorized before it sends any request.
    auto api = std::make_shared<ServerAPI>("http://service.test", std::nullopt, std::make_shared<FakeTransport>());
    UploadQueue queue(data / "app/uploads.json", data / "recordings", api);
    // The folder has no manifest, so once signed in each pass finds the item but cannot finish it.
    queue.enqueue("00000000-0000-4000-8000-000000000001", (data / "recordings/x").string());
    Flag kick;
    std::stop_source stop;
    std::vector<UploadPump::Duration> waits;
    std::vector<PumpOutcome::Kind> outcomes;
    bool recording = false;
    UploadPump::Hooks hooks;
    hooks.isRecording = [&] { return recording; };
    hooks.onOutcome = [&](const PumpOutcome& outcome) { outcomes.push_back(outcome.kind); };
    // The first wait signs in and the third requests stop, so run makes three passes.
    hooks.wait = [&](UploadPump::Duration duration, Flag&, std::stop_token) {
        waits.push_back(duration);
        if (waits.size() == 1) api->setToken("token"); // signed in: the next run has work to do
        if (waits.size() == 3) stop.request_stop();
    };
    UploadPump::run(queue, kick, stop.get_token(), hooks);
    // No token, then a step that finds no manifest yet (working), twice.
    EXPECT_EQ(outcomes, (std::vector<PumpOutcome::Kind>{PumpOutcome::Kind::unauthorized, PumpOutcome::Kind::working,
                                                        PumpOutcome::Kind::working}));
    // 30 s follows unauthorized while not recording; 5 s follows each working pass.
    EXPECT_EQ(waits, (std::vector<UploadPump::Duration>{30s, 5s, 5s}));
}

TEST(UploadPump, AKickSetBeforeTheWaitEndsIt) {
    // The default wait on the real flag: a kick made during the run ends the following wait at once.
    TempDir data;
    auto api = std::make_shared<ServerAPI>("http://service.test", std::nullopt, std::make_shared<FakeTransport>());
    UploadQueue queue(data / "app/uploads.json", data / "recordings", api);
    Flag kick;
    std::stop_source stop;
    int runs = 0;
    UploadPump::Hooks hooks;
    hooks.onOutcome = [&](const PumpOutcome&) {
        // The fifth outcome stops the loop without a kick, so only four waits follow a kick.
        if (++runs == 5) {
            stop.request_stop();
            return;
        }
        kick.set(); // as a new chunk would, while the run goes on
    };
    const auto start = std::chrono::steady_clock::now();
    UploadPump::run(queue, kick, stop.get_token(), hooks);
    EXPECT_EQ(runs, 5);
    // Four idle waits of 30 s would take two minutes, so a run under 10 s shows each wait ended on
    // the kick set just before it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "four 30 s idle waits cut short";
    EXPECT_FALSE(kick.takeIfSet()) << "each kick is taken by the wait it ended";
}
