/*
 * Lists audio client processes from the hardware's process objects, using a default for every
 * field whose read fails. For processes that capture input, it also records the responsible
 * process found through a Responsible's injected lookups. micUsersJSON runs that list, filters it
 * through MicUsage::users and serializes each remaining entry.
 */
#include "recorder/devices/AudioProcesses.h"

namespace morvaglint::recorder {

std::optional<int32_t> Responsible::pid(int32_t of) const {
    // Ids below 1 never reach the lookup, and neither does any id when no lookup was given.
    if (!pidLookup_ || of < 1) return std::nullopt;
    const int32_t responsible = pidLookup_(of);
    if (responsible < 1) return std::nullopt;
    return responsible;
}

std::optional<std::string> Responsible::bundleID(int32_t of) const {
    if (!bundleLookup_) return std::nullopt;
    return bundleLookup_(of);
}

std::vector<MicUser> AudioProcesses::list(AudioHardware& hardware, const Responsible& responsible) {
    std::vector<MicUser> users;
    auto processes = hardware.processObjects();
    if (!processes) return users;
    for (ObjectID process : *processes) {
        MicUser user;
        user.pid = hardware.processPID(process).valueOr(0);
        user.runningInput = hardware.processIsRunningInput(process).valueOr(0) != 0;
        user.runningOutput = hardware.processIsRunningOutput(process).valueOr(0) != 0;
        user.bundleID = hardware.processBundleID(process).optional();
        // Only capturing processes with a real pid are looked up. An owner equal to the process
        // itself is not recorded, so responsiblePID stays empty for a process that answers for
        // itself.
        if (user.runningInput && user.pid >= 1) {
            if (auto owner = responsible.pid(user.pid); owner && *owner != user.pid) {
                user.responsiblePID = owner;
                user.responsibleBundleID = responsible.bundleID(*owner);
            }
        }
        users.push_back(std::move(user));
    }
    return users;
}

Json AudioProcesses::micUsersJSON(AudioHardware& hardware, int32_t ownPID) {
    Json users = Json::array();
    // list gets the default Responsible::system(), which has no lookups, so the responsible fields
    // stay empty in this output. ownPID and the recorder's bundle id are passed to
    // MicUsage::users.
    for (const MicUser& user : MicUsage::users(list(hardware), {ownPID}, {MicUsage::recorderBundleID}))
        users.push_back(user.json());
    return users;
}

} // namespace morvaglint::recorder
