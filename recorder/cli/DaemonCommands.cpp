// The daemon's requests: the command table, each command's checks on what it was sent, and the work it
// hands the operations queue.
#include "recorder/cli/Daemon.h"

#include "recorder/cli/EventJSON.h"
#include "recorder/core/ISOTime.h"
#include "recorder/core/RecordingMeta.h"
#include "recorder/core/Recovery.h"

#include <algorithm>
#include <cmath>
#include <malloc.h>
#include <unistd.h>

namespace morvaglint::recorder {

namespace {

// The only values stop accepts for ended_by; any other value is refused at once, before anything
// reaches the operations queue.
constexpr const char* endedByValues[] = {"session_ended", "user_stop", "not_a_lesson", "app_quit"};

Json success() { return Json{{"ok", true}}; }

// ^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$
bool isLanguageTag(std::string_view tag) {
    // The primary subtag is read first as a run of lowercase letters; "EN" fails here, because i
    // stays 0.
    size_t i = 0;
    while (i < tag.size() && tag[i] >= 'a' && tag[i] <= 'z') ++i;
    // "es" and "spa" pass, while "e" and "span" are refused.
    if (i < 2 || i > 3) return false;
    while (i < tag.size()) {
        // Each later subtag must start with a hyphen, so a trailing "en-" leaves an empty subtag,
        // which fails the length check below.
        if (tag[i++] != '-') return false;
        const size_t begin = i;
        while (i < tag.size() && ((tag[i] >= 'a' && tag[i] <= 'z') || (tag[i] >= 'A' && tag[i] <= 'Z') ||
                                  (tag[i] >= '0' && tag[i] <= '9')))
            ++i;
        // Subtags hold 2 to 8 letters or digits, so "zh-Hant" and "es-419" pass and "en-a" is
        // refused.
        if (i - begin < 2 || i - begin > 8) return false;
    }
    return true;
}

// An array holding anything but objects counts as absent; entries without a string "kind" are dropped.
std::vector<Signal> signalsFrom(const Json& request, WallTime now) {
    std::vector<Signal> signals;
    auto it = request.find("signals");
    if (it == request.end() || !it->is_array()) return signals;
    // A single entry that is not an object voids the whole list, so [{"kind":"x"}, 1] gives no
    // signals at all.
    if (!std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_object(); })) return signals;
    for (const Json& entry : *it) {
        auto kind = jsonString(entry, "kind");
        if (!kind) continue;
        std::optional<WallTime> at;
        // An entry with no string "at" is stamped with the request's wall-clock time, which is
        // passed in as now.
        if (auto text = jsonString(entry, "at")) at = ISOTime::date(*text);
        signals.push_back(Signal{*kind, at.value_or(now), jsonString(entry, "app"), jsonString(entry, "detail")});
    }
    return signals;
}

bool hasKind(const std::vector<Signal>& signals, std::string_view kind) {
    return std::any_of(signals.begin(), signals.end(), [&](const Signal& s) { return s.kind == kind; });
}

// Whole seconds as an integer, so 5 reads back as 5 and not 5.0.
Json secondsJSON(double seconds) {
    // The value is always clamped to 0..86400 before it gets here, so the cast to int64 cannot
    // overflow; 2.5 stays a double.
    if (seconds == std::floor(seconds)) return static_cast<int64_t>(seconds);
    return seconds;
}

} // namespace

// Maps each "cmd" value to its handler; the lookup in dispatch is by exact name, so "Ping" is
// unknown.
const std::map<std::string_view, Daemon::Handler> Daemon::commands_ = {
    {"ping", &Daemon::ping},         {"status", &Daemon::status},   {"start", &Daemon::start},
    {"stop", &Daemon::stop},         {"pause", &Daemon::pause},     {"resume", &Daemon::resume},
    {"subscribe", &Daemon::subscribe}, {"recover", &Daemon::recover}, {"simulate_sleep", &Daemon::simulateSleep},
    {"quit", &Daemon::quit},
};

Daemon::Outcome Daemon::dispatch(const Json& request, int fd) {
    checkThread();
    // An absent cmd reads as empty, and the failure then says "unknown cmd (none)".
    const std::string cmd = jsonString(request, "cmd").value_or("");
    auto command = commands_.find(cmd);
    if (command == commands_.end())
        return Outcome::answered(failure("unknown cmd " + (cmd.empty() ? std::string("(none)") : cmd)));
    // Only exceptions thrown while a handler builds its Outcome are caught here; a deferred
    // operation runs later on the queue, outside this try.
    try {
        return (this->*command->second)(request, fd);
    } catch (const std::exception& e) {
        return Outcome::answered(failure(e.what()));
    }
}

Json Daemon::runRecovery(bool atStartUp) {
    Json batch = Json::array();
    // Every report goes both into recoveries_, which status returns in full for the daemon's whole
    // life, and into this call's batch, which holds only the reports found now.
    for (const Recovery::Report& report : Recovery::recoverAll(recordingsDir())) {
        if (atStartUp) {
            log("recover: " + report.summary());
            // Reports are written to the log only at start-up; a "recover" request returns them
            // without logging.
            for (const std::string& note : report.notes) log("  " + note);
        }
        Json object = Recovery::toJSON(report);
        recoveries_.push_back(object);
        batch.push_back(std::move(object));
    }
    // A recovered journal's events were held while it was replayed; the daemon does not keep their pages.
    ::malloc_trim(0);
    return batch;
}

Daemon::Outcome Daemon::ping(const Json&, int) {
    return Outcome::answered(Json{{"ok", true}, {"version", recorderVersion}, {"pid", ::getpid()}});
}

Daemon::Outcome Daemon::status(const Json&, int) {
    // Answered on the loop without queuing, which relies on the controller's status() returning
    // without waiting for a running operation.
    Json reply = recorder_.status();
    reply["ok"] = true;
    reply["recovered"] = recoveries_;
    // Stays null until a stop succeeds, and after that shows the latest successful one.
    reply["last_stop"] = lastStop_ ? *lastStop_ : Json(nullptr);
    return Outcome::answered(std::move(reply));
}

Daemon::Outcome Daemon::start(const Json& request, int) {
    CaptureController::StartOptions options;
    // Each optional field is checked before anything is queued, and a field that is left out keeps
    // its StartOptions default.
    if (auto role = jsonString(request, "role")) {
        if (*role != "student" && *role != "teacher") return Outcome::answered(failure("role must be student or teacher"));
        options.role = *role;
    }
    if (auto language = jsonString(request, "language")) {
        if (!isLanguageTag(*language)) return Outcome::answered(failure("language must be a BCP 47 tag like es"));
        options.language = *language;
    }
    if (auto mode = jsonString(request, "mode")) {
        if (*mode != "manual" && *mode != "auto") return Outcome::answered(failure("mode must be manual or auto"));
        options.mode = *mode;
    }
    if (auto version = jsonString(request, "app_version")) options.appVersion = *version;
    if (auto build = jsonString(request, "app_build")) options.appBuild = *build;
    options.signals = signalsFrom(request, std::chrono::system_clock::now());
    // Auto mode needs app_audio_input together with schedule_window or user_confirm:
    // [app_audio_input, user_confirm] passes, while [schedule_window] alone is refused.
    if (options.mode == "auto" && !(hasKind(options.signals, "app_audio_input") &&
                                    (hasKind(options.signals, "schedule_window") ||
                                     hasKind(options.signals, "user_confirm"))))
        return Outcome::answered(failure("auto start needs app_audio_input + schedule_window or user_confirm (no hidden recordings)"));

    // The options are captured by copy because the lambda runs later on the operations queue;
    // start blocks there until the recording has begun.
    return Outcome::deferred([this, options] {
        const auto started = recorder_.start(options);
        log("start " + started.recordingID + " role " + options.role + " lang " + options.language);
        return Json{{"ok", true}, {"recording_id", started.recordingID}, {"dir", started.dir.string()}};
    });
}

Daemon::Outcome Daemon::stop(const Json& request, int) {
    // A stop sent without ended_by counts as a user stop.
    std::string endedBy = "user_stop";
    if (auto given = jsonString(request, "ended_by")) {
        if (std::find(std::begin(endedByValues), std::end(endedByValues), *given) == std::end(endedByValues))
            return Outcome::answered(failure("ended_by must be session_ended | user_stop | not_a_lesson | app_quit"));
        endedBy = *given;
    }
    auto finish = [this, endedBy] {
        const auto result = recorder_.stop(endedBy);
        log("stop " + result.manifestURL.string() + " " + std::to_string(result.chunks) + " chunks " +
            std::to_string(result.gaps.size()) + " gaps");
        Json object = stopJSON(result);
        object["ok"] = true;
        return object;
    };
    auto remember = [this](const Json& reply) {
        // A failed stop leaves lastStop_ as it was and broadcasts nothing.
        if (reply.value("ok", false) != true) return;
        Json object = reply;
        // "ok" and "id" are removed so that lastStop_ holds only the stop result; "event" is added
        // only after the copy is stored, so status never shows it.
        object.erase("ok");
        object.erase("id");
        lastStop_ = object;
        object["event"] = "stopped";
        broadcast(std::move(object)); // after the reply, which is already written
    };
    return Outcome::deferred(finish, remember);
}

Daemon::Outcome Daemon::pause(const Json&, int) {
    // The reply is a plain ok, sent only once the controller has returned; if it throws, the
    // failure becomes the reply instead.
    return Outcome::deferred([this] {
        recorder_.pause();
        return success();
    });
}

Daemon::Outcome Daemon::resume(const Json&, int) {
    return Outcome::deferred([this] {
        recorder_.resume();
        return success();
    });
}

Daemon::Outcome Daemon::subscribe(const Json&, int fd) {
    // An fd that is not a connection is ignored but still gets an ok reply; countSubscribers runs
    // in either case.
    if (auto it = clients_.find(fd); it != clients_.end()) it->second.subscribed = true;
    countSubscribers();
    return Outcome::answered(Json{{"ok", true}, {"subscribed", true}});
}

Daemon::Outcome Daemon::recover(const Json&, int) {
    // Runs at once on the loop, not on the operations queue, so the loop waits until the scan
    // ends.
    return Outcome::answered(Json{{"ok", true}, {"reports", runRecovery(false)}});
}

Daemon::Outcome Daemon::simulateSleep(const Json& request, int) {
    // Used when "seconds" is missing or NaN; otherwise the value is clamped to 0..86400, so -5
    // becomes 0 and 90000 becomes 86400.
    double seconds = 20;
    // 1e400 reads as infinity: the timer and the reply need a finite value.
    if (auto given = jsonNumber(request, "seconds"); given && !std::isnan(*given))
        seconds = std::clamp(*given, 0.0, maxSleepSeconds);
    return Outcome::deferred([this, seconds] {
        recorder_.simulateSleep(seconds); // "not recording" while idle
        // The reply gives back the clamped value, so asking for 90000 returns 86400.
        return Json{{"ok", true}, {"seconds", secondsJSON(seconds)}};
    });
}

Daemon::Outcome Daemon::quit(const Json&, int) {
    // Only the first quit sets the deadline, 0.2 s from now; later quits before exit do not push
    // it back.
    if (!quitAt_)
        quitAt_ = now_() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(quitDelay));
    return Outcome::answered(success());
}

} // namespace morvaglint::recorder
