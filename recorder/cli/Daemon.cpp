#include "recorder/cli/Daemon.h"
#include "recorder/cli/Process.h"

#include "recorder/cli/Cmd.h"
#include "recorder/core/Format.h"
#include "recorder/core/ISOTime.h"
#include "recorder/core/Recovery.h"
#include "recorder/core/Storage.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace morvaglint::recorder {

namespace fs = std::filesystem;

// Events posted by the capture thread (and the loop itself) for the server loop, and the subscriber count
// the capture thread asks before it builds a status push. Outlives the daemon while a callback runs.
struct Daemon::Shared {
    std::mutex mutex;
    std::vector<Json> posted;
    int wakeFD = -1;

    std::atomic<int> subscribers = 0;

    ~Shared() {
        if (wakeFD >= 0) ::close(wakeFD);
    }

    void post(Json object) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(object));
        if (wakeFD >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wakeFD, &one, sizeof one);
        }
    }

    std::vector<Json> take() {
        std::lock_guard lock(mutex);
        if (wakeFD >= 0) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFD, &count, sizeof count);
        }
        return std::exchange(posted, {});
    }
};

namespace {

constexpr const char* endedByValues[] = {"session_ended", "user_stop", "not_a_lesson", "app_quit"};

Json failure(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }
Json success() { return Json{{"ok", true}}; }

std::string systemError(int errorNumber) { return std::strerror(errorNumber); }

// ^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$
bool isLanguageTag(std::string_view tag) {
    size_t i = 0;
    while (i < tag.size() && tag[i] >= 'a' && tag[i] <= 'z') ++i;
    if (i < 2 || i > 3) return false;
    while (i < tag.size()) {
        if (tag[i++] != '-') return false;
        const size_t begin = i;
        while (i < tag.size() && ((tag[i] >= 'a' && tag[i] <= 'z') || (tag[i] >= 'A' && tag[i] <= 'Z') ||
                                  (tag[i] >= '0' && tag[i] <= '9')))
            ++i;
        if (i - begin < 2 || i - begin > 8) return false;
    }
    return true;
}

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

// An array holding anything but objects counts as absent; entries without a string "kind" are dropped.
std::vector<Signal> signalsFrom(const Json& request, WallTime now) {
    std::vector<Signal> signals;
    auto it = request.find("signals");
    if (it == request.end() || !it->is_array()) return signals;
    if (!std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_object(); })) return signals;
    for (const Json& entry : *it) {
        auto kind = jsonString(entry, "kind");
        if (!kind) continue;
        std::optional<WallTime> at;
        if (auto text = jsonString(entry, "at")) at = ISOTime::date(*text);
        signals.push_back(Signal{*kind, at.value_or(now), jsonString(entry, "app"), jsonString(entry, "detail")});
    }
    return signals;
}

bool hasKind(const std::vector<Signal>& signals, std::string_view kind) {
    return std::any_of(signals.begin(), signals.end(), [&](const Signal& s) { return s.kind == kind; });
}

Json gapJSON(const GapRecord& gap) {
    return Json{{"track", rawValue(gap.track)},
                {"from", gap.from},
                {"to", gap.to},
                {"reason", rawValue(gap.reason)},
                {"detail", gap.detail ? Json(*gap.detail) : Json(nullptr)}};
}

// Whole seconds as an integer, so 5 reads back as 5 and not 5.0.
Json secondsJSON(double seconds) {
    if (seconds == std::floor(seconds)) return static_cast<int64_t>(seconds);
    return seconds;
}

} // namespace

void createPrivateDirectories(const fs::path& dir) {
    fs::path partial;
    for (const fs::path& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw RecorderIOError("mkdir " + partial.string(), errno);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw RecorderIOError("mkdir " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) throw RecorderIOError("mkdir " + dir.string(), ENOTDIR);
}

Daemon::Daemon(fs::path dataDir, CaptureController& recorder, int logFD)
    : dataDir_(std::move(dataDir)), recorder_(recorder), logFD_(logFD), shared_(std::make_shared<Shared>()) {}

Daemon::~Daemon() {
    recorder_.setOnEvent({});
    recorder_.setOnStatus({});
    recorder_.setWantsStatus({});
    for (const auto& [fd, client] : clients_) ::close(fd);
    for (int fd : {listenFD_, signalFD_, lockFD_})
        if (fd >= 0) ::close(fd);
}

void Daemon::checkThread() const { assert(std::this_thread::get_id() == owner_); }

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
    lockFD_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFD_ < 0) throw CLIError("open " + lockPath.string() + ": " + systemError(errno));
    if (::flock(lockFD_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw CLIError("another morvaglint-recorder daemon is running for " + dataDir_.string());
        throw CLIError("lock " + lockPath.string() + ": " + systemError(errno));
    }
    log(std::string("daemon ") + recorderVersion + " pid " + std::to_string(::getpid()) + " data " +
        dataDir_.string());

    runRecovery(true);

    listenFD_ = UnixSocket::listen(socket);

    shared_->wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared_->wakeFD < 0) throw CLIError("eventfd: " + systemError(errno));

    std::weak_ptr<Shared> weak = shared_;
    recorder_.setOnEvent([weak](const CaptureController::Event& event) {
        if (auto shared = weak.lock()) shared->post(eventJSON(event));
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
        shared->post(std::move(event));
    });

    const sigset_t mask = Process::interruptingSignals();
    signalFD_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFD_ < 0) throw CLIError("signalfd: " + systemError(errno));

    log("listening on " + socket.string());
}

void Daemon::serveOnce() {
    std::vector<pollfd> fds{{signalFD_, POLLIN, 0}, {shared_->wakeFD, POLLIN, 0}, {listenFD_, POLLIN, 0}};
    // A client with a whole line still waiting is not read from until it is served.
    bool waiting = false;
    for (const auto& [fd, client] : clients_) {
        waiting = waiting || client.lineWaiting;
        const int events = (client.lineWaiting ? 0 : POLLIN) | (client.out.empty() ? 0 : POLLOUT);
        fds.push_back({fd, static_cast<short>(events), 0});
    }

    int timeout = waiting ? 0 : -1;
    if (quitAt_ && !waiting) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*quitAt_ - SteadyClock::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) return; // EINTR; nothing else is expected here

    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signalFD_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            terminate("signal " + std::to_string(info.ssi_signo));
            return;
        }
    }
    if (quitAt_ && SteadyClock::now() >= *quitAt_) {
        terminate("quit command");
        return;
    }
    for (size_t i = 3; i < fds.size(); ++i) {
        const int fd = fds[i].fd;
        if ((fds[i].revents & POLLOUT) && clients_.count(fd)) flush(fd);
        // A client that hung up still has the lines it sent served; the read after them finds the end.
        const bool reading = fds[i].events & POLLIN;
        const bool read = reading && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && clients_.count(fd);
        if (read) readable(fd);
        if ((read || !reading) && clients_.count(fd)) serveLines(fd);
    }
    if (fds[1].revents & POLLIN) drainPosted();
    // Last, so a descriptor closed above is not reused by a new client within this pass.
    if (fds[2].revents & POLLIN) accept();
}

void Daemon::accept() {
    const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    clients_[fd] = Client{};
}

void Daemon::readable(int fd) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        drop(fd);
        return;
    }
    clients_[fd].in.append(chunk, static_cast<size_t>(n));
}

void Daemon::serveLines(int fd) {
    // Lines are taken from `pos` on and the buffer trimmed once, so many short lines cost one pass. A few
    // lines per turn, so one client sending many cannot keep the others waiting.
    size_t pos = 0;
    for (int served = 0;; ++served) {
        auto it = clients_.find(fd);
        if (it == clients_.end()) return; // dropped by a failed reply
        std::string& in = it->second.in;
        const size_t newline = in.find('\n', pos);
        const size_t length = (newline == std::string::npos ? in.size() : newline) - pos;
        if (length > maxLineBytes) {
            send(fd, failure("line too long"));
            drop(fd);
            return;
        }
        if (newline == std::string::npos || served == linesPerTurn) {
            in.erase(0, pos);
            it->second.lineWaiting = newline != std::string::npos;
            return;
        }
        const std::string line = in.substr(pos, length);
        pos = newline + 1;

        Json request;
        if (nestingWithin(line, maxNesting)) request = Json::parse(line, nullptr, false);
        if (!request.is_object()) {
            send(fd, failure("not a JSON object"));
            continue;
        }
        Json reply = handle(request, fd);
        if (auto id = request.find("id"); id != request.end()) reply["id"] = *id;
        send(fd, reply);
    }
}

bool Daemon::send(int fd, const Json& object) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return false;
    std::string text;
    try {
        text = dumpCompact(object);
    } catch (const JsonError&) {
        drop(fd);
        return false;
    }
    // A connection that stopped reading must not hold up everyone else: it gets what the kernel buffers
    // plus a bounded backlog, and is dropped beyond that.
    if (it->second.out.size() > maxBacklogBytes) {
        drop(fd);
        return false;
    }
    it->second.out += text;
    it->second.out += '\n';
    flush(fd);
    return clients_.count(fd) > 0;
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

void Daemon::broadcast(Json object) { shared_->post(std::move(object)); }

void Daemon::drainPosted() {
    for (const Json& object : shared_->take()) {
        std::vector<int> subscribed;
        for (const auto& [fd, client] : clients_)
            if (client.subscribed) subscribed.push_back(fd);
        for (int fd : subscribed) send(fd, object);
    }
}

void Daemon::terminate(const std::string& reason) {
    log("exiting: " + reason);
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

Json Daemon::runRecovery(bool atStartUp) {
    Json batch = Json::array();
    for (const Recovery::Report& report : Recovery::recoverAll(recordingsDir())) {
        if (atStartUp) {
            log("recover: " + report.summary());
            for (const std::string& note : report.notes) log("  " + note);
        }
        Json object = Cmd::reportJSON(report);
        recoveries_.push_back(object);
        batch.push_back(std::move(object));
    }
    return batch;
}

Json Daemon::handle(const Json& request, int fd) {
    checkThread();
    const std::string cmd = jsonString(request, "cmd").value_or("");
    try {
        if (cmd == "ping") return Json{{"ok", true}, {"version", recorderVersion}, {"pid", ::getpid()}};
        if (cmd == "status") {
            Json reply = recorder_.status();
            reply["ok"] = true;
            reply["recovered"] = recoveries_;
            reply["last_stop"] = lastStop_ ? *lastStop_ : Json(nullptr);
            return reply;
        }
        if (cmd == "start") return start(request);
        if (cmd == "stop") return stop(request);
        if (cmd == "pause") {
            recorder_.pause();
            return success();
        }
        if (cmd == "resume") {
            recorder_.resume();
            return success();
        }
        if (cmd == "subscribe") {
            if (auto it = clients_.find(fd); it != clients_.end()) it->second.subscribed = true;
            countSubscribers();
            return Json{{"ok", true}, {"subscribed", true}};
        }
        if (cmd == "recover") return Json{{"ok", true}, {"reports", runRecovery(false)}};
        if (cmd == "simulate_sleep") {
            if (!recorder_.isRecording()) return failure(LiveError::notRecording().description());
            double seconds = 20;
            // 1e400 reads as infinity: the timer and the reply need a finite value.
            if (auto given = jsonNumber(request, "seconds"); given && !std::isnan(*given))
                seconds = std::clamp(*given, 0.0, maxSleepSeconds);
            recorder_.simulateSleep(seconds);
            return Json{{"ok", true}, {"seconds", secondsJSON(seconds)}};
        }
        if (cmd == "quit") {
            if (!quitAt_)
                quitAt_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(quitDelay));
            return success();
        }
        return failure("unknown cmd " + (cmd.empty() ? std::string("(none)") : cmd));
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Json Daemon::start(const Json& request) {
    CaptureController::StartOptions options;
    if (auto role = jsonString(request, "role")) {
        if (*role != "student" && *role != "teacher") return failure("role must be student or teacher");
        options.role = *role;
    }
    if (auto language = jsonString(request, "language")) {
        if (!isLanguageTag(*language)) return failure("language must be a BCP 47 tag like es");
        options.language = *language;
    }
    if (auto mode = jsonString(request, "mode")) {
        if (*mode != "manual" && *mode != "auto") return failure("mode must be manual or auto");
        options.mode = *mode;
    }
    if (auto version = jsonString(request, "app_version")) options.appVersion = *version;
    if (auto build = jsonString(request, "app_build")) options.appBuild = *build;
    options.signals = signalsFrom(request, std::chrono::system_clock::now());
    if (options.mode == "auto" && !(hasKind(options.signals, "app_audio_input") &&
                                    (hasKind(options.signals, "schedule_window") ||
                                     hasKind(options.signals, "user_confirm"))))
        return failure("auto start needs app_audio_input + schedule_window or user_confirm (no hidden recordings)");

    const auto started = recorder_.start(options);
    log("start " + started.recordingID + " role " + options.role + " lang " + options.language);
    return Json{{"ok", true}, {"recording_id", started.recordingID}, {"dir", started.dir.string()}};
}

Json Daemon::stop(const Json& request) {
    std::string endedBy = "user_stop";
    if (auto given = jsonString(request, "ended_by")) {
        if (std::find(std::begin(endedByValues), std::end(endedByValues), *given) == std::end(endedByValues))
            return failure("ended_by must be session_ended | user_stop | not_a_lesson | app_quit");
        endedBy = *given;
    }
    const auto result = recorder_.stop(endedBy);
    Json object = stopJSON(result);
    lastStop_ = object;
    log("stop " + result.manifestURL.string() + " " + std::to_string(result.chunks) + " chunks " +
        std::to_string(result.gaps.size()) + " gaps");
    Json event = object;
    event["event"] = "stopped";
    broadcast(std::move(event)); // runs after this reply is written
    object["ok"] = true;
    return object;
}

Json Daemon::stopJSON(const SessionCore::FinishResult& result) {
    Json gaps = Json::array();
    for (const GapRecord& gap : result.gaps) gaps.push_back(gapJSON(gap));
    return Json{{"manifest", result.manifestURL.string()},
                {"duration_s", std::strtod(fixed(result.duration, 3).c_str(), nullptr)},
                {"chunks", result.chunks},
                {"gaps", gaps}};
}

Json Daemon::eventJSON(const CaptureController::Event& event) {
    using Event = CaptureController::Event;
    return std::visit(
        [](const auto& e) -> Json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SessionEvent>) {
                return std::visit(
                    [](const auto& s) -> Json {
                        using S = std::decay_t<decltype(s)>;
                        if constexpr (std::is_same_v<S, SessionEvent::SegmentStarted>) {
                            return Json{{"event", "segment"},
                                        {"track", rawValue(s.track)},
                                        {"t", s.at},
                                        {"device", s.device ? Json(*s.device) : Json(nullptr)}};
                        } else if constexpr (std::is_same_v<S, SessionEvent::TrackStopped>) {
                            return Json{{"event", "track_stopped"},
                                        {"track", rawValue(s.track)},
                                        {"t", s.at},
                                        {"reason", rawValue(s.reason)}};
                        } else if constexpr (std::is_same_v<S, SessionEvent::Chunk>) {
                            return Json{{"event", "chunk"},
                                        {"track", rawValue(s.record.track)},
                                        {"seq", s.record.seq},
                                        {"t_start", s.record.tStart},
                                        {"t_end", s.record.tEnd},
                                        {"bytes", s.record.bytes}};
                        } else if constexpr (std::is_same_v<S, SessionEvent::Gap>) {
                            Json gap = gapJSON(s.record);
                            gap["event"] = "gap";
                            return gap;
                        } else if constexpr (std::is_same_v<S, SessionEvent::Warning>) {
                            return Json{{"event", "warning"}, {"message", s.text}};
                        } else {
                            static_assert(std::is_same_v<S, SessionEvent::TimingStorm>);
                            return Json{{"event", "timing_storm"}, {"track", rawValue(s.track)}, {"jumps", s.jumps}};
                        }
                    },
                    e.value);
            } else if constexpr (std::is_same_v<T, Event::Stream>) {
                Json object = e.details.is_object() ? e.details : Json::object();
                object["event"] = "stream";
                object["track"] = rawValue(e.track);
                object["state"] = e.state;
                return object;
            } else if constexpr (std::is_same_v<T, Event::Power>) {
                return Json{{"event", "power"}, {"what", e.state}};
            } else {
                static_assert(std::is_same_v<T, Event::Warning>);
                return Json{{"event", "warning"}, {"message", e.message}};
            }
        },
        event.value);
}

} // namespace morvaglint::recorder
