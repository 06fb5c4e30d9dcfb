/*
 * Runs a private sound server from a helper script as a child process and lets tests reach it.
 * launch reads the server address from the script's first output line. Every client program
 * (pactl, pacat) then runs with an environment that points at that address and at a home inside
 * the test's temporary directory. stop ends the script by closing its input, and restart stops and
 * launches again on the same directory.
 */
#include "devices/SoundServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace morvaglint::recorder::testing {

// Launching here means an existing SoundServer has an address; a failed start throws out of the
// constructor.
SoundServer::SoundServer(Setup setup) : setup_(setup) { launch(); }

SoundServer::~SoundServer() { stop(); }

void SoundServer::launch() {
    std::vector<std::string> argv{(sourceDir() / "scripts/sound-server").string()};
    if (setup_ == Setup::plain) argv.push_back("--plain");
    argv.insert(argv.end(), {"serve", dir_.path.string()});
    server_ = std::make_unique<ChildProcess>(argv, ChildProcess::Options{{}, true, true});
    auto line = server_->readLine(std::chrono::seconds(20));
    const std::string prefix = "PULSE_SERVER=";
    // Two cases count as a failed start: no line within 20 seconds, or a line without the
    // PULSE_SERVER= prefix.
    if (!line || !line->starts_with(prefix)) throw std::runtime_error("the test sound server did not start");
    address_ = line->substr(prefix.size());
}

void SoundServer::stop() {
    // Resetting server_ below makes a second stop return here, so the destructor after an explicit
    // stop or restart does nothing extra.
    if (!server_) return;
    server_->closeInput();  // the script stops its server when its input ends
    server_->wait();
    server_.reset();
}

void SoundServer::restart() {
    stop();
    launch();
}

Environment SoundServer::clientEnv() const {
    return {{"PULSE_SERVER", address_}, {"HOME", (dir_.path / "home").string()}, {"PULSE_PROP", ""}};
}

int SoundServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, clientEnv());
}

std::string SoundServer::loadModule(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl", "load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto index = output(argv, clientEnv());
    if (!index || index->empty()) throw std::runtime_error("cannot load " + args.front());
    // Only the first line of pactl's output is kept as the index.
    return index->substr(0, index->find('\n'));
}

std::unique_ptr<ChildProcess> SoundServer::start(const std::vector<std::string>& argv, const Environment& env) const {
    Environment all = clientEnv();
    // Entries in env replace client-environment entries with the same key.
    for (const auto& [key, value] : env) all[key] = value;
    return std::make_unique<ChildProcess>(argv, ChildProcess::Options{all, false, false});
}

int SoundServer::play(const std::vector<float>& samples, const std::string& sink) const {
    // The counter gives each play its own raw file in the temporary directory.
    const auto file = dir_.path / ("play" + std::to_string(++plays_) + ".raw");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    }
    return run({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                "--device=" + sink, file.string()},
               clientEnv());
}

std::vector<float> tone(double frequency, double amplitude, double seconds) {
    // The sample count is truncated: 0.5 s gives 24000 samples.
    std::vector<float> out(static_cast<size_t>(seconds * 48000));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 48000));
    return out;
}

} // namespace morvaglint::recorder::testing
