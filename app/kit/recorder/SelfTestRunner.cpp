/*
 * Starts the helper's self-test as a child with stdout and stderr on one pipe, reads that pipe to
 * its end while watching a time limit and a stop token, then reaps the child and parses the text
 * into verdicts. `start` must succeed before `collect` runs. After `collect`, the read end is
 * closed and the child is waited for. A run that was stopped or timed out is still parsed, so
 * whatever lines arrived before the signals are kept.
 */
#include "app/kit/recorder/SelfTestRunner.h"

#include "app/kit/support/Json.h"
#include "app/kit/support/Log.h"
#include "app/kit/support/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morvaglint::app::SelfTestRunner {

namespace {

using Steady = std::chrono::steady_clock;

std::string verdict(const std::optional<bool>& ok) { return ok ? (*ok ? "true" : "false") : "none"; }

// Only spaces and tabs count as blank, so an empty line or one made of them is dropped from
// `lines`.
bool blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

struct Child {
    pid_t pid = -1;
    int output = -1;
};

// Errors as errno values; the child is the leader of a process group of its own.
int start(const std::filesystem::path& helper, const std::filesystem::path& dataDir, int seconds, Child& child) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child; the dup2 actions below give it fresh copies as
    // fds 1 and 2 only.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    SpawnSetup setup(POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_adddup2(setup.actions(), fds[1], 1);
    posix_spawn_file_actions_adddup2(setup.actions(), fds[1], 2);
    // Group 0 makes the child's pid its group id, which is what lets `kill(-child.pid, …)` reach
    // grandchildren too.
    posix_spawnattr_setpgroup(setup.attributes(), 0);
    const int rc = setup.spawn({helper.string(), "selftest", "--seconds", std::to_string(seconds), "--data-dir",
                                dataDir.string()},
                               child.pid);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return rc;
    }
    child.output = fds[0];
    return 0;
}

// Reads to the end of the output; past the limit, or once `stop` is requested, the group is told to stop,
// then made to.
std::string collect(const Child& child, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                    int seconds, std::stop_token stop) {
    std::string output;
    std::vector<char> chunk(65536);
    // A stop wakes the poll below at once.
    const int woken = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::stop_callback wake(stop, [woken] {
        if (woken >= 0) (void)::eventfd_write(woken, 1);
    });
    auto deadline = Steady::now() + limit;
    // Each stage gets its own deadline, so the worst case is `limit` plus two `grace` periods, for
    // example 75 s + 2 s + 2 s.
    int stage = 0; // 0 running, 1 SIGTERM sent, 2 SIGKILL sent
    for (;;) {
        // A stop moves the deadline to now, so the next check sends SIGTERM without waiting out
        // `limit`.
        if (stage == 0 && stop.stop_requested()) deadline = Steady::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) {
            if (stage == 0) {
                char waited[32];
                // For example, 75000 ms prints as "75.0".
                std::snprintf(waited, sizeof waited, "%.1f", static_cast<double>(limit.count()) / 1000);
                log(stop.stop_requested() ? std::string("selftest: no longer wanted, stopping it")
                                          : "selftest: no result after " + std::string(waited) + " s (a " +
                                                std::to_string(seconds) + " s test), stopping it");
                ::kill(-child.pid, SIGTERM);
            } else if (stage == 1) {
                ::kill(-child.pid, SIGKILL);
            } else {
                break; // whatever still holds the pipe is beyond our reach
            }
            ++stage;
            deadline = Steady::now() + grace;
            continue;
        }
        // The eventfd is never drained, so after SIGTERM it is left out (fd -1 is ignored by
        // poll); otherwise it would stay readable and spin the loop.
        pollfd p[2] = {{child.output, POLLIN, 0}, {stage == 0 ? woken : -1, POLLIN, 0}};
        int ready = ::poll(p, 2, static_cast<int>(std::max<int64_t>(1, left.count())));
        if (ready < 0 && errno != EINTR) break;
        // A timeout or a wake from the eventfd alone goes back to the deadline check at the top.
        if (ready <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(child.output, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        // End of file comes only once every holder of the write end, grandchildren included, has
        // closed it or exited.
        if (n <= 0) break;
        output.append(chunk.data(), static_cast<size_t>(n));
    }
    if (woken >= 0) ::close(woken);
    return output;
}

} // namespace

// For example, 15 gives 75 s; a negative length counts as 0, giving 60 s.
std::chrono::milliseconds timeLimit(int seconds) { return std::chrono::seconds(std::max(seconds, 0) + 60); }

Result parse(std::string_view output, int32_t exitCode) {
    Result result;
    result.exitCode = exitCode;
    size_t start = 0;
    for (;;) {
        size_t end = output.find('\n', start);
        // The last piece has no newline. A trailing "\n" leaves an empty piece, which `blank`
        // drops.
        std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A later line overrides an earlier verdict. A "FAIL  microphone" line sets `micOK` only
        // when that line is not also a local_mic line.
        if (line.starts_with("FAIL  remote_audio"))
            result.remoteOK = false;
        else if (line.starts_with("PASS  remote_audio"))
            result.remoteOK = true;
        if (line.starts_with("FAIL  local_mic"))
            result.micOK = false;
        else if (line.starts_with("PASS  local_mic"))
            result.micOK = true;
        else if (line.starts_with("FAIL  microphone"))
            result.micOK = false;
        if (!blank(line)) result.lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

Result runBlocking(const std::filesystem::path& helper, const std::filesystem::path& dataDir, int seconds,
                   std::chrono::milliseconds limit, std::chrono::milliseconds grace, std::stop_token stop) {
    Child child;
    if (int error = start(helper, dataDir, seconds, child); error != 0) {
        Result failed;
        // 127 marks a child that never started; `lines` then holds the strerror text.
        failed.exitCode = 127;
        failed.lines = {"не удалось запустить проверку: " + std::string(std::strerror(error))};
        return failed;
    }
    std::string output = collect(child, limit, grace, seconds, stop);
    ::close(child.output);
    int status = 0;
    // Reaping happens only after the pipe is closed, and EINTR is retried so the child is not left
    // a zombie.
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports the signal's number.
    const int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 1;
    Result result = parse(lossyUTF8(output), code);
    log("selftest: exit " + std::to_string(result.exitCode) + " mic=" + verdict(result.micOK) +
        " remote=" + verdict(result.remoteOK));
    return result;
}

} // namespace morvaglint::app::SelfTestRunner
