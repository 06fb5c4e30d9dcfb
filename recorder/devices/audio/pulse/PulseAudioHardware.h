#pragma once
// The audio hardware on Linux: the sound server's sinks and sources through libpulse (PulseAudio, or
// PipeWire's pulse server). The recorder never starts a server.
//
// Objects: sinks and sources get ids of their own, never reused (the server's indexes restart with
// every server); a source has one input stream; audio clients are grouped into process objects by pid.
// The system-audio tap is the monitor of the default sink, and its aggregate device records that
// monitor; nothing can be excluded from it. An aggregate without a tap is a remap of its master device,
// visible to every client, which is how test devices are made.
#include "recorder/devices/audio/AudioHardware.h"
#include "recorder/devices/audio/MicAuthorization.h"
#include "recorder/devices/audio/pulse/AudioClients.h"
#include "recorder/devices/audio/pulse/PulseConnection.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvaglint::recorder {

class PulseCapture;

// Any thread except the sound server's; listeners are posted to the queue they were given.
class PulseAudioHardware final : public AudioHardware, private PulseEvents {
public:
    // `server`: libpulse's server string ("unix:/path"); none: the usual lookup.
    explicit PulseAudioHardware(std::optional<std::string> server = std::nullopt,
                                std::unique_ptr<ProcessFacts> facts = std::make_unique<ProcFileSystem>());
    ~PulseAudioHardware() override;

    HwResult<ObjectID> defaultDevice(DefaultDevice which) override;
    Status setDefaultDevice(DefaultDevice which, ObjectID device) override;
    HwResult<std::vector<ObjectID>> devices() override;
    HwResult<std::vector<ObjectID>> processObjects() override;
    HwResult<ObjectID> processObject(std::int32_t pid) override;
    HwResult<std::string> name(ObjectID device) override;
    HwResult<std::string> uid(ObjectID device) override;
    HwResult<std::uint32_t> alive(ObjectID device) override;
    HwResult<std::uint32_t> transportType(ObjectID device) override;
    HwResult<std::vector<ObjectID>> inputStreams(ObjectID device) override;
    HwResult<StreamFormat> streamFormat(ObjectID stream) override;
    HwResult<std::vector<std::uint32_t>> inputStreamConfiguration(ObjectID device) override;
    HwResult<std::int32_t> processPID(ObjectID process) override;
    HwResult<std::uint32_t> processIsRunningInput(ObjectID process) override;
    HwResult<std::uint32_t> processIsRunningOutput(ObjectID process) override;
    HwResult<std::string> processBundleID(ObjectID process) override;
    HwResult<ObjectID> createProcessTap(const TapDescription& description) override;
    Status destroyProcessTap(ObjectID tap) override;
    HwResult<StreamFormat> tapFormat(ObjectID tap) override;
    HwResult<ObjectID> createAggregateDevice(const AggregateDescription& description) override;
    Status destroyAggregateDevice(ObjectID device) override;
    HwResult<IOProcID> createIOProc(ObjectID device, const std::string& queueLabel, InputCallback callback) override;
    Status startDevice(ObjectID device, IOProcID proc) override;
    Status stopDevice(ObjectID device, IOProcID proc) override;
    Status destroyIOProc(ObjectID device, IOProcID proc) override;
    std::unique_ptr<Registration> listen(ObjectID object, Listenable property, Executor& queue,
                                         std::function<void()> fired) override;
    // Statuses are libpulse's errors; a failed connection is told as such.
    std::optional<std::string> unreachable() override;
    std::optional<std::string> failureReason(Status status) override;

    // True when the server turned us away (a sandbox without access to the sound server).
    bool accessDenied();

private:
    enum class Kind { source, sink, stream, process, tap, aggregate };
    struct Key {
        Kind kind;
        uint64_t generation;  // 0 for objects that outlive a server (processes with a pid, taps)
        uint64_t index;
        auto operator<=>(const Key&) const = default;
    };
    // A sink or source of one server generation.
    struct Target {
        PulseKind kind;
        uint64_t generation;
        uint32_t index;
        bool operator==(const Target&) const = default;
    };
    struct Tap {
        std::string uuid;
        Target monitor;
        std::string monitorName;
        pa_sample_spec spec;
        pa_channel_map map;
    };
    struct Aggregate {
        ObjectID tap;
        std::string name;
        std::string uid;
    };
    // What a format listener compares: "change" also comes for volume, mute and suspend/resume.
    struct Shape {
        uint32_t rate = 0;
        uint8_t channels = 0;
        std::vector<int> positions;
        bool operator==(const Shape&) const = default;
    };
    struct Listener {
        Listenable property;
        std::optional<Target> target;  // none: a system object listener
        Executor* queue;
        std::function<void()> fired;
        std::shared_ptr<std::atomic<bool>> active;
        std::optional<Shape> shape;
    };
    struct IOProc {
        ObjectID device;
        std::shared_ptr<PulseCapture> capture;
    };
    class ListenerRegistration;

    ObjectID idFor(Key key);
    ObjectID deviceID(const Target& target) { return idFor({kindOf(target.kind), target.generation, target.index}); }
    static Kind kindOf(PulseKind kind) { return kind == PulseKind::source ? Kind::source : Kind::sink; }
    std::optional<Key> keyOf(ObjectID id);
    // The sink or source behind a device, a stream or an aggregate.
    std::optional<Target> targetOf(ObjectID id);
    // A fresh read of that sink or source; `missing` when it belongs to an earlier server.
    DeviceLookup lookup(const Target& target);
    DeviceLookup lookup(ObjectID id);
    std::optional<Aggregate> aggregateOf(ObjectID id);
    HwResult<ObjectID> createTestDevice(const AggregateDescription& description);
    HwResult<PulseClient> process(ObjectID id);
    // The null sink whose monitor that source records, directly or through filter sources and sinks.
    std::optional<std::string> nullSinkBehind(DeviceLookup device);
    // The capture of an IOProc of that device; `forget` takes it out of the table.
    std::shared_ptr<PulseCapture> capture(ObjectID device, IOProcID proc, bool forget = false);
    static Shape shapeOf(const PulseDevice& device);
    static StreamFormat floatFormat(const pa_sample_spec& spec);
    // Under mutex_.
    static void post(const Listener& listener);
    void fire(Listenable property, std::optional<Target> target = std::nullopt);
    void forget(uint64_t token);

    // PulseEvents, with the loop locked.
    void connected(uint64_t generation) override;
    void disconnected(uint64_t generation) override;
    void changed(uint64_t generation, pa_subscription_event_type_t type, uint32_t index) override;

    const std::unique_ptr<ProcessFacts> facts_;
    std::mutex mutex_;  // the fields below; taken inside the loop lock, never around it
    std::map<Key, ObjectID> ids_;
    std::map<ObjectID, Key> keys_;
    ObjectID nextID_ = 2;  // 1 is the system object
    uint64_t nextSerial_ = 1;
    std::map<ObjectID, Tap> taps_;
    std::map<ObjectID, Aggregate> aggregates_;
    std::map<ObjectID, uint32_t> testModules_;  // test device -> its module
    std::map<ObjectID, PulseClient> processes_;  // as of the last processObjects()
    std::map<IOProcID, IOProc> ioProcs_;
    IOProcID nextIOProc_ = 1;
    std::map<uint64_t, Listener> listeners_;
    uint64_t nextToken_ = 1;
    std::optional<PulseServerInfo> defaults_;  // the default names last seen, to tell real changes
    std::vector<Target> awaitingRemoval_;      // test devices being unloaded
    std::condition_variable removed_;
    // Destroyed first, so no event reaches the fields above after they are gone.
    std::unique_ptr<PulseConnection> connection_;
};

// The microphone permission: the sound server has no per-application permission, so it is granted
// unless the server refuses our connection. Any thread.
class PulseMicAuthorization final : public MicAuthorization {
public:
    explicit PulseMicAuthorization(PulseAudioHardware& hardware) : hardware_(hardware) {}
    ~PulseMicAuthorization() override;
    int status() override;  // authorized, or denied when the server refuses us
    void request(std::function<void(bool granted)> answer) override;

private:
    PulseAudioHardware& hardware_;
    std::mutex mutex_;
    std::vector<std::thread> answers_;
};

} // namespace morvaglint::recorder
