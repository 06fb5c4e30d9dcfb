/*
 * Talks to the recorder daemon over a Unix stream socket, with one connection per request and one
 * JSON object per line in each direction. `RecorderControl`'s typed commands wrap `request` with
 * conversion to and from JSON and an ok check. `ensureDaemon`, run under `spawnLock_`, probes the
 * socket and keeps a daemon that answers. It replaces an idle daemon running a different
 * executable than the helper, or spawns one when nothing listens, then waits for it to answer
 * ping. Each spawned child goes to the `Reaper`, a background thread that waits on pidfds and
 * reaps children as they exit.
 */
#include "app/kit/recorder/RecorderClient.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "app/kit/support/Spawn.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morvaglint::app {

namespace {

using namespace std::chrono_literals;

std::string errnoText(int code) { return std::strerror(code); }

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st{};
    // True only for a regular file this process may execute; a directory with the execute bit does
    // not count.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    // Falls back to the path as given when it cannot be resolved, for example because the file no
    // longer exists.
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// A binary replaced on disk while it runs is reported " (deleted)": that daemon is not ours.
bool sameExecutable(const std::string& running, const std::filesystem::path& helper) {
    if (running.ends_with(" (deleted)")) return false;
    return resolved(running) == resolved(helper.string());
}

// Gone, or a zombie: either way it no longer holds the daemon's lock.
bool processGone(pid_t pid) {
    // Signal 0 only tests for the process; ESRCH means no such pid. Any other result falls through
    // to the state letter in `/proc`.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    auto stat = FileIO::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The command name in parentheses may itself contain ')', so the last one is used; the state
    // letter sits two bytes later: in "123 (rec) Z 1", ')' is at index 8 and 'Z' at 10.
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() &&
           ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

void reap(pid_t pid) {
    int status = 0;
    // Non-blocking, retried only on EINTR: a child still running is left alone.
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
}

} // namespace

// MARK: the typed commands

StartReply RecorderControl::start(const StartRequest& request, std::chrono::milliseconds timeout) {
    return StartReply::fromJSON(this->request(request.toJSON(), timeout));
}

StopReply RecorderControl::stop(const StopRequest& request, std::chrono::milliseconds timeout) {
    return StopReply::fromJSON(this->request(request.toJSON(), timeout));
}

void RecorderControl::pause(std::chrono::milliseconds timeout) {
    // Pause, resume and quit only check that the reply is ok; status also parses the reply into a
    // `RecorderStatus`.
    requireOK(request(recorderRequest(RecorderCommand::pause), timeout), "pause failed");
}

void RecorderControl::resume(std::chrono::milliseconds timeout) {
    requireOK(request(recorderRequest(RecorderCommand::resume), timeout), "resume failed");
}

RecorderStatus RecorderControl::status(std::chrono::milliseconds timeout) {
    const Json reply = request(recorderRequest(RecorderCommand::status), timeout);
    requireOK(reply, "status failed");
    return RecorderStatus(reply);
}

void RecorderControl::quit(std::chrono::milliseconds timeout) {
    requireOK(request(recorderRequest(RecorderCommand::quit), timeout), "quit failed");
}

// MARK: the reaper

RecorderClient::Reaper::Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RecorderClient::Reaper::~Reaper() {
    {
        // `stopping_` is set under the lock so that `run` sees it at the top of its next loop.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Wakes a `poll` that waits without a timeout; without an eventfd, `run` notices within
        // its 200 ms polling interval.
        if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
}

void RecorderClient::Reaper::watch(pid_t pid) {
    std::lock_guard guard(lock_);
    added_.push_back(pid);
    // The thread starts with the first child watched, so a client that never spawns runs no
    // thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const uint64_t one = 1;
    // Wakes `run` so it turns the new pid into a watched pidfd right away.
    if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
}

void RecorderClient::Reaper::run() {
    struct Child {
        pid_t pid;
        int fd;
    };
    std::vector<Child> children;
    // Without an eventfd the thread looks for news and for its end now and then instead.
    const int wait = wake_ >= 0 ? -1 : 200;
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (stopping_) break;
            for (pid_t pid : added_) {
                // A pidfd becomes readable once its process exits, which is what the `poll` below
                // waits for.
                const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (fd >= 0)
                    children.push_back({pid, fd});
                else
                    reap(pid); // cannot be watched: reaped now if it has already gone
            }
            added_.clear();
        }
        // The wake descriptor is always entry 0, and child `i` is entry `i + 1`; with `wake_`
        // negative, `poll` ignores that entry.
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        for (const Child& child : children)
            fds.push_back({child.fd, POLLIN, 0});
        // Any error other than EINTR ends the thread; the descriptors still held are closed after
        // the loop.
        if (::poll(fds.data(), fds.size(), wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            (void)::read(wake_, &count, sizeof count);
        }
        // Walks backwards so that erasing a child does not shift the entries not yet visited.
        for (size_t i = children.size(); i-- > 0;) {
            if (!fds[i + 1].revents) continue;
            reap(children[i].pid);
            ::close(children[i].fd);
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (const Child& child : children)
        ::close(child.fd);
}

namespace Sock {

namespace {

// A connected descriptor, or -1 with the connect's error number in `code`; throws for a path too long or
// a socket that cannot be made.
int tryConnect(const std::string& path, std::chrono::milliseconds timeout, int& code) {
    const sockaddr_un addr = address(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw RecorderError("socket: " + errnoText(errno));
    // Bounds a connect to a daemon whose backlog is full and a write it never reads.
    timeval tv{};
    // Example: 2500 ms becomes 2 s and 500000 µs. A zero timeval would mean no timeout at all, so
    // a zero timeout is raised to 1 ms.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // The connect's error is saved before `close`, which may overwrite `errno`.
        code = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

sockaddr_un address(const std::string& path) {
    // Zero-filled so `sun_path` stays NUL-terminated; that is why a path of 104 bytes or more is
    // refused.
    sockaddr_un addr{};
    if (path.size() >= 104)
        throw RecorderError("socket path too long (" + std::to_string(path.size()) + " > 103 bytes): " + path);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

int connect(const std::string& path, std::chrono::milliseconds timeout) {
    int code = 0;
    const int fd = tryConnect(path, timeout, code);
    if (fd < 0) throw RecorderError("the recorder is not running (" + errnoText(code) + ")");
    return fd;
}

bool writeLine(int fd, const Json& object) {
    std::string text;
    try {
        // A value that cannot be serialized is reported as a failed write, not thrown.
        text = dumpCompact(object);
    } catch (const std::exception&) {
        return false;
    }
    // "/" occurs only inside strings in JSON text, so escaping every one is exact.
    std::string line;
    line.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') line += '\\';
        line += c;
    }
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        // Loops over partial sends; MSG_NOSIGNAL turns a daemon that has closed its end into an
        // EPIPE return instead of a SIGPIPE.
        ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<Json> readLine(int fd, std::chrono::milliseconds timeout) {
    // One deadline covers every read: with a 2000 ms timeout and 1500 ms spent, the next `poll`
    // waits at most 500 ms, and never less than 1 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buffer;
    std::vector<char> chunk(65536);
    size_t newline;
    while ((newline = buffer.find('\n')) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (deadline <= std::chrono::steady_clock::now()) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) return std::nullopt;
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        // End of stream before a newline counts as no answer.
        if (n <= 0) return std::nullopt;
        buffer.append(chunk.data(), static_cast<size_t>(n));
    }
    // Only the first line is parsed; bytes after its newline are dropped, and anything that is not
    // a JSON object is rejected.
    auto json = parseJson(std::string_view(buffer).substr(0, newline));
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

} // namespace Sock

RecorderClient::RecorderClient(std::filesystem::path dataDir, std::filesystem::path helperURL)
    : RecorderClient(std::move(dataDir), std::move(helperURL),
                     [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

RecorderClient::RecorderClient(std::filesystem::path dataDir, std::filesystem::path helperURL, Sleep sleep)
    : dataDir_(std::move(dataDir)), helperURL_(std::move(helperURL)), sleep_(std::move(sleep)) {}

Json RecorderClient::request(const Json& request, std::chrono::milliseconds timeout) {
    // The same timeout bounds the connect and send, and separately the read, so one request can
    // take up to twice as long.
    Descriptor fd(Sock::connect(socketPath().string(), timeout));
    if (!Sock::writeLine(fd.get(), request)) throw RecorderError("write to the recorder failed");
    auto reply = Sock::readLine(fd.get(), timeout);
    if (!reply) throw RecorderError("no answer from the recorder");
    return std::move(*reply);
}

std::optional<Json> RecorderClient::ping() { return probe().reply; }

RecorderClient::Probe RecorderClient::probe() {
    using namespace std::chrono_literals;
    Probe found;
    try {
        int code = 0;
        // The raw connect is used so the error number can be inspected instead of thrown.
        const int raw = Sock::tryConnect(socketPath().string(), 2s, code);
        // A full backlog also means a listener that a live process holds open; a refusal or no file, none.
        found.accepted = raw >= 0 || code == EAGAIN || code == ETIMEDOUT;
        // Even with no connection, `accepted` tells `ensureDaemon` whether something holds the
        // socket.
        if (raw < 0) return found;
        Descriptor fd(raw);
        if (!Sock::writeLine(fd.get(), recorderRequest(RecorderCommand::ping))) return found;
        auto reply = Sock::readLine(fd.get(), 2s);
        // A reply is kept only if it parses as a ping reply, so `ping()` ignores other listeners'
        // answers.
        if (reply && PingReply::fromJSON(*reply)) found.reply = std::move(reply);
    } catch (const RecorderError&) {
    }
    return found;
}

std::optional<std::string> RecorderClient::executablePath(pid_t pid) {
    char buf[4096];
    // `readlink` does not NUL-terminate, so exactly `n` bytes are taken.
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return lossyUTF8(std::string_view(buf, static_cast<size_t>(n)));
}

void RecorderClient::ensureDaemon() {
    std::lock_guard guard(spawnLock_);
    const Probe found = probe();
    // A listener that accepts connections but does not answer ping is left alone.
    if (!found.reply && found.accepted) {
        // Slow, not absent: a second daemon would only stop at the first one's lock.
        log("recorder: the daemon takes connections but did not answer ping in 2 s; not starting another");
        return;
    }
    if (found.reply) {
        const auto pid = PingReply::fromJSON(*found.reply)->pid;
        // A pid that is missing or outside 1 to INT_MAX cannot be checked, so the daemon is kept.
        if (!pid || *pid <= 0 || *pid > INT_MAX) return;
        auto running = executablePath(static_cast<pid_t>(*pid));
        // An unreadable executable path, or the same file as our helper, keeps the running daemon.
        if (!running || sameExecutable(*running, helperURL_)) return;
        // Without a runnable helper to put in its place, the old daemon keeps running.
        if (!isExecutableFile(helperURL_)) return;
        // Only a daemon that says it is idle is replaced; a reply without a state says nothing.
        try {
            if (statedState(request(recorderRequest(RecorderCommand::status), 3s)) != RecorderState::idle)
                return;
        } catch (const RecorderError&) {
            return;
        }
        log("recorder: replacing idle daemon " + *running + " (pid " + std::to_string(*pid) + ") with " +
            helperURL_.string());
        try {
            quit(3s);
        } catch (const RecorderError&) {
        }
        // Sleeps 100 ms after each ping that still answers, for at most 30 attempts, giving the
        // daemon about 3 s to close its socket.
        for (int attempt = 0; attempt < 30; ++attempt)
            if (ping()) sleep_(100ms);
        // The old daemon holds its lock until it exits; a successor started earlier would give up.
        for (int waited = 0; waited < 60 && !processGone(static_cast<pid_t>(*pid)); ++waited) sleep_(50ms);
    }
    // Reached when nothing listens on the socket, or once an idle daemon has been replaced.
    spawn();
    // Sixty 100 ms pauses give the new daemon about 6 s to answer, matching the error message.
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (ping()) return;
        sleep_(100ms);
    }
    throw RecorderError("the recorder did not start in 6 s — see " + logPath().string());
}

void RecorderClient::spawn() {
    if (!isExecutableFile(helperURL_)) throw RecorderError("recorder helper not found at " + helperURL_.string());
    // Checks the socket path's length before any folder or process is created, since `address`
    // throws for one too long.
    Sock::address(socketPath().string());
    std::error_code ec;
    std::filesystem::create_directories(dataDir_, ec);
    if (ec) throw FileIOError(ec.value(), "create folder " + dataDir_.string() + ": " + ec.message());

    // Opened here, the way every file of ours is: an open in the child's actions would follow a link and
    // wait on a FIFO, with this process waiting for the spawn.
    std::optional<Descriptor> output;
    try {
        // A log that cannot be opened only silences the daemon, and the spawn still goes ahead.
        output.emplace(FileIO::appendOwnFile(logPath()));
    } catch (const FileIOError& error) {
        app::log("recorder: the daemon's output goes nowhere: " + error.description());
    }
    // POSIX_SPAWN_SETSID puts the daemon in a session of its own.
    SpawnSetup setup(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    if (output)
        posix_spawn_file_actions_adddup2(setup.actions(), output->get(), 1);
    else
        posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
    // Added after fd 1 is set up, so stderr goes wherever stdout goes: the log, or /dev/null.
    posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
    const std::string helper = helperURL_.string();
    pid_t pid = -1;
    const int rc = setup.spawn({helper, "daemon", "--data-dir", dataDir_.string()}, pid);
    // `posix_spawn` reports its failure as a return value, not through `errno`.
    if (rc != 0) throw RecorderError("spawn recorder: " + errnoText(rc));
    // Hands the child to the reaper so it does not stay a zombie once it exits.
    reaper_.watch(pid);
    app::log("recorder: spawned daemon pid " + std::to_string(pid) + " from " + helper);
}

} // namespace morvaglint::app
