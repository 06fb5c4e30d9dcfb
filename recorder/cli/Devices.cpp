/*
 * Gathers what the recorder would record from into one JSON object and turns that object into
 * lines a person can read. `info` reads the default devices, the microphone permission and the
 * list of microphone users, with the recorder's own process left out, plus the host model and OS
 * version. `printHuman` reads only the JSON, so it works on any object of that shape. Through
 * `member` and `plain` it falls back to null or a placeholder text wherever a key is missing or
 * has the wrong type.
 */
#include "recorder/cli/Devices.h"

#include "recorder/cli/ReplyText.h"
#include "recorder/core/Format.h"
#include "recorder/core/MicUsers.h"
#include "recorder/core/SystemInfo.h"
#include "recorder/devices/AudioProcesses.h"
#include "recorder/devices/CA.h"
#include "recorder/devices/MicSource.h"

namespace morvaglint::recorder::Devices {

namespace {

Json inputJSON(CA& ca, ObjectID device) {
    // Only the sample rate is guarded here: when reading the input format throws CoreAudioError,
    // the rate stays as the integer 0 and not a float.
    Json sampleRate = 0;
    try {
        sampleRate = ca.inputFormat(device).sampleRate;
    } catch (const CoreAudioError&) {
    }
    return Json{{"id", device},
                {"name", ca.name(device)},
                {"transport", ca.transport(device)},
                {"channels", ca.inputChannels(device)},
                {"sample_rate", sampleRate}};
}

Json outputJSON(CA& ca, ObjectID device) {
    return Json{{"id", device}, {"name", ca.name(device)}, {"transport", ca.transport(device)}};
}

// Returns one shared null for a missing key or for a value that is not an object, so chained
// lookups such as the input's "sample_rate" still work when "default_input" is null.
const Json& member(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

} // namespace

Json info(AudioHardware& audio, MicAuthorization& microphone, int32_t ownPID) {
    CA ca(audio);
    const Json users = AudioProcesses::micUsersJSON(audio, ownPID);
    const auto input = ca.defaultInput();
    const auto output = ca.defaultOutput();
    // A direction with no default device is reported as null rather than as an empty object.
    return Json{{"default_input", input ? inputJSON(ca, *input) : Json()},
                {"default_output", output ? outputJSON(ca, *output) : Json()},
                {"mic_permission", std::string(rawValue(MicSource::permission(microphone)))},
                {"mic_users", users},
                {"model", SystemInfo::model()},
                {"os", SystemInfo::osVersion()}};
}

void printHuman(const Json& info, std::ostream& out) {
    using ReplyText::plain;
    const Json& input = member(info, "default_input");
    const Json& rate = member(input, "sample_rate");
    // A measured rate keeps its decimal ("48000.0"); the integer fallback prints as 0.
    const std::string rateText = rate.is_number_float() ? formatDouble(rate.get<double>()) : plain(input, "sample_rate", "0");
    out << "input:  " << plain(input, "name", "none") << " (" << plain(input, "transport", "-") << ", "
        << plain(input, "channels", "0") << " ch, " << rateText << " Hz)\n";
    const Json& output = member(info, "default_output");
    out << "output: " << plain(output, "name", "none") << " (" << plain(output, "transport", "-") << ")\n";
    out << "microphone permission: " << plain(info, "mic_permission", "?") << "\n";
    std::string users;
    const Json& list = member(info, "mic_users");
    if (list.is_array()) {
        // Each user is shown by its bundle id, or as "pid N" when it has none; for example two
        // users come out as "a.b, pid 42".
        for (const Json& user : list) {
            if (!users.empty()) users += ", ";
            if (auto bundle = jsonString(user, "bundle_id"))
                users += *bundle;
            else
                users += "pid " + plain(user, "pid", "?");
        }
    }
    out << "apps using the microphone (recorder excluded): " << (users.empty() ? "none" : users) << "\n";
}

} // namespace morvaglint::recorder::Devices
