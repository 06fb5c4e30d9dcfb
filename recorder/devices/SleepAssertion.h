#pragma once
// Keeps the machine from falling asleep on its own while a recording runs; a sleep the user asks for
// still happens.
#include "recorder/devices/power/PowerHardware.h"

#include <cstdint>
#include <optional>
#include <string>

namespace morvaglint::recorder {

// Its owner's thread (the capture queue).
class SleepAssertion {
public:
    static constexpr const char* recordingReason = "Morvaglint is recording a lesson";

    SleepAssertion(PowerHardware& power, const std::string& reason);
    ~SleepAssertion();  // release()
    SleepAssertion(const SleepAssertion&) = delete;
    SleepAssertion& operator=(const SleepAssertion&) = delete;

    bool held() const { return id_.has_value(); }
    // Idempotent; the assertion is never taken again.
    void release();

private:
    PowerHardware& power_;
    std::optional<uint32_t> id_;
};

} // namespace morvaglint::recorder
