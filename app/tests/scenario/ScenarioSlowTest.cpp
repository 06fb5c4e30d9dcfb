// The scenarios that take minutes by their nature, through the harness: a recording past the 30 s chunk
// length, and call detection with its real 3 s, 10 s, 30 s and 60 s steps, driven by a call application
// that takes the virtual microphone and lets it go.
#include "scenario/ScenarioTesting.h"

#include <thread>

using namespace morvaglint::app;
using namespace morvaglint::app::test;

namespace {

// How long the call goes on once its recording has started.
constexpr auto callGoesOn = 3s;

} // namespace

// A 32-second recording crosses the 30 s chunk length once. Each of the two tracks therefore gives
// a full chunk and a short last one, four in all.
TEST(SlowScenario, RecordPastTheChunkLengthUploadsEveryChunk) {
    Harness h({.runs = {"--scenario record --seconds 32 --timeout 120"}, .token = true});
    ASSERT_EQ(h.finish(), 0);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    std::vector<Json> statuses;
    // Keeps only the periodic status events; the count below expects four over the 32 seconds.
    for (const Json& event : events)
        if (event.value("event", "") == "status") statuses.push_back(event);
    ASSERT_EQ(statuses.size(), 4u) << "at 0, 10, 20 and 30 s";
    EXPECT_GE(statuses.back()["status"]["chunks"].get<int>(), 2) << statuses.back().dump();
    const Json uploaded = first(events, "uploaded")["upload"];
    EXPECT_EQ(uploaded["server_complete"], true);
    EXPECT_EQ(uploaded["total"], 4) << "a full and a last chunk on each track";
    const std::string id = uploaded.value("recording_id", "");
    // Chunk names are the track followed by a six-digit index from zero. Each must exist in the
    // service's store under this recording and begin with the Ogg page signature OggS.
    for (const char* name : {"local_mic-000000.ogg", "local_mic-000001.ogg", "remote_audio-000000.ogg",
                             "remote_audio-000001.ogg"}) {
        const auto chunk = FileIO::readFile(h.work() / "service" / "chunks" / id / name);
        ASSERT_TRUE(chunk) << name;
        EXPECT_TRUE(chunk->starts_with("OggS")) << name;
    }
    EXPECT_FALSE(first(events, "done")["upload"]["lesson_status"].is_null());
}

TEST(SlowScenario, ACallIsRecordedStoppedWhenItEndsAndUploaded) {
    // No --seconds here: the recording ends because the call ends. The long timeout leaves room
    // for the detector's waiting steps.
    Harness h({.runs = {"--scenario autostart --timeout 240"}, .token = true});
    // Starts a call application that holds the microphone; resetting the handle ends the call.
    auto call = h.call();
    // The call goes on only once recording has begun; the wait for started gives up after 90 s.
    ASSERT_TRUE(h.until("started", 90s));
    std::this_thread::sleep_for(callGoesOn);
    call.reset(); // the call ends: the microphone is free
    ASSERT_EQ(h.finish(), 0);

    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    // status, notify and lesson_ready lines are left out because their number and place vary; the
    // remaining events must come in exactly this order.
    EXPECT_EQ(names(events, {"status", "notify", "lesson_ready"}),
              (std::vector<std::string>{"recorder", "autostart_on", "propose_start", "auto_recording",
                                        "started", "propose_stop", "stopped", "uploaded", "done", "exit"}));
    EXPECT_EQ(first(events, "propose_start")["app"], "Zoom");
    EXPECT_EQ(first(events, "propose_stop")["app"], "Zoom");
    const Json started = first(events, "started");
    EXPECT_EQ(started["mode"], "auto");
    const Json stopped = first(events, "stopped");
    EXPECT_EQ(stopped["by"], "detector");
    // The stop made by the detector must end the same recording that started automatically.
    EXPECT_EQ(stopped["recording_id"], started["recording_id"]);
    const Json status0 = first(events, "status");
    EXPECT_TRUE(status0.contains("upload")) << status0.dump();
    EXPECT_EQ(first(events, "uploaded")["upload"]["server_complete"], true);
    EXPECT_EQ(first(events, "uploaded")["upload"]["recording_id"], started["recording_id"]);
}

TEST(SlowScenario, CallSessionsCountTheCallsAndTheirUploads) {
    // With one lesson asked for, the run ends with sessions_done after that call's upload. The
    // list holds just that recording and no extra.
    Harness h({.runs = {"--scenario call-sessions --lessons 1 --timeout 240"}, .token = true});
    auto call = h.call("org.telegram.desktop");
    ASSERT_TRUE(h.until("rec_started", 90s));
    std::this_thread::sleep_for(callGoesOn);
    call.reset();
    ASSERT_EQ(h.finish(), 0);

    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    EXPECT_EQ(names(events, {"status", "notify", "lesson_ready"}),
              (std::vector<std::string>{"recorder", "autostart_on", "propose_start", "auto_recording",
                                        "rec_started", "propose_stop", "rec_stopped", "uploaded", "done",
                                        "sessions_done", "exit"}));
    const Json started = first(events, "rec_started");
    EXPECT_EQ(started["app"], "Telegram");
    EXPECT_EQ(first(events, "autostart_on")["lessons"], 1);
    // Unlike the autostart scenario, the first status here carries no upload field.
    EXPECT_EQ(first(events, "status").contains("upload"), false);
    const Json done = first(events, "sessions_done");
    EXPECT_EQ(done["recordings"], Json::array({started["recording_id"]}));
    EXPECT_EQ(done["extra"], false);
}

TEST(SlowScenario, LinkingWhenTheServiceRefusesToIssueACode) {
    // The fault control makes the service answer the authorize request with a 500 error, so no
    // user code is ever issued and the run exits with 1.
    Harness h({.runs = {"--scenario link"},
               .controls = {{"POST", "faults",
                             R"({"path": "^/api/v1/device/authorize$", "action": "respond", "status": 500,
                                 "body": {"error": "internal", "message": "boom"}})"}}});
    ASSERT_EQ(h.finish(), 1);
    int status = -1;
    const auto events = h.run(0, &status);
    expectWellFormed(events, status);
    EXPECT_EQ(names(events), (std::vector<std::string>{"recorder", "error", "exit"}));
    const Json error = first(events, "error");
    EXPECT_EQ(error["what"], "link");
    // Only the start of the link phase text is compared, so what follows the message prefix may
    // vary.
    EXPECT_TRUE(error.value("link", "").starts_with(R"(unlinked(Optional("Не получилось: )")) << error.dump();
}
