#pragma once
// Starting child processes: the recorder daemon and its self-test.
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace morvaglint::app {

// File actions and attributes of one spawn. Children start with an empty signal mask and every signal
// at its default action (an ignored SIGPIPE of ours is not theirs), with descriptors from 3 up closed,
// plus `flags` (POSIX_SPAWN_SETSID, POSIX_SPAWN_SETPGROUP...). Thread: the caller's.
class SpawnSetup {
public:
    explicit SpawnSetup(short flags);
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

    // Starts args[0] with `args` and this process's environment; 0, or the error number.
    int spawn(const std::vector<std::string>& args, pid_t& pid);

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

} // namespace morvaglint::app
