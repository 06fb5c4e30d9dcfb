#include "recorder/devices/audio/pulse/PulseCapture.h"

#include "recorder/core/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace morvaglint::recorder {

std::optional<int64_t> FragmentClock::stamp(std::optional<int64_t> measured, int64_t duration) {
    if (measured) {
        if (!next_ || std::abs(*measured - *next_) > jump_) {
            next_ = measured;
        } else {
            // Back by at most a quarter of the previous fragment, so a long fragment after a short one
            // never starts before it.
            *next_ += std::clamp((*measured - *next_) / 32, -lastDuration_ / 4, duration / 4);
        }
    }
    std::optional<int64_t> at = next_;
    if (next_) *next_ += duration;
    lastDuration_ = duration;
    return at;
}

PulseCapture::PulseCapture(std::optional<std::string> server, std::string source, pa_sample_spec spec,
                           pa_channel_map map, const std::string& label, InputCallback callback,
                           std::optional<std::string> nullSink)
    : server_(std::move(server)),
      source_(std::move(source)),
      spec_(spec),
      map_(map),
      callback_(std::move(callback)),
      nullSink_(std::move(nullSink)),
      loop_(std::make_unique<PulseLoop>(label)),
      clock_(Timebase::current().ticks(jumpSeconds)) {}

PulseCapture::~PulseCapture() { destroy(); }

void PulseCapture::signalLoop(pa_stream*, void* loop) { static_cast<PulseLoop*>(loop)->signal(); }

void PulseCapture::contextSignal(pa_context*, void* loop) { static_cast<PulseLoop*>(loop)->signal(); }

Status PulseCapture::start() {
    std::lock_guard guard(mutex_);
    if (!loop_) return PA_ERR_BADSTATE;
    PulseLoop::Lock lock(*loop_);
    if (stream_) return 0;
    clock_.reset();
    flowing_ = false;
    timed_ = false;
    timedFrames_ = 0;
    settled_ = false;
    batchBytes_ = 0;
    gathered_.clear();
    batchAt_.reset();
    loop_->setPace(std::chrono::milliseconds(0));
    const auto deadline = std::chrono::steady_clock::now() + readyBound;
    auto remaining = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    auto failure = [&](bool answered) {
        int error = answered ? pa_context_errno(context_) : PA_ERR_TIMEOUT;
        return error ? error : PA_ERR_UNKNOWN;
    };

    int error = 0;
    context_ = newContext(*loop_);
    pa_context_set_state_callback(context_, contextSignal, loop_.get());
    if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = failure(true);
    } else {
        pa_context* c = context_;
        bool answered = loop_->wait(c, remaining(), [c] {
            auto state = pa_context_get_state(c);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (pa_context_get_state(c) != PA_CONTEXT_READY) error = failure(answered);
    }
    if (!error) {
        stream_ = pa_stream_new(context_, "Morvaglint capture", &spec_, &map_);
        if (!stream_) error = failure(true);
    }
    if (!error) {
        pa_stream_set_state_callback(stream_, signalLoop, loop_.get());
        pa_stream_set_read_callback(stream_, readable, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment, &spec_));
        // A stream that followed a device move would record the wrong device with no gap; without moves the
        // stream ends with its device and the recorder rebuilds. Not monotonic: a corrected timing shows at
        // once instead of holding the latency wrong until the stream catches up; FragmentClock smooths.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC |
                                                          PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
            error = failure(true);
        } else {
            pa_stream* s = stream_;
            bool answered = loop_->wait(context_, remaining(), [s] {
                auto state = pa_stream_get_state(s);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            });
            if (pa_stream_get_state(s) != PA_STREAM_READY) error = failure(answered);
        }
    }
    if (!error && nullSink_) wakeTimer_ = pa_context_rttime_new(context_, pa_rtclock_now() + wakeAfter, wakeDue, this);
    if (error) disconnectLocked();
    return error;
}

void PulseCapture::timingSettled(pa_stream*, int, void* data) {
    // A failed update leaves the timing the stream has; it is still better than none.
    static_cast<PulseCapture*>(data)->timed_ = true;
}

void PulseCapture::wakeDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    api->time_free(event);
    self->wakeTimer_ = nullptr;
    if (self->flowing_ || !self->context_) return;
    // Only a sink that runs: one suspended on purpose stays so.
    if (pa_operation* op = pa_context_get_sink_info_by_name(self->context_, self->nullSink_->c_str(), sinkState, self))
        pa_operation_unref(op);
}

void PulseCapture::sinkState(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    if (eol != 0 || !info || self->flowing_ || self->waking_ || !PA_SINK_IS_OPENED(info->state)) return;
    if (pa_operation* op = pa_context_suspend_sink_by_name(context, info->name, 1, nullptr, nullptr)) {
        pa_operation_unref(op);
        self->waking_ = pa_context_suspend_sink_by_name(context, info->name, 0, nullptr, nullptr);
        auto signal = [](pa_operation*, void* loop) { static_cast<PulseLoop*>(loop)->signal(); };
        if (self->waking_) pa_operation_set_state_callback(self->waking_, signal, self->loop_.get());
    }
}

std::optional<int64_t> PulseCapture::measure(pa_stream* stream) const {
    // The stream's latency is the age of the oldest unread sample: it was captured `latency` ago. Before
    // the first timing update of the flowing stream there is no latency, hence no host time.
    pa_usec_t latency = 0;
    int negative = 0;
    if (!timed_ || pa_stream_get_latency(stream, &latency, &negative) != 0) return std::nullopt;
    const int64_t age = Timebase::current().ticks(static_cast<double>(latency) / 1e6);
    return static_cast<int64_t>(absoluteTime()) + (negative ? age : -age);
}

void PulseCapture::readable(pa_stream* stream, size_t readableBytes, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    if (!self->flowing_) {
        self->flowing_ = true;
        pa_operation* op = pa_stream_update_timing_info(stream, timingSettled, self);
        if (op) pa_operation_unref(op);
        else self->timed_ = true;  // no fresher timing to wait for
    }
    // The time of the oldest unread sample, measured once when first needed and then moved past what
    // is read: a settled stream measures only when a batch begins.
    std::optional<int64_t> measured;
    bool taken = false;
    auto oldest = [&] {
        if (!taken) measured = self->measure(stream);
        taken = true;
        return measured;
    };
    const bool timed = self->timed_;
    // Exactly what libpulse said is readable: no peek that would find nothing. Read at once, so the
    // server's blocks go back to it; a settled stream copies them into its batch.
    for (size_t left = readableBytes; left > 0;) {
        const void* bytes = nullptr;
        size_t size = 0;
        if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
        if (!bytes) {
            // A hole (no data) is dropped; the time still moves past it.
            self->flush();
            self->pass(nullptr, size, oldest());
        } else if (!self->settled_) {
            self->pass(bytes, size, oldest());
        } else {
            if (self->gathered_.empty()) self->batchAt_ = oldest();
            const auto* first = static_cast<const unsigned char*>(bytes);
            self->gathered_.insert(self->gathered_.end(), first, first + size);
            if (self->gathered_.size() >= self->batchBytes_) self->flush();
        }
        if (taken && measured) *measured += self->duration(size);
        pa_stream_drop(stream);
        left -= std::min(left, size);
    }
    if (!self->settled_ && timed &&
        self->timedFrames_ >= static_cast<uint64_t>(self->spec_.rate) * settleAfter / PA_USEC_PER_SEC) {
        self->settle(stream);
    }
}

void PulseCapture::settle(pa_stream* stream) {
    settled_ = true;
    batchBytes_ = pa_usec_to_bytes(settledBatch, &spec_);
    gathered_.reserve(2 * pa_usec_to_bytes(settledFragment, &spec_));
    loop_->setPace(settledPace);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(settledFragment, &spec_));
    // Refused or not, batches are gathered: the server may still send short packets for other streams.
    if (pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

int64_t PulseCapture::duration(size_t bytes) const {
    const size_t frames = bytes / pa_frame_size(&spec_);
    return Timebase::current().ticks(static_cast<double>(frames) / spec_.rate);
}

void PulseCapture::flush() {
    if (gathered_.empty()) return;
    pass(gathered_.data(), gathered_.size(), batchAt_);
    gathered_.clear();
}

void PulseCapture::pass(const void* bytes, size_t size, std::optional<int64_t> measured) {
    const std::optional<int64_t> at = clock_.stamp(measured, duration(size));
    if (bytes) {
        const AudioBuffer buffer{spec_.channels, static_cast<uint32_t>(size), bytes};
        AudioTimeStamp time;
        if (at && *at > 0) time = {static_cast<uint64_t>(*at), AudioTimeStamp::hostTimeValid};
        callback_(std::span<const AudioBuffer>(&buffer, 1), time);
    }
    if (measured && !settled_) timedFrames_ += size / pa_frame_size(&spec_);
}

void PulseCapture::disconnectLocked() noexcept {
    if (wakeTimer_) {
        loop_->api()->time_free(wakeTimer_);
        wakeTimer_ = nullptr;
    }
    if (waking_) {
        // A sink left suspended would silence every stream on it.
        pa_operation* op = waking_;
        if (!loop_->inLoopThread() && context_)
            loop_->wait(context_, readyBound, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_unref(op);
        waking_ = nullptr;
    }
    if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

void PulseCapture::stop() {
    std::lock_guard guard(mutex_);
    if (!loop_) return;
    PulseLoop::Lock lock(*loop_);
    disconnectLocked();
}

void PulseCapture::destroy() {
    std::lock_guard guard(mutex_);
    if (!loop_) return;
    {
        PulseLoop::Lock lock(*loop_);
        disconnectLocked();
    }
    loop_.reset();
}

} // namespace morvaglint::recorder
