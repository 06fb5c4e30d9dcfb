#pragma once
// A test's connection to a daemon's socket: raw writes, line reads, and what the daemon did with it.
#include "recorder/cli/Socket.h"

#include <filesystem>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace morvaglint::recorder::fixtures {

inline constexpr double replyWait = 10; // seconds; only a hang comes near it

// One thread at a time.
struct Connection {
    int fd;
    UnixSocket::LineReader reader;

    explicit Connection(const std::filesystem::path& socket) : fd(UnixSocket::connect(socket)), reader(fd) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Writes what the peer takes; a daemon that closed on us ends the write early.
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    std::string next() { return reader.nextLine(replyWait).value_or("<nothing>"); }
    std::string ask(const std::string& line) {
        send(line + "\n");
        return next();
    }
    // True once the daemon has closed the connection; lines still on the way are skipped.
    bool closedByPeer() {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(replyWait * 1000)) <= 0) return false;
            char buf[65536];
            if (::read(fd, buf, sizeof buf) <= 0) return true;
        }
    }
};

// Every request before this one has been handled, and every event posted before it has gone out.
inline void settle(const std::filesystem::path& socket) {
    Connection c(socket);
    c.ask(R"({"cmd":"ping"})");
    c.ask(R"({"cmd":"ping"})");
}

} // namespace morvaglint::recorder::fixtures
