/*
 * Checks ReplyText, which turns the daemon's JSON replies into the text the command line prints.
 * Each test feeds parsed JSON, including wrong types, missing keys and non-object entries, and
 * compares the exact output. Throughout, a value that is missing or of the wrong type prints "?",
 * "-", 0 or nothing rather than failing. The last test checks that noSoundServer takes its reason
 * only from a track that is down now.
 */
#include "recorder/cli/ReplyText.h"
#include "recorder/core/Session.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;

namespace {

Json parse(const char* text) { return Json::parse(text); }

// The reply stays as text so that a failing expectation can print it.
struct Case {
    const char* reply;
    std::string expected;
};

} // namespace

// plain prints numbers in their shortest form: the float 48000.0 prints as "48000" and true as
// "1". Null, objects, arrays, missing keys and a reply that is not an object all give the
// fallback.
TEST(ReplyText, PlainValues) {
    const Json reply = parse(R"J({"s":"text","f":12.3,"i":-120,"z":48000.0,"t":true,"n":null,"o":{},"a":[1]})J");
    EXPECT_EQ(ReplyText::plain(reply, "s", "?"), "text");
    EXPECT_EQ(ReplyText::plain(reply, "f", "?"), "12.3");
    EXPECT_EQ(ReplyText::plain(reply, "i", "?"), "-120");
    EXPECT_EQ(ReplyText::plain(reply, "z", "?"), "48000");
    EXPECT_EQ(ReplyText::plain(reply, "t", "?"), "1");
    for (const char* key : {"n", "o", "a", "missing"}) EXPECT_EQ(ReplyText::plain(reply, key, "?"), "?") << key;
    EXPECT_EQ(ReplyText::plain(Json::array(), "s", "dflt"), "dflt");
}

TEST(ReplyText, StartStopAndResults) {
    // "ok" must be the boolean true; the string "yes" counts as a failure, and a missing "error"
    // prints "?". A successful reply without an id or dir prints "?" in their place.
    const std::vector<Case> starts{
        {R"J({"ok":true,"recording_id":"0f3c","dir":"/d/recordings/0f3c"})J", "recording 0f3c\n  dir /d/recordings/0f3c\n"},
        {R"J({"ok":true})J", "recording ?\n  dir ?\n"},
        {R"J({"ok":false,"error":"a recording is already running"})J", "error: a recording is already running\n"},
        {R"J({"ok":"yes"})J", "error: ?\n"},
    };
    for (const auto& c : starts) EXPECT_EQ(ReplyText::start(parse(c.reply)), c.expected) << c.reply;

    // Each gap prints its times with two decimals and its length as to minus from, for example
    // 15.25 − 12.5 = 2.75. A null detail leaves a trailing space. In the third gap the numeric
    // track prints empty, while the string "from" and the missing "to" print 0.00.
    const std::vector<Case> stops{
        {R"J({"ok":true,"duration_s":95.25,"chunks":8,"manifest":"/d/m.json","gaps":[
             {"track":"local_mic","from":12.5,"to":15.25,"reason":"device_change","detail":null},
             {"track":"remote_audio","from":0,"to":2,"reason":"track_late_start","detail":"stream not started yet"},
             {"track":7,"from":"x","reason":"sleep"}]})J",
         "stopped: 95.25 s, 8 chunks\n  manifest /d/m.json\n"
         "  gap local_mic 12.50\u201315.25 s (2.75 s) device_change \n"
         "  gap remote_audio 0.00\u20132.00 s (2.00 s) track_late_start stream not started yet\n"
         "  gap  0.00\u20130.00 s (0.00 s) sleep \n"},
        // Gaps that are not all objects print none.
        {R"J({"ok":true,"duration_s":1,"chunks":0,"manifest":"/m","gaps":[1,{}]})J", "stopped: 1 s, 0 chunks\n  manifest /m\n"},
        {R"J({"ok":false,"error":"not recording"})J", "error: not recording\n"},
    };
    for (const auto& c : stops) EXPECT_EQ(ReplyText::stop(parse(c.reply)), c.expected) << c.reply;

    // result ignores every key except ok and error.
    EXPECT_EQ(ReplyText::result(parse(R"J({"ok":true,"seconds":5})J")), "ok\n");
    EXPECT_EQ(ReplyText::result(parse(R"J({"ok":false,"error":"not recording"})J")), "error: not recording\n");
}

TEST(ReplyText, Status) {
    // Mic users print their bundle id, or "pid N" when it is null, with "(for X)" added when a
    // responsible_bundle_id is present. In the second reply, a recording_id alone adds the
    // recording line: missing counts print 0, a missing elapsed prints "?", and a missing
    // sleep_prevented prints false. A track with only a down_reason prints "?" and "-" for its
    // other fields.
    const std::vector<Case> cases{
        {R"J({"ok":true,"state":"idle","mic_permission":"authorized","recovered":[],"last_stop":null,
             "mic_users":[{"bundle_id":"zoom","pid":41},{"bundle_id":null,"pid":42},
                          {"bundle_id":"helper","pid":43,"responsible_bundle_id":"us.zoom.xos","responsible_pid":40}]})J",
         "state idle  mic permission authorized\n"
         "  mic in use by zoom\n  mic in use by pid 42\n  mic in use by helper (for us.zoom.xos)\n"},
        {R"J({"recording_id":"x","tracks":{"local_mic":{"down_reason":"stream_error"}}})J",
         "state ?  mic permission ?\n"
         "recording x  elapsed ? s  chunks 0  gaps 0  sleep prevented false\n"
         "  local_mic: ?  -  level ? dB  peak ? dB  chunk #? 0 s  down: stream_error \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplyText::status(parse(c.reply)), c.expected) << c.reply;
}

// The reply goes through dumpCompact and back, so the text is built from what the wire carries
// rather than from the in-memory objects. The mic's unset meters print -120. -30.23 becomes
// "-30.2" and -12.04 becomes "-12", with one decimal and no trailing zero; a true sleep_prevented
// prints "1" and a missing device prints "-".
TEST(ReplyText, StatusOfTheTracksTheEngineReports) {
    // The track objects as the engine makes them and the wire carries them: meters are doubles.
    TrackStatus mic;
    mic.state = TrackState::down;
    mic.chunkSeq = 1;
    mic.downReason = "device_change";
    mic.downDetail = "no default input on the sound server";
    TrackStatus remote;
    remote.track = TrackID::remoteAudio;
    remote.state = TrackState::recording;
    remote.device = "system audio (output: Speakers)";
    remote.levelDB = -30.23;
    remote.peakDB = -12.04;
    remote.chunkSeq = 2;
    remote.chunkSeconds = 1.5;
    Json reply = parse(R"J({"ok":true,"state":"recording","mic_permission":"authorized","recording_id":"ab12",
                            "elapsed_s":61.0,"chunks":4,"gaps":1,"sleep_prevented":true,"mic_users":[]})J");
    reply["tracks"] = Json{{"local_mic", mic.json()}, {"remote_audio", remote.json()}};
    EXPECT_EQ(ReplyText::status(Json::parse(dumpCompact(reply))),
              "state recording  mic permission authorized\n"
              "recording ab12  elapsed 61 s  chunks 4  gaps 1  sleep prevented 1\n"
              "  local_mic: down  -  level -120 dB  peak -120 dB  chunk #1 0 s  down: device_change no default input on the sound server\n"
              "  remote_audio: recording  system audio (output: Speakers)  level -30.2 dB  peak -12 dB  chunk #2 1.5 s\n");
}

// An empty array prints "nothing to recover". Each entry with a summary prints it followed by its
// string notes indented, with a blank line between entries. An entry without a summary prints
// nothing at all, and non-string notes are skipped.
TEST(ReplyText, RecoveryReports) {
    EXPECT_EQ(ReplyText::recover(Json::array()), "nothing to recover\n");
    EXPECT_EQ(ReplyText::recover(parse(R"J([
        {"summary":"a: recovered","notes":["chunk 3 was torn","tail lost"]},
        {"notes":"not a list"},
        {"summary":"c: abandoned","notes":[1]}])J")),
              "a: recovered\n  chunk 3 was torn\n  tail lost\n\nc: abandoned\n");
}

TEST(ReplyText, NoSoundServerOnlyWhenATrackSaysSo) {
    // Builds a recording reply from the two given track objects.
    auto status = [](Json mic, Json call) { return Json{{"state", "recording"}, {"tracks", {{"local_mic", mic}, {"remote_audio", call}}}}; };
    const Json recording{{"state", "recording"}};
    auto down = [](const char* detail) { return Json{{"state", "down"}, {"down_reason", "stream_error"}, {"down_detail", detail}}; };
    struct Case {
        const char* name;
        Json status;
        std::optional<std::string> reason;
    };
    // A reason is found only when a track whose state is "down" has a detail containing "cannot
    // connect to the sound server: ", and the reason is the text after it. The same words in a
    // recording track's stale detail do not count.
    const Case cases[] = {
        {"both tracks refused", status(down("cannot connect to the sound server: Connection refused"),
                                       down("create process tap failed: cannot connect to the sound server: Connection refused")),
         "Connection refused"},
        {"the tap's words only", status(recording, down("create process tap failed: cannot connect to the sound server: Timeout")),
         "Timeout"},
        {"down for another reason", status(down("no input device"), recording), std::nullopt},
        {"recording with the words in an old detail", status(Json{{"state", "recording"}, {"down_detail", "cannot connect to the sound server: x"}}, recording), std::nullopt},
        {"idle, no tracks", Json{{"state", "idle"}}, std::nullopt},
        {"tracks not an object", Json{{"tracks", 3}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = ReplyText::noSoundServer(c.status);
        // Only presence is compared exactly; when a reason is present, just the message prefix is
        // pinned.
        EXPECT_EQ(got.has_value(), c.reason.has_value()) << c.name;
        if (got && c.reason) {
            EXPECT_TRUE(got->starts_with("no sound server is reachable (" + *c.reason + "): ")) << c.name << ": " << *got;
        }
    }
}
