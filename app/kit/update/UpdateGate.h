#pragma once
// What the application knows of newer releases and whether it may replace itself now: its own release
// check, the updater's status line and the installation gate, which opens only after the lesson side
// has been quiet for the updater's quiet period.
#include "app/kit/support/Async.h"
#include "app/kit/support/Clock.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/support/Signal.h"
#include "app/kit/service/ServerAPI.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace morvaglint::app {

// Thread: the main executor, for every field and every call. The release check's request runs on the
// service executor; its answer comes back as a task that does nothing once the gate is gone.
class UpdateGate final {
public:
    static constexpr double defaultCheckEvery = 21600;
    static constexpr std::string_view releasePlatform = "linux";

    struct Seams {
        Executor& main;
        Executor& serviceQ;
        std::shared_ptr<ServerAPI> api;
        std::string runningVersion;
        // Whether the lesson side lets an installation begin at `now`: a fresh recorder status, the
        // recorder idle, no command under way, no proposal open.
        std::function<bool(SteadyTime now)> lessonAtRest;
    };

    struct Effects {
        // A newer release than the running one was found, told once per version.
        std::function<void(const ServerAPI::Release&)> announced;
    };

    UpdateGate(Seams seams, Effects effects);
    UpdateGate(const UpdateGate&) = delete;
    UpdateGate& operator=(const UpdateGate&) = delete;

    // Told after any published field changed.
    Signal<>& changed() { return changed_; }

    // Each recorder status: whether the lesson side was quiet (the recorder idle, nobody on the
    // microphone, no command under way); the quiet period runs from the first quiet status.
    void polled(bool quiet, SteadyTime now);
    // The recorder did not answer: the quiet period starts over.
    void unreachable() { idleSince_.reset(); }

    // The own release check, once per checkEvery(), unless the application's updater manages updates.
    void checkIfDue(SteadyTime now, std::stop_token stop);
    // A release the own check or the updater found: a newer version is announced once.
    void releaseFound(const ServerAPI::Release& release);
    void setStatus(std::optional<std::string> text);
    // Opens the gate when the lesson side is at rest and has been quiet for `quietPeriod` seconds.
    bool beginInstallation(SteadyTime now, double quietPeriod);
    void cancelInstallation();

    static bool isNewer(std::string_view candidate, std::string_view current);

    bool managesUpdates() const { return managesUpdates_; }
    void setManagesUpdates(bool on) { managesUpdates_ = on; }
    const std::function<void()>& checkUpdates() const { return checkUpdates_; }
    void setCheckUpdates(std::function<void()> action) { checkUpdates_ = std::move(action); }
    double checkEvery() const { return checkEvery_; }
    void setCheckEvery(double seconds) { checkEvery_ = seconds; }

    const std::optional<ServerAPI::Release>& available() const { return available_; }
    const std::optional<std::string>& status() const { return status_; }
    bool installing() const { return installing_; }

private:
    template <class T, class V> void publish(T& field, V&& value) {
        field = std::forward<V>(value);
        changed_.emit();
    }

    Executor& serviceQ_;
    SequenceChecker sequence_;
    const std::shared_ptr<ServerAPI> api_;
    const std::string runningVersion_;
    const std::function<bool(SteadyTime)> lessonAtRest_;
    const Effects effects_;

    Signal<> changed_;
    std::optional<ServerAPI::Release> available_;
    std::optional<std::string> status_;
    bool installing_ = false;

    bool managesUpdates_ = false;
    std::function<void()> checkUpdates_;
    double checkEvery_ = defaultCheckEvery;
    std::optional<SteadyTime> idleSince_;
    std::optional<SteadyTime> lastCheck_;
    Owner<UpdateGate> owner_;
};

} // namespace morvaglint::app
