/*
 * Serialises a reported audio user to Json and filters the reported list down to capturing
 * processes that neither their pid nor their bundle id excludes.
 */
#include "recorder/core/MicUsers.h"

namespace morvaglint::recorder {

Json MicUser::json() const {
    Json object{{"pid", pid}, {"bundle_id", optionalText(bundleID)}};
    // A responsible pid equal to the process's own adds nothing, so both of its keys are left out.
    if (responsiblePID && *responsiblePID != pid) {
        object["responsible_pid"] = *responsiblePID;
        object["responsible_bundle_id"] = optionalText(responsibleBundleID);
    }
    return object;
}

std::vector<MicUser> MicUsage::users(const std::vector<MicUser>& all, const std::set<int32_t>& excluding,
                                     const std::set<std::string>& excludingBundles) {
    std::vector<MicUser> kept;
    for (const MicUser& user : all) {
        if (!user.runningInput || excluding.contains(user.pid)) continue;
        // A user with no bundle id cannot match this filter and is kept.
        if (user.bundleID && excludingBundles.contains(*user.bundleID)) continue;
        kept.push_back(user);
    }
    return kept;
}

} // namespace morvaglint::recorder
