#pragma once
// The long-running recorder service: one per data directory, serving newline-delimited JSON requests on
// <dataDir>/recorder.sock and pushing events to subscribed connections.
#include "recorder/cli/Socket.h"
#include "recorder/core/Json.h"
#include "recorder/core/Session.h"
#include "recorder/devices/LiveRecorder.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvaglint::recorder {

// What the daemon drives: the program's LiveRecorder, or a stand-in in tests. The operations block until
// done; the callbacks run on the controller's own thread and must neither block nor call the operations.
class CaptureController {
public:
    using Event = LiveRecorder::Event;
    using StartOptions = LiveRecorder::StartOptions;
    struct Started {
        std::string recordingID;
        std::filesystem::path dir;
    };

    virtual ~CaptureController() = default;

    virtual void setOnEvent(std::function<void(const Event&)> handler) = 0;
    virtual void setOnStatus(std::function<void(const Json&)> handler) = 0;
    virtual void setWantsStatus(std::function<bool()> wants) = 0;

    virtual bool isRecording() = 0;
    virtual Started start(const StartOptions& options) = 0;
    virtual SessionCore::FinishResult stop(const std::string& endedBy) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual Json status() = 0;
    virtual void simulateSleep(double seconds) = 0;
};

// The controller of the program (LiveCapture.cpp).
class LiveCapture final : public CaptureController {
public:
    explicit LiveCapture(LiveRecorder& recorder) : recorder_(recorder) {}

    void setOnEvent(std::function<void(const Event&)> handler) override;
    void setOnStatus(std::function<void(const Json&)> handler) override;
    void setWantsStatus(std::function<bool()> wants) override;
    bool isRecording() override;
    Started start(const StartOptions& options) override;
    SessionCore::FinishResult stop(const std::string& endedBy) override;
    void pause() override;
    void resume() override;
    Json status() override;
    void simulateSleep(double seconds) override;

private:
    LiveRecorder& recorder_;
};

// Lives on the thread that made it, which also calls run() and serves every connection there (the server
// loop); debug builds check this. broadcast() and log() may be called from any thread.
class Daemon {
public:
    static constexpr const char* socketName = "recorder.sock";
    static constexpr const char* lockName = "daemon.lock";
    // A request line longer than this is refused and its connection closed.
    static constexpr size_t maxLineBytes = 1 << 20;
    static constexpr int linesPerTurn = 8;
    // A connection whose unsent output grows beyond this has stopped reading and is dropped.
    static constexpr size_t maxBacklogBytes = 1 << 20;
    // Deeper requests are refused before anything copies or prints them.
    static constexpr int maxNesting = 256;
    static constexpr double quitDelay = 0.2;
    static constexpr double maxSleepSeconds = 86400;

    // Does no I/O. Log lines go to logFD.
    Daemon(std::filesystem::path dataDir, CaptureController& recorder, int logFD = 2);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Takes the data directory's lock, recovers unfinished recordings, listens, and serves until "quit" or
    // one of Process::interruptingSignals(), blocked beforehand; then ends a running recording and removes the socket. Returns
    // the exit status, 0. Throws only during start-up.
    int run();

    // One request; the caller adds "id" and writes the reply. fd names the connection ("subscribe").
    Json handle(const Json& request, int fd);
    static Json stopJSON(const SessionCore::FinishResult& result);
    static Json eventJSON(const CaptureController::Event& event);

    // Queues the object for every subscribed connection; never waits.
    void broadcast(Json object);
    void log(const std::string& message) const;

    std::filesystem::path socketPath() const { return dataDir_ / socketName; }
    std::filesystem::path recordingsDir() const { return dataDir_ / "recordings"; }

private:
    struct Shared;
    struct Client {
        std::string in;
        std::string out;
        bool subscribed = false;
        bool lineWaiting = false;  // a whole line left for the next turn
    };
    using SteadyClock = std::chrono::steady_clock;

    void startUp();
    void serveOnce();
    void accept();
    void readable(int fd);
    void serveLines(int fd);
    void flush(int fd);
    bool send(int fd, const Json& object);
    void drop(int fd);
    void countSubscribers();
    void drainPosted();
    void terminate(const std::string& reason);
    Json runRecovery(bool atStartUp);

    Json start(const Json& request);
    Json stop(const Json& request);

    void checkThread() const;

    const std::filesystem::path dataDir_;
    CaptureController& recorder_;
    const int logFD_;
    std::shared_ptr<Shared> shared_;
    int listenFD_ = -1;
    int lockFD_ = -1;
    int signalFD_ = -1;
    std::map<int, Client> clients_;
    Json recoveries_ = Json::array();
    std::optional<Json> lastStop_;
    std::optional<SteadyClock::time_point> quitAt_;
    bool finished_ = false;
    std::thread::id owner_ = std::this_thread::get_id();
};

// One daemon log line, "<ISO time> <message>\n", in one write.
void logLine(int fd, const std::string& message);

// mkdir -p whose new folders are private (0700); existing ones are left as they are. Throws RecorderIOError.
void createPrivateDirectories(const std::filesystem::path& dir);

} // namespace morvaglint::recorder
