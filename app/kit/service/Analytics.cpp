/*
 * Events are queued under `lock_` and sent in batches either by an explicit flush() or by the
 * worker thread, which waits until a track() opens a window, sleeps the flush delay and then
 * flushes. A flush copies up to `batchSize` of the oldest events, posts them and then removes them
 * by id, both when the service took them and when the error is not worth keeping them for. It
 * stops on an empty queue, a missing token or a failure that keepsBatch() accepts, and leaves
 * those events queued for the next flush.
 */
#include "app/kit/service/Analytics.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

namespace morvaglint::app {

namespace {

constexpr std::string_view eventsPath = "/api/v1/device/events";

// Worth keeping for a later flush: the service could not take the batch now, or not from this device yet.
bool keepsBatch(const APIError& error) {
    // Offline, later and unauthorized keep the batch, an HTTP error keeps it only when transient,
    // and a bad response drops it.
    switch (error.kind()) {
    case APIError::Kind::offline:
    case APIError::Kind::later:
    case APIError::Kind::unauthorized:
        return true;
    case APIError::Kind::http:
        return error.isTransient();
    case APIError::Kind::badResponse:
        return false;
    }
    return false;
}

// Each event's id is what remove() later matches on, so it must be unique within the queue.
std::string lowerUUID() {
    std::string id = randomUUID();
    for (char& c : id)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

} // namespace

Json AnalyticsValue::json() const {
    return std::visit([](const auto& v) { return Json(v); }, value_);
}

ServerAnalytics::ServerAnalytics(std::shared_ptr<ServerAPI> api, double flushDelay, WallClock clock,
                                 Sleep sleep)
    : api_(std::move(api)), flushDelay_(flushDelay), clock_(std::move(clock)), sleep_(std::move(sleep)) {
    if (flushDelay_ > 0) worker_ = std::jthread([this](std::stop_token stop) { runDelayedFlushes(stop); });
}

ServerAnalytics::~ServerAnalytics() = default;

WallTime ServerAnalytics::defaultClock() {
    return std::chrono::system_clock::now();
}

void ServerAnalytics::track(std::string_view name, const AnalyticsProperties& props) {
    Json properties = Json::object();
    for (const auto& [key, value] : props)
        properties[key] = value.json();
    Json event{
        {"id", lowerUUID()}, {"name", name}, {"ts", ISO::string(clock_())}, {"props", std::move(properties)}};

    // Only the track() that finds no window scheduled wakes the worker, and later events join that
    // same delayed flush.
    bool startWindow = false;
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(event));
        // Past `maxQueued` the oldest events go: the 201st event pushes out the first.
        while (queue_.size() > maxQueued)
            queue_.pop_front();
        if (flushDelay_ > 0 && !scheduled_) {
            scheduled_ = true;
            startWindow = true;
        }
    }
    if (startWindow) wake_.notify_all();
}

void ServerAnalytics::runDelayedFlushes(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock guard(lock_);
            // The wait returns false when a stop is requested, which ends the thread.
            if (!wake_.wait(guard, stop, [this] { return scheduled_; })) return;
        }
        if (!sleep_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double>(flushDelay_)),
                    stop)) {
            return;
        }
        {
            std::lock_guard guard(lock_);
            // The flag is cleared before the flush, so an event tracked during the flush opens a
            // new window.
            scheduled_ = false;
        }
        flush(stop);
    }
}

int64_t ServerAnalytics::flush(std::stop_token stop) {
    int64_t taken = 0;
    while (true) {
        std::vector<Json> batch;
        {
            std::lock_guard guard(lock_);
            // The events are copied and not popped, so a batch that is kept stays queued exactly
            // as it was.
            const size_t count = std::min(batchSize, queue_.size());
            batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
        }
        if (batch.empty()) return taken;
        // Without a token nothing is sent and the batch stays queued.
        if (!api_->token()) return taken;

        const Json body{{"schema", "events.v1"}, {"events", batch}};
        try {
            auto reply =
                api_->call("POST", eventsPath, requestBody(body), std::nullopt, {}, true, {200, 202}, stop);
            // A missing "accepted" or "duplicates" field counts as 0.
            taken += jsonInteger(reply.object, "accepted").value_or(0) +
                     jsonInteger(reply.object, "duplicates").value_or(0);
        } catch (const APIError& error) {
            if (keepsBatch(error)) return taken;
            log("analytics: a batch of " + std::to_string(batch.size()) + " refused (" + error.description() +
                ") — dropped");
        } catch (const std::exception& error) {
            log("analytics: a batch of " + std::to_string(batch.size()) + " refused (" + error.what() +
                ") — dropped");
        }
        // Removal goes by id and not by position, because track() may have dropped events from the
        // front while the request was out.
        remove(batch);
    }
}

void ServerAnalytics::remove(const std::vector<Json>& batch) {
    std::set<std::string> ids;
    for (const Json& event : batch)
        ids.insert(event.at("id").get<std::string>());
    std::lock_guard guard(lock_);
    std::erase_if(queue_,
                  [&ids](const Json& event) { return ids.contains(event.at("id").get<std::string>()); });
}

size_t ServerAnalytics::pending() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

} // namespace morvaglint::app
