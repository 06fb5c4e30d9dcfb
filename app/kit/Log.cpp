/*
 * Shared application log. Each line is an ISO timestamp, a space, the message and a newline. It is
 * echoed to stderr when echo_ is set, and appended to "app.log" once configure has set the folder.
 * Rotation happens only inside configure, so a long run can grow the file past rotationSize until
 * the next configure.
 */
#include "app/kit/Log.h"

#include "app/kit/ISO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace morvaglint::app {

namespace {

// Retries when a signal interrupts the write. Any other failure, or a zero-byte write, ends
// silently and can leave a partial line.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

AppLog& AppLog::shared() {
    static AppLog log;
    return log;
}

void AppLog::configure(const std::filesystem::path& dir) {
    std::lock_guard guard(lock_);
    std::error_code ec;
    // Errors go into `ec` and are ignored. A missing log file makes file_size fail, so no rotation
    // happens.
    std::filesystem::create_directories(dir, ec);
    auto file = dir / "app.log";
    url_ = file;
    auto size = std::filesystem::file_size(file, ec);
    // A file over rotationSize becomes "app.log.1", replacing any older copy, so at most one
    // previous log is kept.
    if (!ec && size > rotationSize) {
        auto older = dir / "app.log.1";
        std::filesystem::remove(older, ec);
        std::filesystem::rename(file, older, ec);
    }
}

void AppLog::log(std::string_view message) {
    // The timestamp is made before taking the lock, so a line's time can slightly precede the time
    // it is written.
    std::string line = ISO::string(std::chrono::system_clock::now());
    line += ' ';
    line += message;
    line += '\n';
    if (echo_) writeAll(STDERR_FILENO, line);
    std::lock_guard guard(lock_);
    // Before configure, lines reach only stderr.
    if (!url_) return;
    // O_APPEND: lines of two processes sharing the file never overwrite each other.
    int fd = ::open(url_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, line);
    ::close(fd);
}

std::optional<std::filesystem::path> AppLog::url() const {
    std::lock_guard guard(lock_);
    return url_;
}

void log(std::string_view message) { AppLog::shared().log(message); }

} // namespace morvaglint::app
