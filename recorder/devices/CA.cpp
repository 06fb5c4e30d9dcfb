/*
 * Wraps AudioHardware reads in helpers that turn failed or zero reads into fallbacks: empty lists,
 * none, 0, "other" or "device <id>". Failed writes, and reads that must succeed, become
 * CoreAudioError. Each error's message is built once by describe from the operation and the
 * status, using the hardware's reason for that status when it has one.
 */
#include "recorder/devices/CA.h"

#include <numeric>

namespace morvaglint::recorder {

namespace {
// Without a reason, the numeric status is printed, then its four bytes from high to low are
// appended, but only if every one is printable. For example, status -1 has bits 0xFFFFFFFF; its
// first byte 255 fails the test, so the text ends at "status -1".
std::string describe(const std::string& operation, Status status, const std::optional<std::string>& reason) {
    if (reason) return operation + " failed: " + *reason;
    std::string text = operation + " failed: status " + std::to_string(status);
    const auto bits = static_cast<uint32_t>(status);
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((bits >> shift) & 0xFF);
        // A single unprintable byte drops the whole code, not just that byte.
        if (byte < 32 || byte > 126) return text;
        code += static_cast<char>(byte);
    }
    return text + " '" + code + "'";
}

// A device id of 0 is treated like a failed read, so callers only ever get a nonzero id or none.
std::optional<ObjectID> nonZero(const HwResult<ObjectID>& read) {
    if (!read || *read == 0) return std::nullopt;
    return *read;
}
} // namespace

CoreAudioError::CoreAudioError(std::string operation, Status status, std::optional<std::string> reason)
    : std::runtime_error(describe(operation, status, reason)), operation_(std::move(operation)), status_(status) {}

// The reason comes from the hardware for this status; when it gives none, the message falls back
// to the numeric form.
CoreAudioError::CoreAudioError(AudioHardware& hw, std::string operation, Status status)
    : CoreAudioError(std::move(operation), status, hw.failureReason(status)) {}

std::optional<ObjectID> CA::defaultInput() { return nonZero(hw.defaultDevice(DefaultDevice::input)); }

std::optional<ObjectID> CA::defaultOutput() { return nonZero(hw.defaultDevice(DefaultDevice::output)); }

void CA::setDefault(bool input, ObjectID device) {
    const Status status = hw.setDefaultDevice(input ? DefaultDevice::input : DefaultDevice::output, device);
    if (status != 0) throw CoreAudioError(hw, "set default device", status);
}

std::string CA::name(ObjectID device) {
    auto read = hw.name(device);
    if (read) return *read;
    return "device " + std::to_string(device);
}

std::optional<std::string> CA::uid(ObjectID device) { return hw.uid(device).optional(); }

bool CA::isAlive(ObjectID device) {
    auto read = hw.alive(device);
    // A failed read counts as not alive, the same as a reported 0.
    return read && *read != 0;
}

std::string CA::transport(ObjectID device) {
    auto read = hw.transportType(device);
    return read ? transportName(*read) : "other";
}

std::string CA::transportName(uint32_t code) {
    // Several codes share one name. Unknown codes and failed reads both end up as "other".
    switch (code) {
    case fourCC("bltn"): return "built-in";
    case fourCC("blue"):
    case fourCC("blea"): return "bluetooth";
    case fourCC("usb "): return "usb";
    case fourCC("ccwd"):
    case fourCC("ccwl"): return "continuity";
    case fourCC("grup"): return "aggregate";
    case fourCC("virt"): return "virtual";
    default: return "other";
    }
}

std::vector<ObjectID> CA::inputStreams(ObjectID device) { return hw.inputStreams(device).valueOr({}); }

StreamFormat CA::inputFormat(ObjectID device) {
    const auto streams = inputStreams(device);
    // No stream means the format read is never attempted; -1 stands as the status of this case.
    if (streams.empty()) throw CoreAudioError("device has no input stream", -1);
    // Only the first input stream's format is used; get throws "get property" if that read fails.
    return get(hw.streamFormat(streams.front()));
}

uint32_t CA::inputChannels(ObjectID device) {
    const auto layout = hw.inputStreamConfiguration(device).valueOr({});
    // The counts of all buffers are added up. For example, a layout {2, 1} gives 3, and a failed
    // read gives an empty layout and so 0.
    return std::accumulate(layout.begin(), layout.end(), uint32_t{0});
}

std::vector<ObjectID> CA::devices() { return hw.devices().valueOr({}); }

ObjectID CA::processObject(int32_t pid) { return hw.processObject(pid).valueOr(0); }

} // namespace morvaglint::recorder
