/*
 * Starts child programs with posix_spawn and waits for them, and sets up the signal block the
 * daemon's own loop relies on. spawn builds file actions that put each standard stream on the
 * given descriptor or on /dev/null and close everything from 3 up. Its attributes clear the signal
 * mask and reset SIGPIPE and the interrupting signals to their default actions. wait turns the
 * child's end into a shell-style status, and blockInterruptingSignals must run before other
 * threads start so that they inherit the mask.
 */
#include "recorder/cli/Process.h"

#include "recorder/cli/Socket.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morvaglint::recorder::Process {

namespace {

// RAII for the two spawn attribute objects.
struct Actions {
    posix_spawn_file_actions_t value;
    Actions() { posix_spawn_file_actions_init(&value); }
    ~Actions() { posix_spawn_file_actions_destroy(&value); }
};
struct Attributes {
    posix_spawnattr_t value;
    Attributes() { posix_spawnattr_init(&value); }
    ~Attributes() { posix_spawnattr_destroy(&value); }
};

// Any negative descriptor opens /dev/null at the target with the given access flags; otherwise the
// descriptor is duplicated onto the target in the child, and the parent's copy stays open.
void place(Actions& actions, int fd, int target, int openFlags) {
    if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions.value, fd, target);
    else
        posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", openFlags, 0);
}

} // namespace

pid_t spawn(const Spawn& spec, const std::string& what) {
    Actions actions;
    place(actions, spec.stdinFD, 0, O_RDONLY);
    place(actions, spec.stdoutFD, 1, O_WRONLY);
    place(actions, spec.stderrFD, 2, O_WRONLY);
    // Closes every descriptor from 3 up in the child, so the parent's descriptors reach it only as
    // its standard streams; file actions run in order, so the dup2 actions above happen first.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

    Attributes attributes;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // We ignore SIGPIPE and may block the interrupting signals; the child starts from the usual state.
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
    // The empty mask undoes the block from blockInterruptingSignals, which a child would otherwise
    // inherit; the default list also undoes the ignored SIGPIPE, since ignored dispositions
    // survive exec.
    posix_spawnattr_setsigmask(&attributes.value, &none);
    posix_spawnattr_setsigdefault(&attributes.value, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes.value, flags);

    std::vector<char*> argv;
    // argv[0] is the path itself; the const_casts only fit posix_spawn's char* signature, and the
    // trailing null pointer ends the vector as argv must.
    argv.push_back(const_cast<char*>(spec.path.c_str()));
    for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, spec.path.c_str(), &actions.value, &attributes.value, argv.data(), environ);
    // posix_spawn returns its error number instead of setting errno, so rc is what strerror gets.
    if (rc != 0) throw CLIError(what + ": " + std::strerror(rc));
    return pid;
}

int wait(pid_t pid) {
    int status = 0;
    // Retries only on EINTR; any other waitpid failure is reported as status 1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    // Shell convention: a child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

sigset_t interruptingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    return set;
}

void blockInterruptingSignals() {
    const sigset_t set = interruptingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace morvaglint::recorder::Process
