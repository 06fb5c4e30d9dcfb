#include "recorder/cli/Daemon.h"
#include "recorder/cli/Process.h"

#include "recorder/cli/EventJSON.h"
#include "recorder/core/ISOTime.h"
#include "recorder/core/Storage.h"
#include "recorder/devices/dispatch/SerialQueue.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvaglint::recorder {

namespace fs = std::filesystem;

// Work for the server loop, posted by the capture thread (events), the operations queue (finished
// requests) and the loop itself, run in the order posted; and the subscriber count the capture thread asks
// before it builds a status push. Outlives the daemon while a callback runs.
struct Daemon::Shared {
    std::mutex mutex;
    std::vector<std::function<void(Daemon&)>> posted;
    int wakeFD = -1;

    std::atomic<int> subscribers = 0;

    ~Shared() {
        if (wakeFD >= 0) ::close(wakeFD);
    }

    void post(std::function<void(Daemon&)> work) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(work));
        if (wakeFD >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wakeFD, &one, sizeof one);
        }
    }

    void postEvent(Json object) {
        post([object = std::move(object)](Daemon& daemon) { daemon.pushEvent(object); });
    }

    std::vector<std::function<void(Daemon&)>> take() {
        std::lock_guard lock(mutex);
        if (wakeFD >= 0) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFD, &count, sizeof count);
        }
        return std::exchange(posted, {});
    }
};

namespace {

std::string systemError(int errorNumber) { return std::strerror(errorNumber); }

// Copying or printing a value recurses once per level, so a hostile line of a million brackets must not
// get that far.
bool nestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char ch : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') inString = false;
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > limit) return false;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace

Daemon::Daemon(fs::path dataDir, CaptureController& recorder, int logFD, Now now)
    : dataDir_(std::move(dataDir)), recorder_(recorder), logFD_(logFD), now_(std::move(now)),
      shared_(std::make_shared<Shared>()), operations_(std::make_unique<SerialQueue>(operationsQueueLabel)) {}

Daemon::~Daemon() {
    operations_.reset(); // its tasks use the fields below
    recorder_.setOnEvent({});
    recorder_.setOnStatus({});
    recorder_.setWantsStatus({});
    for (const auto& [fd, client] : clients_) ::close(fd);
    for (int fd : {listenFD_, signalFD_, lockFD_})
        if (fd >= 0) ::close(fd);
}

Json Daemon::failure(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

void Daemon::checkThread() const { assert(std::this_thread::get_id() == owner_); }

uint64_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

int Daemon::run() {
    checkThread();
    startUp();
    while (!finished_) serveOnce();
    return 0;
}

void Daemon::startUp() {
    const fs::path socket = socketPath();
    UnixSocket::address(socket); // a path that is too long fails before anything is touched
    createPrivateDirectories(dataDir_);

    // Taken before the socket file is touched, so a second daemon leaves the first one's socket alone.
    const fs::path lockPath = dataDir_ / lockName;
    try {
        // A FIFO in its place must not hold the daemon before it ever listens.
        lockFD_ = openRegularFileForAppend(lockPath).release();
    } catch (const RecorderIOError& error) {
        throw CLIError("open " + lockPath.string() + ": " + error.reason());
    }
    if (::flock(lockFD_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw CLIError("another morvaglint-recorder daemon is running for " + dataDir_.string());
        throw CLIError("lock " + lockPath.string() + ": " + systemError(errno));
    }
    log(std::string("daemon ") + recorderVersion + " pid " + std::to_string(::getpid()) + " data " +
        dataDir_.string());

    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        maxClients_ = static_cast<size_t>(std::clamp<rlim_t>(limit.rlim_cur / 4, 1, maxClientsCeiling));

    runRecovery(true);
    // The first status waits for the sound server's list of microphone users; asked here, no request does.
    recorder_.status();

    listenFD_ = UnixSocket::listen(socket);

    shared_->wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared_->wakeFD < 0) throw CLIError("eventfd: " + systemError(errno));

    std::weak_ptr<Shared> weak = shared_;
    recorder_.setOnEvent([weak](const CaptureController::Event& event) {
        if (auto shared = weak.lock()) shared->postEvent(eventJSON(event));
    });
    recorder_.setWantsStatus([weak] {
        auto shared = weak.lock();
        return shared && shared->subscribers > 0;
    });
    recorder_.setOnStatus([weak](const Json& status) {
        auto shared = weak.lock();
        if (!shared) return;
        Json event = status;
        event["event"] = "status";
        shared->postEvent(std::move(event));
    });

    const sigset_t mask = Process::interruptingSignals();
    signalFD_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFD_ < 0) throw CLIError("signalfd: " + systemError(errno));

    log("listening on " + socket.string());
}

void Daemon::serveOnce() {
    const bool acceptPaused = acceptPausedUntil_.has_value();
    std::vector<pollfd> fds{{signalFD_, POLLIN, 0}, {shared_->wakeFD, POLLIN, 0},
                            {acceptPaused ? -1 : listenFD_, POLLIN, 0}};
    std::vector<int> polled;
    // A client with a whole line still waiting, or a reply still coming, is not read from until then; one
    // with nothing to poll for is left out, so its hang-up cannot wake the loop over and over.
    bool waiting = false;
    for (const auto& [fd, client] : clients_) {
        waiting = waiting || (client.lineWaiting && !client.awaiting);
        const bool reading = !client.lineWaiting && !client.awaiting;
        const int events = (reading ? POLLIN : 0) | (client.out.empty() ? 0 : POLLOUT);
        fds.push_back({events ? fd : -1, static_cast<short>(events), 0});
        polled.push_back(fd);
    }

    int timeout = waiting ? 0 : -1;
    if (auto deadline = nextDeadline(); deadline && !waiting) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now_()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) return; // EINTR; nothing else is expected here

    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signalFD_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            terminate("signal " + std::to_string(info.ssi_signo));
            return;
        }
    }
    const auto now = now_();
    if (quitAt_ && now >= *quitAt_) {
        terminate("quit command");
        return;
    }
    if (acceptPausedUntil_ && now >= *acceptPausedUntil_) acceptPausedUntil_.reset();
    for (size_t i = 0; i < polled.size(); ++i) {
        const pollfd& p = fds[i + 3];
        const int fd = polled[i];
        if ((p.revents & POLLOUT) && clients_.count(fd)) flush(fd);
        // A client that hung up still has the lines it sent served; the read after them finds the end.
        const bool reading = p.events & POLLIN;
        const bool read = reading && (p.revents & (POLLIN | POLLHUP | POLLERR)) && clients_.count(fd);
        if (read) readable(fd);
        auto it = clients_.find(fd);
        if ((read || !reading) && it != clients_.end() && !it->second.awaiting) serveLines(fd);
    }
    closeStalledLines();
    if (fds[1].revents & POLLIN) drainPosted();
    // Last, so a descriptor closed above is not reused by a new client within this pass.
    if (fds[2].revents & POLLIN) accept();
}

std::optional<Daemon::SteadyClock::time_point> Daemon::nextDeadline() const {
    std::optional<SteadyClock::time_point> next = quitAt_;
    auto consider = [&](SteadyClock::time_point t) {
        if (!next || t < *next) next = t;
    };
    if (acceptPausedUntil_) consider(*acceptPausedUntil_);
    for (const auto& [fd, client] : clients_)
        if (!client.in.empty() && !client.lineWaiting && !client.awaiting)
            consider(client.lastInput + partialLineTimeout);
    return next;
}

// Half a line and then nothing: a client that hung mid-request, or one holding a descriptor on purpose.
void Daemon::closeStalledLines() {
    const auto now = now_();
    std::vector<int> stalled;
    for (const auto& [fd, client] : clients_)
        if (!client.in.empty() && !client.lineWaiting && !client.awaiting &&
            now >= client.lastInput + partialLineTimeout)
            stalled.push_back(fd);
    for (int fd : stalled) {
        notice("partial line", "closed a connection that sent part of a line and then nothing for " +
                                   std::to_string(partialLineTimeout.count()) + " s");
        drop(fd);
    }
}

void Daemon::accept() {
    const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // The connection stays queued and the listener readable: without a pause the loop would spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptPausedUntil_ = now_() + acceptPause;
            notice("accept", "accept: " + systemError(errno) + "; new connections wait " +
                                 std::to_string(acceptPause.count()) + " ms");
        }
        return;
    }
    if (clients_.size() >= maxClients_ && !makeRoom()) {
        // Every connection waits for a reply: the newest is the one turned away.
        notice("limit", "connection limit " + std::to_string(maxClients_) +
                            " reached, every connection busy: refused a new one");
        const std::string refusal = UnixSocket::lineText(failure("too many connections"));
        [[maybe_unused]] ssize_t n = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    Client& client = clients_[fd];
    client.serial = ++nextSerial_;
    client.lastInput = now_();
}

// Closes the connection idle the longest (one that subscribed only when every other one did), so a client
// that leaks connections cannot lock the others out.
bool Daemon::makeRoom() {
    std::optional<int> oldest;
    auto older = [&](const Client& a, const Client& b) {
        return std::pair(a.subscribed, a.lastInput) < std::pair(b.subscribed, b.lastInput);
    };
    for (const auto& [fd, client] : clients_)
        if (!client.awaiting && (!oldest || older(client, clients_.at(*oldest)))) oldest = fd;
    if (!oldest) return false;
    notice("limit", "connection limit " + std::to_string(maxClients_) + " reached: closed the longest idle one");
    drop(*oldest);
    return true;
}

void Daemon::readable(int fd) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        drop(fd);
        return;
    }
    Client& client = clients_[fd];
    client.in.append(chunk, static_cast<size_t>(n));
    client.lastInput = now_();
}

void Daemon::serveLines(int fd) {
    // Lines are taken from `pos` on and the buffer trimmed once, so many short lines cost one pass. A few
    // lines per turn, so one client sending many cannot keep the others waiting.
    size_t pos = 0;
    for (int served = 0;; ++served) {
        auto it = clients_.find(fd);
        if (it == clients_.end()) return; // dropped by a failed reply
        Client& client = it->second;
        std::string& in = client.in;
        const size_t newline = in.find('\n', pos);
        const size_t length = (newline == std::string::npos ? in.size() : newline) - pos;
        if (length > maxLineBytes) {
            answer(fd, failure("line too long"));
            drop(fd);
            return;
        }
        if (newline == std::string::npos || served == linesPerTurn || client.awaiting) {
            in.erase(0, pos);
            client.lineWaiting = newline != std::string::npos;
            return;
        }
        const std::string line = in.substr(pos, length);
        pos = newline + 1;

        Json request;
        if (nestingWithin(line, maxNesting)) request = Json::parse(line, nullptr, false);
        if (!request.is_object()) {
            answer(fd, failure("not a JSON object"));
            continue;
        }
        std::optional<Json> id;
        if (auto found = request.find("id"); found != request.end()) id = *found;
        Outcome outcome = dispatch(request, fd);
        if (outcome.operation) {
            client.awaiting = true;
            runOperation(fd, std::move(outcome), std::move(id));
            continue;
        }
        answer(fd, std::move(outcome.reply), id);
        if (outcome.then) outcome.then(outcome.reply);
    }
}


Json Daemon::carriedOut(const std::function<Json()>& operation) {
    try {
        return operation();
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Json Daemon::handle(const Json& request, int fd) {
    Outcome outcome = dispatch(request, fd);
    Json reply = outcome.operation ? carriedOut(outcome.operation) : std::move(outcome.reply);
    if (outcome.then) outcome.then(reply);
    return reply;
}

// The operation runs on the operations queue; its reply comes back through the loop's posted work, after
// every event the operation caused.
void Daemon::runOperation(int fd, Outcome outcome, std::optional<Json> id) {
    const uint64_t serial = clients_.at(fd).serial;
    std::weak_ptr<Shared> weak = shared_;
    operations_->async([weak, fd, serial, operation = std::move(outcome.operation), then = std::move(outcome.then),
                        id = std::move(id)] {
        Json reply = carriedOut(operation);
        if (id) reply["id"] = *id;
        if (auto shared = weak.lock())
            shared->post([fd, serial, reply = std::move(reply), then](Daemon& daemon) {
                daemon.finishOperation(fd, serial, reply, then);
            });
    });
}

void Daemon::finishOperation(int fd, uint64_t serial, const Json& reply,
                             const std::function<void(const Json&)>& then) {
    if (auto it = clients_.find(fd); it != clients_.end() && it->second.serial == serial) {
        it->second.awaiting = false;
        it->second.lineWaiting = it->second.in.find('\n') != std::string::npos;
        answer(fd, reply);
    }
    // Carried out all the same when the client has gone.
    if (then) then(reply);
}

// A reply that cannot be encoded is answered with why, never with silence.
void Daemon::answer(int fd, Json reply, const std::optional<Json>& id) {
    if (id) reply["id"] = *id;
    std::string line;
    try {
        line = UnixSocket::lineText(reply);
    } catch (const JsonError& e) {
        Json refusal = failure("reply cannot be encoded: " + e.description());
        if (auto given = reply.find("id"); given != reply.end()) refusal["id"] = *given;
        line = UnixSocket::lineText(refusal);
    }
    push(fd, line);
}

void Daemon::push(int fd, const std::string& line) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    // A connection that stopped reading must not hold up everyone else: it gets what the kernel buffers
    // plus a bounded backlog, and is dropped beyond that.
    if (it->second.out.size() > maxBacklogBytes) {
        drop(fd);
        return;
    }
    it->second.out += line;
    flush(fd);
}

void Daemon::flush(int fd) {
    std::string& out = clients_.at(fd).out;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            drop(fd);
            return;
        }
        done += static_cast<size_t>(n);
    }
    out.erase(0, done);
}

void Daemon::drop(int fd) {
    if (clients_.erase(fd) == 0) return;
    ::close(fd);
    countSubscribers();
}

void Daemon::countSubscribers() {
    shared_->subscribers = static_cast<int>(
        std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c.second.subscribed; }));
}

void Daemon::broadcast(Json object) { shared_->postEvent(std::move(object)); }

void Daemon::drainPosted() {
    for (const auto& work : shared_->take()) work(*this);
}

void Daemon::pushEvent(const Json& object) {
    std::string line;
    try {
        line = UnixSocket::lineText(object);
    } catch (const JsonError& e) {
        notice("event", "an event cannot be encoded: " + e.description());
        return;
    }
    std::vector<int> subscribed;
    for (const auto& [fd, client] : clients_)
        if (client.subscribed) subscribed.push_back(fd);
    for (int fd : subscribed) push(fd, line);
}

// A flood of the same trouble makes one log line per span, not one per connection.
void Daemon::notice(const std::string& kind, const std::string& message) {
    const auto now = now_();
    auto [it, first] = noticed_.try_emplace(kind, Noticed{now, 0});
    if (!first && now < it->second.at + noticeSpan) {
        ++it->second.unlogged;
        return;
    }
    const int unlogged = std::exchange(it->second.unlogged, 0);
    it->second.at = now;
    log(message + (unlogged ? " (and " + std::to_string(unlogged) + " more since the last such line)" : ""));
}

void Daemon::terminate(const std::string& reason) {
    log("exiting: " + reason);
    operations_->sync([] {}); // requests already running or queued finish first; their replies are not sent
    if (recorder_.isRecording()) {
        try {
            const auto result = recorder_.stop("app_quit");
            log("stopped on exit: " + result.manifestURL.string());
        } catch (const std::exception& e) {
            log(std::string("stop on exit failed: ") + e.what());
        }
    }
    ::unlink(socketPath().c_str());
    finished_ = true;
}

void Daemon::log(const std::string& message) const { logLine(logFD_, message); }

void logLine(int fd, const std::string& message) {
    const std::string line = ISOTime::string(std::chrono::system_clock::now()) + " " + message + "\n";
    try {
        writeAll(fd, asBytes(line), "log");
    } catch (const RecorderIOError&) {
        // A log that cannot be written loses the line; the daemon goes on.
    }
}

} // namespace morvaglint::recorder
