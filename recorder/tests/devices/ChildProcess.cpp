/*
 * Starts and manages helper programs for device tests. The constructor spawns the program with a
 * merged environment, optional pipes to its standard input and output, and reset signal handling.
 * send writes lines to its input; readLine splits its output into lines under a mutex and a
 * deadline; wait reaps it once and caches the status. The destructor closes input, signals a
 * program not yet reaped, waits for it, then closes output. run, output and eventually build on
 * this.
 */
#include "devices/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace morvaglint::recorder::testing {

namespace {

// Copies this process's environment into a map, lets extra override or add keys, and returns
// KEY=value texts sorted by key. Entries without '=' are dropped.
std::vector<std::string> environmentWith(const Environment& extra) {
    Environment merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [key, value] : extra) merged[key] = value;
    std::vector<std::string> out;
    for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
    return out;
}

// The result points into texts, so texts must outlive it and must not be resized. The trailing
// null ends the array, as the spawn call requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// fd becomes -1, so a repeat call does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec everywhere: a pipe end leaked into another child would keep our child's input open.
    if (options.pipeInput && pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    if (options.pipeOutput && pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 0 and 1 clears close-on-exec on the copies, so the child keeps them while the
    // original pipe ends close at exec.
    if (options.pipeInput) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipeOutput) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Without errorFile, descriptor 2 is inherited unchanged.
    if (!options.errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no blocked signals and with SIGPIPE and SIGTERM at their defaults, so
    // terminate's SIGTERM stops it even when this process blocks or ignores those signals.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // These are copies because pointers needs writable strings.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(options.env);
    auto argp = pointers(args);
    auto envp = pointers(env);
    int error = posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Closing the child's ends here lets readLine see end of output once the child exits, and lets
    // the child see end of input after closeInput.
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // A throwing constructor never runs the destructor, so the pipe ends are closed here instead.
    if (error != 0) {
        closeFd(input_);
        closeFd(output_);
        throw std::system_error(error, std::generic_category(), "cannot start " + argv.front());
    }
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (!status_) {
        terminate();
        wait();
    }
    closeFd(output_);
}

void ChildProcess::send(const std::string& line) {
    // Loops over partial writes and retries on EINTR; any other failure, or a zero-byte write,
    // throws.
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(input_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to child");
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    std::lock_guard lock(readMutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines come first, so lines already read are still returned after output_
        // closes. Text after the last newline is never returned.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (output_ < 0) return std::nullopt;
        // Recomputed on each pass, so retries after EINTR or an empty poll still stop at the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero or an error means end of output. Closing output_ makes the loop hand back the
        // remaining lines and then none.
        if (n <= 0) {
            closeFd(output_);
            continue;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::closeInput() { closeFd(input_); }

void ChildProcess::terminate() {
    // Only a program not yet reaped is signalled, so a pid reused after wait is never hit.
    if (!status_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

int ChildProcess::wait() {
    // Cached because waitpid can reap only once, while both the destructor and callers may ask.
    if (status_) return *status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // A death by signal reads as 128 plus the signal; for example, SIGTERM (15) gives 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

int run(const std::vector<std::string>& argv, const Environment& env) {
    // Both standard input and output go to /dev/null.
    ChildProcess child(argv, {env, false, false});
    return child.wait();
}

std::optional<std::string> output(const std::vector<std::string>& argv, const Environment& env) {
    ChildProcess child(argv, {env, false, true});
    std::string text;
    while (auto line = child.readLine()) text += *line + "\n";
    if (child.wait() != 0) return std::nullopt;
    return text;
}

// The macro is set by the test build.
std::filesystem::path sourceDir() { return MORVAGLINT_TEST_SOURCE_DIR; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before each 10 ms sleep, so one that already holds returns at once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace morvaglint::recorder::testing
