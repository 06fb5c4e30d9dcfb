#pragma once
// System power notifications and the idle-sleep assertion, behind our own interface.
#include "recorder/devices/Registration.h"
#include "recorder/devices/dispatch/Executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvaglint::recorder {

enum class PowerMessage { canSystemSleep, systemWillSleep, systemHasPoweredOn, other };

// Any thread.
class PowerHardware {
public:
    // Lets a sleep go ahead; calling it more than once does nothing more.
    using AllowPowerChange = std::function<void()>;
    using Handler = std::function<void(PowerMessage, AllowPowerChange)>;

    virtual ~PowerHardware() = default;
    // Delivers power messages on `queue`; nullptr when no notifications can be had. A sleep waits
    // until the handler has called AllowPowerChange (or the backend's own limit passes).
    virtual std::unique_ptr<Registration> registerSystemPower(Executor& queue, Handler handler) = 0;
    // An assertion against idle system sleep; none when it is not granted.
    virtual std::optional<std::uint32_t> createIdleSleepAssertion(const std::string& reason) = 0;
    virtual void releaseAssertion(std::uint32_t id) = 0;
};

} // namespace morvaglint::recorder
