#pragma once
// Timelines of the lesson-control road, written once and run at two levels: on the fake clock against a
// scripted daemon (kit tests), and in real time against the real recorder and the stand-in of the service
// (contract tests). A level implements Road; a timeline says what happens and what must be seen.
#include "app/kit/AppController.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace morvaglint::app::test {

class Road {
public:
    virtual ~Road() = default;
    // A call application takes the microphone, or lets it go.
    virtual void callJoins() = 0;
    virtual void callLeaves() = 0;
    // Lets time pass until `condition` holds (checked on the main thread), at most `limit`.
    virtual bool until(const std::function<bool(AppController&)>& condition, Seconds limit) = 0;
    // What the user interface was told, in order: "proposeStart Zoom …", "autoRecordingStarted Zoom", …
    virtual std::vector<std::string> told() = 0;
    // How the recorder was asked to record and to stop: {"mode", "kinds" (the signals'), "ended_by"}.
    virtual Json detection(const std::string& recordingID) = 0;
};

// The entries of `told` that begin with one of `kinds`.
inline std::vector<std::string> toldOf(const std::vector<std::string>& told,
                                       const std::vector<std::string>& kinds) {
    std::vector<std::string> out;
    for (const auto& entry : told)
        for (const auto& kind : kinds)
            if (entry.starts_with(kind + " ")) {
                out.push_back(entry);
                break;
            }
    return out;
}

// A call holds the microphone: the start proposal, its countdown, the automatic recording; the call
// leaves: the stop proposal, its countdown, the stop. Returns the recording's id.
inline std::string automaticStartRoad(Road& road, const std::string& appName) {
    road.callJoins();
    EXPECT_TRUE(road.until([&](AppController& c) { return c.startProposal() == appName; }, Seconds(10)))
        << "no start proposal";
    EXPECT_TRUE(road.until([](AppController& c) { return c.machine().isRecording() && c.autoRecording(); },
                           Seconds(20)))
        << "no automatic recording after the countdown";
    std::string id;
    road.until(
        [&](AppController& c) {
            id = c.machine().currentRecordingID.value_or("");
            EXPECT_EQ(c.autoRecording()->appName, appName);
            EXPECT_FALSE(c.autoRecording()->confirmedByUser);
            EXPECT_FALSE(c.startProposal());
            return true;
        },
        Seconds(0));
    road.callLeaves();
    EXPECT_TRUE(road.until([&](AppController& c) { return c.stopProposal() == appName; }, Seconds(45)))
        << "no stop proposal";
    EXPECT_TRUE(road.until(
        [](AppController& c) {
            return !c.machine().isRecording() && c.machine().recorder &&
                   c.machine().recorder->state == RecorderState::idle;
        },
        Seconds(75)))
        << "not stopped after the countdown";

    const auto told = toldOf(road.told(), {"proposeStart", "autoRecordingStarted", "proposeStop"});
    const std::vector<std::string> expected = {"proposeStart " + appName, "autoRecordingStarted " + appName,
                                               "proposeStop " + appName};
    EXPECT_EQ(told.size(), expected.size()) << ::testing::PrintToString(told);
    for (size_t i = 0; i < std::min(told.size(), expected.size()); ++i)
        EXPECT_TRUE(told[i].starts_with(expected[i])) << told[i];
    EXPECT_EQ(road.detection(id), (Json{{"mode", "auto"},
                                        {"kinds", Json::array({"app_audio_input", "user_confirm"})},
                                        {"ended_by", "session_ended"}}));
    return id;
}

} // namespace morvaglint::app::test
