/*
 * Checks that RecorderControl turns each command into the JSON request the recorder daemon reads,
 * and that replies become values or RecorderError text. ScriptedControl stands in for the
 * transport: request() records every request in `sent` and returns whatever the test's `answer`
 * function gives back. failure() runs a call and returns the RecorderError's description, so tests
 * can compare error texts as strings. Every test builds its own ScriptedControl, so no state
 * carries over between tests.
 */
#include "app/kit/recorder/RecorderClient.h"

#include <gtest/gtest.h>

#include <functional>

using namespace morvaglint::app;
using namespace std::chrono_literals;

namespace {

// Hands each request to `answer` and keeps it.
struct ScriptedControl : RecorderControl {
    // Must be set before the first call, since calling an empty std::function throws
    // std::bad_function_call.
    std::function<Json(const Json&)> answer;
    // Kept in call order, so a whole command sequence can be compared with one equality check.
    std::vector<Json> sent;
    // The timeout is ignored, and the request is recorded before `answer` runs, so it is kept even
    // when `answer` throws.
    Json request(const Json& request, std::chrono::milliseconds) override {
        sent.push_back(request);
        return answer(request);
    }
    // Left empty so that no daemon process is started.
    void ensureDaemon() override {}
};

// Only RecorderError is caught, so any other exception still fails the test; "(no error)" matches
// no expected text, so a call that does not throw fails the comparison.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const RecorderError& error) {
        return error.description();
    }
    return "(no error)";
}

} // namespace

// "IDLE" shows that parsing is case-sensitive, and "unknown" shows that the unknown state has no
// word that parses to it.
TEST(RecorderProtocol, StateWordsParseToTheirEnumOnly) {
    for (RecorderState state : {RecorderState::idle, RecorderState::recording, RecorderState::paused})
        EXPECT_EQ(parseRecorderState(rawValue(state)), state);
    for (std::string_view word : {"unknown", "IDLE", "", "stopping", "busy"})
        EXPECT_EQ(parseRecorderState(word), std::nullopt) << word;
}

TEST(RecorderProtocol, AStateWordOfAnotherRecorderIsNeitherIdleNorRecording) {
    // RecorderStatus reads an unrecognised state word as unknown, while statedState below gives
    // nullopt for the same word.
    EXPECT_EQ(RecorderStatus(Json{{"state", "stopping"}}).state, RecorderState::unknown);
    // Only a missing or mistyped state reads as idle, as every other missing field reads as its default.
    EXPECT_EQ(RecorderStatus(Json{{"state", nullptr}}).state, RecorderState::idle);

    struct Case { Json reply; std::optional<RecorderState> stated; };
    const Case cases[] = {{Json{{"state", "idle"}}, RecorderState::idle},
                          {Json{{"state", "paused"}}, RecorderState::paused},
                          {Json::object(), std::nullopt},
                          {Json{{"state", nullptr}}, std::nullopt},
                          {Json{{"state", 1}}, std::nullopt},
                          {Json{{"state", "stopping"}}, std::nullopt}};
    // statedState gives a value only for a string that parses; a missing, null, numeric or
    // unrecognised state gives nullopt.
    for (const auto& c : cases) EXPECT_EQ(statedState(c.reply), c.stated) << c.reply;
}

// The expected requests show snake_case keys, and a signal with no app leaves out the "app" key
// instead of writing null.
TEST(RecorderProtocol, RequestsAsTheDaemonReadsThem) {
    ScriptedControl control;
    control.answer = [](const Json& request) {
        // Start gets a recording_id, because start refuses an ok reply that lacks one.
        return request["cmd"] == "start" ? Json{{"ok", true}, {"recording_id", "r1"}} : Json{{"ok", true}};
    };
    // The .250 fraction checks that signal times are written back with millisecond precision.
    const WallTime at = *ISO::date("2024-03-05T10:20:30.250Z");
    control.start({.role = "teacher",
                   .language = "es",
                   .mode = "auto",
                   .appVersion = "1.2",
                   .appBuild = "7",
                   .startSignals = {StartSignal{StartSignal::Kind::appAudioInput, at, "zoom", "holds"}.toJSON(),
                                    StartSignal{StartSignal::Kind::menuButton, at, std::nullopt, "menu"}.toJSON()}},
                  1s);
    control.stop({.endedBy = "session_ended"}, 1s);
    control.pause(1s);
    control.resume(1s);
    control.status(1s);
    control.quit(1s);
    const std::vector<Json> expected{
        Json::parse(R"({"cmd": "start", "role": "teacher", "language": "es", "mode": "auto", "app_version": "1.2",
                        "app_build": "7", "signals": [
                        {"kind": "app_audio_input", "at": "2024-03-05T10:20:30.250Z", "app": "zoom", "detail": "holds"},
                        {"kind": "menu_button", "at": "2024-03-05T10:20:30.250Z", "detail": "menu"}]})"),
        Json{{"cmd", "stop"}, {"ended_by", "session_ended"}},
        Json{{"cmd", "pause"}},
        Json{{"cmd", "resume"}},
        Json{{"cmd", "status"}},
        Json{{"cmd", "quit"}},
    };
    EXPECT_EQ(control.sent, expected);
}

// Error text is chosen in this order: the daemon's "error" string when ok is not true, then the
// command's own fallback text, then a transport RecorderError passed on unchanged.
TEST(RecorderProtocol, EachCallThrowsTheDaemonsOwnRefusal) {
    using Call = std::function<void(RecorderControl&)>;
    struct Case { const char* name; Call call; const char* otherwise; };
    const Case cases[] = {
        {"start", [](RecorderControl& c) { c.start({}, 1s); }, "recorder refused to start"},
        {"stop", [](RecorderControl& c) { c.stop({}, 1s); }, "recorder refused to stop"},
        {"pause", [](RecorderControl& c) { c.pause(1s); }, "pause failed"},
        {"resume", [](RecorderControl& c) { c.resume(1s); }, "resume failed"},
        {"status", [](RecorderControl& c) { c.status(1s); }, "status failed"},
        {"quit", [](RecorderControl& c) { c.quit(1s); }, "quit failed"},
    };
    for (const auto& c : cases) {
        ScriptedControl control;
        // The same control is reused for every reply of a case; only `answer` is replaced.
        control.answer = [](const Json&) { return Json{{"ok", false}, {"error", "disk full: 12 MB free"}}; };
        EXPECT_EQ(failure([&] { c.call(control); }), "disk full: 12 MB free") << c.name;
        // No text of its own, or an "ok" that is not true: the command's own words.
        for (const Json& reply : {Json{{"ok", false}}, Json{{"ok", "true"}}, Json::object(), Json{{"error", 5}}}) {
            // The string "true" does not count as ok, and a non-string "error" such as 5 falls
            // back to the command's text.
            control.answer = [reply](const Json&) { return reply; };
            EXPECT_EQ(failure([&] { c.call(control); }), c.otherwise) << c.name << " " << reply;
        }
        // No answer at all: the client's error, unchanged.
        control.answer = [](const Json&) -> Json { throw RecorderError("no answer from the recorder"); };
        EXPECT_EQ(failure([&] { c.call(control); }), "no answer from the recorder") << c.name;
    }
}

TEST(RecorderProtocol, RepliesReadWhatTheCallerUses) {
    ScriptedControl control;
    // A start the daemon calls good but names no recording is no start.
    control.answer = [](const Json&) { return Json{{"ok", true}, {"dir", "/d"}}; };
    // A reply with ok true but no recording_id fails like a refusal, even though it carries a dir.
    EXPECT_EQ(failure([&] { control.start({}, 1s); }), "recorder refused to start");
    control.answer = [](const Json&) { return Json{{"ok", true}, {"recording_id", "r1"}}; };
    const StartReply started = control.start({}, 1s);
    EXPECT_EQ(started.recordingID, "r1");
    // A missing dir reads as an empty string, not as an error.
    EXPECT_EQ(started.dir, "");

    control.answer = [](const Json&) {
        return Json{{"ok", true}, {"chunks", 4}, {"duration_s", 12.25}, {"manifest", "/m"}};
    };
    // The chunk count and duration_s are formatted as they are, so 4 and 12.25 give "4 chunks,
    // 12.25 s".
    EXPECT_EQ(control.stop({}, 1s).summary(), "4 chunks, 12.25 s");
    control.answer = [](const Json&) { return Json{{"ok", true}, {"chunks", "4"}}; };
    // The string "4" is not a number and duration_s is missing, so both places show "?".
    EXPECT_EQ(control.stop({}, 1s).summary(), "? chunks, ? s");

    control.answer = [](const Json&) { return Json{{"ok", true}, {"state", "recording"}, {"chunks", 3}}; };
    const RecorderStatus status = control.status(1s);
    EXPECT_EQ(status.state, RecorderState::recording);
    EXPECT_EQ(status.chunks, 3);

    EXPECT_EQ(PingReply::fromJSON(Json{{"ok", true}, {"pid", 42}})->pid, 42);
    EXPECT_EQ(PingReply::fromJSON(Json{{"ok", true}})->pid, std::nullopt);
    // With ok false, no reply is produced even though a pid is present; with ok true, a missing
    // pid reads as nullopt.
    EXPECT_FALSE(PingReply::fromJSON(Json{{"ok", false}, {"pid", 42}}));
}
