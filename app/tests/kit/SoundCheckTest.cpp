/*
 * Drives SoundCheck entirely from the test's thread, with two ManualExecutors on one ManualClock
 * standing for the main queue and the work queue. start hands the check to the work queue, where
 * the run seam records the helper path and seconds and returns whatever verdict currently yields.
 * The outcome reaches result() only once the main queue is pumped, and each visible state change
 * is counted through changed(). The tests cover refusing a second start, answering at once when
 * recording or installing, dropping a verdict whose unit is gone, and destruction stopping a
 * running check.
 */
#include "app/kit/recorder/SoundCheck.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using CheckResult = SelfTestRunner::Result;

namespace {

// The unit on manual executors: the test's thread pumps the main one and the work one.
struct SoundCheckFixture {
    ManualClock clock;
    ManualExecutor main{clock};
    ManualExecutor work{clock};
    std::vector<std::filesystem::path> helpers;
    std::vector<int> seconds;
    // Defaults to a passing verdict; tests that need another outcome replace it before start.
    std::function<CheckResult()> verdict = [] { return CheckResult{0, true, true, {}}; };
    std::unique_ptr<SoundCheck> check;
    int changes = 0;

    SoundCheckFixture() {
        main.runPending(); // the test's thread runs the main executor
        check = std::make_unique<SoundCheck>(SoundCheck::Seams{
            .main = main,
            .run = [this](const std::filesystem::path& helper, const std::filesystem::path&, int s, std::stop_token) {
                helpers.push_back(helper);
                seconds.push_back(s);
                return verdict();
            },
            .work = &work});
        check->changed().connect([this] { ++changes; });
    }
    SoundCheck::Request request() const { return {.helper = "/opt/m/recorder", .dataDir = "/d"}; }
};

} // namespace

TEST(SoundCheck, ShowsItsVerdictAndRunsOneAtATime) {
    SoundCheckFixture f;
    f.verdict = [] { return CheckResult{2, false, true, {"FAIL  microphone: no sound heard"}}; };
    f.check->start(f.request());
    EXPECT_TRUE(f.check->running());
    EXPECT_EQ(f.check->result(), std::nullopt);
    // The single change so far is the switch to running; the second start below is refused and
    // emits nothing.
    EXPECT_EQ(f.changes, 1);
    f.check->start(f.request()); // refused while one runs
    EXPECT_EQ(f.changes, 1);
    // This runs the seam, but running() stays true until the main queue delivers the verdict.
    f.work.runPending();
    EXPECT_TRUE(f.check->running()) << "the verdict arrives on the main executor";
    f.main.runPending();
    EXPECT_FALSE(f.check->running());
    EXPECT_EQ(f.check->result(), (CheckResult{2, false, true, {"FAIL  microphone: no sound heard"}}));
    EXPECT_EQ(f.helpers, std::vector<std::filesystem::path>{"/opt/m/recorder"});
    // The request sets no duration, so 15 is the value SoundCheck itself passes to the seam.
    EXPECT_EQ(f.seconds, std::vector<int>{15});
    EXPECT_EQ(f.changes, 2);

    // A seam that threw is a check without a verdict, its error the one line.
    f.verdict = []() -> CheckResult { throw std::runtime_error("no helper"); };
    f.check->start(f.request());
    f.work.runPending();
    f.main.runPending();
    EXPECT_EQ(f.check->result(), (CheckResult{1, std::nullopt, std::nullopt, {"no helper"}}));
}

TEST(SoundCheck, RefusedOrAnsweredAtOnceByWhatTheApplicationDoes) {
    struct Case {
        const char* name;
        bool recording, installing;
        std::optional<CheckResult> want;
        int changes;
    };
    const Case cases[] = {
        {"recording", true, false, CheckResult{1, std::nullopt, std::nullopt, {std::string(SoundCheck::recordingResultLine)}}, 1},
        {"installing an update", false, true, CheckResult{0, true, true, {"kept"}}, 0},
        {"both", true, true, CheckResult{0, true, true, {"kept"}}, 0},
    };
    for (const Case& c : cases) {
        SoundCheckFixture f;
        f.check->setResult(CheckResult{0, true, true, {"kept"}});
        // Resetting the count here drops setResult's own notification, so only what start does is
        // counted.
        f.changes = 0;
        auto request = f.request();
        request.recording = c.recording;
        request.installingUpdate = c.installing;
        f.check->start(request);
        // Both queues are pumped to show that nothing was queued at all.
        f.work.runPending();
        f.main.runPending();
        EXPECT_FALSE(f.check->running()) << c.name;
        // Installing an update wins over recording: the earlier result stays and no change is
        // emitted. Recording alone replaces the result with the recordingResultLine verdict and
        // emits one change.
        EXPECT_TRUE(f.helpers.empty()) << c.name;
        EXPECT_EQ(f.check->result(), c.want) << c.name;
        EXPECT_EQ(f.changes, c.changes) << c.name;
    }
}

TEST(SoundCheck, AVerdictAfterTheUnitWentIsDropped) {
    SoundCheckFixture f;
    f.check->start(f.request());
    f.work.runPending();
    // The unit goes after the seam ran but before the main queue delivered its reply.
    f.check.reset();
    f.main.runPending(); // the reply finds no unit
    // The count is still 1, from start only: the dropped verdict emitted nothing.
    EXPECT_EQ(f.changes, 1);

    SoundCheckFixture queued;
    queued.check->start(queued.request());
    // The unit goes while its check is still queued on the work executor.
    queued.check.reset();
    queued.work.runPending();
    EXPECT_TRUE(queued.helpers.empty()) << "a check not begun does not begin";
}

TEST(SoundCheck, GoingStopsItsCheckOnItsOwnQueueAndWaitsForIt) {
    ManualClock clock;
    ManualExecutor main{clock};
    main.runPending();
    std::mutex lock;
    std::condition_variable_any wake;
    bool began = false, ended = false;
    // No .work seam is given, so the check runs on SoundCheck's own queue on another thread.
    auto check = std::make_unique<SoundCheck>(SoundCheck::Seams{
        .main = main,
        .run = [&](const std::filesystem::path&, const std::filesystem::path&, int, std::stop_token stop) {
            std::unique_lock guard(lock);
            began = true;
            wake.notify_all();
            // The predicate is always false, so only the stop request ends this wait.
            wake.wait(guard, stop, [] { return false; });
            ended = stop.stop_requested();
            return CheckResult{};
        }});
    check->start({.helper = "/x", .dataDir = "/d"});
    {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return began; });
    }
    // The reset must request the stop and wait for the seam to return before it completes, so
    // ended is already set when it is read below.
    check.reset();
    std::lock_guard guard(lock);
    EXPECT_TRUE(ended) << "told to stop, and ended before the unit went";
}
