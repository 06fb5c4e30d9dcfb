// The lesson-control road's timelines on the fake clock, against the scripted daemon. The same timelines
// run against the real recorder and the stand-in service in the contract tests.
#include "kit/LessonRoad.h"

#include "kit/LessonTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// A Road driven by LessonFixture's virtual clock. A call taking the microphone is the scripted
// daemon listing a zoom process as a microphone user.
class FakeClockRoad : public Road {
public:
    explicit FakeClockRoad(LessonFixture& f) : f_(f) {}

    void callJoins() override { f_.holdMic({"zoom"}); }
    void callLeaves() override { f_.holdMic({}); }

    // One status a second, as the controller polls.
    bool until(const std::function<bool(AppController&)>& condition, Seconds limit) override {
        // The deadline is fixed once. The condition is checked before each step, so a limit of 0
        // checks it exactly once.
        const auto end = f_.clock.uptime() + std::chrono::duration_cast<SteadyTime::duration>(limit);
        while (!condition(f_.c())) {
            if (f_.clock.uptime() >= end) return false;
            // Each step is one second on the main executor, which gives one controller status per
            // step.
            f_.main.advance(1s);
        }
        return true;
    }

    std::vector<std::string> told() override {
        std::vector<std::string> out;
        for (const auto& entry : f_.journal)
            if (entry.starts_with("env: ")) out.push_back(entry.substr(5));
        return out;
    }

    // The id is ignored: the whole journal is scanned. A later start or stop overwrites earlier
    // values, and keys stay absent when no such request was made.
    Json detection(const std::string&) override {
        Json out = Json::object();
        for (const auto& entry : f_.requests()) {
            const Json request = Json::parse(entry.substr(std::string("request: ").size()));
            if (request.value("cmd", "") == "start") {
                out["mode"] = request.value("mode", "");
                out["kinds"] = Json::array();
                for (const auto& signal : request.value("signals", Json::array()))
                    out["kinds"].push_back(signal.value("kind", ""));
            }
            if (request.value("cmd", "") == "stop") out["ended_by"] = request.value("ended_by", "");
        }
        return out;
    }

private:
    LessonFixture& f_;
};

} // namespace

TEST(LessonRoad, AutomaticStartAndStopOfACall) {
    LessonFixture f;
    f.start();
    FakeClockRoad road(f);
    const std::string id = automaticStartRoad(road, "Zoom");
    // The daemon numbers recordings from 1, so the fixture's first automatic recording has the
    // first id.
    EXPECT_EQ(id, recordingID(1));
}
