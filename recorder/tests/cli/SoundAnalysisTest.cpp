/*
 * Tests toneWAV, which writes a mono 16-bit test tone, and SoundAnalysis, which cuts each track's
 * sample batches into 0.1-second windows. For each window it records the RMS level and the 1 kHz
 * tone level in dB, a flag for all-zero samples, and a start time, and stats averages the windows
 * over a time span. The sine helper makes the test signals. u32 and u16 read WAV header fields in
 * host byte order.
 */
#include "recorder/cli/SoundAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

using namespace morvaglint::recorder;

namespace {

// The sample index is shifted by offset, so a later slice continues the same phase.
std::vector<float> sine(double hz, double amplitude, double rate, size_t n, size_t offset = 0) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i + offset) / rate));
    return out;
}

uint32_t u32(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16(const std::string& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

} // namespace

TEST(ToneWAV, TestToneFile) {
    const std::string wav = toneWAV(1000, 2, 0.25);
    // Two seconds at 48,000 Hz is 96,000 samples of 2 bytes each: 192,000 bytes of data plus a
    // 44-byte header.
    ASSERT_EQ(wav.size(), 192044u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size counts everything after the first 8 bytes: 36 header bytes plus the data.
    EXPECT_EQ(u32(wav, 4), 36u + 192000u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    // Format 1 is integer PCM, and the next field is one channel.
    EXPECT_EQ(u16(wav, 20), 1);
    EXPECT_EQ(u16(wav, 22), 1);
    EXPECT_EQ(u32(wav, 24), 48000u);
    // The byte rate is 48,000 samples × 2 bytes. The block align is 2 and the sample size is 16
    // bits.
    EXPECT_EQ(u32(wav, 28), 96000u);
    EXPECT_EQ(u16(wav, 32), 2);
    EXPECT_EQ(u16(wav, 34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(wav, 40), 192000u);

    std::vector<int16_t> samples(96000);
    std::memcpy(samples.data(), wav.data() + 44, 192000);
    // The tone starts and ends at a zero sample.
    EXPECT_EQ(samples.front(), 0);
    EXPECT_EQ(samples.back(), 0);
    int peak = 0;
    for (int16_t s : samples) peak = std::max(peak, std::abs(int(s)));
    // Gain 0.25 of 32,767 is about 8,191.75. The peak may not go past 8,191 but must come within a
    // dozen steps of it.
    EXPECT_LE(peak, 8191);
    EXPECT_GE(peak, 8180);
    // Faded in over the first 20 ms: the level there stays under the gain ramp.
    for (size_t i = 0; i < 960; i += 7) EXPECT_LE(std::abs(int(samples[i])), int(32767 * 0.25 * double(i) / 960) + 1) << i;
    // The tone is at the asked frequency: 1 kHz at 48 kHz repeats every 48 samples.
    EXPECT_EQ(samples[10000], samples[10048]);
}

// A full-scale sine has RMS 1/√2, which is 20·log10(0.7071) = −3.01 dB. A quarter-scale sine drops
// another 12.04 dB to −15.05 dB. All zeros give the −120 dB floor. 4,800 samples at 48 kHz and
// 4,410 at 44.1 kHz are each exactly one 0.1-second window.
TEST(SoundAnalysis, WindowLevelsAndToneBand) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double rate;
        double rms, tone;
        bool zero;
    };
    const std::vector<Case> cases{
        {"full-scale 1 kHz", sine(1000, 1, 48000, 4800), 48000, -3.01, -3.01, false},
        {"quarter-scale 1 kHz", sine(1000, 0.25, 48000, 4800), 48000, -15.05, -15.05, false},
        {"1 kHz at 44.1 kHz", sine(1000, 1, 44100, 4410), 44100, -3.01, -3.01, false},
        {"440 Hz has no 1 kHz", sine(440, 1, 48000, 4800), 48000, -3.01, -60, false},
        {"zeros", std::vector<float>(4800, 0.0f), 48000, -120, -120, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundAnalysis a;
        // The batch is dated at 1.0 s, and its only window takes that time.
        a.collect(TrackID::localMic, c.samples, c.rate, 1.0);
        const auto& w = a.windows(TrackID::localMic);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_NEAR(w[0].rms, c.rms, 0.05);
        // A 440 Hz sine should leave almost nothing in the 1 kHz band, so the test checks only
        // that it stays below −60 dB.
        if (c.tone == -60)  // only an upper bound
            EXPECT_LT(w[0].tone, c.tone);
        else
            EXPECT_NEAR(w[0].tone, c.tone, 0.05);
        EXPECT_EQ(w[0].zero, c.zero);
        EXPECT_EQ(w[0].t, 1.0);
    }
}

TEST(SoundAnalysis, WindowsSpanBatchesAndFollowTheFirstSampleTime) {
    SoundAnalysis a;
    // 2.5 windows in uneven batches; only the first batch's time counts for the accumulation.
    const auto all = sine(1000, 0.5, 48000, 12000);
    a.collect(TrackID::remoteAudio, std::span(all).subspan(0, 1000), 48000, 5.0);
    // The accumulation is already dated from the first batch, so 99.0 is ignored.
    a.collect(TrackID::remoteAudio, std::span(all).subspan(1000, 7000), 48000, 99.0);
    a.collect(TrackID::remoteAudio, std::span(all).subspan(8000, 4000), 48000, std::nullopt);
    const auto& w = a.windows(TrackID::remoteAudio);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_DOUBLE_EQ(w[0].t, 5.0);
    // The second window starts 4,800 samples, or 0.1 s, after the first.
    EXPECT_DOUBLE_EQ(w[1].t, 5.1);
    // Each track keeps its own windows.
    EXPECT_TRUE(a.windows(TrackID::localMic).empty());

    // Batches without a time until one has it: the held samples are dated back from it.
    SoundAnalysis late;
    late.collect(TrackID::localMic, std::span(all).subspan(0, 3000), 48000, std::nullopt);
    late.collect(TrackID::localMic, std::span(all).subspan(3000, 3000), 48000, 2.0);
    late.collect(TrackID::localMic, std::span(all).subspan(6000, 6000), 48000, std::nullopt);
    ASSERT_EQ(late.windows(TrackID::localMic).size(), 2u);
    // The 3,000 undated samples come before the batch dated 2.0, so the first window starts
    // 3,000/48,000 = 0.0625 s earlier, at 1.9375.
    EXPECT_DOUBLE_EQ(late.windows(TrackID::localMic)[0].t, 2.0 - 3000.0 / 48000);
    EXPECT_DOUBLE_EQ(late.windows(TrackID::localMic)[1].t, 2.0 - 3000.0 / 48000 + 0.1);

    // A batch without time starting fresh gives 0.
    SoundAnalysis b;
    b.collect(TrackID::localMic, std::vector<float>(4800, 0.1f), 48000, std::nullopt);
    ASSERT_EQ(b.windows(TrackID::localMic).size(), 1u);
    // With no time given at all, the windows count from zero.
    EXPECT_EQ(b.windows(TrackID::localMic)[0].t, 0);
    // Rates that give no whole window are ignored rather than looping.
    b.collect(TrackID::localMic, std::vector<float>(10, 0.1f), 5, 1.0);
    EXPECT_EQ(b.windows(TrackID::localMic).size(), 1u);
}

TEST(SoundAnalysis, StatsArePowerMeansOverAHalfOpenSpan) {
    SoundAnalysis a;
    // Windows at t = 0.0 .. 0.9: levels alternating 0.1 and 0.01 in power (-10 and -20 dB); the last two zero.
    for (int i = 0; i < 10; ++i) {
        const float value = i >= 8 ? 0.0f : i % 2 == 0 ? std::sqrt(0.1f) : std::sqrt(0.01f);
        a.collect(TrackID::localMic, std::vector<float>(4800, value), 48000, i * 0.1);
    }
    // Windows at 0.0, 0.1, 0.2 and 0.3 fall before 0.35. Their mean power is (0.1 + 0.01)/2 =
    // 0.055, which is −12.6 dB. The mean is taken over power, not over dB.
    const auto mixed = a.stats(TrackID::localMic, 0.0, 0.35);  // windows 0..3
    EXPECT_EQ(mixed.n, 4);
    EXPECT_NEAR(mixed.rms, 10 * std::log10((0.1 + 0.01) / 2), 1e-3);
    EXPECT_FALSE(mixed.zero);
    // This span takes the last two windows, 0.8 and 0.9, which are both all zero.
    const auto silent = a.stats(TrackID::localMic, 0.8, 1.0);
    EXPECT_EQ(silent.n, 2);
    EXPECT_TRUE(silent.zero);
    EXPECT_NEAR(silent.rms, -120, 1e-6);
    // An empty span, where from equals to, matches no window.
    EXPECT_EQ(a.stats(TrackID::localMic, 0.2, 0.2).n, 0);
    EXPECT_EQ(a.stats(TrackID::localMic, 0.1, 0.2).n, 1);  // from <= t < to
    // A track with no windows reports the −120 floor for both levels and counts as zero.
    const auto none = a.stats(TrackID::remoteAudio, 0, 100);
    EXPECT_EQ(none.n, 0);
    EXPECT_EQ(none.rms, -120);
    EXPECT_EQ(none.tone, -120);
    EXPECT_TRUE(none.zero);
}
