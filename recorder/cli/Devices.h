#pragma once
// What the recorder would record from: the default devices, the microphone permission, the processes
// holding the microphone and the host.
#include "recorder/core/Json.h"
#include "recorder/devices/audio/AudioHardware.h"
#include "recorder/devices/audio/MicAuthorization.h"

#include <cstdint>
#include <ostream>

namespace morvaglint::recorder::Devices {

// "default_input", "default_output", "mic_permission", "mic_users", "model", "os"; never fails: what
// cannot be read takes its fallback. The process ownPID is left out of "mic_users".
Json info(AudioHardware& audio, MicAuthorization& microphone, int32_t ownPID);
// Four lines for a person.
void printHuman(const Json& info, std::ostream& out);

} // namespace morvaglint::recorder::Devices
