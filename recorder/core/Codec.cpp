/*
 * Wraps libopus and libsoxr in streaming objects that queue input in a SampleFIFO and convert only
 * what is complete. OpusChunkEncoder emits 20 ms frames as samples arrive. On finish it pads the
 * remainder with silence until the encoded length covers the input plus the pre-skip. Resampler
 * feeds everything queued to soxr and drops only what soxr reports as consumed; on flush it
 * signals end of input until the filter's tail is out. Both throw std::logic_error once finished.
 */
#include "recorder/core/Codec.h"

#include "recorder/core/Format.h"

#include <opus/opus.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvaglint::recorder {

CodecError CodecError::opusEncode(const char* detail) {
    // A null or empty library message reads as "error".
    return CodecError(std::string("Opus encode: ") + (detail && *detail ? detail : "error"));
}

CodecError CodecError::resample(const char* detail) {
    return CodecError(std::string("resample: ") + (detail && *detail ? detail : "error"));
}

CodecError CodecError::noResampler(double from, double to) {
    return CodecError("no resampler " + formatDouble(from) + " -> " + formatDouble(to));
}

void SampleFIFO::push(std::span<const float> samples) {
    // Compacts only when more than compactAfter samples are consumed and they make up over half
    // the buffer. For example, start 70000 in a buffer of 100000 compacts, since 100000 < 140000.
    // Pops stay cheap and memory stays bounded.
    if (start_ > compactAfter && buf_.size() < 2 * start_) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), samples.begin(), samples.end());
}

std::span<const float> SampleFIFO::pop(size_t maxCount) {
    // The span views the buffer itself, so nothing is copied.
    size_t n = std::min(maxCount, readable());
    std::span<const float> out(buf_.data() + start_, n);
    start_ += n;
    return out;
}

// Clamped to readable, so dropping too much cannot move the start past the end.
void SampleFIFO::drop(size_t count) { start_ += std::min(count, readable()); }

// ---- Opus

struct OpusChunkEncoder::State {
    OpusEncoder* encoder = nullptr;
    ~State() {
        if (encoder) opus_encoder_destroy(encoder);
    }
};

OpusChunkEncoder::OpusChunkEncoder(double sampleRate, int bitrate) : state_(std::make_unique<State>()) {
    // Rejects rates that an opus_int32 cannot hold before the cast.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate > std::numeric_limits<opus_int32>::max())
        throw CodecError("no PCM format");
    const auto rate = static_cast<opus_int32>(sampleRate);
    int err = OPUS_OK;
    // Only a whole-number rate reaches libopus. A fractional one such as 44100.5 leaves the
    // encoder null and throws.
    if (rate == sampleRate) state_->encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &err);
    if (!state_->encoder || err != OPUS_OK) throw CodecError("the system has no Opus encoder");
    if (opus_encoder_ctl(state_->encoder, OPUS_SET_BITRATE(bitrate)) != OPUS_OK)
        throw CodecError("the system has no Opus encoder");
    opus_int32 lookahead = 0;
    if (opus_encoder_ctl(state_->encoder, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) lookahead = 0;
    // The look-ahead is counted at the encoder's rate; OpusHead wants 48 kHz samples.
    preSkip_ = preSkipFor(static_cast<int>(int64_t(lookahead) * 48000 / rate));
    // 20 ms frames: 48000 / 50 = 960 samples.
    frameSamples_ = rate / 50;
}

OpusChunkEncoder::~OpusChunkEncoder() = default;

std::vector<OpusPacket> OpusChunkEncoder::encode(std::span<const float> samples) {
    if (done_) throw std::logic_error("OpusChunkEncoder used after finish()");
    fifo_.push(samples);
    framesIn_ += static_cast<int64_t>(samples.size());
    return drain(false);
}

std::vector<OpusPacket> OpusChunkEncoder::finish() {
    if (done_) throw std::logic_error("OpusChunkEncoder finished twice");
    // Set before draining, so a finish that throws still blocks further use.
    done_ = true;
    return drain(true);
}

OpusPacket OpusChunkEncoder::encodeFrame(const float* pcm) {
    OpusPacket packet(maxPacketBytes);
    const opus_int32 n = opus_encode_float(state_->encoder, pcm, frameSamples_, packet.data(),
                                           static_cast<opus_int32>(packet.size()));
    if (n < 0) throw CodecError::opusEncode(opus_strerror(n));
    packet.resize(static_cast<size_t>(n));
    // Counts every sample fed to libopus, silent padding included; the final padding loop compares
    // against it.
    framesEncoded_ += frameSamples_;
    return packet;
}

std::vector<OpusPacket> OpusChunkEncoder::drain(bool final) {
    std::vector<OpusPacket> packets;
    const auto frame = static_cast<size_t>(frameSamples_);
    while (fifo_.readable() >= frame) packets.push_back(encodeFrame(fifo_.pop(frame).data()));
    // Only the final drain pads. An encoder that never got samples gives no packets at finish.
    if (!final || framesIn_ == 0) return packets;

    // The decoder drops preSkip samples from the front, so the packets must reach framesIn + preSkip or
    // the chunk would play short of its span by the look-ahead.
    std::vector<float> pcm(frame, 0.0f);
    // After the loop fewer than a frame remains, so this takes every leftover sample.
    auto rest = fifo_.pop(frame);
    std::copy(rest.begin(), rest.end(), pcm.begin());
    if (!rest.empty()) packets.push_back(encodeFrame(pcm.data()));
    // Silent frames follow until the packets cover input plus pre-skip. With 1000 samples in and
    // pre-skip 312: one full frame, then the 40 leftovers padded to a frame, giving 1920, which is
    // at least 1312, so no more.
    std::fill(pcm.begin(), pcm.end(), 0.0f);
    while (framesEncoded_ < framesIn_ + preSkip_) packets.push_back(encodeFrame(pcm.data()));
    return packets;
}

// ---- Resampling

struct Resampler::State {
    soxr_t soxr = nullptr;
    std::vector<float> output;
    ~State() {
        if (soxr) soxr_delete(soxr);
    }
};

Resampler::Resampler(double from, double to) : state_(std::make_unique<State>()), fromRate_(from), toRate_(to) {
    if (!std::isfinite(from) || !std::isfinite(to) || from <= 0 || to <= 0) throw CodecError::noResampler(from, to);
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One channel with float input and output at soxr's high quality.
    state_->soxr = soxr_create(from, to, 1, &err, &io, &quality, nullptr);
    if (err || !state_->soxr) throw CodecError::noResampler(from, to);
}

Resampler::~Resampler() = default;

size_t Resampler::outputCapacity(double from, double to, size_t queued) {
    constexpr double limit = 4294967295.0;
    // For example, 44100 to 48000 Hz with 4410 queued expects 4800 and gets 5056 of room. The
    // result is capped at 2^32-1.
    const double expected = std::floor(to * static_cast<double>(queued) / from);
    const double capacity = std::max(expected + 256, 1024.0);
    return static_cast<size_t>(std::min(capacity, limit));
}

std::vector<float> Resampler::process(std::span<const float> samples) {
    if (flushed_) throw std::logic_error("Resampler used after flush()");
    fifo_.push(samples);
    return drain(false);
}

std::vector<float> Resampler::flush() {
    if (flushed_) throw std::logic_error("Resampler flushed twice");
    // Set before draining, so a failed flush still blocks reuse.
    flushed_ = true;
    return drain(true);
}

std::vector<float> Resampler::drain(bool final) {
    std::vector<float> result;
    for (;;) {
        // Peeked rather than popped, because soxr may take only part of the input.
        auto input = fifo_.peek();
        const size_t capacity = outputCapacity(fromRate_, toRate_, input.size());
        // Reused between calls: the converter writes it whole, so it need not be cleared.
        if (state_->output.size() < capacity) state_->output.resize(capacity);
        size_t used = 0, made = 0;
        // A null input tells the converter that the input has ended, so it delivers its tail.
        const bool ending = final && input.empty();
        if (soxr_error_t err = soxr_process(state_->soxr, ending ? nullptr : input.data(), input.size(), &used,
                                            state_->output.data(), capacity, &made))
            throw CodecError::resample(err);
        fifo_.drop(used);
        result.insert(result.end(), state_->output.begin(), state_->output.begin() + static_cast<std::ptrdiff_t>(made));
        if (ending) {
            // End-of-input calls repeat until soxr produces nothing more.
            if (made == 0) return result;
            continue;
        }
        // Neither consumed nor produced anything: no further call can make progress.
        const bool stuck = used == 0 && made == 0;
        // Input remains and the last call made progress, so try again.
        if (fifo_.readable() > 0 && !stuck) continue;
        // A full output buffer may mean soxr holds more output.
        if (made == capacity) continue;
        if (stuck && final) throw CodecError::resample(nullptr);
        // A non-final drain stops here. A final drain with all input taken loops once more, now
        // with empty input, and takes the ending branch.
        if (!final) return result;
    }
}

} // namespace morvaglint::recorder
