#pragma once
// A capture source turns one device's input into mono sample batches.
#include "recorder/devices/audio/AudioHardware.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// One device cycle's audio, down-mixed to mono.
struct AudioBatch {
    std::vector<float> samples;
    double rate = 0;                       // the device format's rate, Hz
    std::optional<std::uint64_t> hostTime;  // present only when valid and not 0
};

using BatchCallback = std::function<void(AudioBatch)>;

// start() on the capture queue, stop() on the teardown queue (after a failed start, on the capture
// queue); a source is started once and stopped once, never both at the same time. The batch callback
// runs on the source's own input queue and must not block.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    virtual std::string deviceName() const = 0;
    virtual ObjectID deviceID() const = 0;
    // Throws CoreAudioError.
    virtual void start(BatchCallback onBatch) = 0;
    // Stops delivery and releases everything the source created; idempotent.
    virtual void stop() = 0;
};

} // namespace morvaglint::recorder
