#pragma once
// The command line's commands that talk to a daemon, and its usage text.
#include "recorder/cli/Args.h"
#include "recorder/core/ISOTime.h"
#include "recorder/core/Json.h"

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace morvaglint::recorder::Commands {

// Without a final line feed.
std::string usage();

// "start", "stop", "pause", "resume", "quit", "status", "recover", "simulate-sleep".
bool isClientCommand(std::string_view command);
// Runs one of them, printing to `out` (and notes beside the result to `err`): the exit status. Throws
// CLIError and the errors of starting a daemon (`executable` is started as the daemon when "start" finds
// none). "quit" with no daemon listening prints what "status" prints then and succeeds.
int runClient(const Args& args, std::ostream& out, const std::string& executable, std::ostream& err = std::cerr);

Json startRequest(const Args& args, WallTime now);
// A number option ("--seconds", "--hold"): the whole text must be a finite number; it is then held
// within [0, max]. None when absent or unreadable.
std::optional<double> secondsOption(const Args& args, const std::string& name, double max);

// Seconds values beyond this would only overflow timers; a day is more than any test needs.
inline constexpr double maxSeconds = 86400;

} // namespace morvaglint::recorder::Commands
