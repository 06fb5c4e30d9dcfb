// The scenario runner's frame: flags, the stack without windows, the output lines and their records.
#include "app/ui/scenario/Headless.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "app/ui/shell/QtExecutor.h"
#include "app/ui/shell/SingleInstance.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace morvaglint::app::ui {

namespace {

// The value after the first occurrence of `flag`; the program path counts as an argument too.
const std::string* valueOf(const std::vector<std::string>& arguments, std::string_view flag) {
    // Returns a pointer into `arguments`, so it stays valid only while the vector lives. When the
    // flag is last there is no value and the caller keeps its default; for {"app", "--seconds",
    // "--timeout", "5"} the value of "--seconds" is "--timeout", which `decimal` refuses, so
    // seconds keeps 120.
    auto found = std::find(arguments.begin(), arguments.end(), flag);
    if (found == arguments.end() || found + 1 == arguments.end()) return nullptr;
    return &*(found + 1);
}

// A leading "+" that from_chars does not take; "+-1" stays refused.
std::string_view withoutPlus(std::string_view text) {
    // Strips one "+" only when something other than a sign follows it: "+5" becomes "5", while
    // "+", "++1" and "+-1" are left whole, so from_chars stops at the "+" and the caller refuses
    // them.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    return text;
}

std::string boolean(bool value) {
    return value ? "true" : "false";
}

std::string optionalText(const std::optional<std::string>& text) {
    // Gives Optional("x") around the quoted text, or nil when absent, so an empty string and a
    // missing one stay apart in the phase texts.
    return text ? "Optional(" + PhaseText::quoted(*text) + ")" : "nil";
}

const RecorderStatus::Track* track(const RecorderStatus* status, std::string_view id) {
    // A missing status or an unknown track id both give null, which statusJSON turns into JSON
    // null fields.
    if (!status) return nullptr;
    auto found = status->tracks.find(std::string(id));
    return found == status->tracks.end() ? nullptr : &found->second;
}

// Standard output carries event lines only; a short write is finished rather than torn.
void writeStandardOutput(std::string_view line) {
    while (!line.empty()) {
        // Loops until the whole line is out: a partial write drops the bytes already sent and
        // retries the rest. An interrupted call is retried, and any other error drops the rest of
        // the line silently.
        const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<size_t>(written));
    }
}

// The scenario waits in a loop of its own, so the controller's work goes on meanwhile.
void nestedPause(std::chrono::milliseconds duration) {
    // The timer is parented to the loop, so its quit goes to this loop only. exec returns after
    // `duration`, and the main thread's other events and posted work run meanwhile.
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// One event line: "t" added, compact, sorted keys; nothing when it cannot be written.
void writeEvent(Json event, const Clock& clock, const std::function<void(std::string_view)>& write) {
    // Events that are not JSON objects are dropped, and any "t" the caller set is replaced by the
    // current wall time.
    if (!event.is_object()) return;
    event["t"] = ISO::string(clock.now());
    std::string line;
    // A serialisation failure drops the whole event rather than writing part of a line; the line
    // feed is added only after a successful dump, so each `write` gets one complete line.
    try {
        line = dumpCompact(event);
    } catch (const std::exception&) {
        return;
    }
    line += '\n';
    write(line);
}

} // namespace

Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// MARK: flags

std::optional<double> HeadlessFlags::decimal(std::string_view text) {
    // The sign is handled first, so "+1e3" parses as 1000. Hexadecimal is not read by the general
    // format. Trailing text ("12s"), an empty string, an out-of-range value ("1e400") and a parsed
    // "inf" or "nan" all return nullopt.
    text = withoutPlus(text);
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int64_t> HeadlessFlags::integer(std::string_view text) {
    // Base 10 only, no fraction: "1.5" stops at the dot and is refused, and so is a value outside
    // the int64 range, which from_chars reports as an error.
    text = withoutPlus(text);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

HeadlessFlags HeadlessFlags::parse(const std::vector<std::string>& arguments) {
    // Starts from the field defaults. A value that does not parse keeps its default through
    // value_or, so "--seconds abc" runs with 120. Role and language are taken as written.
    HeadlessFlags flags;
    if (const auto* name = valueOf(arguments, "--scenario")) flags.scenario = *name;
    if (const auto* text = valueOf(arguments, "--seconds"))
        flags.seconds = decimal(*text).value_or(flags.seconds);
    if (const auto* text = valueOf(arguments, "--timeout"))
        flags.timeout = decimal(*text).value_or(flags.timeout);
    if (const auto* text = valueOf(arguments, "--lessons"))
        flags.lessons = integer(*text).value_or(flags.lessons);
    if (const auto* role = valueOf(arguments, "--role")) flags.role = *role;
    if (const auto* language = valueOf(arguments, "--language")) flags.language = *language;
    return flags;
}

// MARK: phase texts

namespace PhaseText {

std::string number(double value) {
    // Non-finite values get fixed names before to_chars, since the JSON writer could not carry
    // them.
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    char buffer[400];
    const double magnitude = std::fabs(value);
    // Exponent form for the very large and the very small, as the shortest form is written elsewhere.
    const bool exponent = magnitude >= 9007199254740992.0 || (magnitude != 0 && magnitude < 1e-4);
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (!exponent && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escape[12];
                std::snprintf(escape, sizeof escape, "\\u{%X}", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string render(const LessonMachine::Phase& phase) {
    using M = LessonMachine;
    struct Visit {
        std::string operator()(const M::RecorderDown& p) const {
            return "recorderDown(" + PhaseText::quoted(p.error) + ")";
        }
        std::string operator()(const M::Recording& p) const {
            return "recording(elapsed: " + number(p.elapsed) + ")";
        }
        std::string operator()(const M::Paused& p) const {
            return "paused(elapsed: " + number(p.elapsed) + ")";
        }
        std::string operator()(const M::Uploading& p) const {
            return "uploading(done: " + std::to_string(p.done) + ", total: " + std::to_string(p.total) +
                   ", offline: " + boolean(p.offline) + ")";
        }
        std::string operator()(const M::Processing& p) const {
            return "processing(" + PhaseText::quoted(p.status) + ")";
        }
        std::string operator()(const M::Ready& p) const { return "ready(url: " + optionalText(p.url) + ")"; }
        std::string operator()(const M::Failed& p) const {
            return "failed(" + PhaseText::quoted(p.text) + ")";
        }
        std::string operator()(const M::Discarded& p) const {
            return "discarded(pending: " + boolean(p.pending) + ")";
        }
        std::string operator()(const M::NotALesson& p) const {
            return "notALesson(reason: " + optionalText(p.reason) + ")";
        }
        std::string operator()(const M::Connecting&) const { return "connecting"; }
        std::string operator()(const M::Idle&) const { return "idle"; }
        std::string operator()(const M::Starting&) const { return "starting"; }
        std::string operator()(const M::Stopping&) const { return "stopping"; }
    };
    return std::visit(Visit{}, phase);
}

std::string render(const UploadItem::Phase& phase) {
    using Kind = UploadItem::Phase::Kind;
    // An absent text prints as an empty quoted string for processing, failed and skipped, but
    // notALesson reads the optional itself and prints nil.
    const std::string text = phase.text.value_or("");
    switch (phase.kind) {
    case Kind::uploading:
        return "uploading(done: " + std::to_string(phase.done) + ", total: " + std::to_string(phase.total) +
               ")";
    case Kind::processing:
        return "processing(" + PhaseText::quoted(text) + ")";
    case Kind::failed:
        return "failed(" + PhaseText::quoted(text) + ")";
    case Kind::skipped:
        return "skipped(" + PhaseText::quoted(text) + ")";
    case Kind::discarded:
        return "discarded(confirmed: " + boolean(phase.confirmed) + ")";
    case Kind::notALesson:
        return "notALesson(reason: " + optionalText(phase.text) + ")";
    case Kind::waiting:
        return "waiting";
    case Kind::ready:
        return "ready";
    case Kind::needsDecision:
        return "needsDecision";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "waiting";
}

std::string render(const LinkState& link, const Clock& clock) {
    using L = LinkState;
    struct Visit {
        const Clock& clock;
        std::string operator()(const L::Unlinked& s) const {
            return "unlinked(" + optionalText(s.message) + ")";
        }
        std::string operator()(const L::Waiting& s) const {
            const WallTime expires =
                clock.now() + std::chrono::duration_cast<WallTime::duration>(s.expires - clock.uptime());
            return "waiting(code: " + PhaseText::quoted(s.code) + ", url: " + PhaseText::quoted(s.url) +
                   ", expires: " + PhaseText::quoted(ISO::string(expires)) +
                   ", note: " + optionalText(s.note) + ")";
        }
        std::string operator()(const L::Linked& s) const {
            return "linked(user: " + optionalText(s.user) + ", email: " + optionalText(s.email) +
                   ", workspace: " + optionalText(s.workspace) + ")";
        }
        std::string operator()(const L::Unknown&) const { return "unknown"; }
        std::string operator()(const L::Requesting&) const { return "requesting"; }
    };
    return std::visit(Visit{clock}, link.value);
}

} // namespace PhaseText

// MARK: the environment

void HeadlessEnv::open(const std::string& url) {
    out_.emitEvent({{"event", "open_url"}, {"url", url}});
}

void HeadlessEnv::lessonReady(const UploadItem& item) {
    out_.emitEvent({{"event", "lesson_ready"}, {"lesson_url", textOrNull(item.lessonURL)}});
}

// The countdown is not written; only the app name reaches the event.
void HeadlessEnv::proposeStart(const std::string& appName, Seconds) {
    out_.emitEvent({{"event", "propose_start"}, {"app", appName}});
}

void HeadlessEnv::proposeStop(const std::string& appName, Seconds) {
    out_.emitEvent({{"event", "propose_stop"}, {"app", appName}});
}

void HeadlessEnv::autoRecordingStarted(const std::string& appName, bool confirmedByUser) {
    out_.emitEvent({{"event", "auto_recording"}, {"app", appName}, {"confirmed", confirmedByUser}});
}

// Only the title is written; the body is dropped.
void HeadlessEnv::notify(const std::string& title, const std::string&) {
    out_.emitEvent({{"event", "notify"}, {"title", title}});
}

void HeadlessEnv::deviceLinked(const std::string& as) {
    out_.emitEvent({{"event", "device_linked"}, {"as", as}});
}

void HeadlessEnv::notLessonSuspected(const std::optional<std::string>& appName,
                                     const std::optional<std::string>& reason,
                                     std::optional<Seconds> autoStopIn) {
    // The reason is reduced to has_reason, and the auto-stop delay is written as its count in
    // seconds or null.
    out_.emitEvent({{"event", "not_lesson_suspected"},
                    {"app", textOrNull(appName)},
                    {"has_reason", reason.has_value()},
                    {"auto_stop_in", autoStopIn ? Json(autoStopIn->count()) : Json(nullptr)}});
}

void HeadlessEnv::notLessonStopped(const std::optional<std::string>&) {
    out_.emitEvent({{"event", "not_lesson_stopped"}});
}

void HeadlessEnv::proposeNewCall(const std::string& appName, std::optional<Seconds> countdown) {
    out_.emitEvent({{"event", "propose_new_call"},
                    {"app", appName},
                    {"countdown", countdown ? Json(countdown->count()) : Json(nullptr)}});
}

void HeadlessEnv::updateAvailable(const std::string& version, const std::string&) {
    out_.emitEvent({{"event", "update_available"}, {"version", version}});
}

// MARK: output

Headless::Headless(AppController& controller, Seams seams, int64_t lessons)
    : c_(controller), seams_(std::move(seams)), lessons_(lessons) {}

void Headless::emitEvent(Json event) {
    // Goes through the seams, so tests receive the line in their buffer with their own clock's
    // time.
    writeEvent(std::move(event), seams_.clock, seams_.write);
}

Json Headless::statusJSON(const AppController& controller) {
    // Without a recorder status the state is unknown, elapsed and chunks are 0, mic_users is an
    // empty array and the other recorder fields are null. Mic and remote fields are null whenever
    // their track is absent.
    const LessonMachine& machine = controller.machine();
    const RecorderStatus* status = machine.recorder ? &*machine.recorder : nullptr;
    const RecorderStatus::Track* mic = track(status, RecorderTrack::localMic);
    const RecorderStatus::Track* remote = track(status, RecorderTrack::remoteAudio);
    return Json{
        {"state", rawValue(status ? status->state : RecorderState::unknown)},
        {"recording_id", status ? textOrNull(status->recordingID) : Json(nullptr)},
        {"elapsed_s", status ? Json(status->elapsed) : Json(0)},
        {"chunks", status ? status->chunks : 0},
        {"mic_db", mic ? Json(mic->levelDB) : Json(nullptr)},
        {"remote_db", remote ? Json(remote->levelDB) : Json(nullptr)},
        {"mic_state", mic ? Json(rawValue(mic->state)) : Json(nullptr)},
        {"remote_state", remote ? Json(rawValue(remote->state)) : Json(nullptr)},
        {"mic_permission", status ? Json(status->micPermission) : Json(nullptr)},
        {"mic_users", status ? Json(status->micUsers()) : Json::array()},
        {"phase", PhaseText::render(machine.phase())},
        {"linked", controller.link().isLinked()},
    };
}

Json Headless::itemJSON(const UploadItem* item) {
    // No item gives an empty object rather than null, so a reader always finds an object.
    if (!item) return Json::object();
    return Json{
        {"recording_id", item->recordingID},
        {"phase", PhaseText::render(item->phase())},
        {"total", item->total},
        {"uploaded", item->uploadedCount()},
        {"final", item->final},
        {"server_complete", item->serverComplete},
        {"lesson_status", textOrNull(item->lessonStatus)},
        {"job_status", textOrNull(item->jobStatus)},
        {"lesson_url", textOrNull(item->lessonURL)},
        {"failure", textOrNull(item->failure)},
        {"last_error", textOrNull(item->lastError)},
        {"discarded", item->discardedAt.has_value()},
        {"discard_confirmed", item->discardConfirmed == true},
    };
}

// MARK: the mode

int Headless::main(const std::vector<std::string>& arguments, int argc, char** argv) {
    // Order matters: flags are checked first, then the instance lock, and only then is the Qt
    // application created. A refused run touches neither the recorder nor the service.
    AppLog::shared().setEcho(true);
    const HeadlessFlags flags = HeadlessFlags::parse(arguments);
    const Environment environment = processEnvironment();
    const SystemClock clock;

    // A name that matches no scenario is refused before a lock, a recorder or a service is touched.
    if (!isScenario(flags.scenario)) {
        const std::string what = "unknown scenario " + flags.scenario;
        log("scenario: refused: " + what);
        // No Headless exists yet, so the events are written straight to standard output with the
        // system clock.
        writeEvent({{"event", "error"}, {"what", what}}, clock, writeStandardOutput);
        writeEvent({{"event", "exit"}, {"code", unknownScenario}}, clock, writeStandardOutput);
        return unknownScenario;
    }

    // One application per data directory: the runner drives the same daemon and upload state.
    const std::filesystem::path dataDir = AppConfig::dataDirectory(environment);
    std::optional<InstanceLock> lock;
    std::string refusal;
    int refusalCode = anotherInstance;
    // tryTake returning nothing means the lock is held elsewhere, giving exit 75. An I/O failure
    // while taking it gives exit 1 with its description instead.
    try {
        lock = InstanceLock::tryTake(dataDir);
        if (!lock) refusal = "another Morvaglint runs on " + dataDir.string();
    } catch (const FileIOError& error) {
        refusal = "instance lock: " + error.description();
        refusalCode = 1;
    }
    if (!lock) {
        log("scenario: refused: " + refusal);
        writeEvent({{"event", "exit"}, {"code", refusalCode}, {"error", refusal}}, clock,
                   writeStandardOutput);
        return refusalCode;
    }

    QCoreApplication application(argc, argv);
    FileUserDefaults defaults(FileUserDefaults::standardPath(environment));
    const AppConfig config = AppConfig::load(AppBundle::main(), environment, defaults);
    QtExecutor main;
    auto recorder = std::make_shared<RecorderClient>(config.dataDir, config.helperURL);
    std::shared_ptr<TokenStore> tokens = makeTokenStore(config, environment);
    auto transport = std::make_shared<CurlTransport>(60);
    AppController controller(config, recorder, tokens, transport, AppController::Seams{main, defaults});
    Headless headless(controller, Seams{writeStandardOutput, clock, nestedPause}, flags.lessons);
    HeadlessEnv env(headless);
    // The environment and the flags' settings are applied before startServices, so the
    // controller's first calls already reach the event writer.
    controller.setEnv(&env);
    controller.setPersistSettings(false);
    controller.setAutoStart(false);
    if (flags.role) controller.setRole(*flags.role);
    if (flags.language) controller.setLanguage(*flags.language);
    controller.startServices();

    int code = 0;
    // The scenario is posted to run inside exec, where its nested pauses can spin the main loop.
    // After it ends, the exit event is written, services stop and exit(code) ends exec. `code` is
    // captured by reference and read afterwards.
    main.post([&] {
        code = headless.run(flags.scenario, flags.seconds, flags.timeout);
        headless.emitEvent({{"event", "exit"}, {"code", code}});
        controller.stopServices();
        QCoreApplication::exit(code);
    });
    QCoreApplication::exec();
    // env is declared after controller, so it is destroyed first. Clearing the pointer here keeps
    // the controller from holding a dangling environment during its own teardown.
    controller.setEnv(nullptr);
    return code;
}

} // namespace morvaglint::app::ui
