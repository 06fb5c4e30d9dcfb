/*
 * Unix-domain socket plumbing for the daemon's newline-delimited JSON protocol. It builds socket
 * paths and addresses and a listener that only its owner can reach. Client connections tell a
 * missing daemon apart from other failures. Writes send one compact JSON line at a time, and
 * LineReader splits incoming bytes into lines.
 */
#include "recorder/cli/Socket.h"

#include "recorder/core/UTF8.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvaglint::recorder::UnixSocket {

namespace {

std::string errorText() { return std::strerror(errno); }

// The value with every text and key made valid UTF-8.
Json validUTF8(const Json& value) {
    // Repairs strings and keys recursively, while numbers, booleans and null pass through
    // unchanged; two keys that repair to the same text collapse into one entry.
    if (value.is_string()) return lossyUTF8(value.get_ref<const std::string&>());
    if (value.is_array()) {
        Json array = Json::array();
        for (const Json& item : value) array.push_back(validUTF8(item));
        return array;
    }
    if (value.is_object()) {
        Json object = Json::object();
        for (const auto& [key, item] : value.items()) object[lossyUTF8(key)] = validUTF8(item);
        return object;
    }
    return value;
}

} // namespace

std::filesystem::path socketPath(const std::filesystem::path& dataDir) { return dataDir / socketName; }

sockaddr_un address(const std::string& path) {
    // The path is copied without its terminator; the zero-initialised addr supplies it.
    if (path.size() > maxPathBytes)
        throw CLIError("socket path too long (" + std::to_string(path.size()) + " > 103 bytes): " + path +
                       " \u2014 use a shorter --data-dir");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

int listen(const std::string& path) {
    const sockaddr_un addr = address(path);
    // Removes a leftover socket file at the path first; any failure other than ENOENT is left for
    // bind to report.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // bind reports the real problem below.
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw CLIError("socket: " + errorText());
    // No moment where another user could connect before the chmod.
    const mode_t old = ::umask(077);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // errno is saved before umask runs, so the error reported is bind's own.
    const int bindErrno = errno;
    ::umask(old);
    if (rc != 0) {
        ::close(fd);
        throw CLIError("bind " + path + ": " + std::strerror(bindErrno));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd, 16) != 0) {
        const std::string text = errorText();
        ::close(fd);
        throw CLIError("listen: " + text);
    }
    return fd;
}

int connect(const std::string& path) {
    const sockaddr_un addr = address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw CLIError("socket: " + errorText());
    // Retries on EINTR. ENOENT (no socket file) and ECONNREFUSED (a file with nobody listening)
    // become NotListening, so callers can handle a daemon that is not running separately from
    // other errors.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        const std::string text = errorText();
        ::close(fd);
        if (error == ENOENT || error == ECONNREFUSED) throw NotListening("connect " + path + ": " + text);
        throw CLIError("connect " + path + ": " + text);
    }
    return fd;
}

std::string lineText(const Json& value) {
    std::string text;
    try {
        text = dumpCompact(value);
    } catch (const JsonError&) {
        text = dumpCompact(validUTF8(value)); // throws again for what no text repairs
    }
    text.push_back('\n');
    return text;
}

// Returns false instead of throwing, both for a value that cannot be serialised and for a failed
// send. MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE. Partial sends
// continue until the whole line is out.
bool writeLine(int fd, const Json& object) {
    std::string text;
    try {
        text = lineText(object);
    } catch (const JsonError&) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> LineReader::nextLine(std::optional<double> timeout) {
    for (;;) {
        // Lines left in the buffer by an earlier read are returned before reading again, without
        // their newline.
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        if (timeout) {
            pollfd p{fd_, POLLIN, 0};
            const double ms = *timeout * 1000;
            // The timeout in seconds becomes poll milliseconds, capped at INT_MAX and floored at
            // 0, which is an immediate check; for example, 0.25 s gives 250 ms. Without a timeout,
            // read simply blocks.
            const int wait = ms >= 2147483647.0 ? 2147483647 : ms > 0 ? static_cast<int>(ms) : 0;
            // A timeout or poll error returns none but keeps the buffer, so a partial line carries
            // over to the next call.
            if (::poll(&p, 1, wait) <= 0) return std::nullopt;
        }
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        // End of file or a read error gives none; bytes after the last newline stay in buf_ and
        // are never returned.
        if (n <= 0) return std::nullopt;
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace morvaglint::recorder::UnixSocket
