/*
 * Drives the upload queue in a loop: each queue run's outcome picks how long to wait before the
 * next run. A kick or a stop request ends that wait early, and a stop is checked before and after
 * every run.
 */
#include "app/kit/upload/UploadPump.h"

#include <algorithm>
#include <cmath>

namespace morvaglint::app::UploadPump {

namespace {

// Rounds a wait up to whole steps and never below zero. For example, 0.6 s is 2.4 steps, which
// rounds up to 3 steps, or 750 ms.
Duration roundedUp(std::chrono::duration<double> wait) {
    const double steps = std::ceil(wait / std::chrono::duration<double>(step));
    return step * static_cast<int64_t>(std::max(steps, 0.0));
}

// A kick that is already set ends the wait at once. The kick is taken after the wait as well, so
// one kick cuts short only one wait.
void waitOnKick(Duration duration, Flag& kick, std::stop_token stop) {
    if (kick.takeIfSet()) return;
    kick.waitFor(duration, stop);
    kick.takeIfSet();
}

} // namespace

Duration waitAfter(const PumpOutcome& outcome, bool recording) {
    switch (outcome.kind) {
    case PumpOutcome::Kind::idle:
        return recording ? idleWhileRecording : idleOtherwise;
    case PumpOutcome::Kind::working:
        return afterWorking;
    case PumpOutcome::Kind::unauthorized:
        return afterUnauthorized;
    case PumpOutcome::Kind::retry:
        break;
    }
    // A retry waits the outcome's own delay, rounded up to whole steps but never less than
    // shortestRetry. For example, 0.1 s rounds up to 250 ms and is then raised to 500 ms.
    return std::max(roundedUp(std::chrono::duration<double>(outcome.after)), shortestRetry);
}

void run(UploadQueue& queue, Flag& kick, std::stop_token stop, Hooks hooks) {
    if (!hooks.wait) hooks.wait = waitOnKick;
    while (!stop.stop_requested()) {
        // The run is not cancelled midway: its requests end by their own time-outs.
        const PumpOutcome outcome = hooks.pump ? hooks.pump() : queue.pump();
        if (hooks.onOutcome) hooks.onOutcome(outcome);
        const bool recording = hooks.isRecording && hooks.isRecording();
        if (stop.stop_requested()) break;
        hooks.wait(waitAfter(outcome, recording), kick, stop);
    }
}

} // namespace morvaglint::app::UploadPump
