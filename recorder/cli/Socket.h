#pragma once
// Newline-delimited JSON over the recorder's Unix-domain socket.
#include "recorder/core/Json.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/un.h>

namespace morvaglint::recorder {

// The socket layer's, daemon's and command line's error: renders as its description.
class CLIError : public std::runtime_error {
public:
    explicit CLIError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

// Nobody listens on the socket: no file there, or one a daemon that ended without cleaning up left.
class NotListening : public CLIError {
public:
    using CLIError::CLIError;
};

namespace UnixSocket {

inline constexpr size_t maxPathBytes = 103;
// The daemon listens in its data directory under this name.
inline constexpr const char* socketName = "recorder.sock";

std::filesystem::path socketPath(const std::filesystem::path& dataDir);

sockaddr_un address(const std::string& path);
// Replaces a stale socket file; the new one is 0600 before anyone can connect.
int listen(const std::string& path);
// Throws NotListening when no daemon listens there, CLIError for any other failure.
int connect(const std::string& path);
// One compact JSON value and "\n". Texts that are not UTF-8 (names from the file system) are written
// lossily, each bad byte as U+FFFD. Throws JsonError for what JSON cannot hold (a non-finite number).
std::string lineText(const Json& value);
// lineText() written whole; false when it cannot be encoded (nothing written) or a write fails.
bool writeLine(int fd, const Json& object);

// Reads messages from a descriptor it does not own; one thread at a time.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Nothing on time-out, end of stream or error; buffered bytes stay for the next call.
    // The timeout bounds each wait for data, not the whole call.
    std::optional<std::string> nextLine(std::optional<double> timeout = std::nullopt);

private:
    int fd_;
    std::string buf_;
};

} // namespace UnixSocket
} // namespace morvaglint::recorder
