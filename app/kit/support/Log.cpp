#include "app/kit/support/Log.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/ISO.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace morvaglint::app {

namespace {

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

bool plainByte(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

bool hiddenCodePoint(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||      // C0, DEL and C1 controls
           cp == 0x061C || cp == 0x200E || cp == 0x200F || // bidi marks
           (cp >= 0x2028 && cp <= 0x202E) ||               // line and paragraph separators, bidi embeddings
           (cp >= 0x2066 && cp <= 0x2069) ||               // bidi isolates
           cp == 0xFEFF;                                   // an invisible byte-order mark
}

// Outside text (a service's error, a folder's name) reaches log messages: anything that could end the line,
// move the cursor or reorder what is shown is written as an escape, so one entry stays one plain line.
// Invalid UTF-8 is written byte by byte as \xNN.
void appendEscaped(std::string& out, std::string_view message) {
    static constexpr char hex[] = "0123456789ABCDEF";
    size_t i = 0;
    while (i < message.size()) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (plainByte(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t length = c < 0x80           ? 1
                              : (c >> 5) == 0x6  ? 2
                              : (c >> 4) == 0xE  ? 3
                              : (c >> 3) == 0x1E ? 4
                                                 : 0;
        bool valid = length > 0 && i + length <= message.size();
        uint32_t cp = length == 1 ? c : c & (0xFFu >> (length + 1));
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(message[i + k]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && length > 1)
            valid = cp >= minimum[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!valid) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
            continue;
        }
        if (!hiddenCodePoint(cp)) {
            out.append(message.substr(i, length));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x80) {
            out += "\\x";
            out += hex[cp >> 4];
            out += hex[cp & 0xF];
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[(cp >> shift) & 0xF];
        }
        i += length;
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
    std::filesystem::create_directories(dir, ec);
    auto file = dir / "app.log";
    url_ = file;
    auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > rotationSize) {
        auto older = dir / "app.log.1";
        std::filesystem::remove(older, ec);
        std::filesystem::rename(file, older, ec);
    }
}

void AppLog::log(std::string_view message) {
    std::string line = ISO::string(std::chrono::system_clock::now());
    line += ' ';
    appendEscaped(line, message);
    line += '\n';
    if (echo_) writeAll(STDERR_FILENO, line);
    std::lock_guard guard(lock_);
    if (!url_) return;
    // O_APPEND: lines of two processes sharing the file never overwrite each other. A FIFO, a link or
    // anything else at the name is never written to, nor waited on.
    try {
        const Descriptor file = FileIO::appendOwnFile(*url_, {.mode = 0644});
        writeAll(file.get(), line);
        refusal_.clear();
    } catch (const FileIOError& error) {
        // Told once a cause, where someone may see it: the file itself cannot say it.
        if (error.description() == refusal_) return;
        refusal_ = error.description();
        if (!echo_) writeAll(STDERR_FILENO, "log: lines not kept: " + refusal_ + "\n");
    }
}

std::optional<std::filesystem::path> AppLog::url() const {
    std::lock_guard guard(lock_);
    return url_;
}

void log(std::string_view message) {
    AppLog::shared().log(message);
}

} // namespace morvaglint::app
