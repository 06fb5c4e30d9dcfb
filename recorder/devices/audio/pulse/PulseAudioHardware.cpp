/*
 * Presents a PulseAudio-protocol sound server as the recorder's hardware of numbered objects. Each
 * ObjectID maps through ids_/keys_ to a Key of kind, server generation and index, under mutex_;
 * the generation makes ids from an earlier server connection resolve to nothing. Device queries go
 * synchronously through connection_, while process objects are a snapshot taken by processObjects.
 * Taps and aggregates are local records built around the default sink's monitor, and test devices
 * are remap modules loaded on the server and unloaded again. Listeners are registered by token,
 * and the connection's connected, disconnected and changed events post their callbacks to each
 * listener's executor.
 */
#include "recorder/devices/audio/pulse/PulseAudioHardware.h"

#include "recorder/devices/audio/pulse/CleanText.h"
#include "recorder/devices/audio/pulse/PulseCapture.h"

#include <algorithm>
#include <regex>

namespace morvaglint::recorder {

namespace {

constexpr uint32_t floatPacked = StreamFormat::flagIsFloat | 8;  // 8: packed (interleaved)

// Every value other than input maps to the sink.
PulseKind pulseKindOf(DefaultDevice which) { return which == DefaultDevice::input ? PulseKind::source : PulseKind::sink; }

// pipewire-pulse names the defaults this way before it knows them.
bool placeholder(const std::string& name) { return name.empty() || name == "@DEFAULT_SOURCE@" || name == "@DEFAULT_SINK@"; }

// A missing key yields an empty view, which matches none of the fixed strings the callers compare
// with.
std::string_view prop(const PulseProps& props, std::string_view key) {
    auto it = props.find(key);
    return it == props.end() ? std::string_view() : std::string_view(it->second);
}

// The first matching rule wins, in this order: Bluetooth before USB before abstract or filter
// classes, then ".hdmi" in the name before pci/platform/isa buses, so an HDMI output on a PCI card
// reports the hdmi code.
uint32_t transportOf(const PulseDevice& device) {
    auto api = prop(device.props, PA_PROP_DEVICE_API);
    auto bus = prop(device.props, PA_PROP_DEVICE_BUS);
    auto cls = prop(device.props, PA_PROP_DEVICE_CLASS);
    if (api == "bluez" || api == "bluez5" || bus == "bluetooth") return fourCC("blue");
    if (bus == "usb") return fourCC("usb ");
    if (cls == "abstract" || cls == "filter") return fourCC("virt");
    if (device.name.find(".hdmi") != std::string::npos) return fourCC("hdmi");
    if (bus == "pci" || bus == "platform" || bus == "isa" || prop(device.props, PA_PROP_DEVICE_FORM_FACTOR) == "internal")
        return fourCC("bltn");
    return fourCC("othr");
}

// Module arguments are parsed by the server: only plain names and descriptions go into them.
bool plainName(const std::string& name) {
    // The pattern is compiled once. With no spaces, quotes or '=' allowed, a name cannot end its
    // module argument or start another one.
    static const std::regex allowed("^[A-Za-z0-9_.:@-]+$");
    return std::regex_match(name, allowed);
}
bool plainDescription(const std::string& text) {
    // Spaces are allowed because the description sits inside quotes in the argument; quotes
    // themselves are not, so the text cannot close them.
    static const std::regex allowed("^[A-Za-z0-9 _.:@()-]+$");
    return std::regex_match(text, allowed);
}

template <class T>
HwResult<T> failure(const DeviceLookup& found) {
    // A missing device reports PA_ERR_NOENTITY, and a failed lookup reports the connection's own
    // error.
    return HwResult<T>::failed(found.outcome == DeviceLookup::Outcome::missing ? PA_ERR_NOENTITY : found.error);
}

template <class T>
HwResult<T> noEntity() {
    return HwResult<T>::failed(PA_ERR_NOENTITY);
}

} // namespace

class PulseAudioHardware::ListenerRegistration final : public Registration {
public:
    // Holds a reference to the hardware, so it must be destroyed before it; destroying it removes
    // the listener through forget.
    ListenerRegistration(PulseAudioHardware& hardware, uint64_t token) : hardware_(hardware), token_(token) {}
    ~ListenerRegistration() override { hardware_.forget(token_); }

private:
    PulseAudioHardware& hardware_;
    const uint64_t token_;
};

// The connection reports its connected, disconnected and changed events back to this object,
// through the PulseEvents base.
PulseAudioHardware::PulseAudioHardware(std::optional<std::string> server, std::unique_ptr<ProcessFacts> facts)
    : facts_(std::move(facts)),
      connection_(std::make_unique<PulseConnection>(std::move(server), static_cast<PulseEvents&>(*this))) {}

// The ids and captures are collected under the lock and acted on outside it, because
// destroyAggregateDevice locks mutex_ itself and waits on removed_.
PulseAudioHardware::~PulseAudioHardware() {
    std::vector<ObjectID> testDevices;
    std::vector<std::shared_ptr<PulseCapture>> captures;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, module] : testModules_) testDevices.push_back(id);
        for (auto& [id, proc] : ioProcs_) captures.push_back(proc.capture);
        ioProcs_.clear();
    }
    // Test devices belong to the server and would outlive us.
    for (ObjectID id : testDevices) destroyAggregateDevice(id);
    // The copies taken under the lock are released here, and the connection is reset last because
    // removing test devices above still uses it.
    captures.clear();
    connection_.reset();
}

// Only a failed connect whose last error is PA_ERR_ACCESS counts as denied; a server that cannot
// be reached does not.
bool PulseAudioHardware::accessDenied() { return !connection_->connect() && connection_->lastError() == PA_ERR_ACCESS; }

std::optional<std::string> PulseAudioHardware::unreachable() {
    const int error = connection_->lastError();
    if (error == 0) return std::nullopt;
    return std::string(unreachablePrefix) + pa_strerror(error);
}

// A connection error takes precedence. Statuses outside 1 to PA_ERR_MAX-1, such as 0 or the -1
// that tap creation returns, give no reason.
std::optional<std::string> PulseAudioHardware::failureReason(Status status) {
    if (auto why = unreachable()) return why;
    if (status > 0 && status < PA_ERR_MAX) return std::string(pa_strerror(status));
    return std::nullopt;
}

// ---- object ids

ObjectID PulseAudioHardware::idFor(Key key) {
    // The same key always gets the same id. Ids come from nextID_ and are never reused, and ids_
    // and keys_ are filled together.
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    ObjectID id = nextID_++;
    ids_.emplace(key, id);
    keys_.emplace(id, key);
    return id;
}

std::optional<PulseAudioHardware::Key> PulseAudioHardware::keyOf(ObjectID id) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

// A stream id resolves to its source, and an aggregate resolves through its tap to the monitor
// source; process and tap ids, and aggregates whose tap is gone, have no target.
std::optional<PulseAudioHardware::Target> PulseAudioHardware::targetOf(ObjectID id) {
    std::lock_guard lock(mutex_);
    auto key = keys_.find(id);
    if (key == keys_.end()) return std::nullopt;
    const auto [kind, generation, index] = key->second;
    switch (kind) {
    case Kind::source:
    case Kind::stream: return Target{PulseKind::source, generation, static_cast<uint32_t>(index)};
    case Kind::sink: return Target{PulseKind::sink, generation, static_cast<uint32_t>(index)};
    case Kind::aggregate: {
        auto aggregate = aggregates_.find(id);
        if (aggregate == aggregates_.end()) return std::nullopt;
        auto tap = taps_.find(aggregate->second.tap);
        if (tap == taps_.end()) return std::nullopt;
        return tap->second.monitor;
    }
    case Kind::process:
    case Kind::tap: return std::nullopt;
    }
    return std::nullopt;
}

DeviceLookup PulseAudioHardware::lookup(const Target& target) {
    // The lookup is synchronous; a found device from another server generation is turned into
    // missing just below.
    DeviceLookup found = connection_->device(target.kind, target.index);
    // Indexes restart with a new server: an id from an earlier one names nothing now.
    if (found.outcome == DeviceLookup::Outcome::found && found.generation != target.generation)
        found.outcome = DeviceLookup::Outcome::missing;
    return found;
}

// An id with no target reads as missing, so callers answer PA_ERR_NOENTITY.
DeviceLookup PulseAudioHardware::lookup(ObjectID id) {
    auto target = targetOf(id);
    if (!target) {
        DeviceLookup none;
        none.outcome = DeviceLookup::Outcome::missing;
        return none;
    }
    return lookup(*target);
}

std::optional<PulseAudioHardware::Aggregate> PulseAudioHardware::aggregateOf(ObjectID id) {
    std::lock_guard lock(mutex_);
    auto it = aggregates_.find(id);
    if (it == aggregates_.end()) return std::nullopt;
    return it->second;
}

// For example, 48000 Hz with 2 channels gives linear PCM, float and packed, 48000.0 Hz, 2 channels
// and 32 bits; channel counts above 32 are capped.
StreamFormat PulseAudioHardware::floatFormat(const pa_sample_spec& spec) {
    // Streams are always opened as 32-bit float; the server converts.
    return StreamFormat{StreamFormat::linearPCM, floatPacked, static_cast<double>(spec.rate),
                        std::min<uint32_t>(spec.channels, 32), 32};
}

// ---- the system object

HwResult<ObjectID> PulseAudioHardware::defaultDevice(DefaultDevice which) {
    auto info = connection_->serverInfo();
    if (!info) return HwResult<ObjectID>::failed(info.status());
    // The server has no separate alert output: alerts play on the default sink.
    const PulseKind kind = pulseKindOf(which);
    const std::string& name = kind == PulseKind::source ? info->defaultSource : info->defaultSink;
    // A placeholder or an unknown name gives id 0, meaning no device, rather than an error.
    if (placeholder(name)) return ObjectID{0};
    DeviceLookup found = connection_->device(kind, name);
    if (found.outcome == DeviceLookup::Outcome::missing) return ObjectID{0};
    if (found.outcome == DeviceLookup::Outcome::failed) return HwResult<ObjectID>::failed(found.error);
    // With no microphone left the server falls back to a monitor; recording it would put the speakers
    // into the microphone track.
    if (found.device.monitor) return ObjectID{0};
    return deviceID({kind, found.generation, found.device.index});
}

Status PulseAudioHardware::setDefaultDevice(DefaultDevice which, ObjectID device) {
    auto key = keyOf(device);
    // An id of the wrong kind, such as a sink given as the default input, is rejected before any
    // lookup.
    if (!key || key->kind != kindOf(pulseKindOf(which))) return PA_ERR_NOENTITY;
    DeviceLookup found = lookup(device);
    if (found.outcome != DeviceLookup::Outcome::found) return failure<int>(found).status();
    // The server takes the new default by device name.
    return connection_->setDefault(pulseKindOf(which), found.device.name);
}

// Sinks are listed before sources, each with its own generation, and monitors are left out. A
// failure in either kind discards the whole list.
HwResult<std::vector<ObjectID>> PulseAudioHardware::devices() {
    std::vector<ObjectID> out;
    for (PulseKind kind : {PulseKind::sink, PulseKind::source}) {
        uint64_t generation = 0;
        auto list = connection_->devices(kind, &generation);
        if (!list) return HwResult<std::vector<ObjectID>>::failed(list.status());
        for (const auto& device : *list) {
            if (!device.monitor) out.push_back(deviceID({kind, generation, device.index}));
        }
    }
    return out;
}

// idFor locks for each client. The snapshot replaces processes_ in one step only after every
// client has an id, so the process accessors never see a half-built map.
HwResult<std::vector<ObjectID>> PulseAudioHardware::processObjects() {
    auto streams = connection_->streams();
    if (!streams) return HwResult<std::vector<ObjectID>>::failed(streams.status());
    std::map<ObjectID, PulseClient> snapshot;
    std::vector<ObjectID> out;
    for (auto& client : audioClients(*streams, *facts_)) {
        // A process keeps its id across servers; one that told no pid is known by its connection only.
        Key key = client.pid > 0 ? Key{Kind::process, 0, static_cast<uint64_t>(client.pid)}
                                 : Key{Kind::process, 1, (uint64_t{1} << 32) | client.firstClient.value_or(0)};
        ObjectID id = idFor(key);
        out.push_back(id);
        snapshot[id] = std::move(client);
    }
    std::lock_guard lock(mutex_);
    processes_ = std::move(snapshot);
    return out;
}

// The snapshot is refreshed first, and the first id in list order whose pid matches wins; a pid of
// 0 matches the first client that told no pid.
HwResult<ObjectID> PulseAudioHardware::processObject(std::int32_t pid) {
    auto list = processObjects();
    if (!list) return HwResult<ObjectID>::failed(list.status());
    std::lock_guard lock(mutex_);
    for (ObjectID id : *list) {
        if (auto it = processes_.find(id); it != processes_.end() && it->second.pid == pid) return id;
    }
    return noEntity<ObjectID>();
}

// The entry is copied out under the lock, so later snapshots do not change it.
HwResult<PulseClient> PulseAudioHardware::process(ObjectID id) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return noEntity<PulseClient>();
    return it->second;
}

// ---- devices

HwResult<std::string> PulseAudioHardware::name(ObjectID device) {
    // An aggregate answers from its own record. Otherwise only source and sink ids are accepted,
    // and stream, process and tap ids get PA_ERR_NOENTITY.
    if (auto aggregate = aggregateOf(device)) return aggregate->name;
    auto key = keyOf(device);
    if (!key || (key->kind != Kind::source && key->kind != Kind::sink)) return noEntity<std::string>();
    DeviceLookup found = lookup(device);
    if (found.outcome != DeviceLookup::Outcome::found) return failure<std::string>(found);
    // An empty description falls back to the device name; either comes from the server and is
    // cleaned.
    return cleanText(found.device.description.empty() ? found.device.name : found.device.description);
}

HwResult<std::string> PulseAudioHardware::uid(ObjectID device) {
    if (auto aggregate = aggregateOf(device)) return aggregate->uid;
    auto key = keyOf(device);
    if (!key || (key->kind != Kind::source && key->kind != Kind::sink)) return noEntity<std::string>();
    DeviceLookup found = lookup(device);
    if (found.outcome != DeviceLookup::Outcome::found) return failure<std::string>(found);
    return cleanText(found.device.name);
}

// Ids without a target answer PA_ERR_NOENTITY, while a device that was removed or belongs to an
// earlier server answers 0.
HwResult<std::uint32_t> PulseAudioHardware::alive(ObjectID device) {
    if (!targetOf(device)) return noEntity<std::uint32_t>();
    DeviceLookup found = lookup(device);
    switch (found.outcome) {
    case DeviceLookup::Outcome::found: return 1u;
    case DeviceLookup::Outcome::missing: return 0u;
    case DeviceLookup::Outcome::failed: break;
    }
    return HwResult<std::uint32_t>::failed(found.error);
}

HwResult<std::uint32_t> PulseAudioHardware::transportType(ObjectID device) {
    // This is checked first because an aggregate's target is a monitor source, which transportOf
    // would classify by its own properties.
    if (aggregateOf(device)) return fourCC("grup");
    DeviceLookup found = lookup(device);
    if (found.outcome != DeviceLookup::Outcome::found) return failure<std::uint32_t>(found);
    return transportOf(found.device);
}

HwResult<std::vector<ObjectID>> PulseAudioHardware::inputStreams(ObjectID device) {
    auto target = targetOf(device);
    auto key = keyOf(device);
    // key is set whenever target is, since both read the same keys_ entry. Stream ids are refused,
    // so a stream is never asked for streams.
    if (!target || key->kind == Kind::stream) return noEntity<std::vector<ObjectID>>();
    DeviceLookup found = lookup(*target);
    if (found.outcome != DeviceLookup::Outcome::found) return failure<std::vector<ObjectID>>(found);
    // A sink has no input: a headset's microphone is a source of its own.
    if (target->kind == PulseKind::sink) return std::vector<ObjectID>{};
    // The stream key reuses the source's generation and index, so repeated calls return one id and
    // targetOf maps it back to the source; for an aggregate this is the monitor's stream.
    return std::vector<ObjectID>{idFor({Kind::stream, target->generation, target->index})};
}

HwResult<StreamFormat> PulseAudioHardware::streamFormat(ObjectID stream) {
    auto key = keyOf(stream);
    if (!key || key->kind != Kind::stream) return noEntity<StreamFormat>();
    DeviceLookup found = lookup(stream);
    if (found.outcome != DeviceLookup::Outcome::found) return failure<StreamFormat>(found);
    return floatFormat(found.device.spec);
}

HwResult<std::vector<std::uint32_t>> PulseAudioHardware::inputStreamConfiguration(ObjectID device) {
    auto target = targetOf(device);
    if (!target) return noEntity<std::vector<std::uint32_t>>();
    DeviceLookup found = lookup(*target);
    if (found.outcome != DeviceLookup::Outcome::found) return failure<std::vector<std::uint32_t>>(found);
    if (target->kind == PulseKind::sink) return std::vector<std::uint32_t>{};
    // One entry, the source's channel count.
    return std::vector<std::uint32_t>{found.device.spec.channels};
}

// ---- process objects: as of the last processObjects()

HwResult<std::int32_t> PulseAudioHardware::processPID(ObjectID id) {
    auto p = process(id);
    if (!p) return HwResult<std::int32_t>::failed(p.status());
    return p->pid;
}

HwResult<std::uint32_t> PulseAudioHardware::processIsRunningInput(ObjectID id) {
    auto p = process(id);
    if (!p) return HwResult<std::uint32_t>::failed(p.status());
    return p->runningInput ? 1u : 0u;
}

HwResult<std::uint32_t> PulseAudioHardware::processIsRunningOutput(ObjectID id) {
    auto p = process(id);
    if (!p) return HwResult<std::uint32_t>::failed(p.status());
    return p->runningOutput ? 1u : 0u;
}

HwResult<std::string> PulseAudioHardware::processBundleID(ObjectID id) {
    auto p = process(id);
    if (!p) return HwResult<std::string>::failed(p.status());
    // The process is known, but appIdentity found no name for it.
    if (!p->bundleID) return noEntity<std::string>();
    return *p->bundleID;
}

// ---- the system-audio tap

HwResult<ObjectID> PulseAudioHardware::createProcessTap(const TapDescription& description) {
    // Everything played on the default sink reaches its monitor. Exclusion is not possible, and not
    // needed: the recorder plays no audio itself, and its self-test's players must be heard.
    auto info = connection_->serverInfo();
    if (!info) return HwResult<ObjectID>::failed(info.status());
    if (placeholder(info->defaultSink)) return HwResult<ObjectID>::failed(-1);
    DeviceLookup sink = connection_->device(PulseKind::sink, info->defaultSink);
    // A failed server lookup, no default sink, or a sink without a monitor source all give -1.
    if (sink.outcome != DeviceLookup::Outcome::found || !sink.device.monitorSource) return HwResult<ObjectID>::failed(-1);
    // The monitor is recorded with the sink's generation, so the tap stops resolving after the
    // server restarts.
    const Target monitor{PulseKind::source, sink.generation, *sink.device.monitorSource};
    DeviceLookup source = lookup(monitor);
    if (source.outcome != DeviceLookup::Outcome::found) return HwResult<ObjectID>::failed(-1);

    std::lock_guard lock(mutex_);
    const ObjectID id = nextID_++;
    // The tap key carries a fresh serial, so no two taps share a key and idFor never returns a
    // tap's id.
    keys_.emplace(id, Key{Kind::tap, 0, nextSerial_++});
    taps_.emplace(id, Tap{description.uuid, monitor, source.device.name, source.device.spec, source.device.map});
    return id;
}

Status PulseAudioHardware::destroyProcessTap(ObjectID tap) {
    std::lock_guard lock(mutex_);
    // The tap's key stays in keys_; an aggregate that names this tap then resolves to no target.
    return taps_.erase(tap) ? 0 : PA_ERR_NOENTITY;
}

HwResult<StreamFormat> PulseAudioHardware::tapFormat(ObjectID tap) {
    std::lock_guard lock(mutex_);
    auto it = taps_.find(tap);
    if (it == taps_.end()) return noEntity<StreamFormat>();
    return floatFormat(it->second.spec);
}

HwResult<ObjectID> PulseAudioHardware::createAggregateDevice(const AggregateDescription& description) {
    // With no taps the description is a test device. Otherwise only the first tap is used, matched
    // by its uuid.
    if (description.taps.empty()) return createTestDevice(description);
    // The sink the aggregate would be built around is the tap's: a sink has no input streams, so the
    // aggregate's one input stream is the tap's.
    std::lock_guard lock(mutex_);
    auto tap = std::find_if(taps_.begin(), taps_.end(),
                            [&](const auto& entry) { return entry.second.uuid == description.taps.front().uid; });
    if (tap == taps_.end()) return noEntity<ObjectID>();
    const ObjectID id = nextID_++;
    keys_.emplace(id, Key{Kind::aggregate, 0, nextSerial_++});
    // Only a local record is made; the server gains no object for an aggregate.
    aggregates_.emplace(id, Aggregate{tap->first, description.name, description.uid});
    return id;
}

HwResult<ObjectID> PulseAudioHardware::createTestDevice(const AggregateDescription& description) {
    // The master and the new names are checked before they are put into module arguments.
    if (!description.masterUID) return HwResult<ObjectID>::failed(PA_ERR_INVALID);
    const std::string& master = *description.masterUID;
    if (!plainName(master) || !plainName(description.uid) || !plainDescription(description.name))
        return HwResult<ObjectID>::failed(PA_ERR_INVALID);
    // The master is a microphone or a sink; a monitor is neither.
    PulseKind kind = PulseKind::source;
    // The source lookup comes first, and a monitor counts as missing, so a master that names a
    // sink's monitor or a sink falls through to the sink lookup.
    DeviceLookup found = connection_->device(PulseKind::source, master);
    if (found.outcome == DeviceLookup::Outcome::found && found.device.monitor) found.outcome = DeviceLookup::Outcome::missing;
    if (found.outcome == DeviceLookup::Outcome::missing) {
        kind = PulseKind::sink;
        found = connection_->device(PulseKind::sink, master);
    }
    if (found.outcome != DeviceLookup::Outcome::found) return failure<ObjectID>(found);

    const std::string which = kind == PulseKind::source ? "source" : "sink";
    // For example, master "mic", uid "test" and name "Test Mic" give: master=mic source_name=test
    // source_properties='device.description="Test Mic"'.
    const std::string arguments = "master=" + master + " " + which + "_name=" + description.uid + " " + which +
                                  "_properties='device.description=\"" + description.name + "\"'";
    auto module = connection_->loadModule("module-remap-" + which, arguments);
    if (!module) return HwResult<ObjectID>::failed(module.status());
    DeviceLookup made = connection_->device(kind, description.uid);
    // If the new device cannot be found by its uid, the module is unloaded so it is not left on
    // the server.
    if (made.outcome != DeviceLookup::Outcome::found) {
        connection_->unloadModule(*module);
        return failure<ObjectID>(made);
    }
    const ObjectID id = deviceID({kind, made.generation, made.device.index});
    std::lock_guard lock(mutex_);
    // The module index is kept so that destroyAggregateDevice and the destructor can unload it.
    testModules_[id] = *module;
    return id;
}

Status PulseAudioHardware::destroyAggregateDevice(ObjectID device) {
    std::optional<uint32_t> module;
    std::optional<Target> target = targetOf(device);
    {
        std::lock_guard lock(mutex_);
        // An aggregate is only a local record and is gone once erased; it waits for no server
        // event.
        if (aggregates_.erase(device)) return 0;
        if (auto it = testModules_.find(device); it != testModules_.end()) {
            module = it->second;
            testModules_.erase(it);
        }
    }
    if (!module) {
        // A test device another process made and left behind (it was killed): its remap module goes too.
        DeviceLookup found = lookup(device);
        if (found.outcome != DeviceLookup::Outcome::found) return failure<Status>(found).status();
        // Only devices owned by a module whose driver starts with "module-remap-" are removed; any
        // other device answers PA_ERR_NOENTITY.
        if (!found.device.ownerModule || !found.device.driver.starts_with("module-remap-")) return PA_ERR_NOENTITY;
        module = found.device.ownerModule;
    }
    if (target) {
        std::lock_guard lock(mutex_);
        // The target is queued before unloading, so a REMOVE event that arrives right after the
        // unload is matched in changed().
        awaitingRemoval_.push_back(*target);
    }
    connection_->unloadModule(*module);
    // The server unloads a module a moment after it answered; the device is gone only then.
    if (!target) return 0;
    std::unique_lock lock(mutex_);
    // The wait lasts at most readBound; changed() erases the target and notifies. After a timeout
    // the target is erased here, so the list does not grow.
    removed_.wait_for(lock, PulseConnection::readBound, [&] {
        return std::find(awaitingRemoval_.begin(), awaitingRemoval_.end(), *target) == awaitingRemoval_.end();
    });
    std::erase(awaitingRemoval_, *target);
    return 0;
}

// ---- device input

HwResult<IOProcID> PulseAudioHardware::createIOProc(ObjectID device, const std::string& queueLabel,
                                                    InputCallback callback) {
    auto target = targetOf(device);
    // Only ids that resolve to a source are accepted: microphones, their stream ids, and
    // aggregates through the tap's monitor.
    if (!target || target->kind != PulseKind::source) return noEntity<IOProcID>();
    DeviceLookup found = lookup(*target);
    if (found.outcome != DeviceLookup::Outcome::found) return failure<IOProcID>(found);
    pa_sample_spec spec = found.device.spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.channels = std::min<uint8_t>(spec.channels, 32);
    pa_channel_map map = found.device.map;
    // When the channel cap changes the count, for example 40 channels down to 32, the device's map
    // no longer fits, so a default map for the new count is built.
    if (map.channels != spec.channels) pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    auto capture = std::make_shared<PulseCapture>(connection_->server(), found.device.name, spec, map, queueLabel,
                                                  std::move(callback), nullSinkBehind(found));
    std::lock_guard lock(mutex_);
    const IOProcID id = nextIOProc_++;
    ioProcs_.emplace(id, IOProc{device, std::move(capture)});
    return id;
}

std::optional<std::string> PulseAudioHardware::nullSinkBehind(DeviceLookup device) {
    // Filter sources and sinks (remap, echo cancel, ...) name their master; a few steps cover any chain.
    const uint64_t generation = device.generation;
    // The walk takes at most six steps and stops once a lookup fails or the generation changes
    // mid-walk. A monitor leads to its sink, a filter leads to its device.master_device, and a
    // null sink's name is returned.
    for (int step = 0; step < 6 && device.outcome == DeviceLookup::Outcome::found && device.generation == generation;
         ++step) {
        const PulseDevice& d = device.device;
        if (d.kind == PulseKind::sink && d.driver.find("module-null-sink") != std::string::npos) return d.name;
        if (d.monitorOf) {
            device = connection_->device(PulseKind::sink, *d.monitorOf);
            continue;
        }
        auto master = prop(d.props, "device.master_device");
        if (master.empty()) break;
        device = connection_->device(d.kind, std::string(master));
    }
    return std::nullopt;
}

std::shared_ptr<PulseCapture> PulseAudioHardware::capture(ObjectID device, IOProcID proc, bool forget) {
    std::lock_guard lock(mutex_);
    auto it = ioProcs_.find(proc);
    // The proc must belong to the device it was created for. With forget set, erasing under the
    // same lock means only one caller receives it for destruction.
    if (it == ioProcs_.end() || it->second.device != device) return nullptr;
    auto found = it->second.capture;
    if (forget) ioProcs_.erase(it);
    return found;
}

Status PulseAudioHardware::startDevice(ObjectID device, IOProcID proc) {
    auto found = capture(device, proc);
    return found ? found->start() : PA_ERR_NOENTITY;
}

Status PulseAudioHardware::stopDevice(ObjectID device, IOProcID proc) {
    auto found = capture(device, proc);
    if (!found) return PA_ERR_NOENTITY;
    found->stop();
    return 0;
}

Status PulseAudioHardware::destroyIOProc(ObjectID device, IOProcID proc) {
    auto found = capture(device, proc, true);
    if (!found) return PA_ERR_NOENTITY;
    // Outside the lock: this joins the stream's thread.
    found->destroy();
    return 0;
}

// ---- listeners

PulseAudioHardware::Shape PulseAudioHardware::shapeOf(const PulseDevice& device) {
    Shape shape;
    shape.rate = device.spec.rate;
    shape.channels = device.spec.channels;
    // Positions are limited to both the map's count and PA_CHANNELS_MAX.
    for (uint8_t i = 0; i < device.map.channels && i < PA_CHANNELS_MAX; ++i) shape.positions.push_back(device.map.map[i]);
    return shape;
}

std::unique_ptr<Registration> PulseAudioHardware::listen(ObjectID object, Listenable property, Executor& queue,
                                                         std::function<void()> fired) {
    // The active flag is shared with every posted callback, so forget can cancel callbacks that
    // are already queued.
    Listener listener{property, std::nullopt, &queue, std::move(fired), std::make_shared<std::atomic<bool>>(true),
                      std::nullopt};
    switch (property) {
    case Listenable::defaultSystemOutput:
        return nullptr;  // no separate alert output
    case Listenable::defaultInput:
    case Listenable::defaultOutput:
    case Listenable::deviceList:
        // The default and device-list properties are only offered on the system object.
        if (object != systemObject) return nullptr;
        break;
    case Listenable::deviceAlive:
    case Listenable::nominalSampleRate:
    case Listenable::inputStreamConfiguration: {
        auto key = keyOf(object);
        auto target = targetOf(object);
        // A device that cannot be found now gets no listener. The shape read here is the baseline
        // that changed() compares against.
        if (!target || key->kind == Kind::stream) return nullptr;
        DeviceLookup found = lookup(*target);
        if (found.outcome != DeviceLookup::Outcome::found) return nullptr;
        listener.target = target;
        listener.shape = shapeOf(found.device);
        break;
    }
    }
    std::lock_guard lock(mutex_);
    const uint64_t token = nextToken_++;
    listeners_.emplace(token, std::move(listener));
    return std::make_unique<ListenerRegistration>(*this, token);
}

void PulseAudioHardware::forget(uint64_t token) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(token);
    if (it == listeners_.end()) return;
    // The flag is cleared before erasing, so callbacks already on the queue skip fired().
    it->second.active->store(false);
    listeners_.erase(it);
}

// Callers hold mutex_. The closure copies the flag and the callback, so the listener entry may be
// erased before it runs.
void PulseAudioHardware::post(const Listener& listener) {
    listener.queue->async([active = listener.active, fired = listener.fired] {
        if (active->load()) fired();
    });
}

// Callers hold mutex_. A nullopt target matches only listeners on the system object.
void PulseAudioHardware::fire(Listenable property, std::optional<Target> target) {
    for (const auto& [token, listener] : listeners_) {
        if (listener.property == property && listener.target == target) post(listener);
    }
}

void PulseAudioHardware::connected(uint64_t generation) {
    connection_->serverInfoLater([this, generation](const PulseServerInfo& info) {
        std::lock_guard lock(mutex_);
        defaults_ = info;
        // A server that came back may have other defaults and devices: tracks rebuild.
        if (generation > 1) {
            fire(Listenable::defaultInput);
            fire(Listenable::defaultOutput);
            fire(Listenable::deviceList);
        }
    });
}

void PulseAudioHardware::disconnected(uint64_t generation) {
    std::lock_guard lock(mutex_);
    // Every device of that server is gone; watchers find out with a fresh read.
    for (const auto& [token, listener] : listeners_) {
        // deviceAlive listeners on any device of the lost server are posted, whatever their index.
        if (listener.property == Listenable::deviceAlive && listener.target && listener.target->generation == generation)
            post(listener);
    }
    fire(Listenable::deviceList);
}

void PulseAudioHardware::changed(uint64_t generation, pa_subscription_event_type_t type, uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto event = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // Default changes come as a server "change"; other server changes do too.
        connection_->serverInfoLater([this](const PulseServerInfo& info) {
            std::lock_guard lock(mutex_);
            // Only answers from the same server generation are compared; the first answer after a
            // reconnect is just stored, because connected() already fired.
            if (defaults_ && defaults_->generation == info.generation) {
                if (info.defaultSource != defaults_->defaultSource) fire(Listenable::defaultInput);
                if (info.defaultSink != defaults_->defaultSink) fire(Listenable::defaultOutput);
            }
            defaults_ = info;
        });
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
    // The event's generation goes into the target, so it matches only ids from the current server.
    const Target target{facility == PA_SUBSCRIPTION_EVENT_SOURCE ? PulseKind::source : PulseKind::sink, generation, index};

    std::lock_guard lock(mutex_);
    if (event == PA_SUBSCRIPTION_EVENT_NEW) {
        fire(Listenable::deviceList);
    } else if (event == PA_SUBSCRIPTION_EVENT_REMOVE) {
        fire(Listenable::deviceList);
        fire(Listenable::deviceAlive, target);
        // This wakes destroyAggregateDevice when it is waiting for this removal.
        if (std::erase(awaitingRemoval_, target)) removed_.notify_all();
    } else if (event == PA_SUBSCRIPTION_EVENT_CHANGE) {
        // Volume, mute and suspend/resume (which our own streams cause) change nothing we record.
        const bool watched = std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& entry) {
            // deviceAlive listeners also hold a shape, but only rate and configuration listeners
            // justify the extra lookup.
            return entry.second.target == target && entry.second.shape && entry.second.property != Listenable::deviceAlive;
        });
        if (!watched) return;
        connection_->deviceLater(target.kind, index, [this, target](const DeviceLookup& found) {
            if (found.outcome != DeviceLookup::Outcome::found) return;
            const Shape now = shapeOf(found.device);
            std::lock_guard lock(mutex_);
            for (auto& [token, listener] : listeners_) {
                if (listener.target != target || !listener.shape) continue;
                // Rate listeners compare the rate, and configuration listeners compare the channel
                // count and positions: a change from 44100 to 48000 Hz posts only
                // nominalSampleRate listeners.
                const bool differs = listener.property == Listenable::nominalSampleRate
                                         ? listener.shape->rate != now.rate
                                         : listener.property == Listenable::inputStreamConfiguration &&
                                               (listener.shape->channels != now.channels ||
                                                listener.shape->positions != now.positions);
                if (!differs) continue;
                // The baseline moves to the new shape, so a repeated event with the same shape
                // posts nothing.
                listener.shape = now;
                post(listener);
            }
        });
    }
}

// ---- microphone permission

PulseMicAuthorization::~PulseMicAuthorization() {
    std::lock_guard lock(mutex_);
    // Every answer thread started by request is joined here.
    for (auto& thread : answers_) thread.join();
}

// Only authorized or denied are ever returned; an unreachable server still counts as authorized.
int PulseMicAuthorization::status() { return hardware_.accessDenied() ? denied : authorized; }

void PulseMicAuthorization::request(std::function<void(bool granted)> answer) {
    // status() may try to connect, so it runs before the lock is taken.
    const bool granted = status() == authorized;
    std::lock_guard lock(mutex_);
    // Each request answers on a thread of its own, which is kept until the destructor joins it.
    answers_.emplace_back([answer = std::move(answer), granted] { answer(granted); });
}

} // namespace morvaglint::recorder
