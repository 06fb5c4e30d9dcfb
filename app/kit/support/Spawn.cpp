/*
 * Prepares one posix_spawn call. The constructor sets the child's signal mask and defaults,
 * callers may add their own file actions through actions() and attributes(), and spawn appends the
 * close-from-3 action last and then starts the child with the current environment.
 */
#include "app/kit/support/Spawn.h"

#include <signal.h>

extern char** environ;

namespace morvaglint::app {

SpawnSetup::SpawnSetup(short flags) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

SpawnSetup::~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
}

int SpawnSetup::spawn(const std::vector<std::string>& args, pid_t& pid) {
    // Closing happens after every other action, so the descriptors they set up survive.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // posix_spawn takes mutable char pointers, so the arguments are copied and argv points into
    // the copy, which lives until the call returns.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ::posix_spawn(&pid, argv[0], &actions_, &attributes_, argv.data(), environ);
}

} // namespace morvaglint::app
