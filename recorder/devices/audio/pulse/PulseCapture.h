#pragma once
// One device input callback on the sound server: a record stream on a source, with its own connection and
// thread, so a hung stream stalls nothing else.
#include "recorder/devices/audio/AudioHardware.h"
#include "recorder/devices/audio/pulse/PulseConnection.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace morvaglint::recorder {

// Any thread; the callback runs on the stream's own thread, named after the label.
class PulseCapture {
public:
    static constexpr std::chrono::milliseconds readyBound{3000};
    static constexpr pa_usec_t fragment = 20000;  // 20 ms per callback
    // A measured time this far from the running one is a real jump (dropped audio, a stall) and is passed
    // on; smaller differences are jitter of the latency estimate and only steer the running time.
    static constexpr double jumpSeconds = 0.2;

    PulseCapture(std::optional<std::string> server, std::string source, pa_sample_spec spec, pa_channel_map map,
                 const std::string& label, InputCallback callback);
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Connects and waits until the stream records: 0, or libpulse's error.
    Status start();
    // After it returns no callback runs until the next start().
    void stop();
    // Stops and ends the thread; start() fails afterwards.
    void destroy();

private:
    static void readable(pa_stream* stream, size_t bytes, void* self);
    static void signalLoop(pa_stream*, void* loop);
    static void contextSignal(pa_context*, void* loop);
    void disconnectLocked() noexcept;

    const std::optional<std::string> server_;
    const std::string source_;
    const pa_sample_spec spec_;
    const pa_channel_map map_;
    const InputCallback callback_;
    std::mutex mutex_;  // one start/stop/destroy at a time
    std::unique_ptr<PulseLoop> loop_;
    // Under the loop lock:
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::optional<int64_t> next_;  // host time of the next sample, once the latency was known
};

} // namespace morvaglint::recorder
