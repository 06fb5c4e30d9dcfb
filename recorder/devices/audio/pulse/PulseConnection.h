#pragma once
// The recorder's connection to the sound server (libpulse): one threaded main loop per connection, and
// reads that wait with a bound, so a hung server costs a fallback value, never a hung queue.
#include "recorder/devices/audio/AudioHardware.h"
#include "recorder/devices/audio/pulse/AudioClients.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// A libpulse main loop on a thread of its own. Its thread runs every libpulse callback with the loop locked;
// any other thread locks it (Lock) before touching the loop's contexts and streams. Callbacks never block
// and never wait: they only signal() or post elsewhere.
//
// Paced, the thread sleeps so that it waits for events at most once per pace: what arrives meanwhile
// (packets of a stream whose server sends short ones for other clients' sake) is handled in one wake-up.
// Timers are then late by up to the pace; a thread that held the Lock, or the end of the loop, cuts the
// sleep short.
class PulseLoop {
public:
    explicit PulseLoop(const std::string& threadName);
    ~PulseLoop();  // stops and joins the thread; never from the loop's own thread
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_mainloop_api* api() const;
    bool inLoopThread() const;
    // Wakes every thread in wait(); callbacks call it when something may be done.
    void signal();
    // With the loop locked and outside its thread: waits until done() or the bound passed; done() at the end.
    bool wait(pa_context* context, std::chrono::milliseconds bound, const std::function<bool()>& done);
    // With the loop locked; zero: no pacing.
    void setPace(std::chrono::milliseconds pace) { pace_ = pace; }

    class Lock {
    public:
        explicit Lock(PulseLoop& loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseLoop& loop_;
    };

private:
    static int poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* self);
    void interrupt();

    pa_mainloop* loop_;
    std::recursive_mutex mutex_;  // held by the thread except while it sleeps or polls
    std::condition_variable_any signalled_;
    std::chrono::milliseconds pace_{0};                // under the lock
    std::chrono::steady_clock::time_point lastWait_;  // the loop thread's
    std::mutex sleepMutex_;
    std::condition_variable sleepEnds_;
    bool interrupted_ = false;  // under sleepMutex_
    std::thread thread_;
};

// Properties every context of ours sends: the server lists our streams under this identity.
pa_proplist* newClientProps();
// A context of ours, not yet connected.
pa_context* newContext(PulseLoop& loop);

enum class PulseKind { source, sink };

// A sink or source as the server lists it; texts raw as the server gave them.
struct PulseDevice {
    PulseKind kind = PulseKind::source;
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool monitor = false;                      // a source that records a sink's output
    std::optional<uint32_t> monitorOf;         // monitors: their sink
    std::optional<uint32_t> monitorSource;     // sinks: their monitor
    std::optional<uint32_t> ownerModule;       // the module that made it, when one did
    std::string driver;                        // e.g. "module-remap-source.c"
    PulseProps props;
};

// A read of one device: found, no such device, or the read itself failed (no server, timeout).
struct DeviceLookup {
    enum class Outcome { found, missing, failed } outcome = Outcome::failed;
    int error = 0;  // libpulse's error unless found
    uint64_t generation = 0;
    PulseDevice device;
};

struct PulseServerInfo {
    uint64_t generation = 0;
    std::string defaultSource;
    std::string defaultSink;
};

// Told about the control connection with the loop locked (on the loop thread, or inside connect()); must
// not block or call the connection's waiting reads.
class PulseEvents {
public:
    virtual ~PulseEvents() = default;
    virtual void connected(uint64_t generation) = 0;
    virtual void disconnected(uint64_t generation) = 0;
    virtual void changed(uint64_t generation, pa_subscription_event_type_t type, uint32_t index) = 0;
};

// The control connection: connects lazily, never starts a server, and reconnects after a failure; every
// new connection is a new generation (the server's indexes restart with it). Reads wait at most 1 s.
// Any thread except the loop's.
class PulseConnection {
public:
    // `server` as libpulse takes it ("unix:/path"); none: the usual lookup (PULSE_SERVER, runtime dir).
    PulseConnection(std::optional<std::string> server, PulseEvents& events);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    static constexpr std::chrono::milliseconds readBound{1000};
    static constexpr std::chrono::milliseconds connectBound{2000};

    bool connect();
    // libpulse's error of the last failed connection attempt (PA_ERR_ACCESS: the server refused us).
    int lastError() const;
    const std::optional<std::string>& server() const { return server_; }
    PulseLoop& loop() { return loop_; }

    // Failures carry libpulse's error.
    HwResult<PulseServerInfo> serverInfo();
    DeviceLookup device(PulseKind kind, uint32_t index);
    DeviceLookup device(PulseKind kind, const std::string& name);
    HwResult<std::vector<PulseDevice>> devices(PulseKind kind, uint64_t* generation = nullptr);
    // Every source output and sink input, completed with its client's properties.
    HwResult<std::vector<PulseStream>> streams();
    Status setDefault(PulseKind kind, const std::string& name);
    HwResult<uint32_t> loadModule(const std::string& name, const std::string& arguments);
    void unloadModule(uint32_t index);

    // From PulseEvents (the loop locked): start a read whose result comes back on the loop thread. Nothing
    // comes back when the connection goes away first.
    void serverInfoLater(std::function<void(const PulseServerInfo&)> done);
    void deviceLater(PulseKind kind, uint32_t index, std::function<void(const DeviceLookup&)> done);

private:
    struct Current {
        pa_context* context;
        uint64_t generation;
    };
    // Runs operations started on the ready context until all are done: 0, or libpulse's error.
    int run(const std::function<std::vector<pa_operation*>(pa_context*)>& start, uint64_t* generation = nullptr);
    void dropContext();
    static void stateChanged(pa_context* context, void* self);
    static void subscribed(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);

    const std::optional<std::string> server_;
    PulseEvents& events_;
    PulseLoop loop_;
    std::mutex connectMutex_;  // taken before the loop lock, never inside it
    // Under the loop lock:
    pa_context* context_ = nullptr;
    uint64_t generation_ = 0;
    bool announcedLoss_ = false;
    int lastError_ = 0;
};

} // namespace morvaglint::recorder
