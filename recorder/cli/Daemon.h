#pragma once
// The long-running recorder service: one per data directory, serving newline-delimited JSON requests on
// <dataDir>/recorder.sock and pushing events to subscribed connections.
#include "recorder/cli/Socket.h"
#include "recorder/core/Json.h"
#include "recorder/core/Session.h"
#include "recorder/devices/LiveRecorder.h"
#include "recorder/devices/dispatch/Executor.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvaglint::recorder {

// What the daemon drives: the program's LiveRecorder, or a stand-in in tests. The operations block until
// done; the daemon calls start, stop, pause, resume and simulateSleep from its operations queue, never
// from its loop (but for the stop at exit), and status() from its loop, so status() must answer without
// waiting for them. The callbacks run on the controller's own thread and must neither block nor call the
// operations.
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
// loop); debug builds check this. Requests that wait for the capture controller (start, stop, pause,
// resume, simulate_sleep) run on the daemon's operations queue, one at a time in arrival order, and their
// replies are written by the loop when they finish; meanwhile the loop serves everything else. A
// connection's later requests wait for its pending reply. broadcast() and log() may be called from any
// thread.
class Daemon {
public:
    using SteadyClock = std::chrono::steady_clock;
    using Now = std::function<SteadyClock::time_point()>;

    static constexpr const char* lockName = "daemon.lock";
    static constexpr const char* operationsQueueLabel = "app.morvaglint.server-operations";
    // A request line longer than this is refused and its connection closed.
    static constexpr size_t maxLineBytes = 1 << 20;
    static constexpr int linesPerTurn = 8;
    // A connection whose unsent output grows beyond this has stopped reading and is dropped.
    static constexpr size_t maxBacklogBytes = 1 << 20;
    // Deeper requests are refused before anything copies or prints them.
    static constexpr int maxNesting = 256;
    static constexpr double quitDelay = 0.2;
    static constexpr double maxSleepSeconds = 86400;
    // Open connections stay at most a quarter of the descriptor limit and at most this many, so the
    // recording always finds descriptors for its files and sound-server streams.
    static constexpr size_t maxClientsCeiling = 256;
    // A connection holding part of a line this long without sending more is closed.
    static constexpr std::chrono::seconds partialLineTimeout{30};
    // After accept fails for lack of descriptors or memory, new connections wait this long.
    static constexpr std::chrono::milliseconds acceptPause{500};
    // The same kind of trouble is logged at most once in this span, with a count of the rest.
    static constexpr std::chrono::seconds noticeSpan{10};

    // Does no I/O. Log lines go to logFD. `now` is the steady clock (tests pass their own).
    Daemon(std::filesystem::path dataDir, CaptureController& recorder, int logFD = 2, Now now = SteadyClock::now);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Takes the data directory's lock, recovers unfinished recordings, listens, and serves until "quit" or
    // one of Process::interruptingSignals(), blocked beforehand; then ends a running recording and removes the socket. Returns
    // the exit status, 0. Throws only during start-up.
    int run();

    // One request, carried out before it returns (also those the loop hands to the operations queue);
    // the caller adds "id" and writes the reply. fd names the connection ("subscribe").
    Json handle(const Json& request, int fd);

    // Queues the object for every subscribed connection; never waits.
    void broadcast(Json object);
    void log(const std::string& message) const;

    std::filesystem::path socketPath() const { return UnixSocket::socketPath(dataDir_); }
    std::filesystem::path recordingsDir() const { return dataDir_ / "recordings"; }

private:
    struct Shared;
    struct Client {
        uint64_t serial = 0;  // tells a connection from a later one on the same descriptor
        std::string in;
        std::string out;
        bool subscribed = false;
        bool lineWaiting = false;  // a whole line left for the next turn
        bool awaiting = false;     // its request runs on the operations queue; later lines wait
        SteadyClock::time_point lastInput;
    };
    // What a request comes to: a reply at once, or a call into the capture controller made on the
    // operations queue, whose result is the reply; `then` runs on the loop once the reply is out.
    struct Outcome {
        Json reply;
        std::function<Json()> operation;
        std::function<void(const Json& reply)> then;

        static Outcome answered(Json reply) { return Outcome{std::move(reply), {}, {}}; }
        static Outcome deferred(std::function<Json()> operation, std::function<void(const Json&)> then = {}) {
            return Outcome{nullptr, std::move(operation), std::move(then)};
        }
    };
    using Handler = Outcome (Daemon::*)(const Json& request, int fd);
    static const std::map<std::string_view, Handler> commands_;

    static Json failure(const std::string& text);
    // The operation's reply, or the failure its exception tells of.
    static Json carriedOut(const std::function<Json()>& operation);

    // The server loop (Daemon.cpp).
    void startUp();
    void serveOnce();
    std::optional<SteadyClock::time_point> nextDeadline() const;
    void closeStalledLines();
    void accept();
    bool makeRoom();
    void readable(int fd);
    void serveLines(int fd);
    void runOperation(int fd, Outcome outcome, std::optional<Json> id);
    void finishOperation(int fd, uint64_t serial, const Json& reply, const std::function<void(const Json&)>& then);
    void answer(int fd, Json reply, const std::optional<Json>& id = std::nullopt);
    void push(int fd, const std::string& line);
    void flush(int fd);
    void drop(int fd);
    void countSubscribers();
    void drainPosted();
    void pushEvent(const Json& object);
    void notice(const std::string& kind, const std::string& message);
    void terminate(const std::string& reason);

    // The command table and its handlers (DaemonCommands.cpp); they run on the loop, and what they hand
    // the operations queue runs there.
    Outcome dispatch(const Json& request, int fd);
    Json runRecovery(bool atStartUp);
    Outcome ping(const Json& request, int fd);
    Outcome status(const Json& request, int fd);
    Outcome start(const Json& request, int fd);
    Outcome stop(const Json& request, int fd);
    Outcome pause(const Json& request, int fd);
    Outcome resume(const Json& request, int fd);
    Outcome subscribe(const Json& request, int fd);
    Outcome recover(const Json& request, int fd);
    Outcome simulateSleep(const Json& request, int fd);
    Outcome quit(const Json& request, int fd);

    void checkThread() const;

    const std::filesystem::path dataDir_;
    CaptureController& recorder_;
    const int logFD_;
    const Now now_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Executor> operations_;
    int listenFD_ = -1;
    int lockFD_ = -1;
    int signalFD_ = -1;
    size_t maxClients_ = maxClientsCeiling;
    uint64_t nextSerial_ = 0;
    std::map<int, Client> clients_;
    std::optional<SteadyClock::time_point> acceptPausedUntil_;
    struct Noticed {
        SteadyClock::time_point at;
        int unlogged = 0;
    };
    std::map<std::string, Noticed> noticed_;
    Json recoveries_ = Json::array();
    std::optional<Json> lastStop_;
    std::optional<SteadyClock::time_point> quitAt_;
    bool finished_ = false;
    std::thread::id owner_ = std::this_thread::get_id();
};

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit now in force.
uint64_t raiseDescriptorLimit();

// One daemon log line, "<ISO time> <message>\n", in one write.
void logLine(int fd, const std::string& message);

} // namespace morvaglint::recorder
