#pragma once
// The application's side of <dataDir>/recorder.sock: one request per connection, and starting or
// replacing the recorder daemon.
#include "app/kit/recorder/RecorderProtocol.h"
#include "app/kit/recorder/RecorderStatus.h"
#include "app/kit/support/Json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace morvaglint::app {

// How the application reaches the recorder. Thread: any; every call blocks its caller.
class RecorderControl {
public:
    virtual ~RecorderControl() = default;
    // The daemon's reply, whatever its "ok"; throws RecorderError when none arrives.
    virtual Json request(const Json& request, std::chrono::milliseconds timeout) = 0;
    // Makes sure a daemon of this application's recorder answers, starting one when needed; never starts
    // one while a daemon takes connections, however slow its answers.
    virtual void ensureDaemon() = 0;

    // The commands, typed. Each throws RecorderError: no daemon, no answer, or a refusal carrying the
    // daemon's own "error" text.
    StartReply start(const StartRequest& request, std::chrono::milliseconds timeout);
    StopReply stop(const StopRequest& request, std::chrono::milliseconds timeout);
    void pause(std::chrono::milliseconds timeout);
    void resume(std::chrono::milliseconds timeout);
    RecorderStatus status(std::chrono::milliseconds timeout);
    void quit(std::chrono::milliseconds timeout);
};

// Thread: any; ensureDaemon runs one caller at a time under spawnLock_.
class RecorderClient : public RecorderControl {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    RecorderClient(std::filesystem::path dataDir, std::filesystem::path helperURL);
    // Waits between attempts go through `sleep` (tests shorten them).
    RecorderClient(std::filesystem::path dataDir, std::filesystem::path helperURL, Sleep sleep);

    Json request(const Json& request, std::chrono::milliseconds timeout) override;
    // Throws RecorderError, or FileIOError when the data directory cannot be made.
    void ensureDaemon() override;
    // The reply to "ping" when its "ok" is true; never throws.
    std::optional<Json> ping();

    const std::filesystem::path& dataDir() const { return dataDir_; }
    const std::filesystem::path& helperURL() const { return helperURL_; }
    std::filesystem::path socketPath() const { return dataDir_ / "recorder.sock"; }
    std::filesystem::path logPath() const { return dataDir_ / "recorder.log"; }

    // The executable of a running process as the kernel names it (a replaced binary ends in
    // " (deleted)"); nothing when it cannot be read.
    static std::optional<std::string> executablePath(pid_t pid);

private:
    // What a ping found: the answer, and whether a daemon took the connection (a live one, answering or
    // not; nothing listening refuses it).
    struct Probe {
        std::optional<Json> reply;
        bool accepted = false;
    };
    Probe probe();
    void spawn();

    // Reaps the daemons this client started as each exits, so none stays a zombie while the application
    // runs. Thread: its own, started with the first daemon and joined by the destructor.
    class Reaper {
    public:
        Reaper();
        ~Reaper();
        Reaper(const Reaper&) = delete;
        Reaper& operator=(const Reaper&) = delete;
        void watch(pid_t pid);

    private:
        void run();
        std::mutex lock_;
        std::vector<pid_t> added_;
        bool stopping_ = false;
        int wake_ = -1; // an eventfd: a child added, or stopping
        std::thread thread_;
    };

    std::filesystem::path dataDir_;
    std::filesystem::path helperURL_;
    Sleep sleep_;
    std::mutex spawnLock_;
    Reaper reaper_;
};

namespace Sock {
// Throws RecorderError "socket path too long (<n> > 103 bytes): <path>" for 104 UTF-8 bytes or more.
sockaddr_un address(const std::string& path);
// A connected, close-on-exec descriptor the caller closes; throws RecorderError. Connecting and each
// write wait at most `timeout` (a daemon that never accepts or never reads cannot hang the caller).
int connect(const std::string& path, std::chrono::milliseconds timeout);
// Compact JSON, sorted keys, "/" written as "\/", one line feed; true when every byte was written.
bool writeLine(int fd, const Json& object);
// The first line as a JSON object, within one overall deadline; nothing on time-out, end, error or
// a line that is not an object.
std::optional<Json> readLine(int fd, std::chrono::milliseconds timeout);
} // namespace Sock

} // namespace morvaglint::app
