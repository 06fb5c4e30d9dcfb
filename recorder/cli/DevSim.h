#pragma once
// A developer aid: makes a temporary test device over the default input or output, makes it the default
// for a while, then switches back and removes it, so a running recording sees two real device changes.
#include "recorder/core/ISOTime.h"
#include "recorder/devices/audio/AudioHardware.h"

#include <functional>
#include <optional>
#include <ostream>
#include <signal.h>

namespace morvaglint::recorder {

// The command's one thread. The interrupting signals are taken synchronously (waitForSignal), never in a
// handler, so the default device is always put back from ordinary code.
class DevSim {
public:
    static constexpr const char* uidPrefix = "app.morvaglint.devsim.";
    static constexpr double settleSeconds = 0.3;
    static constexpr double removeDelaySeconds = 0.5;

    struct Host {
        AudioHardware& audio;
        std::ostream& out;
        std::function<WallTime()> now;
        // Waits up to `seconds` (none when 0 or less) for an interrupting signal: the signal, or none.
        std::function<std::optional<int>(double seconds)> wait;
    };

    explicit DevSim(Host host) : host_(std::move(host)) {}

    // Returns 0 once the device was switched there and back, or 128 + the signal (SIGINT 130, SIGTERM 143,
    // SIGHUP 129) when interrupted. Throws CLIError ("no default input device") or CoreAudioError. Before
    // returning or throwing, the previous default is back and the test device is gone; test devices left
    // by an earlier run that was killed are removed first.
    int run(bool input, double hold);

    // Takes one of Process::interruptingSignals(), which the program blocks before any thread starts.
    static std::optional<int> waitForSignal(double seconds);

private:
    void removeLeftovers();

    Host host_;
};

} // namespace morvaglint::recorder
