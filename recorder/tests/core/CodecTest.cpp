/*
 * Tests the audio path that turns device samples into chunk files. SampleFIFO queues samples,
 * Resampler converts device rates to 48 kHz, and OpusChunkEncoder cuts the samples into 20 ms Opus
 * packets. Their error texts are checked too. The end-to-end tests send encoder packets through
 * OggOpusWriter as the session does, then decode the file with libopusfile to check the exact
 * sample count and the signal-to-noise ratio. The helpers sine, packetSamples, chunkFile, decode
 * and snr serve these tests.
 */
#include "recorder/core/Codec.h"

#include "recorder/core/Ogg.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opusfile.h>

#include <cmath>
#include <numbers>
#include <numeric>

using namespace morvaglint::recorder;

namespace {

// A half-amplitude sine with an optional starting phase.
std::vector<float> sine(double frequency, double rate, size_t count, double phase = 0) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * (double(i) / rate) + phase));
    return out;
}

// Duration of a packet as a standard decoder reads its TOC byte.
int64_t packetSamples(const OpusPacket& p) {
    // An empty packet counts as zero samples rather than being passed to libopus.
    return p.empty() ? 0 : opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), 48000);
}

int64_t totalSamples(const std::vector<OpusPacket>& packets) {
    return std::accumulate(packets.begin(), packets.end(), int64_t{0},
                           [](int64_t sum, const OpusPacket& p) { return sum + packetSamples(p); });
}

// A chunk file in memory, the way the session writes one: encoder packets through the Ogg writer.
Bytes chunkFile(const std::vector<float>& pcm48k) {
    OpusChunkEncoder encoder(48000, 32000);
    Bytes file;
    // Each finished Ogg page is appended to the in-memory file, and pre-skip comes from the
    // encoder.
    OggOpusWriter writer(newOggSerial(), encoder.preSkip(), 1, 48000, chunkVendor, {"MORVAGLINT_TRACK=local_mic"}, 50,
                         [&](ByteView page) { file.insert(file.end(), page.begin(), page.end()); });
    // Device-sized batches that do not line up with frames.
    for (size_t at = 0; at < pcm48k.size(); at += 441)
        for (const auto& p : encoder.encode(std::span(pcm48k).subspan(at, std::min<size_t>(441, pcm48k.size() - at))))
            writer.append(p);
    // finish drains the held samples and the look-ahead. The writer then gets framesIn, the true
    // input length, so a decoder can trim the file back to exactly the input.
    for (const auto& p : encoder.finish()) writer.append(p);
    writer.finish(encoder.framesIn());
    return file;
}

// Every sample libopusfile decodes from the file; empty when it cannot open it.
std::vector<float> decode(const Bytes& file, int64_t* pcmTotal = nullptr) {
    int error = 0;
    // op_free releases the handle on every return path. A null handle means the file could not be
    // opened.
    std::unique_ptr<OggOpusFile, decltype(&op_free)> of(op_open_memory(file.data(), file.size(), &error), op_free);
    if (!of) return {};
    // -1 asks for the total over all links of the stream.
    if (pcmTotal) *pcmTotal = op_pcm_total(of.get(), -1);
    // 5,760 samples is 120 ms at 48 kHz, the longest Opus packet, so one read never needs more
    // room.
    std::vector<float> out, buffer(5760);
    // The stream is mono, so the count returned is also the number of floats. The loop stops at
    // the end (0) or on an error (negative).
    for (int n; (n = op_read_float(of.get(), buffer.data(), int(buffer.size()), nullptr)) > 0;)
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    return out;
}

// Signal-to-noise ratio in dB of decoded against reference, over the middle of both.
double snr(const std::vector<float>& reference, const std::vector<float>& decoded) {
    double signal = 0, noise = 0;
    const size_t n = std::min(reference.size(), decoded.size());
    // A tenth at each end is skipped, leaving out the codec's start-up and tail.
    for (size_t i = n / 10; i < n - n / 10; ++i) {
        signal += double(reference[i]) * reference[i];
        noise += (double(decoded[i]) - reference[i]) * (double(decoded[i]) - reference[i]);
    }
    // The floor on noise keeps identical signals from dividing by zero.
    return 10 * std::log10(signal / std::max(noise, 1e-30));
}

// Returns the CodecError text, or "(no error)" if f returns normally. Other exceptions pass
// through.
template <class F> std::string codecErrorText(F&& f) {
    try {
        f();
    } catch (const CodecError& e) {
        return e.description();
    }
    return "(no error)";
}

} // namespace

TEST(SampleFIFO, PopsOldestFirstAndNeverMoreThanQueued) {
    SampleFIFO fifo;
    EXPECT_TRUE(fifo.pop(10).empty());
    const std::vector<float> in{1, 2, 3, 4, 5};
    fifo.push(in);
    // pop gives at most the number asked for, taking the oldest samples first.
    auto first = fifo.pop(2);
    EXPECT_EQ(std::vector<float>(first.begin(), first.end()), (std::vector<float>{1, 2}));
    auto rest = fifo.pop(100);
    EXPECT_EQ(std::vector<float>(rest.begin(), rest.end()), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(fifo.readable(), 0u);
    EXPECT_TRUE(fifo.pop(1).empty());
}

// As these cases show, a push drops the consumed samples only when more than 65,536 were consumed
// and they are more than half of what is stored. After that, start is 0 and stored holds just the
// unread samples.
TEST(SampleFIFO, DropsConsumedSamplesOnlyWhenManyAndMostOfTheBuffer) {
    struct Case {
        size_t stored, consumed;
        bool compacts;
    };
    const Case cases[] = {
        {100000, 70000, true},   // consumed > 65,536 and more than half
        {150000, 70000, false},  // not more than half
        {140000, 70000, false},  // exactly half
        {65536 + 10, 65536, false},  // not over the threshold
    };
    for (const Case& c : cases) {
        SampleFIFO fifo;
        std::vector<float> in(c.stored);
        std::iota(in.begin(), in.end(), 0.0f);
        fifo.push(in);
        // The pop only moves the read position, and any compaction shows after the next push.
        fifo.pop(c.consumed);
        const float next = 1e9f;
        fifo.push(std::span<const float>(&next, 1));
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(fifo.start(), c.compacts ? 0u : c.consumed);
        EXPECT_EQ(fifo.stored(), c.compacts ? c.stored - c.consumed + 1 : c.stored + 1);
        // The readable samples are the same either way.
        ASSERT_EQ(fifo.readable(), c.stored - c.consumed + 1);
        auto out = fifo.pop(fifo.readable());
        // The input counts up from 0, so the first unread sample equals the number consumed.
        EXPECT_EQ(out.front(), static_cast<float>(c.consumed));
        EXPECT_EQ(out.back(), next);
    }
}

TEST(OpusChunkEncoder, OffersOnlyWholeFramesUntilFinish) {
    OpusChunkEncoder encoder(48000, 32000);
    EXPECT_EQ(encoder.preSkip(), 312);
    // 960 samples is 20 ms at 48 kHz.
    EXPECT_EQ(encoder.frameSamples(), 960);

    // 959 samples is one short of a frame, so nothing is encoded yet.
    EXPECT_TRUE(encoder.encode(sine(440, 48000, 959)).empty());
    EXPECT_EQ(encoder.framesIn(), 959);
    auto packets = encoder.encode(sine(440, 48000, 1041));  // 2,000 in all: two frames, 80 kept
    EXPECT_EQ(encoder.framesIn(), 2000);
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& p : packets) EXPECT_EQ(packetSamples(p), 960);

    // The rest and the look-ahead: ceil((2000 + 312) / 960) frames in all.
    auto tail = encoder.finish();
    // (2,000 + 312)/960 is about 2.41, so three frames in all. Two are already out, which leaves
    // one packet for finish.
    EXPECT_EQ(tail.size(), 1u);
    packets.insert(packets.end(), tail.begin(), tail.end());
    EXPECT_EQ(totalSamples(packets), 3 * 960);
    for (const auto& p : packets) EXPECT_LE(p.size(), OpusChunkEncoder::maxPacketBytes);
}

TEST(OpusChunkEncoder, FlushCoversInputPlusLookAhead) {
    // In samples -> packets at finish: enough frames that a decoder keeps every input sample after pre-skip.
    const std::pair<size_t, size_t> cases[] = {
        {0, 0}, {1, 1}, {647, 1}, {648, 1}, {649, 2}, {960, 2}, {1440000, 1501},
    };
    for (auto [in, expectedPackets] : cases) {
        SCOPED_TRACE(in);
        OpusChunkEncoder encoder(48000, 32000);
        std::vector<OpusPacket> packets;
        const auto pcm = sine(300, 48000, in);
        // The input goes in 4,410-sample batches, which do not line up with 960-sample frames.
        for (size_t at = 0; at < in; at += 4410) {
            auto part = encoder.encode(std::span(pcm).subspan(at, std::min<size_t>(4410, in - at)));
            packets.insert(packets.end(), part.begin(), part.end());
        }
        auto tail = encoder.finish();
        packets.insert(packets.end(), tail.begin(), tail.end());
        EXPECT_EQ(packets.size(), expectedPackets);
        EXPECT_EQ(encoder.framesIn(), static_cast<int64_t>(in));
        if (in > 0) {
            // Enough samples leave the decoder that, after it drops pre-skip, every input sample
            // remains.
            EXPECT_GE(totalSamples(packets), static_cast<int64_t>(in) + encoder.preSkip());
        }
    }
}

TEST(OpusChunkEncoder, RefusesUseAfterFinish) {
    OpusChunkEncoder encoder(48000, 32000);
    encoder.encode(sine(440, 48000, 100));
    encoder.finish();
    // Once finished, the encoder throws logic_error on either call.
    EXPECT_THROW(encoder.encode(sine(440, 48000, 960)), std::logic_error);
    EXPECT_THROW(encoder.finish(), std::logic_error);
}

TEST(OpusChunkEncoder, ZeroLookAheadFallsBackTo312) {
    // A look-ahead of 0 is replaced by 312, and any other value is used as given.
    EXPECT_EQ(OpusChunkEncoder::preSkipFor(0), 312);
    EXPECT_EQ(OpusChunkEncoder::preSkipFor(120), 120);
}

TEST(OpusChunkEncoder, ErrorTexts) {
    // A zero or NaN rate counts as no PCM format. The encoder accepts 48,000 Hz but fails to set
    // up at 44,100 Hz, and its second argument cannot be 0.
    EXPECT_EQ(codecErrorText([] { OpusChunkEncoder(0, 32000); }), "no PCM format");
    EXPECT_EQ(codecErrorText([] { OpusChunkEncoder(NAN, 32000); }), "no PCM format");
    EXPECT_EQ(codecErrorText([] { OpusChunkEncoder(44100, 32000); }), "the system has no Opus encoder");
    EXPECT_EQ(codecErrorText([] { OpusChunkEncoder(48000, 0); }), "the system has no Opus encoder");
    EXPECT_EQ(CodecError::opusEncode(opus_strerror(OPUS_BUFFER_TOO_SMALL)).description(),
              "Opus encode: buffer too small");
    // A null or empty message falls back to the word "error".
    EXPECT_EQ(CodecError::opusEncode(nullptr).description(), "Opus encode: error");
    EXPECT_EQ(CodecError::opusEncode("").description(), "Opus encode: error");
}

TEST(Resampler, OutputCapacity) {
    // Small inputs get at least 1,024 samples of room. One second from 44.1 kHz to 48 kHz gets
    // 48,000 plus 256. 10⁹ samples from 8 kHz to 48 kHz would be 6·10⁹, which is capped at 2³² −
    // 1.
    EXPECT_EQ(Resampler::outputCapacity(44100, 48000, 0), 1024u);
    EXPECT_EQ(Resampler::outputCapacity(44100, 48000, 441), 1024u);
    EXPECT_EQ(Resampler::outputCapacity(44100, 48000, 44100), 48256u);
    EXPECT_EQ(Resampler::outputCapacity(8000, 48000, 1000000000), 4294967295u);
}

TEST(Resampler, ErrorTexts) {
    // Rates are printed with one decimal, and NaN prints as "nan".
    EXPECT_EQ(codecErrorText([] { Resampler(0, 48000); }), "no resampler 0.0 -> 48000.0");
    EXPECT_EQ(codecErrorText([] { Resampler(44100, -48000); }), "no resampler 44100.0 -> -48000.0");
    EXPECT_EQ(codecErrorText([] { Resampler(NAN, 48000); }), "no resampler nan -> 48000.0");
    EXPECT_EQ(CodecError::noResampler(44100, 48000).description(), "no resampler 44100.0 -> 48000.0");
    EXPECT_EQ(CodecError::resample("invalid input").description(), "resample: invalid input");
    EXPECT_EQ(CodecError::resample(nullptr).description(), "resample: error");
}

TEST(Resampler, ConvertsRateAndKeepsTheSignal) {
    // A second of 1 kHz in device-sized batches, then the flush: a second of 1 kHz at the new rate.
    const std::pair<double, double> rates[] = {{44100, 48000}, {16000, 48000}, {96000, 48000}, {48000, 48000}};
    for (auto [from, to] : rates) {
        SCOPED_TRACE(from);
        Resampler resampler(from, to);
        EXPECT_EQ(resampler.fromRate(), from);
        EXPECT_EQ(resampler.toRate(), to);
        const auto in = sine(1000, from, static_cast<size_t>(from));
        std::vector<float> out;
        // Batches of rate/100 samples are 10 ms of audio, the size a device delivers.
        const size_t batch = static_cast<size_t>(from / 100);
        for (size_t at = 0; at < in.size(); at += batch) {
            auto part = resampler.process(std::span(in).subspan(at, std::min(batch, in.size() - at)));
            out.insert(out.end(), part.begin(), part.end());
        }
        auto tail = resampler.flush();
        out.insert(out.end(), tail.begin(), tail.end());
        // One second in gives one second out at the new rate, within a sample.
        EXPECT_NEAR(double(out.size()), to, 1.0);

        const auto ideal = sine(1000, to, out.size());
        double error = 0;
        // 10 ms at each end is left out, where the filter has not settled.
        const size_t edge = static_cast<size_t>(to / 100);  // filter edges at both ends
        for (size_t i = edge; i + edge < out.size(); ++i) error = std::max(error, double(std::fabs(out[i] - ideal[i])));
        EXPECT_LT(error, 1e-3);
    }
}

TEST(Resampler, FlushOfAnEmptyQueueEndsCleanly) {
    Resampler fresh(44100, 48000);
    // Flushing a resampler that was never fed gives nothing. After any flush, the resampler throws
    // on both process and flush.
    EXPECT_TRUE(fresh.flush().empty());
    EXPECT_THROW(fresh.process(sine(1, 44100, 10)), std::logic_error);
    EXPECT_THROW(fresh.flush(), std::logic_error);

    // After all queued input was taken, the flush still delivers the filter's tail.
    Resampler used(44100, 48000);
    auto first = used.process(sine(1000, 44100, 4410));
    auto tail = used.flush();
    EXPECT_FALSE(tail.empty());
    // 4,410 samples at 44.1 kHz is 0.1 s, which is 4,800 samples at 48 kHz, and only the two parts
    // together reach it.
    EXPECT_NEAR(double(first.size() + tail.size()), 4800, 1);
}

TEST(OpusChunkEncoder, ChunkFilesDecodeToExactlyTheirInput) {
    // 1,440,000 samples is 30 s at 48 kHz. The shorter cases are two frames plus 80, one exact
    // frame, and a single sample.
    const size_t lengths[] = {1440000, 2000, 960, 1};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const auto pcm = sine(440, 48000, length);
        int64_t total = -1;
        const auto decoded = decode(chunkFile(pcm), &total);
        // The file's own length equals the input, so pre-skip and the end trim are both exact.
        EXPECT_EQ(total, static_cast<int64_t>(length));
        ASSERT_EQ(decoded.size(), length);
        // The SNR is checked only from one second up, where the edges skipped by snr are a small
        // part of the signal.
        if (length >= 48000) {
            EXPECT_GT(snr(pcm, decoded), 15);
        }
    }
}

TEST(Resampler, DeviceRateAudioBecomesAPlayableChunk) {
    // Two seconds at 44.1 kHz in 10 ms batches, resampled and encoded as the session does it.
    const auto in = sine(1000, 44100, 88200);
    Resampler resampler(44100, 48000);
    std::vector<float> pcm48k;
    for (size_t at = 0; at < in.size(); at += 441) {
        auto part = resampler.process(std::span(in).subspan(at, 441));
        pcm48k.insert(pcm48k.end(), part.begin(), part.end());
    }
    auto tail = resampler.flush();
    pcm48k.insert(pcm48k.end(), tail.begin(), tail.end());
    // Resampling with the flush gives exactly 2 s at 48 kHz.
    ASSERT_EQ(pcm48k.size(), 96000u);

    int64_t total = -1;
    const auto decoded = decode(chunkFile(pcm48k), &total);
    EXPECT_EQ(total, 96000);
    // The reference is the ideal 1 kHz tone at 48 kHz, so the check covers the resampling and the
    // encoding together.
    EXPECT_GT(snr(sine(1000, 48000, 96000), decoded), 15);
}
