#pragma once
// A scripted audio hardware for tests: devices come and go, defaults change, listeners fire on their
// queues, input devices play a chosen signal with chosen time stamps, the system-audio tap mixes the
// playing processes, and any step can be made to fail with a given status.
#include "recorder/devices/HostClock.h"
#include "recorder/devices/audio/AudioHardware.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvaglint::recorder {

struct SimSignal {
    enum class Kind { sine, noise, zeros, silence, samples };
    Kind kind = Kind::zeros;
    double frequency = 440;
    double amplitude = 0.5;
    std::uint32_t seed = 1;
    std::vector<float> recorded;  // played in a loop

    static SimSignal sine(double frequency, double amplitude) { return {Kind::sine, frequency, amplitude, 1, {}}; }
    static SimSignal noise(double amplitude, std::uint32_t seed = 1) { return {Kind::noise, 0, amplitude, seed, {}}; }
    static SimSignal zeros() { return {}; }
    // No cycles at all: the device stalls.
    static SimSignal silence() { return {Kind::silence, 0, 0, 1, {}}; }
    static SimSignal samples(std::vector<float> s) { return {Kind::samples, 0, 0, 1, std::move(s)}; }
};

struct SimDevice {
    std::string name;
    std::string uid;
    std::uint32_t transport = fourCC("bltn");
    std::vector<StreamFormat> inputStreams;  // empty: output only
    bool hasOutput = false;
    SimSignal signal = SimSignal::zeros();
    std::uint32_t framesPerCycle = 480;
};

struct SimProcess {
    std::int32_t pid = 0;
    std::optional<std::string> bundleID;
    bool runningInput = false;
    bool runningOutput = false;
    SimSignal output = SimSignal::zeros();  // what it plays, mixed into taps
};

// The steps that can be scripted to fail.
enum class SimStep {
    defaultDevice, setDefaultDevice, devices, processObjects, processObject,
    name, uid, alive, transportType, inputStreams, streamFormat, inputStreamConfiguration,
    processPID, processIsRunningInput, processIsRunningOutput, processBundleID,
    createProcessTap, destroyProcessTap, tapFormat, createAggregateDevice, destroyAggregateDevice,
    createIOProc, startDevice, stopDevice, destroyIOProc,
};

enum class SimHostTime { valid, invalid, zero };

// Any thread (one lock); callbacks are posted to their queues, never run inside a call.
class SimAudioHardware final : public AudioHardware {
public:
    // Status of a vanished object ('!obj').
    static constexpr Status badObject = 560947818;

    // Input queues come from makeQueue; time stamps from clock.
    SimAudioHardware(QueueFactory makeQueue, HostClock& clock);
    ~SimAudioHardware() override;

    // Scripting. Every change fires the matching listeners.
    ObjectID addDevice(SimDevice device);
    void removeDevice(ObjectID device);  // no longer alive, gone from the list, reads fail with badObject
    void setDefault(DefaultDevice which, ObjectID device);  // 0 clears
    void setSignal(ObjectID device, SimSignal signal);
    void setFramesPerCycle(ObjectID device, std::uint32_t frames);
    void setHostTime(ObjectID device, SimHostTime mode);
    void setDriftPPM(ObjectID device, double ppm);
    // Every later stamp of the device is shifted by this many more seconds.
    void jumpTimestamps(ObjectID device, double seconds);
    void setInputStreams(ObjectID device, std::vector<StreamFormat> streams);  // fires 'slay'
    void changeNominalRate(ObjectID device);                                  // fires 'nsrt'
    ObjectID addProcess(SimProcess process);
    void removeProcess(ObjectID process);
    void setTapFormat(StreamFormat format);
    // Aggregates built from now on leave the tap's stream out.
    void setTapStreamMissing(bool missing);
    // A failing step, for one object or (0) for all; status 0 clears it.
    void fail(SimStep step, Status status, ObjectID object = 0);
    void refuseListeners(Listenable property, bool refuse = true);

    // Observation.
    struct Counts {
        int taps = 0, aggregates = 0, ioProcs = 0, runningIOProcs = 0, listeners = 0;
    };
    Counts live() const;
    // "create tap 7", "destroy aggregate 8", "start 8/2", ... in call order.
    std::vector<std::string> events() const;
    // Destroys and stops of objects that do not exist (or no longer do).
    std::vector<std::string> misuse() const;
    std::optional<TapDescription> lastTap() const;
    std::optional<AggregateDescription> lastAggregate() const;
    // Cycles delivered by the device's input callbacks so far.
    std::uint64_t cyclesDelivered(ObjectID device) const;

    // AudioHardware.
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

    struct State;  // shared with the input queues' cycles

private:
    class ListenerRegistration;
    std::shared_ptr<State> state_;
};

} // namespace morvaglint::recorder
