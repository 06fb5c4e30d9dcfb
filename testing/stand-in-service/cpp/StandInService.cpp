/*
 * Starts a Python script as a child process with posix_spawn, learns its listening port from the
 * first line it prints, and talks to it over loopback HTTP for as long as a StandInService object
 * lives. The constructor sets up two pipes: the parent keeps the write end of the child's stdin in
 * stdinFd_, and reads the child's stdout once, in readPort. request does one raw HTTP/1.1 exchange
 * and parses the status, headers and body; control, token, advanceClock and journal build on it
 * through /_control/ paths. stop, called from the destructor or from a failed constructor, ends
 * and reaps the child and closes the stdin pipe.
 */
#include "StandInService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace morvaglint::testing {
namespace {

// The startup budget covers the whole wait for the port line across every poll, not each poll
// separately.
constexpr int kStartTimeoutMs = 20000;
// Set per send and per recv call as socket timeouts, so a slow but steady reply can take longer
// than this overall.
constexpr int kReplyTimeoutS = 30;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("stand-in service: " + what);
}

[[noreturn]] void failErrno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

// Owns a descriptor until it is released and closes it on scope exit, so an exception between pipe
// creation and spawn leaves no descriptor open.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Used for case-insensitive header names; the unsigned char cast keeps tolower defined for bytes
// above 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads the port line; the stand-in prints it as soon as it listens.
int readPort(int fd) {
    // Collects raw reads until a newline appears; the resize below drops any bytes after the first
    // newline.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (line.find('\n') == std::string::npos) {
        // The remaining time is recomputed on each pass, and a negative remainder is clamped to 0
        // so poll returns at once and the timeout failure fires.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready == 0) fail("no port line within " + std::to_string(kStartTimeoutMs / 1000) + " s");
        if (ready < 0) {
            if (errno == EINTR) continue;
            failErrno("poll");
        }
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes is EOF, meaning every write end of the child's stdout is closed.
        if (n <= 0) fail("it exited before printing its port");
        line.append(buf, static_cast<size_t>(n));
    }
    line.resize(line.find('\n'));
    try {
        size_t used = 0;
        int port = std::stoi(line, &used);
        // The whole line must be consumed by stoi: "8080" passes, but "8080x" or "0" fall through
        // to fail, as do the exceptions stoi throws for empty or non-numeric text.
        if (used == line.size() && port > 0 && port < 65536) return port;
    } catch (const std::exception&) {
    }
    fail("bad port line \"" + line + "\"");
}

}  // namespace

StandInService::StandInService(std::vector<std::string> extraArgs, bool quiet) : args_(std::move(extraArgs)) {
    // Port 0 lets the script bind any free port, which is why the real port has to be read back
    // from its output.
    std::vector<std::string> argv{MORVAGLINT_PYTHON3, MORVAGLINT_STAND_IN_SCRIPT, "--port", "0", "--exit-with-stdin"};
    if (quiet) argv.push_back("--quiet");
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<char*> cargv;
    // cargv points into argv's strings, so argv must outlive the posix_spawn call.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC keeps these pipe ends out of the child, except the two that dup2 copies onto 0 and
    // 1, since dup2 does not carry the flag over.
    if (::pipe2(in, O_CLOEXEC) != 0) failErrno("pipe");
    Fd inRead{in[0]}, inWrite{in[1]};
    if (::pipe2(out, O_CLOEXEC) != 0) failErrno("pipe");
    Fd outRead{out[0]}, outWrite{out[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
    // The test process may block signals for its own handling; the stand-in needs SIGTERM delivered.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The child starts with these signals at their default action and with nothing blocked; the
    // flags below are needed, or both attributes are ignored.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error code instead of setting errno, so the code is copied into
        // errno for failErrno.
        errno = rc;
        failErrno(std::string("cannot start ") + cargv[0]);
    }
    // The parent holds the stdin write end for the child's whole life, and stop closes it.
    stdinFd_ = inWrite.release();
    ::close(outWrite.release());
    try {
        port_ = readPort(outRead.fd);
    } catch (...) {
        // A constructor that throws runs no destructor, so the child is stopped here before the
        // exception is rethrown.
        stop();
        throw;
    }
}

StandInService::~StandInService() {
    stop();
}

void StandInService::stop() {
    // Both pid_ and stdinFd_ are reset to -1, so a repeat call does nothing.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Checks every 10 ms; waitpid returning the pid, or -1 on error, ends the loop.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            // After 5 s without an exit, the child gets SIGKILL and a blocking waitpid reaps it.
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    if (stdinFd_ >= 0) ::close(std::exchange(stdinFd_, -1));
}

std::string StandInService::baseURL() const {
    std::string url = "http://127.0.0.1:" + std::to_string(port_);
    // Every --prefix that has a following value is appended in order, with trailing slashes
    // trimmed, e.g. "/svc/" becomes "/svc".
    for (size_t i = 0; i + 1 < args_.size(); ++i) {
        if (args_[i] == "--prefix") {
            std::string prefix = args_[i + 1];
            while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
            url += prefix;
        }
    }
    return url;
}

StandInService::Reply StandInService::request(std::string_view method, std::string_view path, std::string_view body,
                                              const std::map<std::string, std::string>& headers) const {
    Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) failErrno("socket");
    timeval timeout{kReplyTimeoutS, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) failErrno("connect");

    std::string req;
    req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    // Connection: close makes the server end the stream after the reply, which is how the read
    // loop below knows it has everything.
    req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
    bool hasType = false;
    for (const auto& [name, value] : headers) {
        // A Content-Type from the caller, matched in any case, stops the JSON default, which is
        // otherwise added only when there is a body.
        hasType = hasType || lower(name) == "content-type";
        req += name + ": " + value + "\r\n";
    }
    if (!body.empty() && !hasType) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    req.append(body);
    for (size_t sent = 0; sent < req.size();) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE to the test
        // process, and partial sends loop until every byte is out.
        ssize_t n = ::send(sock.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failErrno("send");
        sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A recv timeout also ends up here as an error.
        if (n < 0) failErrno("recv");
        if (n == 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    size_t end = raw.find("\r\n\r\n");
    // Needs an HTTP/1.x status line and a complete header block; the body is taken as everything
    // after the blank line, with no chunked decoding.
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) fail("no HTTP reply to " + std::string(path));
    Reply reply;
    // The status is the number after the first space, e.g. "HTTP/1.1 404 Not Found" gives 404.
    reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    // Header lines run from after the status line to the blank line. Lines without a colon are
    // skipped, a repeated name keeps its last value, and leading spaces are stripped from values.
    for (size_t line = raw.find("\r\n") + 2; line < end;) {
        size_t next = raw.find("\r\n", line);
        std::string header = raw.substr(line, next - line);
        size_t colon = header.find(':');
        if (colon != std::string::npos) {
            size_t value = header.find_first_not_of(' ', colon + 1);
            reply.headers[lower(header.substr(0, colon))] = value == std::string::npos ? "" : header.substr(value);
        }
        line = next + 2;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

nlohmann::json StandInService::control(std::string_view method, std::string_view path,
                                       const nlohmann::json& body) const {
    std::string target = "/_control/" + std::string(path);
    // A null JSON body becomes an empty string, so request adds no Content-Type.
    Reply reply = request(method, target, body.is_null() ? std::string() : body.dump());
    if (reply.status >= 300) {
        fail("control " + std::string(method) + " " + target + ": " + std::to_string(reply.status) + " " + reply.body);
    }
    // Throws on a success body that is not JSON, an empty one included.
    return nlohmann::json::parse(reply.body);
}

std::string StandInService::token(std::string_view deviceID) const {
    nlohmann::json body = nlohmann::json::object();
    // An empty deviceID sends an empty JSON object.
    if (!deviceID.empty()) body["device_id"] = std::string(deviceID);
    // at throws if the reply has no access_token.
    return control("POST", "token", body).at("access_token").get<std::string>();
}

void StandInService::advanceClock(double seconds) const {
    control("POST", "clock", {{"advance_s", seconds}});
}

nlohmann::json StandInService::journal() const {
    return control("GET", "journal").at("entries");
}

}  // namespace morvaglint::testing
