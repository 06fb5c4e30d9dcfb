#pragma once
// Streaming converters on the audio path: device rate to 48 kHz, and 48 kHz PCM to Opus packets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvaglint::recorder {

class CodecError : public std::runtime_error {
public:
    explicit CodecError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }

    // "Opus encode: <detail>", "resample: <detail>", or "...: error" when the library gave no text.
    static CodecError opusEncode(const char* detail);
    static CodecError resample(const char* detail);
    // "no resampler 44100.0 -> 48000.0"
    static CodecError noResampler(double from, double to);
};

// One standard Opus packet; its TOC byte gives its duration.
using OpusPacket = std::vector<std::uint8_t>;

// Input queue of mono float samples. Consumed samples are dropped lazily, so a pop never moves memory.
// One owner, any thread.
class SampleFIFO {
public:
    static constexpr size_t compactAfter = 65536;

    void push(std::span<const float> samples);
    // Up to maxCount of the oldest readable samples (empty when none); valid until the next push.
    std::span<const float> pop(size_t maxCount);
    // Every readable sample, left queued until drop(); for converters that report how much they took.
    std::span<const float> peek() const { return {buf_.data() + start_, readable()}; }
    void drop(size_t count);

    size_t readable() const { return buf_.size() - start_; }
    // Samples held, consumed ones at the front included.
    size_t stored() const { return buf_.size(); }
    size_t start() const { return start_; }

private:
    std::vector<float> buf_;
    size_t start_ = 0;
};

// Turns one chunk's 48 kHz samples into Opus packets (libopus, 20 ms frames, VBR).
// One owner, any thread; made per chunk file and dropped after finish().
class OpusChunkEncoder {
public:
    static constexpr int fallbackPreSkip = 312;
    static constexpr size_t maxPacketBytes = 1500;

    // Throws CodecError "the system has no Opus encoder" when libopus refuses the settings.
    OpusChunkEncoder(double sampleRate, int bitrate);
    ~OpusChunkEncoder();
    OpusChunkEncoder(const OpusChunkEncoder&) = delete;
    OpusChunkEncoder& operator=(const OpusChunkEncoder&) = delete;

    // Encodes whole frames only; the rest waits for more input or finish(). Throws CodecError.
    std::vector<OpusPacket> encode(std::span<const float> samples);
    // Encodes the partial last frame and flushes the look-ahead, so the packets cover framesIn() + preSkip().
    // Throws CodecError. Afterwards, also after a failure, encode() and finish() throw std::logic_error.
    std::vector<OpusPacket> finish();

    // The encoder's look-ahead in 48 kHz samples, for the chunk's OpusHead.
    int preSkip() const { return preSkip_; }
    // Samples given to encode() so far.
    int64_t framesIn() const { return framesIn_; }
    int frameSamples() const { return frameSamples_; }

    static int preSkipFor(int lookahead) { return lookahead > 0 ? lookahead : fallbackPreSkip; }

private:
    std::vector<OpusPacket> drain(bool final);
    OpusPacket encodeFrame(const float* pcm);

    struct State;
    std::unique_ptr<State> state_;
    int preSkip_ = fallbackPreSkip;
    int frameSamples_ = 960;
    int64_t framesIn_ = 0;
    int64_t framesEncoded_ = 0;
    SampleFIFO fifo_;
    bool done_ = false;
};

// Streaming high-quality rate converter (libsoxr). One owner, any thread; made per segment.
class Resampler {
public:
    // Throws CodecError "no resampler <from> -> <to>" when the rates cannot be converted.
    Resampler(double from, double to);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Throws CodecError "resample: ...".
    std::vector<float> process(std::span<const float> samples);
    // Ends the input and returns everything left, the filter's tail included. Throws CodecError.
    // The resampler takes no input afterwards (std::logic_error).
    std::vector<float> flush();

    double fromRate() const { return fromRate_; }
    double toRate() const { return toRate_; }

    // Output room for one conversion of `queued` input samples: expected output + 256, at least 1,024.
    static size_t outputCapacity(double from, double to, size_t queued);

private:
    std::vector<float> drain(bool final);

    struct State;
    std::unique_ptr<State> state_;
    double fromRate_;
    double toRate_;
    SampleFIFO fifo_;
    bool flushed_ = false;
};

} // namespace morvaglint::recorder
