/*
 * Moves the default input or output to a temporary device and back so that a running recording
 * sees two real device changes, then removes the device again. `waitForSignal` takes the
 * interrupting signals synchronously with `sigtimedwait`, and `run` reaches it through
 * `Host::wait`. `run` first deletes test devices left by a killed run. It builds a non-private
 * aggregate over the current default and switches to it for `hold` seconds, then switches back.
 * The `switched` and `present` flags are read by one `restore` closure, so a signal, an exception
 * or a normal finish each undoes only what was really done.
 */
#include "recorder/cli/DevSim.h"
#include "recorder/cli/Process.h"

#include "recorder/cli/Socket.h"
#include "recorder/core/Random.h"
#include "recorder/devices/CA.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

namespace morvaglint::recorder {

std::optional<int> DevSim::waitForSignal(double seconds) {
    const sigset_t set = Process::interruptingSignals();
    using Clock = std::chrono::steady_clock;
    // A NaN or infinite wait becomes 0, a plain poll, and finite values are held to 0..1e9
    // seconds; for example -3 becomes 0.
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e9) : 0.0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
    for (;;) {
        // The time left is worked out again on each pass, so retrying after EINTR never makes the
        // total wait longer than the deadline.
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(whole.count()),
                               static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
        const int signal = ::sigtimedwait(&set, nullptr, &timeout);
        if (signal > 0) return signal;
        // A timeout or any other failure reads as "no signal"; only an interrupted wait is
        // retried.
        if (errno != EINTR) return std::nullopt;
    }
}

void DevSim::removeLeftovers() {
    AudioHardware& hw = host_.audio;
    // If the device list cannot be read it counts as empty, and nothing is removed.
    for (ObjectID device : hw.devices().valueOr({})) {
        auto uid = hw.uid(device);
        if (uid && uid->starts_with(uidPrefix)) hw.destroyAggregateDevice(device);
    }
}

int DevSim::run(bool input, double hold) {
    AudioHardware& hw = host_.audio;
    CA ca(hw);
    const std::string which = input ? "input" : "output";
    const DefaultDevice direction = input ? DefaultDevice::input : DefaultDevice::output;

    removeLeftovers();
    const std::optional<ObjectID> previous = input ? ca.defaultInput() : ca.defaultOutput();
    const std::optional<std::string> previousUID = previous ? ca.uid(*previous) : std::nullopt;
    // The aggregate is built around the old default's uid, so without a default device or its uid
    // there is nothing to wrap.
    if (!previous || !previousUID) throw CLIError("no default " + which + " device");
    const std::string previousName = ca.name(*previous);

    AggregateDescription description;
    description.name = "Morvaglint test " + which;
    // A fresh uid under the shared prefix lets a later run's removeLeftovers find this device if
    // this process is killed before it can clean up.
    description.uid = uidPrefix + newUUID();
    description.isPrivate = false;
    description.stacked = false;
    description.masterUID = *previousUID;
    description.subdeviceUIDs = {*previousUID};
    const auto created = hw.createAggregateDevice(description);
    if (!created) throw CoreAudioError(hw, "create aggregate", created.status());
    const ObjectID testDevice = *created;

    bool switched = false;
    bool present = true;
    // Each flag is cleared once its step is undone, so calling restore a second time, from the
    // catch after an early return path or vice versa, does nothing.
    auto restore = [&] {
        if (switched) hw.setDefaultDevice(direction, *previous);
        switched = false;
        if (present) hw.destroyAggregateDevice(testDevice);
        present = false;
    };
    auto interrupted = [&](double seconds) -> std::optional<int> {
        auto signal = host_.wait(seconds);
        if (!signal) return std::nullopt;
        restore();
        // Follows the shell convention: SIGTERM, which is 15, gives 143.
        return 128 + *signal;
    };

    try {
        if (auto status = interrupted(settleSeconds)) return *status;

        WallTime at = host_.now();
        switched = true;  // a half-done switch is undone too
        ca.setDefault(input, testDevice);
        host_.out << ISOTime::string(at) << " default " << which << " -> " << ca.name(testDevice) << " (was "
                  << previousName << ")\n"
                  << std::flush;

        if (auto status = interrupted(hold)) return *status;

        at = host_.now();
        // If this switch back throws, switched is still true, so the catch's restore tries the
        // switch back once more.
        ca.setDefault(input, *previous);
        switched = false;
        host_.out << ISOTime::string(at) << " default " << which << " -> " << previousName << " (restored)\n"
                  << std::flush;

        if (auto status = interrupted(removeDelaySeconds)) return *status;
        restore();
    } catch (...) {
        restore();
        throw;
    }
    return 0;
}

} // namespace morvaglint::recorder
