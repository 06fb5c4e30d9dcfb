#pragma once
// The background loop that keeps the upload queue moving: one queue run, then a wait chosen by its outcome
// that a kick cuts short. The application's controller and the headless driver run this same loop.
#include "app/kit/support/Executor.h"
#include "app/kit/upload/UploadQueue.h"

#include <chrono>
#include <functional>
#include <stop_token>

namespace morvaglint::app {

namespace UploadPump {

using Duration = std::chrono::milliseconds;

inline constexpr Duration step{250};
inline constexpr Duration idleWhileRecording{5000};
inline constexpr Duration idleOtherwise{30000};
inline constexpr Duration afterWorking{5000};
inline constexpr Duration afterUnauthorized{30000};
inline constexpr Duration shortestRetry{500};

// The wait after a run: the outcome's wait rounded up to whole steps.
Duration waitAfter(const PumpOutcome& outcome, bool recording);

struct Hooks {
    // One queue run. Default: queue.pump(). The controller passes a stop that only its teardown requests.
    std::function<PumpOutcome()> pump;
    // Whether a recording runs (the idle wait is shorter then); asked after every run. Default: never.
    std::function<bool()> isRecording;
    // Told every outcome before the wait; the controller moves it to the main thread itself.
    std::function<void(const PumpOutcome&)> onOutcome;
    // Waits `duration` unless the kick is set or `stop` requested first; the kick is taken either way.
    // Default: a real wait on the kick flag. Tests give a recorder of waits instead of sleeping.
    std::function<void(Duration, Flag&, std::stop_token)> wait;
};

// Runs the queue and waits, over and over, until `stop` is requested (a run under way ends first).
void run(UploadQueue& queue, Flag& kick, std::stop_token stop, Hooks hooks = {});

} // namespace UploadPump

} // namespace morvaglint::app
