#pragma once
// Usage events: queued in memory and sent to the service in batches, never blocking the caller.
#include "app/kit/support/Executor.h"
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"
#include "app/kit/service/ServerAPI.h"

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace morvaglint::app {

class AnalyticsValue {
public:
    AnalyticsValue(std::string text) : value_(std::move(text)) {}
    AnalyticsValue(const char* text) : value_(std::string(text)) {}
    AnalyticsValue(bool flag) : value_(flag) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) AnalyticsValue(T number) : value_(static_cast<int64_t>(number)) {}

    const std::variant<std::string, int64_t, bool>& value() const { return value_; }
    // A JSON string, integer or Boolean.
    Json json() const;
    bool operator==(const AnalyticsValue&) const = default;

private:
    std::variant<std::string, int64_t, bool> value_;
};

using AnalyticsProperties = std::map<std::string, AnalyticsValue>;

// Any thread; never blocks on the network and never fails.
class AnalyticsSink {
public:
    virtual ~AnalyticsSink() = default;
    virtual void track(std::string_view name, const AnalyticsProperties& props) = 0;
};

class NoAnalytics final : public AnalyticsSink {
public:
    void track(std::string_view, const AnalyticsProperties&) override {}
};

// track(), flush() and pending() from any thread; the delayed flush runs on the object's own thread,
// which its destructor stops (a flush still waiting for its delay then never runs).
class ServerAnalytics final : public AnalyticsSink {
public:
    static constexpr size_t maxQueued = 200;
    static constexpr size_t batchSize = 50;

    using WallClock = std::function<WallTime()>;
    // Waits the flush delay unless cancelled first (false then); sleepFor, or a fake in tests.
    using Sleep = std::function<bool(std::chrono::nanoseconds delay, CancelToken cancel)>;

    // `flushDelay` <= 0: events only accumulate until flush() is called.
    ServerAnalytics(std::shared_ptr<ServerAPI> api, double flushDelay, WallClock clock = defaultClock,
                    Sleep sleep = sleepFor);
    ~ServerAnalytics() override;
    ServerAnalytics(const ServerAnalytics&) = delete;
    ServerAnalytics& operator=(const ServerAnalytics&) = delete;

    void track(std::string_view name, const AnalyticsProperties& props) override;
    // Sends batches until the queue is empty, the device is unlinked or the service is out of reach;
    // returns how many events the service took ("accepted" + "duplicates").
    int64_t flush(std::stop_token stop = {});
    size_t pending() const;

    static WallTime defaultClock();

private:
    void runDelayedFlushes(std::stop_token stop);
    void remove(const std::vector<Json>& batch);

    const std::shared_ptr<ServerAPI> api_;
    const double flushDelay_;
    const WallClock clock_;
    const Sleep sleep_;
    mutable std::mutex lock_;
    std::condition_variable_any wake_;
    std::deque<Json> queue_; // oldest first; guarded by lock_
    bool scheduled_ = false; // guarded by lock_
    std::jthread worker_;    // last: stopped and joined before the rest goes
};

} // namespace morvaglint::app

template <> struct std::hash<morvaglint::app::AnalyticsValue> {
    size_t operator()(const morvaglint::app::AnalyticsValue& v) const noexcept {
        return std::hash<std::variant<std::string, int64_t, bool>>()(v.value());
    }
};
