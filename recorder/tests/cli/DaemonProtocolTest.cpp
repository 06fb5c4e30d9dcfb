// Requests and their replies, straight through Daemon::handle, over a controller without devices.
#include "recorder/cli/Daemon.h"
#include "recorder/cli/EventJSON.h"

#include "TempDir.h"
#include "core/TestFiles.h"
#include "cli/FakeCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace morvaglint::recorder;
using morvaglint::recorder::testing::readText;
using morvaglint::recorder::fixtures::FakeCapture;
using morvaglint::recorder::fixtures::TempDir;

namespace {

// The exact text the daemon writes: sorted keys, integers stay integers.
std::string wire(const Json& value) { return dumpCompact(value); }
// Parses the expected text and dumps it again, so both sides of a comparison go through the same
// serializer and key order in the literals below does not matter. For example, the literal
// {"ok":true,"pid":$PID,"version":"0.1.0"} and a reply built in any key order give the same text.
// Every expected literal must be valid JSON, or the parse throws.
std::string wire(const std::string& text) { return dumpCompact(Json::parse(text)); }

// Replaces every occurrence, resuming the search after the inserted text so a replacement that
// contains the searched text is not matched again. For example, turning {"chunks" into
// {"ok":true,"chunks" in stopObject happens once: the next search starts past the inserted text.
std::string replace(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// A fresh daemon per use, over its own temporary directory, fake controller and log file. Members
// are built in declaration order, so the log descriptor is open before the daemon that writes to
// it is constructed.
struct Handler {
    TempDir dir;
    FakeCapture fake;
    std::filesystem::path logPath = dir.path / "log";
    // Append mode keeps every log line the daemon writes, and close-on-exec keeps the descriptor
    // out of any child processes.
    int logFD = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Daemon daemon{dir.path / "data", fake, logFD};

    ~Handler() { ::close(logFD); }
    // Requests are parsed before they reach handle, so this helper only sends well-formed JSON;
    // malformed lines are exercised over the real socket in the process tests.
    Json ask(const std::string& request) { return daemon.handle(Json::parse(request), -1); }
    // Rereads the whole log each time, so callers see everything written so far.
    std::string log() { return readText(logPath); }
};

// The reply every accepted start gets from the fake controller; only the recorded call text
// differs between those cases.
const std::string started = R"({"ok":true,"recording_id":"rec-1","dir":"/data/recordings/rec-1"})";
// The call the fake records for a start that gives nothing usable: student, es, manual, version
// 0.1.0, no build ("-") and no signals.
const std::string defaults = "start role=student lang=es mode=manual version=0.1.0 build=- signals=";
const std::string stopObject =
    R"({"chunks":4,"duration_s":61.235,"manifest":"/data/recordings/rec-1/manifest.json","gaps":[)"
    R"({"track":"local_mic","from":12.5,"to":15.25,"reason":"device_change","detail":null},)"
    R"({"track":"remote_audio","from":0.0,"to":1.5,"reason":"track_late_start","detail":"late"}]})";
// The successful stop reply is the stop object with ok added. Because wire re-sorts keys, it does
// not matter where ok is inserted.
const std::string stopReply = replace(stopObject, R"({"chunks")", R"({"ok":true,"chunks")");
// The j delimiter is needed because the message contains ")" followed by a quote, which would end
// a plain raw string.
const std::string autoRefused =
    R"j({"ok":false,"error":"auto start needs app_audio_input + schedule_window or user_confirm (no hidden recordings)"})j";

// One request run against a fresh handler; the controller state is set first, then the reply and
// the controller calls are checked exactly.
struct Case {
    const char* request;
    bool recording;          // the controller's state before the request
    std::string reply;       // exact, "$PID" standing for the process id
    // Empty means the request must not reach the controller at all, as with every rejected start
    // or stop.
    std::string call = "";   // what reached the controller, if anything
};

// Grouped by command. Among the start cases, a request that breaks both the role and the language
// rule reports the role, which shows the order of the checks. Fields of the wrong type take their
// defaults instead of failing.
const Case cases[] = {
    {R"({"cmd":"ping"})", false, R"({"ok":true,"pid":$PID,"version":"0.1.0"})"},
    {R"({})", false, R"j({"ok":false,"error":"unknown cmd (none)"})j"},
    {R"({"cmd":5})", false, R"j({"ok":false,"error":"unknown cmd (none)"})j"},
    {R"({"cmd":"PING"})", false, R"({"ok":false,"error":"unknown cmd PING"})"},
    {R"({"cmd":"status"})", false,
     R"({"ok":true,"state":"idle","mic_permission":"authorized","mic_users":[],"recovered":[],"last_stop":null})"},
    {R"({"cmd":"status"})", true,
     R"({"ok":true,"state":"recording","recording_id":"rec-1","chunks":0,"elapsed_s":1.5,"recovered":[],"last_stop":null})"},

    // start: defaults, wrong types fall back, checks in the order role, language, mode
    {R"({"cmd":"start"})", false, started, defaults},
    {R"({"cmd":"start","role":3,"language":[],"mode":null,"app_build":5,"app_version":1})", false, started, defaults},
    {R"({"cmd":"start","role":"teacher","language":"pt-BR","app_version":"1.2.3","app_build":"77"})", false, started,
     "start role=teacher lang=pt-BR mode=manual version=1.2.3 build=77 signals="},
    {R"({"cmd":"start","role":"Teacher"})", false, R"({"ok":false,"error":"role must be student or teacher"})"},
    {R"({"cmd":"start","role":"","language":"ES"})", false, R"({"ok":false,"error":"role must be student or teacher"})"},
    {R"({"cmd":"start","language":"zh-Hant-TW"})", false, started, replace(defaults, "lang=es", "lang=zh-Hant-TW")},
    {R"({"cmd":"start","language":"yue"})", false, started, replace(defaults, "lang=es", "lang=yue")},
    {R"({"cmd":"start","language":"ES"})", false, R"({"ok":false,"error":"language must be a BCP 47 tag like es"})"},
    {R"({"cmd":"start","language":"e"})", false, R"({"ok":false,"error":"language must be a BCP 47 tag like es"})"},
    {R"({"cmd":"start","language":"es_ES"})", false, R"({"ok":false,"error":"language must be a BCP 47 tag like es"})"},
    {R"({"cmd":"start","language":"es-"})", false, R"({"ok":false,"error":"language must be a BCP 47 tag like es"})"},
    {R"({"cmd":"start","language":"abcd"})", false, R"({"ok":false,"error":"language must be a BCP 47 tag like es"})"},
    {R"({"cmd":"start","language":"es-abcdefghi"})", false,
     R"({"ok":false,"error":"language must be a BCP 47 tag like es"})"},
    {R"({"cmd":"start","language":"es","mode":"Auto"})", false, R"({"ok":false,"error":"mode must be manual or auto"})"},

    // the auto rule, and what becomes of the signals
    {R"({"cmd":"start","mode":"auto","signals":[{"kind":"app_audio_input","app":"us.zoom"},{"kind":"user_confirm","detail":"countdown"}]})",
     false, started, "start role=student lang=es mode=auto version=0.1.0 build=- signals=app_audio_input@us.zoom,user_confirm(countdown)"},
    {R"({"cmd":"start","mode":"auto","signals":[{"kind":"schedule_window"},{"kind":"app_audio_input"}]})", false,
     started, "start role=student lang=es mode=auto version=0.1.0 build=- signals=schedule_window,app_audio_input"},
    {R"({"cmd":"start","mode":"auto","signals":[{"kind":"app_audio_input"}]})", false, autoRefused},
    {R"({"cmd":"start","mode":"auto"})", false, autoRefused},
    {R"({"cmd":"start","mode":"auto","signals":[{"kind":"app_audio_input"},{"kind":"user_confirm"},5]})", false,
     autoRefused},
    {R"({"cmd":"start","mode":"auto","signals":[{"kind":"app_audio_input"},{"detail":"no kind"},{"kind":7},{"kind":"user_confirm","at":"2026-01-02T03:04:05.678Z"}]})",
     false, started, "start role=student lang=es mode=auto version=0.1.0 build=- signals=app_audio_input,user_confirm at fixed"},
    {R"({"cmd":"start","signals":"menu_button"})", false, started, defaults},
    {R"({"cmd":"start"})", true, R"({"ok":false,"error":"a recording is already running"})"},

    // stop: ended_by is checked before the state
    {R"({"cmd":"stop","ended_by":"crash_recovery"})", false,
     R"({"ok":false,"error":"ended_by must be session_ended | user_stop | not_a_lesson | app_quit"})"},
    {R"({"cmd":"stop","ended_by":"crash_recovery"})", true,
     R"({"ok":false,"error":"ended_by must be session_ended | user_stop | not_a_lesson | app_quit"})"},
    {R"({"cmd":"stop"})", false, R"({"ok":false,"error":"not recording"})"},
    {R"({"cmd":"stop"})", true, stopReply, "stop user_stop"},
    {R"({"cmd":"stop","ended_by":5})", true, stopReply, "stop user_stop"},
    {R"({"cmd":"stop","ended_by":"session_ended"})", true, stopReply, "stop session_ended"},
    {R"({"cmd":"stop","ended_by":"not_a_lesson"})", true, stopReply, "stop not_a_lesson"},
    {R"({"cmd":"stop","ended_by":"app_quit"})", true, stopReply, "stop app_quit"},

    {R"({"cmd":"pause"})", false, R"({"ok":false,"error":"not recording"})"},
    {R"({"cmd":"pause"})", true, R"({"ok":true})", "pause"},
    {R"({"cmd":"resume"})", false, R"({"ok":false,"error":"not recording"})"},
    {R"({"cmd":"resume"})", true, R"({"ok":true})", "resume"},
    {R"({"cmd":"subscribe"})", false, R"({"ok":true,"subscribed":true})"},
    {R"({"cmd":"recover"})", false, R"({"ok":true,"reports":[]})"},

    // simulate_sleep: the value used comes back, always finite
    {R"({"cmd":"simulate_sleep","seconds":5})", false, R"({"ok":false,"error":"not recording"})"},
    {R"({"cmd":"simulate_sleep","seconds":5})", true, R"({"ok":true,"seconds":5})", "sleep 5.000000"},
    {R"({"cmd":"simulate_sleep"})", true, R"({"ok":true,"seconds":20})", "sleep 20.000000"},
    {R"({"cmd":"simulate_sleep","seconds":"5"})", true, R"({"ok":true,"seconds":20})", "sleep 20.000000"},
    {R"({"cmd":"simulate_sleep","seconds":2.5})", true, R"({"ok":true,"seconds":2.5})", "sleep 2.500000"},
    {R"({"cmd":"simulate_sleep","seconds":1e300})", true, R"({"ok":true,"seconds":86400})", "sleep 86400.000000"},
    {R"({"cmd":"simulate_sleep","seconds":-3})", true, R"({"ok":true,"seconds":0})", "sleep 0.000000"},

    {R"({"cmd":"quit"})", false, R"({"ok":true})"},
};

} // namespace

// Each case gets its own Handler, so a start or stop in one case cannot change the state or the
// call log seen by the next.
TEST(DaemonHandle, EveryCommandItsChecksAndItsErrors) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Handler h;
        h.fake.setRecording(c.recording);
        const Json reply = h.ask(c.request);
        // handle runs in the test process, so the ping reply carries this process's id. For
        // example, with pid 4242 the expected text becomes
        // {"ok":true,"pid":4242,"version":"0.1.0"} before both sides are normalised.
        EXPECT_EQ(wire(reply), wire(replace(c.reply, "$PID", std::to_string(::getpid()))));
        const auto calls = h.fake.calls();
        // Requires at most one controller call, and exactly the one named. This catches both a
        // missing call and an extra one.
        EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    }
}

// The fake fails its next call with the given text, and the daemon must pass that text through
// unchanged as the error, with ok false and no other keys.
TEST(DaemonHandle, ControllerAndEngineFailuresBecomeTheErrorText) {
    const std::string noAudio = "no audio was captured on any track: local_mic: permission_denied waiting";
    struct {
        const char* request;
        bool recording;
        std::string failure;
    } cases[] = {
        {R"({"cmd":"start"})", false, "not enough disk space to record (99 MB free)"},
        {R"({"cmd":"start"})", false, "recording is locked by another process: /x"},
        {R"({"cmd":"stop"})", true, noAudio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Handler h;
        h.fake.setRecording(c.recording);
        h.fake.failNext(c.failure);
        // The expected object is built in code rather than from text, because the failure string
        // is only known at run time.
        EXPECT_EQ(wire(h.ask(c.request)), wire(Json{{"ok", false}, {"error", c.failure}}));
        // A failed stop leaves no last stop behind.
        EXPECT_EQ(h.ask(R"({"cmd":"status"})")["last_stop"], Json(nullptr));
    }
}

// Signal times that are not readable timestamps, whether a word or a number, are replaced by the
// time the request was handled. Bracketing the call with two clock readings checks this without
// knowing the exact value.
TEST(DaemonHandle, SignalWithoutReadableTimeIsStampedWhenHandled) {
    Handler h;
    const auto before = std::chrono::system_clock::now();
    h.ask(R"({"cmd":"start","signals":[{"kind":"menu_button","at":"yesterday"},{"kind":"user_confirm","at":5}]})");
    const auto after = std::chrono::system_clock::now();
    // Both signals are kept rather than dropped, even though neither time could be read.
    const auto signals = h.fake.lastStart().signals;
    ASSERT_EQ(signals.size(), 2u);
    for (const Signal& s : signals) {
        EXPECT_GE(s.at, before);
        EXPECT_LE(s.at, after);
    }
}

// Runs start, a successful stop, a failed stop, then status in that order. This shows that
// last_stop holds the stop object without ok, and that a later failure does not clear it.
TEST(DaemonHandle, LastStopAndLogLines) {
    Handler h;
    EXPECT_EQ(h.ask(R"({"cmd":"start","role":"teacher","language":"pt-BR"})")["ok"], true);
    EXPECT_EQ(wire(h.ask(R"({"cmd":"stop"})")), wire(stopReply));
    // A failed stop afterwards keeps the last successful one.
    EXPECT_EQ(h.ask(R"({"cmd":"stop"})")["error"], "not recording");
    // The status copy is compared with stopObject, not stopReply, because ok belongs only to the
    // reply.
    EXPECT_EQ(wire(h.ask(R"({"cmd":"status"})")["last_stop"]), wire(stopObject));

    const std::string log = h.log();
    // The start log line names the recording, role and language as given in the request.
    EXPECT_NE(log.find("Z start rec-1 role teacher lang pt-BR\n"), std::string::npos) << log;
    // The counts come from stopObject: four chunks and a gaps array of two entries.
    EXPECT_NE(log.find("Z stop /data/recordings/rec-1/manifest.json 4 chunks 2 gaps\n"), std::string::npos) << log;
}

// Durations are rounded to three decimals and always written as floating point. For example,
// 61.23456 becomes 61.235, 0.1 + 0.2 becomes 0.3 instead of 0.30000000000000004, 59.9996 rounds up
// to 60.0, and 12 stays 12.0.
TEST(DaemonStopJSON, DurationNeverShowsMoreThanThreeDecimals) {
    const std::pair<double, std::string> cases[] = {
        {61.23456, "61.235"}, {0.1 + 0.2, "0.3"}, {12, "12.0"}, {59.9996, "60.0"}, {0, "0.0"},
    };
    for (const auto& [duration, text] : cases) {
        // Only the manifest, duration and chunk count are set; the gaps left as constructed come
        // out as an empty array.
        SessionCore::FinishResult result;
        result.manifestURL = "/m.json";
        result.duration = duration;
        result.chunks = 0;
        EXPECT_EQ(wire(stopJSON(result)),
                  R"({"chunks":0,"duration_s":)" + text + R"(,"gaps":[],"manifest":"/m.json"})");
    }
}

// One case for each event kind the controller can emit. Session events and the controller's own
// stream, power and warning events all go through eventJSON.
TEST(DaemonEventJSON, EveryEventCase) {
    using Event = CaptureController::Event;
    // The chunk case gives the record a last field ("ab") that is absent from the expected JSON,
    // so chunk events leave it out. In stream events, detail keys are merged into the object,
    // except that the event, track and state keys always keep the event's own values.
    const std::pair<Event, std::string> cases[] = {
        {Event{SessionEvent{SessionEvent::SegmentStarted{TrackID::localMic, 1.5, "USB Mic"}}},
         R"({"event":"segment","track":"local_mic","t":1.5,"device":"USB Mic"})"},
        {Event{SessionEvent{SessionEvent::SegmentStarted{TrackID::remoteAudio, 0, std::nullopt}}},
         R"({"event":"segment","track":"remote_audio","t":0.0,"device":null})"},
        {Event{SessionEvent{SessionEvent::TrackStopped{TrackID::localMic, 9.25, GapReason::sleep}}},
         R"({"event":"track_stopped","track":"local_mic","t":9.25,"reason":"sleep"})"},
        {Event{SessionEvent{SessionEvent::Chunk{ChunkRecord{TrackID::remoteAudio, 3, 90, 120, 123456, "ab"}}}},
         R"({"event":"chunk","track":"remote_audio","seq":3,"t_start":90.0,"t_end":120.0,"bytes":123456})"},
        {Event{SessionEvent{SessionEvent::Gap{GapRecord{TrackID::localMic, 1, 2, GapReason::diskFull, "full"}}}},
         R"({"event":"gap","track":"local_mic","from":1.0,"to":2.0,"reason":"disk_full","detail":"full"})"},
        {Event{SessionEvent{SessionEvent::Warning{"journal: write failed"}}},
         R"({"event":"warning","message":"journal: write failed"})"},
        {Event{SessionEvent{SessionEvent::TimingStorm{TrackID::remoteAudio, 3}}},
         R"({"event":"timing_storm","track":"remote_audio","jumps":3})"},
        {Event{Event::Stream{TrackID::localMic, StreamState::started, Json{{"device", "Mic"}}}},
         R"({"event":"stream","track":"local_mic","state":"started","device":"Mic"})"},
        // The three keys of the event win over details of the same name.
        {Event{Event::Stream{TrackID::remoteAudio, StreamState::stopped,
                             Json{{"reason", "device_change"}, {"detail", "x"}, {"event", "e"}, {"track", "t"}, {"state", "s"}}}},
         R"({"event":"stream","track":"remote_audio","state":"stopped","reason":"device_change","detail":"x"})"},
        {Event{Event::Stream{TrackID::localMic, StreamState::rebuilt, Json{{"seconds", 1.25}, {"cause", "stall"}, {"device", ""}}}},
         R"({"event":"stream","track":"local_mic","state":"rebuilt","seconds":1.25,"cause":"stall","device":""})"},
        {Event{Event::Stream{TrackID::localMic, StreamState::failed, Json{{"reason", "permission_denied"}}}},
         R"({"event":"stream","track":"local_mic","state":"failed","reason":"permission_denied"})"},
        {Event{Event::Power{PowerState::willSleep}}, R"({"event":"power","what":"will_sleep"})"},
        {Event{Event::Power{PowerState::didWake}}, R"({"event":"power","what":"did_wake"})"},
        {Event{Event::Warning{"low disk space: 80 MB free"}}, R"({"event":"warning","message":"low disk space: 80 MB free"})"},
    };
    // Both sides go through wire, so only content is compared, not key order; 0.0 and 90.0 must
    // still stay floats.
    for (const auto& [event, expected] : cases) EXPECT_EQ(wire(eventJSON(event)), wire(expected));
}
