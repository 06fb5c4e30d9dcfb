/*
 * Lets the command line reach the daemon over the Unix socket in the data directory. daemonAlive
 * sends a ping and accepts only an object with ok true; spawnDaemon starts the daemon with its
 * output appended to recorder.log and polls daemonAlive until it answers. exchange sends one
 * request and returns the first JSON object that comes back. Descriptor closes each connection
 * when it goes out of scope, whether the function returns or throws.
 */
#include "recorder/cli/Cmd.h"

#include "recorder/cli/Process.h"
#include "recorder/cli/Socket.h"
#include "recorder/core/Storage.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace morvaglint::recorder::Cmd {

namespace fs = std::filesystem;

namespace {

// 50 attempts 100 ms apart give the 5 s named in spawnDaemon's error.
constexpr int spawnAttempts = 50;
constexpr auto spawnPause = std::chrono::milliseconds(100);

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The first line that is a JSON object, or none when a read gives nothing.
std::optional<Json> firstObject(int fd, double wait) {
    UnixSocket::LineReader reader(fd);
    // Lines that do not parse, or that parse to something other than an object, are skipped; the
    // loop ends once nextLine gives nothing within wait.
    while (auto line = reader.nextLine(wait)) {
        Json value = Json::parse(*line, nullptr, false);
        if (!value.is_discarded() && value.is_object()) return value;
    }
    return std::nullopt;
}

} // namespace

fs::path socketPath(const Args& args) { return UnixSocket::socketPath(args.dataDir()); }

fs::path logPath(const Args& args) { return args.dataDir() / "recorder.log"; }

bool daemonAlive(const Args& args, double wait) {
    int fd = -1;
    try {
        // A socket that cannot be connected counts as no daemon rather than as an error.
        fd = UnixSocket::connect(socketPath(args));
    } catch (const CLIError&) {
        return false;
    }
    Descriptor connection(fd);
    if (!UnixSocket::writeLine(fd, Json{{"cmd", "ping"}})) return false;
    auto reply = firstObject(fd, wait);
    return reply && jsonBool(*reply, "ok") == true;
}

std::string ownExecutable(const std::string& fallback) {
    std::error_code error;
    std::string path = fs::read_symlink("/proc/self/exe", error).string();
    if (error || path.empty()) return fallback;
    const std::string deleted = " (deleted)";
    // Linux appends " (deleted)" to this link when the running file has been replaced or removed;
    // dropping the suffix leaves the path on disk.
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

void spawnDaemon(const Args& args, const std::string& executable) {
    const fs::path dir = args.dataDir();
    createPrivateDirectories(dir);
    const fs::path log = logPath(args);
    // Never through a link someone planted (the daemon's log would land wherever it points), and never
    // anything but a regular file: a FIFO there would hold the start forever.
    const FileHandle logFile = [&] {
        try {
            return openRegularFileForAppend(log);
        } catch (const RecorderIOError& error) {
            throw CLIError("open " + log.string() + ": " + error.reason());
        }
    }();
    // The daemon is given the resolved data directory as "--data-dir", which Args::dataDir ranks
    // above MORVAGLINT_DATA_DIR, and it writes to the log descriptor opened above.
    Process::spawn({executable, {"daemon", "--data-dir", dir.string()}, -1, logFile.fd(), logFile.fd(), true},
                   "spawn daemon");
    for (int attempt = 0; attempt < spawnAttempts; ++attempt) {
        if (daemonAlive(args)) return;
        std::this_thread::sleep_for(spawnPause);
    }
    throw CLIError("the daemon did not come up in 5 s \u2014 see " + log.string());
}

Json exchange(const Args& args, const Json& request, double wait) {
    Descriptor connection(UnixSocket::connect(socketPath(args)));
    if (!UnixSocket::writeLine(connection.get(), request)) throw CLIError("write to daemon failed");
    auto reply = firstObject(connection.get(), wait);
    // Getting no object within wait is an error here, unlike in daemonAlive, which answers false.
    if (!reply) throw CLIError("no answer from the daemon");
    return *reply;
}

void printJSON(const Json& value, std::ostream& out) {
    std::string text;
    try {
        text = dumpPretty(value);
    } catch (const JsonError&) {
        return;
    }
    out << text << std::flush;
}

} // namespace morvaglint::recorder::Cmd
