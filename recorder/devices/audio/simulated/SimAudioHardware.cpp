/*
 * Simulates the platform audio hardware for tests. Test code scripts devices, processes, taps,
 * signals, timing quirks and failures, and the hardware-interface methods answer from that script.
 * All of it lives in one shared State guarded by a single mutex. Each started IOProc schedules its
 * own chain of cycles on its own queue; each cycle fills buffers from a signal and calls the
 * client's callback with the lock released. Property changes are posted to listener queues, and
 * calls are logged as events or misuse for later assertions.
 */
#include "recorder/devices/audio/simulated/SimAudioHardware.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

namespace morvaglint::recorder {

namespace {
const char* defaultName(DefaultDevice which) {
    switch (which) {
    case DefaultDevice::input: return "input";
    case DefaultDevice::output: return "output";
    case DefaultDevice::systemOutput: return "system output";
    }
    return "?";
}

Listenable listenableFor(DefaultDevice which) {
    switch (which) {
    case DefaultDevice::input: return Listenable::defaultInput;
    case DefaultDevice::output: return Listenable::defaultOutput;
    case DefaultDevice::systemOutput: return Listenable::defaultSystemOutput;
    }
    return Listenable::defaultInput;
}

// A signal's samples, continuing where the previous cycle stopped.
struct SignalPlayer {
    uint64_t position = 0;
    uint32_t noise = 1;

    // Fills exactly frames samples at the given rate. Sine uses the absolute frame index, so 480
    // frames at 48000 Hz for a 1000 Hz tone ends a cycle on a whole period and the next fill
    // resumes there. Zeros and silence leave the buffer at 0. Samples loops the recording and
    // stays 0 when it is empty.
    void fill(const SimSignal& signal, double rate, std::vector<float>& out, std::size_t frames) {
        out.assign(frames, 0.0f);
        for (std::size_t i = 0; i < frames; ++i) {
            const uint64_t n = position + i;
            switch (signal.kind) {
            case SimSignal::Kind::sine:
                out[i] = static_cast<float>(signal.amplitude *
                                            std::sin(2 * std::numbers::pi * signal.frequency * double(n) / rate));
                break;
            case SimSignal::Kind::noise:
                // A linear congruential step with 32-bit wraparound. The next line maps the full
                // range onto -amplitude at 0 and +amplitude at the maximum value.
                noise = noise * 1664525u + 1013904223u;
                out[i] = static_cast<float>(signal.amplitude * (double(noise) / 4294967295.0 * 2 - 1));
                break;
            case SimSignal::Kind::samples:
                if (!signal.recorded.empty()) out[i] = signal.recorded[n % signal.recorded.size()];
                break;
            case SimSignal::Kind::zeros:
            case SimSignal::Kind::silence: break;
            }
        }
        position += frames;
    }
};
} // namespace

struct SimAudioHardware::State {
    struct Stream {
        ObjectID id;
        StreamFormat format;
        // 0 marks a stream fed by the device's signal; any other value names a tap, whose mix
        // tapMix supplies.
        ObjectID tap = 0;  // the tap whose mix this stream carries
    };
    struct Device {
        SimDevice spec;
        std::vector<Stream> streams;
        bool isAggregate = false;
        bool isPrivate = false;
        std::vector<ObjectID> subdevices;
        SimHostTime hostTime = SimHostTime::valid;
        // Rate error in parts per million; positive values shorten the cycle period, so the device
        // runs fast.
        double ppm = 0;
        // Accumulated offset added to every later timestamp, in nanoseconds.
        int64_t jumpNs = 0;
        SignalPlayer player;
        uint64_t cycles = 0;
    };
    struct Process {
        SimProcess spec;
        SignalPlayer player;
    };
    // One IOProc bound to a device. run increases on each start, so cycles scheduled by an earlier
    // start recognise themselves as stale and stop.
    struct Proc {
        ObjectID device;
        std::shared_ptr<InputCallback> callback;
        std::shared_ptr<Executor> queue;
        bool started = false;
        uint64_t run = 0;
        uint64_t startedAt = 0;   // host time of the start
        double elapsed = 0;       // seconds of cycles since the start
    };
    struct Listener {
        ObjectID object;
        Listenable property;
        Executor* queue;
        // Both are shared with the posted closures, so a notification already queued can still
        // run, or skip itself, after the listener entry is erased.
        std::shared_ptr<std::function<void()>> fired;
        std::shared_ptr<std::atomic<bool>> active;
    };

    State(QueueFactory f, HostClock& c) : makeQueue(std::move(f)), clock(c) {}

    mutable std::mutex mutex;
    QueueFactory makeQueue;
    HostClock& clock;
    // One counter hands out IDs for devices, streams, processes, taps and aggregates, so no two
    // objects of any kind share an ID.
    ObjectID nextID = 100;
    std::map<ObjectID, Device> devices;
    std::map<ObjectID, Process> processes;
    std::map<ObjectID, TapDescription> taps;
    std::map<DefaultDevice, ObjectID> defaults;
    std::map<IOProcID, Proc> procs;
    IOProcID nextProc = 1;
    std::map<uint64_t, Listener> listeners;
    uint64_t nextListener = 1;
    std::set<Listenable> refused;
    // A scripted status keyed by step and object; object 0 applies to every object for that step.
    std::map<std::pair<SimStep, ObjectID>, Status> failures;
    StreamFormat tapFormat{StreamFormat::linearPCM, StreamFormat::flagIsFloat, 48000, 1, 32};
    bool tapStreamMissing = false;
    std::vector<std::string> events;
    std::vector<std::string> misuse;
    std::optional<TapDescription> lastTap;
    std::optional<AggregateDescription> lastAggregate;

    // An exact match on the object wins over the wildcard entry; 0 means the step goes ahead.
    Status failure(SimStep step, ObjectID object) const {
        if (auto it = failures.find({step, object}); it != failures.end()) return it->second;
        if (auto it = failures.find({step, 0}); it != failures.end()) return it->second;
        return 0;
    }

    Device* device(ObjectID id) {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }

    Device* deviceByUID(const std::string& uid) {
        for (auto& [id, d] : devices) {
            if (d.spec.uid == uid) return &d;
        }
        return nullptr;
    }

    // Every stream gets a fresh ID from the shared counter, so rebuilding a device's streams
    // changes all of their IDs.
    std::vector<Stream> makeStreams(const std::vector<StreamFormat>& formats) {
        std::vector<Stream> out;
        for (const auto& f : formats) out.push_back({nextID++, f, 0});
        return out;
    }

    // Posts every matching listener to its queue.
    void fire(ObjectID object, Listenable property) {
        for (auto& [id, l] : listeners) {
            if (l.object != object || l.property != property) continue;
            // Called with the mutex held, and only posts. The active flag is checked when the
            // closure runs, so a registration dropped in between never sees the call.
            l.queue->async([fired = l.fired, active = l.active] {
                if (*active) (*fired)();
            });
        }
    }

    void setDefaultLocked(DefaultDevice which, ObjectID id) {
        // operator[] inserts 0 for an unset slot, so setting 0 on an unset slot returns here
        // without firing.
        if (defaults[which] == id) return;
        defaults[which] = id;
        fire(AudioHardware::systemObject, listenableFor(which));
    }

    // Listed is false for private aggregates, which were never announced in the device list. Any
    // default that pointed at the device falls back to 0, and its listeners are told.
    void removeDeviceLocked(ObjectID id, bool listed) {
        if (!devices.erase(id)) return;
        fire(id, Listenable::deviceAlive);
        if (listed) fire(AudioHardware::systemObject, Listenable::deviceList);
        for (auto& [which, current] : defaults) {
            if (current == id) {
                current = 0;
                fire(AudioHardware::systemObject, listenableFor(which));
            }
        }
    }

    // Checks a call on an IOProc and records it; a nonzero status ends the call.
    Status procCall(IOProcID proc, ObjectID device, const char* verb, SimStep step) {
        const std::string what = std::string(verb) + " " + std::to_string(device) + "/" + std::to_string(proc);
        auto it = procs.find(proc);
        // An unknown proc, or one bound to another device, is logged as misuse before any scripted
        // failure is looked up. A scripted failure returns without adding an event.
        if (it == procs.end() || it->second.device != device) {
            misuse.push_back(what);
            return SimAudioHardware::badObject;
        }
        if (Status s = failure(step, device)) return s;
        events.push_back(what);
        return 0;
    }

    template <class T>
    HwResult<T> read(SimStep step, ObjectID object, bool exists, T value) const {
        if (Status s = failure(step, object)) return HwResult<T>::failed(s);
        if (!exists) return HwResult<T>::failed(SimAudioHardware::badObject);
        return value;
    }
};


namespace {
using State = SimAudioHardware::State;

double rateOf(const State::Device& device) {
    // The first stream's rate drives the whole device, with 48000 when there are no streams.
    return device.streams.empty() ? 48000 : device.streams.front().format.sampleRate;
}

// The tap's mono mix: every playing process that the tap does not exclude.
std::vector<float> tapMix(State& state, ObjectID tapID, double rate, std::size_t frames) {
    std::vector<float> mix(frames, 0.0f);
    auto tap = state.taps.find(tapID);
    if (tap == state.taps.end()) return mix;
    const auto& excluded = tap->second.excludedProcesses;
    std::vector<float> one;
    for (auto& [id, process] : state.processes) {
        if (!process.spec.runningOutput) continue;
        if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) continue;
        process.player.fill(process.spec.output, rate, one, frames);
        for (std::size_t i = 0; i < frames; ++i) mix[i] += one[i];
    }
    return mix;
}

void cycle(std::weak_ptr<State> weak, IOProcID id, uint64_t run);

// Cycles are due at exact multiples of the period after the start, whatever the rounding of each delay.
void scheduleCycle(State& state, State::Proc& proc, std::weak_ptr<State> weak, IOProcID id) {
    const auto* device = state.device(proc.device);
    const double period = double(std::max<uint32_t>(device->spec.framesPerCycle, 1)) / rateOf(*device) /
                          (1 + device->ppm * 1e-6);
    const double due = double(proc.startedAt) + (proc.elapsed + period) * 1e9;
    const double delay = (due - double(state.clock.absolute())) / 1e9;
    // The captured run ties this cycle to the current start; a stop followed by a start before it
    // runs makes it return without effect.
    proc.queue->asyncAfter(delay, [weak, id, run = proc.run] { cycle(weak, id, run); });
}

// One device cycle for the proc, then the next one scheduled; ends when the proc stops or goes.
void cycle(std::weak_ptr<State> weak, IOProcID id, uint64_t run) {
    // Holding only a weak pointer lets the hardware be destroyed while cycles are still queued;
    // those cycles then do nothing.
    auto state = weak.lock();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    auto procIt = state->procs.find(id);
    if (procIt == state->procs.end() || !procIt->second.started || procIt->second.run != run) return;
    auto& proc = procIt->second;
    auto* device = state->device(proc.device);
    if (!device) return;  // a vanished device delivers nothing, ever again

    const double rate = rateOf(*device);
    const std::size_t frames = std::max<uint32_t>(device->spec.framesPerCycle, 1);
    const double period = double(frames) / rate / (1 + device->ppm * 1e-6);
    // The next cycle is scheduled before any buffers are built, so the callback's duration never
    // shifts the timing.
    proc.elapsed += period;
    scheduleCycle(*state, proc, weak, id);
    // Silence keeps the schedule running but delivers no callback and does not count a cycle,
    // unlike zeros, which delivers buffers of 0.
    if (device->spec.signal.kind == SimSignal::Kind::silence) return;

    // An aggregate plays its subdevice's signal on the subdevice's streams and the tap's mix on the last.
    const SimSignal* signal = &device->spec.signal;
    SignalPlayer* player = &device->player;
    // Only the first subdevice's signal is played, and playing it advances that subdevice's own
    // player.
    if (device->isAggregate && !device->subdevices.empty()) {
        if (auto* sub = state->device(device->subdevices.front())) {
            signal = &sub->spec.signal;
            player = &sub->player;
        }
    }
    std::vector<float> mono;
    player->fill(*signal, rate, mono, frames);

    // All storage is built before any AudioBuffer takes a pointer into it, because a later
    // push_back could reallocate and move earlier vectors' owners. That is why there are two
    // loops.
    std::vector<std::vector<float>> storage;
    std::vector<uint32_t> channelsOf;
    for (const auto& stream : device->streams) {
        const uint32_t channels = std::max<uint32_t>(stream.format.channelsPerFrame, 1);
        // A tap stream always carries one mono channel, whatever the tap format says.
        if (stream.tap != 0) {
            storage.push_back(tapMix(*state, stream.tap, rate, frames));
            channelsOf.push_back(1);
        } else if (stream.format.nonInterleaved()) {
            for (uint32_t c = 0; c < channels; ++c) {
                storage.push_back(mono);
                channelsOf.push_back(1);
            }
        } else {
            // Interleaved: with 2 channels and 4 frames, this holds 8 floats, each frame's value
            // repeated in both slots, and its buffer reports 32 bytes.
            std::vector<float> interleaved(frames * channels);
            for (std::size_t f = 0; f < frames; ++f) {
                for (uint32_t c = 0; c < channels; ++c) interleaved[f * channels + c] = mono[f];
            }
            storage.push_back(std::move(interleaved));
            channelsOf.push_back(channels);
        }
    }
    std::vector<AudioBuffer> buffers;
    for (std::size_t i = 0; i < storage.size(); ++i) {
        buffers.push_back({channelsOf[i], static_cast<uint32_t>(storage[i].size() * sizeof(float)), storage[i].data()});
    }

    // The stamp is the host time of the cycle's first frame.
    AudioTimeStamp stamp;
    // The cycle just ended, so its first frame lies one period before now; the jump offset is then
    // added on top.
    const auto span = static_cast<int64_t>(std::llround(period * 1e9));
    stamp.hostTime = static_cast<uint64_t>(static_cast<int64_t>(state->clock.absolute()) - span + device->jumpNs);
    switch (device->hostTime) {
    case SimHostTime::valid: stamp.flags = AudioTimeStamp::hostTimeValid; break;
    case SimHostTime::invalid: stamp.flags = 0; break;
    // Zero mode still claims a valid host time but reports 0.
    case SimHostTime::zero:
        stamp.flags = AudioTimeStamp::hostTimeValid;
        stamp.hostTime = 0;
        break;
    }
    ++device->cycles;
    // Copying the callback and unlocking lets it call back into the hardware without deadlocking,
    // and it keeps the callback alive if the IOProc is destroyed meanwhile. The buffers point into
    // local storage, which lives until the call returns.
    auto callback = proc.callback;
    lock.unlock();
    (*callback)(buffers, stamp);
}
} // namespace

// Owns one listener entry for as long as the caller keeps it. Destruction first clears the shared
// active flag, so notifications already posted skip their call. It then erases the entry, but only
// if the hardware state still exists.
class SimAudioHardware::ListenerRegistration final : public Registration {
public:
    ListenerRegistration(std::weak_ptr<State> state, uint64_t id, std::shared_ptr<std::atomic<bool>> active)
        : state_(std::move(state)), id_(id), active_(std::move(active)) {}
    ~ListenerRegistration() override {
        *active_ = false;
        if (auto state = state_.lock()) {
            std::lock_guard lock(state->mutex);
            state->listeners.erase(id_);
        }
    }

private:
    std::weak_ptr<State> state_;
    uint64_t id_;
    std::shared_ptr<std::atomic<bool>> active_;
};

SimAudioHardware::SimAudioHardware(QueueFactory makeQueue, HostClock& clock)
    : state_(std::make_shared<State>(std::move(makeQueue), clock)) {}

// Clearing procs makes every pending cycle find no proc and stop. The queues are moved into a
// local vector so they are destroyed after the lock guard's scope ends.
SimAudioHardware::~SimAudioHardware() {
    // Input queues end outside the lock: a cycle running on one may be waiting for it.
    std::vector<std::shared_ptr<Executor>> queues;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, proc] : state_->procs) queues.push_back(std::move(proc.queue));
        state_->procs.clear();
    }
}

ObjectID SimAudioHardware::addDevice(SimDevice spec) {
    std::lock_guard lock(state_->mutex);
    const ObjectID id = state_->nextID++;
    State::Device device;
    // Streams are built from the spec before it is moved into the device.
    device.streams = state_->makeStreams(spec.inputStreams);
    device.spec = std::move(spec);
    // The noise generator starts from the signal's seed, so equal seeds give equal noise.
    device.player.noise = device.spec.signal.seed;
    state_->devices.emplace(id, std::move(device));
    state_->fire(systemObject, Listenable::deviceList);
    return id;
}

void SimAudioHardware::removeDevice(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    if (!d) return;
    // Removal fires device-alive for the device and, unless it is private, the device list.
    state_->removeDeviceLocked(device, !d->isPrivate);
}

void SimAudioHardware::setDefault(DefaultDevice which, ObjectID device) {
    std::lock_guard lock(state_->mutex);
    state_->setDefaultLocked(which, device);
}

void SimAudioHardware::setSignal(ObjectID device, SimSignal signal) {
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) {
        // The noise restarts from the new seed, but the position carries on, so sine and sample
        // signals continue from the current frame.
        d->player.noise = signal.seed;
        d->spec.signal = std::move(signal);
    }
}

void SimAudioHardware::setFramesPerCycle(ObjectID device, uint32_t frames) {
    std::lock_guard lock(state_->mutex);
    // Takes effect from the next cycle; 0 is treated as 1 frame wherever it is used.
    if (auto* d = state_->device(device)) d->spec.framesPerCycle = frames;
}

void SimAudioHardware::setHostTime(ObjectID device, SimHostTime mode) {
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) d->hostTime = mode;
}

void SimAudioHardware::setDriftPPM(ObjectID device, double ppm) {
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) d->ppm = ppm;
}

void SimAudioHardware::jumpTimestamps(ObjectID device, double seconds) {
    std::lock_guard lock(state_->mutex);
    // Jumps add up: two jumps of 0.5 seconds move every later stamp 1000000000 ns forward.
    if (auto* d = state_->device(device)) d->jumpNs += static_cast<int64_t>(std::llround(seconds * 1e9));
}

void SimAudioHardware::setInputStreams(ObjectID device, std::vector<StreamFormat> streams) {
    std::lock_guard lock(state_->mutex);
    if (auto* d = state_->device(device)) {
        // The streams get new IDs and lose any tap link; listeners on the device hear the
        // configuration change.
        d->streams = state_->makeStreams(streams);
        d->spec.inputStreams = std::move(streams);
        state_->fire(device, Listenable::inputStreamConfiguration);
    }
}

void SimAudioHardware::changeNominalRate(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    // Only notifies; the rate itself comes from the stream formats and is not changed.
    if (state_->device(device)) state_->fire(device, Listenable::nominalSampleRate);
}

ObjectID SimAudioHardware::addProcess(SimProcess process) {
    std::lock_guard lock(state_->mutex);
    const ObjectID id = state_->nextID++;
    // Processes raise no notifications when added or removed.
    State::Process p{std::move(process), {}};
    p.player.noise = p.spec.output.seed;
    state_->processes.emplace(id, std::move(p));
    return id;
}

void SimAudioHardware::removeProcess(ObjectID process) {
    std::lock_guard lock(state_->mutex);
    state_->processes.erase(process);
}

void SimAudioHardware::setTapFormat(StreamFormat format) {
    std::lock_guard lock(state_->mutex);
    state_->tapFormat = format;
}

void SimAudioHardware::setTapStreamMissing(bool missing) {
    std::lock_guard lock(state_->mutex);
    state_->tapStreamMissing = missing;
}

void SimAudioHardware::fail(SimStep step, Status status, ObjectID object) {
    std::lock_guard lock(state_->mutex);
    // Status 0 clears a scripted failure; object 0 scripts it for every object of that step.
    if (status == 0) {
        state_->failures.erase({step, object});
    } else {
        state_->failures[{step, object}] = status;
    }
}

// While a property is refused, listen returns no registration for it.
void SimAudioHardware::refuseListeners(Listenable property, bool refuse) {
    std::lock_guard lock(state_->mutex);
    if (refuse) {
        state_->refused.insert(property);
    } else {
        state_->refused.erase(property);
    }
}

// Snapshots the number of live objects under the lock, for leak checks in tests.
SimAudioHardware::Counts SimAudioHardware::live() const {
    std::lock_guard lock(state_->mutex);
    Counts c;
    c.taps = static_cast<int>(state_->taps.size());
    for (const auto& [id, d] : state_->devices) c.aggregates += d.isAggregate ? 1 : 0;
    c.ioProcs = static_cast<int>(state_->procs.size());
    for (const auto& [id, p] : state_->procs) c.runningIOProcs += p.started ? 1 : 0;
    c.listeners = static_cast<int>(state_->listeners.size());
    return c;
}

std::vector<std::string> SimAudioHardware::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::vector<std::string> SimAudioHardware::misuse() const {
    std::lock_guard lock(state_->mutex);
    return state_->misuse;
}

std::optional<TapDescription> SimAudioHardware::lastTap() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastTap;
}

std::optional<AggregateDescription> SimAudioHardware::lastAggregate() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastAggregate;
}

uint64_t SimAudioHardware::cyclesDelivered(ObjectID device) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->devices.find(device);
    return it == state_->devices.end() ? 0 : it->second.cycles;
}

HwResult<ObjectID> SimAudioHardware::defaultDevice(DefaultDevice which) {
    std::lock_guard lock(state_->mutex);
    // An unset default reads as 0 and succeeds. Failures are looked up on the system object or the
    // wildcard.
    auto it = state_->defaults.find(which);
    return state_->read<ObjectID>(SimStep::defaultDevice, systemObject, true,
                                  it == state_->defaults.end() ? 0 : it->second);
}

Status SimAudioHardware::setDefaultDevice(DefaultDevice which, ObjectID device) {
    std::lock_guard lock(state_->mutex);
    // Checked before the device's existence, so a scripted failure applies to unknown IDs too.
    if (Status s = state_->failure(SimStep::setDefaultDevice, device)) return s;
    auto* d = state_->device(device);
    if (!d) return badObject;
    // An input default needs at least one input stream, and an output default needs a device with
    // output. The system output cannot be set this way at all. Both refusals return -50 without
    // logging an event.
    const bool fits = which == DefaultDevice::input ? !d->streams.empty() : d->spec.hasOutput;
    if (which == DefaultDevice::systemOutput || !fits) return -50;
    state_->events.push_back(std::string("set default ") + defaultName(which) + " " + std::to_string(device));
    state_->setDefaultLocked(which, device);
    return 0;
}

HwResult<std::vector<ObjectID>> SimAudioHardware::devices() {
    std::lock_guard lock(state_->mutex);
    std::vector<ObjectID> ids;
    for (const auto& [id, d] : state_->devices) {
        // Private aggregates stay out of the list, as they do out of the device-list notification.
        if (!d.isPrivate) ids.push_back(id);
    }
    return state_->read(SimStep::devices, systemObject, true, ids);
}

HwResult<std::vector<ObjectID>> SimAudioHardware::processObjects() {
    std::lock_guard lock(state_->mutex);
    std::vector<ObjectID> ids;
    for (const auto& [id, p] : state_->processes) ids.push_back(id);
    return state_->read(SimStep::processObjects, systemObject, true, ids);
}

HwResult<ObjectID> SimAudioHardware::processObject(int32_t pid) {
    std::lock_guard lock(state_->mutex);
    ObjectID found = 0;
    for (const auto& [id, p] : state_->processes) {
        // With several processes sharing a pid, the one with the highest ID wins. No match gives 0
        // as a successful result.
        if (p.spec.pid == pid) found = id;
    }
    return state_->read(SimStep::processObject, systemObject, true, found);
}

HwResult<std::string> SimAudioHardware::name(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    return state_->read(SimStep::name, device, d != nullptr, d ? d->spec.name : std::string());
}

HwResult<std::string> SimAudioHardware::uid(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    return state_->read(SimStep::uid, device, d != nullptr, d ? d->spec.uid : std::string());
}

HwResult<uint32_t> SimAudioHardware::alive(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    return state_->read<uint32_t>(SimStep::alive, device, state_->device(device) != nullptr, 1);
}

HwResult<uint32_t> SimAudioHardware::transportType(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    return state_->read<uint32_t>(SimStep::transportType, device, d != nullptr, d ? d->spec.transport : 0);
}

HwResult<std::vector<ObjectID>> SimAudioHardware::inputStreams(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    std::vector<ObjectID> ids;
    if (d) {
        for (const auto& s : d->streams) ids.push_back(s.id);
    }
    return state_->read(SimStep::inputStreams, device, d != nullptr, ids);
}

// Streams are found by scanning every device.
HwResult<StreamFormat> SimAudioHardware::streamFormat(ObjectID stream) {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, d] : state_->devices) {
        for (const auto& s : d.streams) {
            if (s.id != stream) continue;
            // A failure scripted for the device covers its streams.
            if (Status st = state_->failure(SimStep::streamFormat, id)) return HwResult<StreamFormat>::failed(st);
            // Then failures on the stream's own ID or the wildcard apply.
            return state_->read(SimStep::streamFormat, stream, true, s.format);
        }
    }
    // An unknown stream ID reports a bad object, unless a failure is scripted.
    return state_->read(SimStep::streamFormat, stream, false, StreamFormat{});
}

// Reports the channel count of each buffer a cycle delivers: a 2-channel interleaved stream
// followed by a 2-channel non-interleaved one gives 2, 1, 1.
HwResult<std::vector<uint32_t>> SimAudioHardware::inputStreamConfiguration(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(device);
    std::vector<uint32_t> layout;
    if (d) {
        for (const auto& s : d->streams) {
            const uint32_t c = std::max<uint32_t>(s.format.channelsPerFrame, 1);
            if (s.format.nonInterleaved()) {
                layout.insert(layout.end(), c, 1);
            } else {
                layout.push_back(c);
            }
        }
    }
    return state_->read(SimStep::inputStreamConfiguration, device, d != nullptr, layout);
}

HwResult<int32_t> SimAudioHardware::processPID(ObjectID process) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(process);
    const bool exists = it != state_->processes.end();
    return state_->read<int32_t>(SimStep::processPID, process, exists, exists ? it->second.spec.pid : 0);
}

HwResult<uint32_t> SimAudioHardware::processIsRunningInput(ObjectID process) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(process);
    const bool exists = it != state_->processes.end();
    return state_->read<uint32_t>(SimStep::processIsRunningInput, process, exists,
                                  exists && it->second.spec.runningInput);
}

HwResult<uint32_t> SimAudioHardware::processIsRunningOutput(ObjectID process) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(process);
    const bool exists = it != state_->processes.end();
    return state_->read<uint32_t>(SimStep::processIsRunningOutput, process, exists,
                                  exists && it->second.spec.runningOutput);
}

HwResult<std::string> SimAudioHardware::processBundleID(ObjectID process) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->processes.find(process);
    // A process without a bundle ID is reported like a missing object.
    const bool exists = it != state_->processes.end() && it->second.spec.bundleID.has_value();
    return state_->read<std::string>(SimStep::processBundleID, process, exists,
                                     exists ? *it->second.spec.bundleID : std::string());
}

HwResult<ObjectID> SimAudioHardware::createProcessTap(const TapDescription& description) {
    std::lock_guard lock(state_->mutex);
    // The description is kept even when creation fails, so tests can inspect what was asked for.
    state_->lastTap = description;
    // Only failures scripted on object 0 apply here, since the tap has no ID yet.
    if (Status s = state_->failure(SimStep::createProcessTap, 0)) return HwResult<ObjectID>::failed(s);
    const ObjectID id = state_->nextID++;
    state_->taps.emplace(id, description);
    state_->events.push_back("create tap " + std::to_string(id));
    return id;
}

Status SimAudioHardware::destroyProcessTap(ObjectID tap) {
    std::lock_guard lock(state_->mutex);
    if (Status s = state_->failure(SimStep::destroyProcessTap, tap)) return s;
    // Aggregates that carry this tap keep their stream, which then delivers silence.
    if (!state_->taps.erase(tap)) {
        state_->misuse.push_back("destroy tap " + std::to_string(tap));
        return badObject;
    }
    state_->events.push_back("destroy tap " + std::to_string(tap));
    return 0;
}

HwResult<StreamFormat> SimAudioHardware::tapFormat(ObjectID tap) {
    std::lock_guard lock(state_->mutex);
    return state_->read(SimStep::tapFormat, tap, state_->taps.count(tap) > 0, state_->tapFormat);
}

HwResult<ObjectID> SimAudioHardware::createAggregateDevice(const AggregateDescription& description) {
    std::lock_guard lock(state_->mutex);
    state_->lastAggregate = description;
    if (Status s = state_->failure(SimStep::createAggregateDevice, 0)) return HwResult<ObjectID>::failed(s);
    State::Device device;
    device.isAggregate = true;
    device.isPrivate = description.isPrivate;
    device.spec.name = description.name;
    device.spec.uid = description.uid;
    device.spec.transport = fourCC("grup");
    // Unknown UIDs are skipped. Output is true if any subdevice has it, the cycle size comes from
    // the last subdevice found, and each subdevice stream is copied under a new ID.
    for (const auto& uid : description.subdeviceUIDs) {
        auto* sub = state_->deviceByUID(uid);
        if (!sub) continue;
        device.spec.hasOutput = device.spec.hasOutput || sub->spec.hasOutput;
        device.spec.framesPerCycle = sub->spec.framesPerCycle;
        for (const auto& s : sub->streams) device.streams.push_back({state_->nextID++, s.format, 0});
        // The subdevice's ID is recovered by matching its address in the device map.
        for (const auto& [id, d] : state_->devices) {
            if (&d == sub) device.subdevices.push_back(id);
        }
    }
    for (const auto& tap : description.taps) {
        // A test switch that drops every tap stream, leaving only subdevice streams.
        if (state_->tapStreamMissing) break;
        for (const auto& [id, t] : state_->taps) {
            // Tap streams follow the subdevice streams, one per existing tap whose uuid matches,
            // all in the current tap format.
            if (t.uuid == tap.uid) device.streams.push_back({state_->nextID++, state_->tapFormat, id});
        }
    }
    // The aggregate's own ID is allocated after its stream IDs, so it is larger than all of them.
    const ObjectID id = state_->nextID++;
    device.spec.inputStreams.clear();
    for (const auto& s : device.streams) device.spec.inputStreams.push_back(s.format);
    const bool listed = !device.isPrivate;
    state_->devices.emplace(id, std::move(device));
    state_->events.push_back("create aggregate " + std::to_string(id));
    if (listed) state_->fire(systemObject, Listenable::deviceList);
    return id;
}

Status SimAudioHardware::destroyAggregateDevice(ObjectID device) {
    std::lock_guard lock(state_->mutex);
    if (Status s = state_->failure(SimStep::destroyAggregateDevice, device)) return s;
    auto* d = state_->device(device);
    // Only aggregates may be destroyed here; anything else is logged as misuse.
    if (!d || !d->isAggregate) {
        state_->misuse.push_back("destroy aggregate " + std::to_string(device));
        return badObject;
    }
    state_->removeDeviceLocked(device, !d->isPrivate);
    state_->events.push_back("destroy aggregate " + std::to_string(device));
    return 0;
}

HwResult<IOProcID> SimAudioHardware::createIOProc(ObjectID device, const std::string& queueLabel,
                                                  InputCallback callback) {
    std::lock_guard lock(state_->mutex);
    if (Status s = state_->failure(SimStep::createIOProc, device)) return HwResult<IOProcID>::failed(s);
    if (!state_->device(device)) return HwResult<IOProcID>::failed(badObject);
    const IOProcID id = state_->nextProc++;
    // Each IOProc gets its own queue from the factory and starts stopped, with run 0.
    state_->procs.emplace(id, State::Proc{device, std::make_shared<InputCallback>(std::move(callback)),
                                          std::shared_ptr<Executor>(state_->makeQueue(queueLabel)), false, 0});
    state_->events.push_back("create ioproc " + std::to_string(device) + "/" + std::to_string(id) + " on " +
                             queueLabel);
    return id;
}

Status SimAudioHardware::startDevice(ObjectID device, IOProcID proc) {
    std::lock_guard lock(state_->mutex);
    if (Status s = state_->procCall(proc, device, "start", SimStep::startDevice)) return s;
    auto it = state_->procs.find(proc);
    auto& p = it->second;
    // Starting a running proc is a no-op, so it never creates a second chain of cycles.
    if (p.started) return 0;
    p.started = true;
    // The new run number orphans any cycle still queued from before a stop, and the clock restarts
    // from now.
    ++p.run;
    p.startedAt = state_->clock.absolute();
    p.elapsed = 0;
    scheduleCycle(*state_, p, state_, proc);
    return 0;
}

Status SimAudioHardware::stopDevice(ObjectID device, IOProcID proc) {
    std::lock_guard lock(state_->mutex);
    if (Status s = state_->procCall(proc, device, "stop", SimStep::stopDevice)) return s;
    auto it = state_->procs.find(proc);
    // run is left unchanged; the pending cycle sees started cleared and ends the chain.
    it->second.started = false;
    return 0;
}

Status SimAudioHardware::destroyIOProc(ObjectID device, IOProcID proc) {
    // Declared before the lock guard, so it is destroyed after the guard releases the mutex.
    std::shared_ptr<Executor> queue;  // ends after the lock is released
    std::lock_guard lock(state_->mutex);
    if (Status s = state_->procCall(proc, device, "destroy ioproc", SimStep::destroyIOProc)) return s;
    auto it = state_->procs.find(proc);
    queue = std::move(it->second.queue);
    state_->procs.erase(it);
    return 0;
}

std::unique_ptr<Registration> SimAudioHardware::listen(ObjectID object, Listenable property, Executor& queue,
                                                       std::function<void()> fired) {
    std::lock_guard lock(state_->mutex);
    // Refused properties and targets of the wrong kind both return null, never a registration.
    if (state_->refused.count(property)) return nullptr;
    const bool onSystem = property == Listenable::defaultInput || property == Listenable::defaultOutput ||
                          property == Listenable::defaultSystemOutput || property == Listenable::deviceList;
    // Default and device-list properties must target the system object. Any other property needs
    // an existing device, so processes and taps cannot be listened to.
    if (onSystem ? object != systemObject : state_->device(object) == nullptr) return nullptr;
    const uint64_t id = state_->nextListener++;
    auto active = std::make_shared<std::atomic<bool>>(true);
    state_->listeners.emplace(
        id, State::Listener{object, property, &queue, std::make_shared<std::function<void()>>(std::move(fired)), active});
    // The registration holds only a weak pointer, so it may outlive the hardware.
    return std::make_unique<ListenerRegistration>(state_, id, std::move(active));
}

} // namespace morvaglint::recorder
