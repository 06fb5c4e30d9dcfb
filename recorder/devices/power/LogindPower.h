#pragma once
// System sleep and the idle-sleep assertion on Linux: logind over the system bus (sd-bus).
//
// Sleep: logind announces PrepareForSleep(true) and waits for "delay" inhibitors to be released, at most
// its InhibitDelayMaxSec (5 s by default), so the delay lock we hold is released only after the
// will-sleep handler ran. There is no "can sleep" question. The assertion is an "idle" block inhibitor:
// a "sleep" block lock would also stop a sleep the user asks for. Some desktops suspend on idle on their
// own, which no inhibitor of ours can stop.
#include "recorder/devices/power/PowerHardware.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace morvaglint::recorder {

// Any thread. Each registration runs its own bus connection on a thread "app.morvaglint.power"; each
// assertion is taken on a short-lived connection of its own, so a will-sleep handler waiting on the
// capture queue can never wait for a reply that only its own thread would read.
class LogindPower final : public PowerHardware {
public:
    using Log = std::function<void(const std::string& line)>;
    static constexpr const char* threadName = "app.morvaglint.power";

    // `busAddress`: the bus to use ("unix:path=..."); none: the system bus. Without a bus or without
    // logind there are no notifications and no assertion, and `log` gets one line per attempt.
    explicit LogindPower(std::optional<std::string> busAddress = std::nullopt, Log log = {});
    ~LogindPower() override;

    std::unique_ptr<Registration> registerSystemPower(Executor& queue, Handler handler) override;
    std::optional<std::uint32_t> createIdleSleepAssertion(const std::string& reason) override;
    void releaseAssertion(std::uint32_t id) override;

private:
    class PowerRegistration;

    const std::optional<std::string> busAddress_;
    const Log log_;
    std::mutex mutex_;
    std::map<std::uint32_t, int> assertions_;  // id -> inhibitor fd
    std::uint32_t nextAssertion_ = 1;
};

} // namespace morvaglint::recorder
