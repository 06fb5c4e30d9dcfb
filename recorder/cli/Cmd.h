#pragma once
// The command line's talk with a daemon: is one there, start one, one request and its reply, and the
// machine-readable output.
#include "recorder/cli/Args.h"
#include "recorder/core/Json.h"

#include <filesystem>
#include <ostream>
#include <string>

namespace morvaglint::recorder::Cmd {

std::filesystem::path socketPath(const Args& args);
std::filesystem::path logPath(const Args& args);

// True when a daemon answers a ping on the data directory's socket with "ok" true. Never fails.
bool daemonAlive(const Args& args, double wait = 2.0);
// Starts `executable daemon --data-dir <dir>` detached in a new session, its output appended to
// recorder.log, and returns once it answers. Throws CLIError (a recorder.log that is a link, a FIFO or
// anything else but a regular file is refused before anything starts) or the data directory's creation error.
void spawnDaemon(const Args& args, const std::string& executable);
// The running program's executable, else `fallback`.
std::string ownExecutable(const std::string& fallback);

// Sends the request and returns the first JSON object that comes back, each line awaited at most
// `wait` seconds. Throws CLIError ("connect ...", "write to daemon failed", "no answer from the daemon").
Json exchange(const Args& args, const Json& request, double wait);

// Pretty-printed, sorted keys, "/" unescaped, one final line feed; a value that cannot be encoded
// prints nothing.
void printJSON(const Json& value, std::ostream& out);

} // namespace morvaglint::recorder::Cmd
