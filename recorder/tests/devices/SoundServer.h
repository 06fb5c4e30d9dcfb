#pragma once
// A private sound server for one test (scripts/sound-server): "speakers" is the default output,
// "virtmic" the default input (silent unless fed through "micfeed"), "sinemic" a 440 Hz microphone.
// Plain: as a user sets it up by hand, without the keep-alives (idle null sinks render in 2 s blocks).
#include "TempDir.h"
#include "devices/ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace morvaglint::recorder::testing {

class SoundServer {
public:
    enum class Setup { test, plain };
    explicit SoundServer(Setup setup = Setup::test);  // started, or the test fails
    ~SoundServer();

    // libpulse's server string for our own connections.
    const std::string& address() const { return address_; }
    // For programs that talk to it (pactl, pacat, parec).
    Environment clientEnv() const;
    // pactl with these arguments: its exit status.
    int pactl(const std::vector<std::string>& args) const;
    // Loads a module: its index.
    std::string loadModule(const std::vector<std::string>& args) const;
    // A program started with the client environment (plus `env`).
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const Environment& env = {}) const;
    // Plays mono float samples at 48 kHz on a sink until they end: the player's exit status.
    int play(const std::vector<float>& samples, const std::string& sink) const;

    // Stops the server, and starts a new one at the same address.
    void stop();
    void restart();

private:
    void launch();

    const Setup setup_;
    fixtures::TempDir dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> server_;
    mutable int plays_ = 0;
};

// A sine tone, mono, 48 kHz.
std::vector<float> tone(double frequency, double amplitude, double seconds);

} // namespace morvaglint::recorder::testing
