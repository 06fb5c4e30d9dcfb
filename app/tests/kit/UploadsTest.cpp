#include "app/kit/upload/Uploads.h"

#include "kit/ServiceTesting.h"
#include "kit/TestSupport.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// The unit on manual executors; its pump loop on its own thread runs the scripted outcomes, then waits
// until the unit stops it. `ran()` returns once every outcome has been handed to the main executor.
struct UploadsFixture {
    TempDir data;
    ManualClock clock;
    ManualExecutor main{clock};
    ManualExecutor uploadsQ{clock};
    ManualExecutor serviceQ{clock};
    std::vector<PumpOutcome> script;
    std::vector<std::string> effects;

    std::mutex lock;
    std::condition_variable_any idle;
    size_t next = 0;
    bool done = false;
    std::vector<UploadPump::Duration> waits;

    std::unique_ptr<Uploads> uploads;

    UploadsFixture() {
        main.runPending(); // the test's thread runs the main executor
        auto api = std::make_shared<ServerAPI>("http://service.test", std::nullopt, std::make_shared<FakeTransport>());
        auto queue = std::make_shared<UploadQueue>(data / "app/uploads.json", data / "recordings", api);
        Uploads::Seams seams{
            .main = main,
            .uploadsQ = uploadsQ,
            .serviceQ = serviceQ,
            .pumpRun = [this](std::stop_token) {
                std::lock_guard hold(lock);
                return script.at(next++);
            },
            .pumpWait = [this](UploadPump::Duration duration, Flag&, std::stop_token stop) {
                std::unique_lock hold(lock);
                waits.push_back(duration);
                if (next < script.size()) return;
                done = true;
                idle.notify_all();
                idle.wait(hold, stop, [] { return false; });
            },
        };
        Uploads::Effects said{
            .lessonReady = [this](const UploadItem& item) { effects.push_back("ready " + item.recordingID); },
            .serverProblem = [this](std::optional<std::string> problem) {
                effects.push_back("problem " + problem.value_or("none"));
            },
            .tokenRefused = [this] { effects.push_back("token refused"); },
        };
        uploads = std::make_unique<Uploads>(queue, std::move(seams), std::move(said));
    }

    void ran() {
        std::unique_lock hold(lock);
        idle.wait(hold, [this] { return done; });
    }
};

} // namespace

TEST(Uploads, WhatARunMeansToTheRestArrivesOnTheMainExecutor) {
    UploadsFixture f;
    f.script = {PumpOutcome::retry(3, "нет связи с сервером"), PumpOutcome::working(), PumpOutcome::unauthorized(),
                PumpOutcome::idle()};
    f.uploads->setRecording(true);
    f.uploads->startPumping();
    f.ran();
    EXPECT_TRUE(f.effects.empty()) << "told only on the main executor";
    f.main.runPending();
    EXPECT_EQ(f.effects, (std::vector<std::string>{"problem нет связи с сервером", "problem none", "token refused",
                                                   "problem none"}));
    // The loop's idle wait follows what the lesson says.
    EXPECT_EQ(f.waits, (std::vector<UploadPump::Duration>{3s, 5s, 30s, 5s}));
}

TEST(Uploads, NothingRunsOnceTheUnitIsGone) {
    UploadsFixture f;
    f.script = {PumpOutcome::unauthorized()};
    f.uploads->start(WallTime{});
    f.uploads->startPumping();
    f.ran();
    f.uploads->enqueue("00000000-0000-4000-8000-000000000001", (f.data / "recordings/x").string());
    f.uploads.reset(); // stops and joins the loop
    f.uploadsQ.runPending(); // the queue's own work still runs; what it tells the unit is dropped
    f.main.runPending();
    EXPECT_TRUE(f.effects.empty());
}
