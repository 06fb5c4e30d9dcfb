#pragma once
// Runs one device input callback and down-mixes each cycle to mono.
#include "recorder/devices/AudioSource.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// One mono array from a cycle's buffer list; empty means deliver nothing. bufferIndex >= 1 selects that
// buffer (capped at the last); 0 averages the equal-sized buffers of a non-interleaved format, or the
// channels of buffer 0 otherwise.
std::vector<float> downmix(std::span<const AudioBuffer> buffers, int bufferIndex, bool nonInterleaved);
// The host time when the stamp marks it valid and it is not 0.
std::optional<std::uint64_t> validHostTime(const AudioTimeStamp& time);

// Owned by one source; the source's threads (see AudioSource).
class IOProcRunner {
public:
    // Throws CoreAudioError unless the format is 32-bit float linear PCM.
    IOProcRunner(AudioHardware& hw, ObjectID device, StreamFormat format, std::string label);
    // Registers and starts the callback. Throws CoreAudioError "create IOProc" or "start device"; after a
    // failed start the callback is destroyed again.
    void start(BatchCallback onBatch);
    // Stops and destroys the callback when there is one; idempotent.
    void release();

    ObjectID device() const { return device_; }
    const StreamFormat& format() const { return format_; }
    const std::string& label() const { return label_; }
    std::optional<IOProcID> procID() const { return procID_; }

    int bufferIndex = 0;

private:
    AudioHardware& hw_;
    const ObjectID device_;
    const StreamFormat format_;
    const std::string label_;
    std::optional<IOProcID> procID_;
};

} // namespace morvaglint::recorder
