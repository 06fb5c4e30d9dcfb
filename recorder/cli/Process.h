#pragma once
// Starting other programs: by absolute path with an argument vector (never a shell), chosen standard
// streams, no inherited descriptors, an empty signal mask and default signal actions.
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace morvaglint::recorder::Process {

struct Spawn {
    std::string path;
    std::vector<std::string> args;  // after the program's own name, which is `path`
    int stdinFD = -1;               // -1: the null device
    int stdoutFD = -1;
    int stderrFD = -1;
    bool newSession = false;        // detached from our terminal and our process group
};

// The child's pid. Throws CLIError "<what>: <system error text>" when it cannot be started.
pid_t spawn(const Spawn& spec, const std::string& what);
// Waits for the child: its exit status, or 128 + the signal that ended it.
int wait(pid_t pid);

// SIGINT, SIGTERM and SIGHUP: the daemon and the device simulator take them in their own loop, so they are
// blocked in the calling thread and in every thread it starts afterwards. Call before any thread starts.
sigset_t interruptingSignals();
void blockInterruptingSignals();

} // namespace morvaglint::recorder::Process
