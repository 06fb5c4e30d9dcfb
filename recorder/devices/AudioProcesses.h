#pragma once
// Which processes are audio clients right now, and whether they capture: the input of the "mic_users"
// list and of the application's call detection.
#include "recorder/core/MicUsers.h"
#include "recorder/devices/audio/AudioHardware.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// The process responsible for another one (an auxiliary process working for an application). Linux has
// no such lookup, so the system's is unavailable; tests give one of their own. Immutable; any thread.
class Responsible {
public:
    using PIDLookup = std::function<int32_t(int32_t pid)>;
    using BundleLookup = std::function<std::optional<std::string>(int32_t pid)>;

    static Responsible system() { return Responsible({}, {}); }
    Responsible(PIDLookup pidLookup, BundleLookup bundleLookup)
        : pidLookup_(std::move(pidLookup)), bundleLookup_(std::move(bundleLookup)) {}

    bool available() const { return static_cast<bool>(pidLookup_); }
    // None when unavailable, for ids below 1, and when the lookup gives an id below 1.
    std::optional<int32_t> pid(int32_t of) const;
    // The identity of the application containing the process's executable, when known.
    std::optional<std::string> bundleID(int32_t of) const;

private:
    PIDLookup pidLookup_;
    BundleLookup bundleLookup_;
};

// Stateless; any thread.
namespace AudioProcesses {

// One entry per audio client process, in the system's order, unfiltered; never fails (what cannot be
// read takes its default).
std::vector<MicUser> list(AudioHardware& hardware, const Responsible& responsible = Responsible::system());

// The processes using the microphone now, this one and the recorder's own left out, as status lists them.
Json micUsersJSON(AudioHardware& hardware, int32_t ownPID);

} // namespace AudioProcesses

} // namespace morvaglint::recorder
