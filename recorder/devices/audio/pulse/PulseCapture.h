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

// Host times of a stream's consecutive fragments, in ticks. Each measurement (now minus the stream's
// latency) jitters by milliseconds, more on a busy machine; the running time follows it slowly and always
// moves forward, and only a real jump (dropped audio, a stall) is passed on as one. One thread.
class FragmentClock {
public:
    explicit FragmentClock(int64_t jump) : jump_(jump) {}
    // The host time of a fragment of `duration` ticks whose measured time is `measured`, when known;
    // none until a first measurement.
    std::optional<int64_t> stamp(std::optional<int64_t> measured, int64_t duration);
    void reset() {
        next_.reset();
        lastDuration_ = 0;
    }

private:
    const int64_t jump_;
    std::optional<int64_t> next_;  // the time of the sample after the last fragment
    int64_t lastDuration_ = 0;
};

// Any thread; the callback runs on the stream's own thread, named after the label.
class PulseCapture {
public:
    static constexpr std::chrono::milliseconds readyBound{3000};
    static constexpr pa_usec_t fragment = 20000;  // 20 ms per callback
    // Below the recorder's own discontinuity threshold (0.25 s), so its jumps still reach it.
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
    FragmentClock clock_;
};

} // namespace morvaglint::recorder
