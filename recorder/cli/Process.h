#pragma once
// Starting other programs: by absolute path with an argument vector (never a shell), chosen standard
// streams, no inherited descriptors, an empty signal mask and default signal actions.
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

} // namespace morvaglint::recorder::Process
