/*
 * Turns one client command into requests to the daemon. runClient picks a handler by command name,
 * and most commands go through request: one JSON exchange, then the reply is printed as JSON or as
 * a ReplyText text, with the exit status taken from its "ok". status and quit report a missing
 * daemon instead of failing. start spawns a daemon when none answers. recover runs the recovery
 * locally when no daemon is there. status --watch keeps a subscription open and prints every
 * pushed line.
 */
#include "recorder/cli/Commands.h"

#include "recorder/cli/Cmd.h"
#include "recorder/cli/ReplyText.h"
#include "recorder/cli/Socket.h"
#include "recorder/core/Recovery.h"
#include "recorder/core/RecordingMeta.h"
#include "recorder/core/UTF8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unistd.h>

namespace morvaglint::recorder::Commands {

namespace {

// Seconds each reply line may take in Cmd::exchange; stop and recover get longer waits than the
// rest.
constexpr double shortWait = 15;
constexpr double stopWait = 30;
constexpr double recoverWait = 60;
constexpr double defaultSleepSeconds = 20;

// Only an "ok" that compares equal to false gives 1; any other reply gives 0.
int exitStatus(const Json& reply) { return jsonBool(reply, "ok") == false ? 1 : 0; }

// One request, its reply printed as text or JSON.
int request(const Args& args, std::ostream& out, const Json& request, double wait, std::string (*text)(const Json&)) {
    // A CLIError from the exchange is not caught here, so it reaches runClient's caller.
    const Json reply = Cmd::exchange(args, request, wait);
    if (args.flag("--json"))
        Cmd::printJSON(reply, out);
    else
        out << text(reply) << std::flush;
    return exitStatus(reply);
}

// Uses its own connection rather than Cmd::exchange, because a subscription keeps sending lines
// until the daemon closes the socket; the end of that stream is exit status 0.
int watch(const Args& args, std::ostream& out) {
    const int fd = UnixSocket::connect(Cmd::socketPath(args));
    UnixSocket::writeLine(fd, Json{{"cmd", "subscribe"}});
    UnixSocket::LineReader reader(fd);
    // Whatever the daemon sends prints as text.
    while (auto line = reader.nextLine()) out << lossyUTF8(*line) << "\n" << std::flush;
    ::close(fd);
    return 0;
}

int noDaemon(const Args& args, std::ostream& out, int code) {
    if (args.flag("--json"))
        Cmd::printJSON(Json{{"state", "no_daemon"}}, out);
    else
        out << "daemon not running\n" << std::flush;
    return code;
}

int status(const Args& args, std::ostream& out) {
    // No daemon is a normal state for status, so it exits 0; the check comes before --watch so
    // that watching never tries to connect to nothing.
    if (!Cmd::daemonAlive(args)) return noDaemon(args, out, 0);
    if (args.flag("--watch")) return watch(args, out);
    return request(args, out, Json{{"cmd", "status"}}, shortWait, ReplyText::status);
}

int recover(const Args& args, std::ostream& out) {
    Json reports = Json::array();
    if (Cmd::daemonAlive(args)) {
        // The daemon's reports are used only when they form an array of objects; anything else
        // prints as an empty list.
        const Json reply = Cmd::exchange(args, Json{{"cmd", "recover"}}, recoverWait);
        auto it = reply.find("reports");
        if (it != reply.end() && it->is_array() &&
            std::all_of(it->begin(), it->end(), [](const Json& r) { return r.is_object(); }))
            reports = *it;
    } else {
        // With no daemon, the recordings are finalized in this process, straight from the data
        // directory.
        for (const auto& report : Recovery::recoverAll(args.dataDir() / "recordings"))
            reports.push_back(Recovery::toJSON(report));
    }
    if (args.flag("--json"))
        Cmd::printJSON(Json{{"reports", reports}}, out);
    else
        out << ReplyText::recover(reports) << std::flush;
    return 0;
}

int start(const Args& args, std::ostream& out, std::ostream& err, const std::string& executable) {
    // A path the socket cannot take fails here, before a daemon is started that could never listen.
    UnixSocket::address(Cmd::socketPath(args));
    // spawnDaemon returns only once the new daemon answers, so the start request below has a
    // listener.
    if (!Cmd::daemonAlive(args)) Cmd::spawnDaemon(args, executable);
    const int code =
        request(args, out, startRequest(args, std::chrono::system_clock::now()), shortWait, ReplyText::start);
    // A refused start prints its reply and skips the sound-server note.
    if (code != 0) return code;
    // A recording without a sound server is still a recording (the tracks come when one answers), but
    // the person starting it should not learn that only from the stop.
    try {
        // A second, separate status request; noSoundServer yields a message only when the status
        // shows a missing sound server.
        if (auto problem = ReplyText::noSoundServer(Cmd::exchange(args, Json{{"cmd", "status"}}, shortWait)))
            err << "morvaglint-recorder: " << *problem << std::endl;
    } catch (const CLIError&) {
        // The recording runs; only the note is missing.
    }
    return code;
}

// Nothing to stop when nothing listens: said as "status" says it, whether the daemon exited or crashed, but
// still a request that reached no daemon (status 1), as scripts that check it expect.
int quit(const Args& args, std::ostream& out) {
    try {
        // Only NotListening is caught, so other connection or reply failures still throw to the
        // caller.
        return request(args, out, Json{{"cmd", "quit"}}, shortWait, ReplyText::result);
    } catch (const NotListening&) {
        return noDaemon(args, out, 1);
    }
}

} // namespace

std::string usage() {
    // The array's size must be raised with each added line.
    static const std::array<const char*, 21> lines{
        "",
        "usage: morvaglint-recorder <command> [options]",
        "",
        "  start [--role student|teacher] [--language es]   start a recording (spawns the daemon if needed)",
        "  stop  [--ended-by user_stop|not_a_lesson|\u2026]      stop it: final manifest.json",
        "  pause | resume                                   pause (declared gap) / continue",
        "  status [--watch]                                 state, levels per track, current chunk",
        "  recover                                          finalize recordings left by a crashed recorder",
        "  selftest [--seconds 15] [--keep]                 play a test sound, prove both tracks work",
        "  devices                                          default devices, mic permission, apps using the mic",
        "  daemon                                           run the recorder process in the foreground",
        "  quit                                             stop the daemon (stops a recording as app_quit)",
        "  simulate-sleep [--seconds 20]                    dev tool: the recorder's will-sleep/did-wake",
        "                                                   handling around N s, the computer stays awake",
        "  simulate-device-change --input|--output [--hold 8]",
        "                                                   dev tool: switch the default device to a",
        "                                                   temporary test device and back",
        "",
        "options: --data-dir <dir>   (default: ${XDG_DATA_HOME:-~/.local/share}/Morvaglint,",
        "                             env MORVAGLINT_DATA_DIR)",
        "         --json             machine-readable output",
    };
    // The title line comes first, and each entry is prefixed with a line feed, so the text never
    // ends in one.
    std::string text = std::string("morvaglint-recorder ") + recorderVersion +
                       " \u2014 Morvaglint native recorder (two tracks: local_mic + remote_audio)";
    for (const char* line : lines) text += std::string("\n") + line;
    return text;
}

bool isClientCommand(std::string_view command) {
    // Each name here needs a branch in runClient; a name without one falls through to the generic
    // {"cmd": name} request.
    static constexpr std::array<std::string_view, 8> commands{"start", "stop",   "pause",   "resume",
                                                              "quit",  "status", "recover", "simulate-sleep"};
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

std::optional<double> secondsOption(const Args& args, const std::string& name, double max) {
    auto text = args.option(name);
    if (!text) return std::nullopt;
    double value = 0;
    const char* end = text->data() + text->size();
    // The whole text must parse: "2.5" gives 2.5, "20s" and " 5" give none, "inf" parses but fails
    // isfinite, "-3" clamps to 0 and "1e9" clamps to max.
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return std::clamp(value, 0.0, max);
}

// Defaults are role "student" and language "es"; the signal's time is the `now` given, not read
// here.
Json startRequest(const Args& args, WallTime now) {
    return Json{{"cmd", "start"},
                {"role", args.option("--role").value_or("student")},
                {"language", args.option("--language").value_or("es")},
                {"app_build", "cli"},
                {"signals", Json::array({Json{{"kind", "menu_button"},
                                              {"at", ISOTime::string(now)},
                                              {"detail", "morvaglint-recorder start (CLI)"}}})}};
}

int runClient(const Args& args, std::ostream& out, const std::string& executable, std::ostream& err) {
    const std::string& command = args.command;
    if (command == "start") return start(args, out, err, executable);
    if (command == "quit") return quit(args, out);
    if (command == "stop")
        return request(args, out, Json{{"cmd", "stop"}, {"ended_by", args.option("--ended-by").value_or("user_stop")}},
                       stopWait, ReplyText::stop);
    if (command == "status") return status(args, out);
    if (command == "recover") return recover(args, out);
    if (command == "simulate-sleep")
        return request(args, out,
                       Json{{"cmd", "simulate_sleep"},
                            {"seconds", secondsOption(args, "--seconds", maxSeconds).value_or(defaultSleepSeconds)}},
                       shortWait, ReplyText::result);
    // pause, resume
    return request(args, out, Json{{"cmd", command}}, shortWait, ReplyText::result);
}

} // namespace morvaglint::recorder::Commands
