/*
 * Checks how RecorderStatus reads a daemon status reply: each field is taken only when it is
 * present with the expected type, and otherwise falls back to its own default, independently of
 * the other fields. It also covers the field-by-field constructor, how micApps and micUsers
 * relate, and MicApp equality, hashing and labels.
 */
#include "app/kit/recorder/RecorderStatus.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace morvaglint::app;

TEST(RecorderStatus, AnEmptyObjectGivesTheDefaults) {
    // Any JSON that is not an object (array, null, bare string) gives the same defaults as an
    // empty object.
    for (const Json& json : {Json::object(), Json::array(), Json(nullptr), Json("idle")}) {
        RecorderStatus s(json);
        EXPECT_EQ(s, RecorderStatus()) << json;
        EXPECT_EQ(s.state, RecorderState::idle);
        // The defaults are idle for state and "unknown" for microphone permission.
        EXPECT_EQ(s.micPermission, "unknown");
        EXPECT_EQ(s.elapsed, 0);
        EXPECT_FALSE(s.recordingID || s.dir || s.startedAt || s.lastStopManifest);
        EXPECT_TRUE(s.micApps.empty() && s.tracks.empty() && s.recovered.empty());
    }
}

TEST(RecorderStatus, ReadsARecordingDaemonsReply) {
    auto json = Json::parse(R"({
        "ok": true, "state": "recording", "recording_id": "0f8c2a52-8e4b-4c1b-9b3a-2d6e1f7a9c40",
        "dir": "/d/recordings/0f8c", "started_at": "2024-03-05T10:20:30.250Z", "elapsed_s": 12.5,
        "chunks": 3, "gaps": 1, "sleep_prevented": true, "mic_permission": "authorized", "disk_low": true,
        "mic_users": [{"bundle_id": "us.zoom.xos", "pid": 4242, "responsible_bundle_id": "us.zoom.app",
                       "responsible_pid": 1}, {"pid": 77}],
        "tracks": {"local_mic": {"state": "recording", "device": "USB Mic", "level_db": -35.2, "peak_db": -3,
                                 "digital_silence_s": 0.5, "chunk_seq": 2},
                   "remote_audio": {"state": "down", "level_db": "-35", "down_reason": "device_change",
                                    "down_detail": "sink gone"}},
        "last_stop": {"manifest": "/d/recordings/old/manifest.json", "chunks": 4},
        "recovered": [{"outcome": "recovered", "manifest": "/d/recordings/r/manifest.json"},
                      {"outcome": "live", "recording_id": "x"}]})");
    RecorderStatus s(json);
    EXPECT_EQ(s.state, RecorderState::recording);
    EXPECT_EQ(s.recordingID, "0f8c2a52-8e4b-4c1b-9b3a-2d6e1f7a9c40");
    EXPECT_EQ(s.dir, "/d/recordings/0f8c");
    EXPECT_EQ(s.startedAt, ISO::date("2024-03-05T10:20:30.250Z"));
    EXPECT_EQ(s.elapsed, 12.5);
    EXPECT_EQ(s.chunks, 3);
    EXPECT_EQ(s.gaps, 1);
    EXPECT_EQ(s.micPermission, "authorized");
    EXPECT_TRUE(s.diskLow);
    // A mic_users entry with only a pid has no bundle id; responsible_pid is not kept, and only
    // the responsible bundle id becomes the third field.
    EXPECT_EQ(s.micApps, (std::vector<MicApp>{{"us.zoom.xos", 4242, "us.zoom.app"}, {std::nullopt, 77, std::nullopt}}));
    // micUsers lists the bare bundle id, or "pid N" when there is none, and leaves out the
    // responsible app that label() would add.
    EXPECT_EQ(s.micUsers(), (std::vector<std::string>{"us.zoom.xos", "pid 77"}));
    EXPECT_EQ(s.tracks.at("local_mic"),
              (RecorderStatus::Track{TrackState::recording, "USB Mic", -35.2, -3, 0.5, std::nullopt, std::nullopt}));
    EXPECT_EQ(s.tracks.at("remote_audio"),
              (RecorderStatus::Track{TrackState::down, std::nullopt, -120, -120, 0, "device_change", "sink gone"}));
    EXPECT_EQ(s.lastStopManifest, "/d/recordings/old/manifest.json");
    // Only the entry with outcome "recovered" is listed; the "live" entry, which has no manifest,
    // is left out.
    EXPECT_EQ(s.recovered, std::vector<std::string>{"/d/recordings/r/manifest.json"});
}

TEST(RecorderStatus, EachFieldFallsBackOnItsOwn) {
    struct Case { const char* json; RecorderStatus expected; };
    auto with = [](auto change) {
        RecorderStatus s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {R"({"chunks": 3.0, "gaps": 2.5})", with([](auto& s) { s.chunks = 3; })},
        {R"({"chunks": "3", "gaps": true, "elapsed_s": true})", RecorderStatus()},
        {R"({"elapsed_s": 7})", with([](auto& s) { s.elapsed = 7; })},
        {R"({"started_at": "2024-03-05T10:20:30Z"})",
         with([](auto& s) { s.startedAt = ISO::date("2024-03-05T10:20:30.000Z"); })},
        {R"({"started_at": "yesterday"})", RecorderStatus()},
        {R"({"state": 1, "mic_permission": null, "disk_low": 1})", RecorderStatus()},
        {R"({"mic_users": [{"bundle_id": "a"}, "b"]})", RecorderStatus()},
        {R"({"mic_users": [{"bundle_id": 5, "pid": 1.5}]})", with([](auto& s) { s.micApps = {MicApp()}; })},
        {R"({"tracks": {"local_mic": {}, "remote_audio": 3}})", RecorderStatus()},
        {R"({"tracks": []})", RecorderStatus()},
        {R"({"tracks": {"local_mic": {}}})", with([](auto& s) { s.tracks["local_mic"] = {}; })},
        {R"({"last_stop": null})", RecorderStatus()},
        {R"({"last_stop": {"manifest": 1}})", RecorderStatus()},
        {R"({"recovered": [{"manifest": "/m"}, 3]})", RecorderStatus()},
    };
    for (const auto& c : cases) EXPECT_EQ(RecorderStatus(Json::parse(c.json)), c.expected) << c.json;
}

TEST(RecorderStatus, FieldByFieldInitializerPrefersMicApps) {
    // Without the micApps argument, each user string becomes a MicApp with pid 0 and no
    // responsible app.
    auto fromUsers = RecorderStatus(RecorderState::idle, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, "authorized",
                                    {"us.zoom.xos"}, std::nullopt, false, {}, std::nullopt, {});
    EXPECT_EQ(fromUsers.micApps, (std::vector<MicApp>{{"us.zoom.xos", 0, std::nullopt}}));
    // When micApps is given, the user strings ("ignored") are not used at all.
    auto fromApps = RecorderStatus(RecorderState::idle, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, "authorized",
                                   {"ignored"}, std::vector<MicApp>{{std::nullopt, 9, "r"}}, false, {}, std::nullopt,
                                   {});
    EXPECT_EQ(fromApps.micApps, (std::vector<MicApp>{{std::nullopt, 9, "r"}}));
    EXPECT_EQ(fromApps.micUsers(), std::vector<std::string>{"pid 9"});
}

TEST(MicApp, EqualityAndHashCoverAllFields) {
    // There are five initializers; only the last repeats the first, which leaves four, so an empty
    // responsible id and a missing one count as different.
    std::unordered_set<MicApp> set{{"a", 1, std::nullopt}, {"a", 1, ""}, {std::nullopt, 1, std::nullopt},
                                   {"a", 2, std::nullopt}, {"a", 1, std::nullopt}};
    EXPECT_EQ(set.size(), 4u);
    // The hash also tells an empty bundle id apart from a missing one.
    EXPECT_NE(std::hash<MicApp>{}({"", 0, std::nullopt}), std::hash<MicApp>{}({std::nullopt, 0, std::nullopt}));
}

TEST(MicApp, LabelNamesTheProcessAndWhoItWorksFor) {
    EXPECT_EQ(MicApp("us.zoom.xos", 4, std::nullopt).label(), "us.zoom.xos");
    EXPECT_EQ(MicApp(std::nullopt, 77, std::nullopt).label(), "pid 77");
    EXPECT_EQ(MicApp("com.apple.WebKit.GPU", 5, "com.google.Chrome").label(),
              "com.apple.WebKit.GPU for com.google.Chrome");
    // Pid 0 is still printed, and " for" plus the responsible bundle id is added whenever one is
    // present.
    EXPECT_EQ(MicApp(std::nullopt, 0, "us.zoom.xos").label(), "pid 0 for us.zoom.xos");
}
