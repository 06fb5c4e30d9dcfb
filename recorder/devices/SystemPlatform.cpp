/*
 * Owns the real audio, microphone-authorization, power and clock backends. platform() lends them
 * to LiveRecorder along with queue, group and clock factories.
 */
#include "recorder/devices/SystemPlatform.h"

#include "recorder/core/SystemInfo.h"
#include "recorder/devices/HostClock.h"
#include "recorder/devices/audio/pulse/PulseAudioHardware.h"
#include "recorder/devices/dispatch/SerialQueue.h"
#include "recorder/devices/power/LogindPower.h"

#include <unistd.h>

#include <chrono>

namespace morvaglint::recorder {

SystemPlatform::SystemPlatform(std::optional<std::string> soundServer, std::optional<std::string> bus, Log log)
    : audio_(std::make_unique<PulseAudioHardware>(std::move(soundServer))),
      microphone_(std::make_unique<PulseMicAuthorization>(*audio_)),
      power_(std::make_unique<LogindPower>(std::move(bus), std::move(log))),
      clock_(std::make_unique<SystemHostClock>()) {}

SystemPlatform::~SystemPlatform() = default;

LiveRecorder::Platform SystemPlatform::platform() {
    // These references point into this object and stay valid only while it lives.
    return LiveRecorder::Platform{
        .audio = *audio_,
        .microphone = *microphone_,
        .power = *power_,
        .hostClock = *clock_,
        .makeQueue = SerialQueue::factory(),
        .makeGroup = [] { return std::make_unique<Group>(); },
        .freeBytes = SystemInfo::freeBytes,
        .wallClock = [] { return std::chrono::system_clock::now(); },
        .ownPID = static_cast<int32_t>(::getpid()),
    };
}

AudioHardware& SystemPlatform::audio() { return *audio_; }

MicAuthorization& SystemPlatform::microphone() { return *microphone_; }

} // namespace morvaglint::recorder
