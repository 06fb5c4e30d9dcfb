#pragma once
// Our audio hardware layer: numbered objects (the system, devices, streams, process objects, taps) with
// properties, listeners that run on a given queue, device input callbacks stamped with host times, and
// system-audio taps inside aggregate devices. Backends: PulseAudio for the program, a scripted one for
// tests. Everything above it (error texts, fallbacks, down-mixing, tap orchestration) is written once.
#include "recorder/devices/Registration.h"
#include "recorder/devices/dispatch/Executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaglint::recorder {

// How a track's failure begins when no sound server answers; the reason follows.
inline constexpr std::string_view unreachablePrefix = "cannot connect to the sound server: ";

using ObjectID = std::uint32_t;  // 0 = none; ids are never reused within a process
using Status = std::int32_t;     // 0 = success; otherwise the backend's code, -1 when it has none
using IOProcID = std::uint32_t;  // 0 = none

// A four-character code read as a big-endian number: fourCC("lpcm") == 0x6C70636D.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// The outcome of one hardware call: a value, or the status it failed with.
template <class T>
class HwResult {
public:
    HwResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
    static HwResult failed(Status status) { return HwResult(status == 0 ? -1 : status, 0); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    Status status() const { return status_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    T valueOr(T fallback) const& { return value_ ? *value_ : std::move(fallback); }
    const std::optional<T>& optional() const { return value_; }

private:
    HwResult(Status status, int) : status_(status) {}
    std::optional<T> value_;
    Status status_ = 0;
};

// The fields of a stream description that the recorder reads.
struct StreamFormat {
    static constexpr std::uint32_t linearPCM = fourCC("lpcm");
    static constexpr std::uint32_t flagIsFloat = 1;
    static constexpr std::uint32_t flagIsNonInterleaved = 32;

    std::uint32_t formatID = linearPCM;
    std::uint32_t formatFlags = flagIsFloat;
    double sampleRate = 48000;
    std::uint32_t channelsPerFrame = 1;
    std::uint32_t bitsPerChannel = 32;

    bool nonInterleaved() const { return (formatFlags & flagIsNonInterleaved) != 0; }
    bool operator==(const StreamFormat&) const = default;
};

// One buffer of a device cycle's input buffer list. Samples are 32-bit floats; data may be null.
struct AudioBuffer {
    std::uint32_t channels = 1;
    std::uint32_t byteSize = 0;
    const void* data = nullptr;
};

struct AudioTimeStamp {
    static constexpr std::uint32_t hostTimeValid = 2;
    std::uint64_t hostTime = 0;  // HostClock::absolute() ticks
    std::uint32_t flags = 0;
};

// One device cycle. The buffers are valid only during the call.
using InputCallback = std::function<void(std::span<const AudioBuffer> buffers, const AudioTimeStamp& time)>;

enum class DefaultDevice { input, output, systemOutput };

// Properties that can be listened to, with their codes; the first four live on the system object.
enum class Listenable : std::uint32_t {
    defaultInput = fourCC("dIn "),
    defaultOutput = fourCC("dOut"),
    defaultSystemOutput = fourCC("sOut"),
    deviceList = fourCC("dev#"),
    deviceAlive = fourCC("livn"),
    nominalSampleRate = fourCC("nsrt"),
    inputStreamConfiguration = fourCC("slay"),
};

// A mono tap of every process's output except the given process objects.
struct TapDescription {
    std::string uuid;  // canonical text form
    std::string name;
    std::vector<ObjectID> excludedProcesses;
    bool mono = true;
    bool isPrivate = true;
    bool muted = false;  // false: the tapped audio still plays
};

struct AggregateDescription {
    struct Tap {
        std::string uid;
        bool driftCompensation = true;
    };
    std::string name;
    std::string uid;
    bool isPrivate = true;
    bool stacked = false;
    bool tapAutoStart = false;
    std::optional<std::string> masterUID;
    std::vector<std::string> subdeviceUIDs;
    std::vector<Tap> taps;
};

// Every method may be called from any thread and may block briefly. No callback (input or listener) runs
// inside a call to the hardware: they are always delivered on their queues.
class AudioHardware {
public:
    static constexpr ObjectID systemObject = 1;

    virtual ~AudioHardware() = default;

    // The system object. A default device of 0 means there is none.
    virtual HwResult<ObjectID> defaultDevice(DefaultDevice which) = 0;               // 'dIn ' 'dOut' 'sOut'
    virtual Status setDefaultDevice(DefaultDevice which, ObjectID device) = 0;       // input or output
    virtual HwResult<std::vector<ObjectID>> devices() = 0;                           // 'dev#'
    virtual HwResult<std::vector<ObjectID>> processObjects() = 0;                    // 'prs#'
    virtual HwResult<ObjectID> processObject(std::int32_t pid) = 0;                  // 'id2p'

    // Devices.
    virtual HwResult<std::string> name(ObjectID device) = 0;                         // 'lnam'
    virtual HwResult<std::string> uid(ObjectID device) = 0;                          // 'uid '
    virtual HwResult<std::uint32_t> alive(ObjectID device) = 0;                      // 'livn'
    virtual HwResult<std::uint32_t> transportType(ObjectID device) = 0;              // 'tran', a four-char code
    virtual HwResult<std::vector<ObjectID>> inputStreams(ObjectID device) = 0;       // 'stm#', input scope
    virtual HwResult<StreamFormat> streamFormat(ObjectID stream) = 0;                // 'sfmt'
    // 'slay', input scope: the channel count of each buffer the device's input delivers.
    virtual HwResult<std::vector<std::uint32_t>> inputStreamConfiguration(ObjectID device) = 0;

    // Process objects (the audio clients).
    virtual HwResult<std::int32_t> processPID(ObjectID process) = 0;                  // 'ppid'
    virtual HwResult<std::uint32_t> processIsRunningInput(ObjectID process) = 0;      // 'piri'
    virtual HwResult<std::uint32_t> processIsRunningOutput(ObjectID process) = 0;     // 'piro'
    virtual HwResult<std::string> processBundleID(ObjectID process) = 0;              // 'pbid'

    // System-audio taps and aggregate devices. An aggregate's input streams are those of its subdevices
    // followed by one stream per tap.
    virtual HwResult<ObjectID> createProcessTap(const TapDescription& description) = 0;
    virtual Status destroyProcessTap(ObjectID tap) = 0;
    virtual HwResult<StreamFormat> tapFormat(ObjectID tap) = 0;                       // 'tfmt'
    virtual HwResult<ObjectID> createAggregateDevice(const AggregateDescription& description) = 0;
    virtual Status destroyAggregateDevice(ObjectID device) = 0;

    // Device input. The callback runs serially on a queue of the backend's, labelled queueLabel, once per
    // device cycle while the device is started. After destroyIOProc returns no new call starts.
    virtual HwResult<IOProcID> createIOProc(ObjectID device, const std::string& queueLabel,
                                            InputCallback callback) = 0;
    virtual Status startDevice(ObjectID device, IOProcID proc) = 0;
    virtual Status stopDevice(ObjectID device, IOProcID proc) = 0;
    virtual Status destroyIOProc(ObjectID device, IOProcID proc) = 0;

    // Calls `fired` on `queue` each time the property changes; nullptr when the registration is refused.
    // The queue must outlive the registration.
    virtual std::unique_ptr<Registration> listen(ObjectID object, Listenable property, Executor& queue,
                                                 std::function<void()> fired) = 0;

    // Why the audio system cannot be reached now (`unreachablePrefix` and the reason); none while it can be.
    virtual std::optional<std::string> unreachable() { return std::nullopt; }
    // The backend's words for a failed call's status; none when it has none (the status is printed).
    virtual std::optional<std::string> failureReason(Status) { return std::nullopt; }
};

} // namespace morvaglint::recorder
