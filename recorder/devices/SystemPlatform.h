#pragma once
// The program's own backends for the live recorder: the sound server, logind, the host clocks and real
// threads.
#include "recorder/devices/LiveRecorder.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvaglint::recorder {

class PulseAudioHardware;
class PulseMicAuthorization;
class LogindPower;
class SystemHostClock;

// Made once per process, before the recorders it feeds, and kept until after them. Any thread.
class SystemPlatform {
public:
    using Log = std::function<void(const std::string& line)>;

    // `soundServer`: libpulse's server string (none: the usual lookup); `bus`: the bus logind is asked
    // on (none: the system bus). `log` gets the power backend's complaints (no bus, no logind).
    explicit SystemPlatform(std::optional<std::string> soundServer = std::nullopt,
                            std::optional<std::string> bus = std::nullopt, Log log = {});
    ~SystemPlatform();
    SystemPlatform(const SystemPlatform&) = delete;
    SystemPlatform& operator=(const SystemPlatform&) = delete;

    LiveRecorder::Platform platform();
    AudioHardware& audio();
    MicAuthorization& microphone();

private:
    std::unique_ptr<PulseAudioHardware> audio_;
    std::unique_ptr<PulseMicAuthorization> microphone_;
    std::unique_ptr<LogindPower> power_;
    std::unique_ptr<SystemHostClock> clock_;
};

} // namespace morvaglint::recorder
