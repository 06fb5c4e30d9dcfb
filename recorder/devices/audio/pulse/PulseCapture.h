#pragma once
// One device input callback on the sound server: a record stream on a source, with its own connection and
// thread, so a hung stream stalls nothing else.
#include "recorder/devices/audio/AudioHardware.h"
#include "recorder/devices/audio/pulse/PulseConnection.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
//
// Two habits of the server are met here. A stream's timing before its first audio describes a source that
// is not delivering yet (a monitor waiting for its sink's next block), so host times start only with a
// timing update asked for once audio flows. And a null sink renders ahead in blocks of its latency (2 s
// while nothing asks for less) and does not cut the block short when a new stream asks for less: its
// monitor would deliver nothing until that block ends. A stream whose source is such a monitor, directly
// or through filters, and that gets nothing at first, has the sink suspended and resumed, which makes it
// render at once in the new, short blocks; a null sink has no device that could notice.
//
// Short fragments cost a wake-up of the server, of our loop thread and of the recorder's capture queue
// each. They are needed only at first, so audio and its host times start at once; once the timing has
// settled the stream asks for longer fragments, its thread wakes at most once per pace, and it hands on
// one batch per 30 ms or more, whatever the server's packets are, measuring its latency once per batch. Levels stay current to a tenth of a second, and what is still on its way when a
// recording stops stays well under the recorder's 0.25 s allowance.
class PulseCapture {
public:
    static constexpr std::chrono::milliseconds readyBound{3000};
    static constexpr pa_usec_t fragment = 20000;          // 20 ms per callback at first
    static constexpr pa_usec_t settledFragment = 50000;   // then 50 ms
    static constexpr pa_usec_t settledBatch = 30000;      // handed on once this much is readable
    // Below the settled fragment, so a server that sends what we ask for is read as it comes.
    static constexpr std::chrono::milliseconds settledPace{40};
    // Audio after the first timing update before the fragment grows: longer than the host-time
    // smoothing takes to follow the first measurements.
    static constexpr pa_usec_t settleAfter = 1000000;
    // Below the recorder's own discontinuity threshold (0.25 s), so its jumps still reach it.
    static constexpr double jumpSeconds = 0.2;
    // How long a stream on a null sink's monitor may stay without audio before the sink is woken.
    static constexpr pa_usec_t wakeAfter = 50000;

    // `nullSink`: the null sink whose monitor `source` records, when it does.
    PulseCapture(std::optional<std::string> server, std::string source, pa_sample_spec spec, pa_channel_map map,
                 const std::string& label, InputCallback callback, std::optional<std::string> nullSink = std::nullopt);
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
    static void timingSettled(pa_stream*, int, void* self);
    static void wakeDue(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
    static void sinkState(pa_context*, const pa_sink_info* info, int eol, void* self);
    // Under the loop lock, on its thread.
    std::optional<int64_t> measure(pa_stream* stream) const;
    void settle(pa_stream* stream);
    int64_t duration(size_t bytes) const;
    // Hands on the batch gathered so far, if any.
    void flush();
    // Stamps audio (a hole when `bytes` is null) whose first sample was measured at `measured`, and hands
    // it on unless it is a hole.
    void pass(const void* bytes, size_t size, std::optional<int64_t> measured);
    void disconnectLocked() noexcept;

    const std::optional<std::string> server_;
    const std::string source_;
    const pa_sample_spec spec_;
    const pa_channel_map map_;
    const InputCallback callback_;
    const std::optional<std::string> nullSink_;
    std::mutex mutex_;  // one start/stop/destroy at a time
    std::unique_ptr<PulseLoop> loop_;
    // Under the loop lock:
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    FragmentClock clock_;
    bool flowing_ = false;               // audio came since the stream started
    bool timed_ = false;                 // the timing describes the flowing stream
    uint64_t timedFrames_ = 0;           // frames handed on since then, until settled
    bool settled_ = false;               // long fragments asked for; readable audio gathered to a batch
    size_t batchBytes_ = 0;              // once settled: hand on when at least this much is readable
    std::vector<unsigned char> gathered_;  // the batch being gathered
    std::optional<int64_t> batchAt_;       // when its first sample was measured
    pa_time_event* wakeTimer_ = nullptr;
    pa_operation* waking_ = nullptr;     // the sink's resume, waited for before we disconnect
};

} // namespace morvaglint::recorder
