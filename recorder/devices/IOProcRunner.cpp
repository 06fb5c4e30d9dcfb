/*
 * Turns one device's input callback into mono AudioBatches. The constructor accepts only 32-bit
 * float linear PCM. start registers and starts a hardware callback that down-mixes each cycle,
 * stamps the valid host time and hands the batch on. release stops and destroys that callback.
 * procID_ is set only while a callback is registered, which makes release safe to repeat.
 */
#include "recorder/devices/IOProcRunner.h"

#include "recorder/devices/CA.h"

#include <algorithm>
#include <cstring>

namespace morvaglint::recorder {

namespace {
// A byte size that is not a multiple of four is truncated to whole floats.
std::size_t floatCount(const AudioBuffer& buffer) { return buffer.byteSize / sizeof(float); }
const float* samplesOf(const AudioBuffer& buffer) { return static_cast<const float*>(buffer.data); }

// Each frame's mean over the buffer's channels; the selected-buffer rule divides, the default rule
// multiplies by the reciprocal.
std::vector<float> frameMeans(const AudioBuffer& buffer, bool divide) {
    // A channel count of 0 is treated as 1.
    const std::size_t channels = std::max<uint32_t>(buffer.channels, 1);
    const std::size_t count = floatCount(buffer);
    // Fewer floats than one frame, or no data, yields an empty array, so the cycle delivers
    // nothing.
    if (!buffer.data || count < channels) return {};
    const float* in = samplesOf(buffer);
    // A trailing partial frame is dropped. For example, 7 floats at 2 channels give 3 frames.
    const std::size_t frames = count / channels;
    // Mono data is copied as is, with no division.
    if (channels == 1) return std::vector<float>(in, in + frames);
    std::vector<float> out(frames);
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += in[f * channels + c];
        // For example, frame (0.2, 0.4) gives 0.3 under either rule; only the float rounding path
        // differs.
        out[f] = divide ? sum / static_cast<float>(channels) : sum * scale;
    }
    return out;
}
} // namespace

std::vector<float> downmix(std::span<const AudioBuffer> buffers, int bufferIndex, bool nonInterleaved) {
    if (buffers.empty()) return {};
    if (bufferIndex >= 1) {
        // The index is capped. For example, index 5 with 3 buffers selects buffer 2.
        const auto index = std::min<std::size_t>(static_cast<std::size_t>(bufferIndex), buffers.size() - 1);
        return frameMeans(buffers[index], true);
    }
    if (nonInterleaved) {
        // Buffer 0's float count fixes the output length. Buffers without data or of another size
        // are skipped and do not count towards k.
        const std::size_t n = floatCount(buffers[0]);
        std::vector<float> out(n, 0.0f);
        int k = 0;
        for (const auto& buffer : buffers) {
            if (!buffer.data || floatCount(buffer) != n) continue;
            const float* in = samplesOf(buffer);
            for (std::size_t i = 0; i < n; ++i) out[i] += in[i];
            ++k;
        }
        // k counts the buffers actually summed. A single buffer is returned unscaled, and three
        // buffers are multiplied by 1/3.
        if (k >= 2) {
            const float scale = 1.0f / static_cast<float>(k);
            for (auto& s : out) s *= scale;
        }
        return out;
    }
    // An interleaved format averages the channels inside buffer 0 only.
    return frameMeans(buffers[0], false);
}

std::optional<uint64_t> validHostTime(const AudioTimeStamp& time) {
    // The stamp must carry the host-time flag and a nonzero value; either failing gives none.
    if ((time.flags & AudioTimeStamp::hostTimeValid) == 0 || time.hostTime == 0) return std::nullopt;
    return time.hostTime;
}

IOProcRunner::IOProcRunner(AudioHardware& hw, ObjectID device, StreamFormat format, std::string label)
    : hw_(hw), device_(device), format_(format), label_(std::move(label)) {
    // All three conditions must hold; otherwise the runner is never built and the error carries
    // status -1.
    if (format.formatID != StreamFormat::linearPCM || (format.formatFlags & StreamFormat::flagIsFloat) == 0 ||
        format.bitsPerChannel != 32) {
        throw CoreAudioError("unsupported stream format (need 32-bit float PCM, got flags " +
                                 std::to_string(format.formatFlags) + ", " + std::to_string(format.bitsPerChannel) +
                                 " bit)",
                             -1);
    }
}

void IOProcRunner::start(BatchCallback onBatch) {
    // The callback keeps its own copies: it reads nothing of the runner or its source.
    auto callback = [index = bufferIndex, nonInterleaved = format_.nonInterleaved(), rate = format_.sampleRate,
                     onBatch = std::move(onBatch)](std::span<const AudioBuffer> buffers, const AudioTimeStamp& time) {
        // bufferIndex and the format were copied when start ran, so changing bufferIndex
        // afterwards does not affect a running callback.
        auto samples = downmix(buffers, index, nonInterleaved);
        // Cycles that down-mix to nothing never reach onBatch.
        if (samples.empty()) return;
        onBatch(AudioBatch{std::move(samples), rate, validHostTime(time)});
    };
    auto created = hw_.createIOProc(device_, label_, std::move(callback));
    if (!created) throw CoreAudioError(hw_, "create IOProc", created.status());
    procID_ = *created;
    // A failed start destroys the just-created callback and clears procID_, so a later release
    // does nothing.
    if (const Status status = hw_.startDevice(device_, *procID_); status != 0) {
        hw_.destroyIOProc(device_, *procID_);
        procID_.reset();
        throw CoreAudioError(hw_, "start device", status);
    }
}

void IOProcRunner::release() {
    // No registered callback means nothing to do; the device is stopped before its callback is
    // destroyed.
    if (!procID_) return;
    hw_.stopDevice(device_, *procID_);
    hw_.destroyIOProc(device_, *procID_);
    procID_.reset();
}

} // namespace morvaglint::recorder
