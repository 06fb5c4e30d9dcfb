/*
 * Holds an idle-sleep assertion from construction until release() or destruction.
 */
#include "recorder/devices/SleepAssertion.h"

namespace morvaglint::recorder {

SleepAssertion::SleepAssertion(PowerHardware& power, const std::string& reason)
    : power_(power), id_(power.createIdleSleepAssertion(reason)) {}

SleepAssertion::~SleepAssertion() { release(); }

void SleepAssertion::release() {
    // No id means the assertion was never created or was already released.
    if (!id_) return;
    power_.releaseAssertion(*id_);
    id_.reset();
}

} // namespace morvaglint::recorder
