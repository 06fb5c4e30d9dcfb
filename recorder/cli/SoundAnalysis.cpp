/*
 * Splits each track's float batches into windows of a tenth of its sample rate and holds the
 * leftover samples per track until the next batch completes a window. Each window's overall power
 * and its power at the tone frequency come from a Goertzel recurrence. collect fills the per-track
 * window lists, and stats later picks windows by lesson time and averages them in the power
 * domain. toneWAV separately builds a complete 16-bit mono WAVE file of a faded sine.
 */
#include "recorder/cli/SoundAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace morvaglint::recorder {

namespace {

// The 1e-12 floor keeps log10 finite for silence: a power of 0 gives -120 dB, the same value as
// Stats' defaults.
double decibels(double power) { return 10 * std::log10(power + 1e-12); }

// Power mean in dB of dB values.
double meanDecibels(const std::vector<const SoundAnalysis::Window*>& windows, double SoundAnalysis::Window::*field) {
    // Averaging dB values directly would understate loud windows, so each is turned back into
    // power first: -20 and -40 dB give 10*log10((0.01 + 0.0001) / 2), about -23.0 dB, not -30. An
    // empty list would divide by zero; stats returns before calling it then.
    double sum = 0;
    for (const auto* w : windows) sum += std::pow(10.0, w->*field / 10);
    return 10 * std::log10(sum / static_cast<double>(windows.size()));
}

// Appends the low `bytes` bytes of value, least significant first, as the WAVE header fields are
// laid out.
void putLE(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

void SoundAnalysis::collect(TrackID track, std::span<const float> samples, double rate, std::optional<double> time) {
    // A window is a tenth of the rate: 48000 Hz gives 4800 samples (100 ms). Rates below 10,
    // non-finite rates and rates below 1 all give 0.
    const size_t n = rate >= 1 && std::isfinite(rate) ? static_cast<size_t>(rate / 10) : 0;
    if (n == 0) return;  // not an audio rate: nothing can be measured
    Accumulation& acc = acc_[track];
    // Rate and start time are taken only when no samples are held, so they describe the first held
    // sample.
    if (acc.samples.empty()) {
        acc.rate = rate;
        acc.t = time;
    } else if (!acc.t && time) {
        // A device's first batches may come before its first timing report: date the held samples back
        // from the first batch that has a time, or every later window would count as lesson time 0.
        acc.t = *time - static_cast<double>(acc.samples.size()) / acc.rate;
    }
    acc.samples.insert(acc.samples.end(), samples.begin(), samples.end());
    size_t used = 0;
    auto& out = windows_[track];
    // Windows are cut from the front of the held samples. Each one moves the start time on by its
    // length, e.g. 4800 / 48000 = 0.1 s.
    while (acc.samples.size() - used >= n) {
        out.push_back(analyse(std::span<const float>(acc.samples).subspan(used, n), rate, acc.t));
        used += n;
        if (acc.t) *acc.t += static_cast<double>(n) / rate;
    }
    // Erasing once after the loop moves memory only once per batch; fewer than n samples stay for
    // the next call.
    acc.samples.erase(acc.samples.begin(), acc.samples.begin() + static_cast<std::ptrdiff_t>(used));
}

// The tone power is scaled by 2/n², so a sine of amplitude A at the tone frequency reads A²/2, the
// same as its mean square, and tone and rms agree for a pure tone.
SoundAnalysis::Window SoundAnalysis::analyse(std::span<const float> x, double rate, std::optional<double> t) const {
    const double n = static_cast<double>(x.size());
    const double k = 2 * std::cos(2 * std::numbers::pi * toneHz_ / rate);
    double squares = 0, s1 = 0, s2 = 0;
    bool zero = true;
    for (float sample : x) {
        squares += static_cast<double>(sample * sample);
        const double s = sample + k * s1 - s2;
        s2 = s1;
        s1 = s;
        // True only when every sample in the window is exactly 0.
        zero = zero && sample == 0;
    }
    const double power = 2 * (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
    return Window{t.value_or(0), decibels(squares / n), decibels(power), zero};
}

SoundAnalysis::Stats SoundAnalysis::stats(TrackID track, double from, double to) const {
    std::vector<const Window*> chosen;
    for (const Window& w : windows(track))
        if (from <= w.t && w.t < to) chosen.push_back(&w);
    // No matching windows gives the defaults: -120 dB for both levels, zero true, n 0.
    if (chosen.empty()) return Stats{};
    return Stats{meanDecibels(chosen, &Window::rms), meanDecibels(chosen, &Window::tone),
                 std::all_of(chosen.begin(), chosen.end(), [](const Window* w) { return w->zero; }),
                 static_cast<int>(chosen.size())};
}

const std::vector<SoundAnalysis::Window>& SoundAnalysis::windows(TrackID track) const {
    // A track without windows gets this shared empty list, so the returned reference stays valid
    // for the whole program.
    static const std::vector<Window> none;
    auto it = windows_.find(track);
    return it == windows_.end() ? none : it->second;
}

std::string toneWAV(double hz, double seconds, double amplitude) {
    // 48000 samples per second. A zero or negative duration gives an empty data chunk and a
    // 44-byte file.
    const int64_t n = std::max<int64_t>(0, static_cast<int64_t>(seconds * 48000));
    const auto dataBytes = static_cast<uint32_t>(2 * n);
    std::string out = "RIFF";
    // The RIFF size counts everything after its own 8 bytes: the 36 header bytes that follow plus
    // the data.
    putLE(out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    putLE(out, 16, 4);
    putLE(out, 1, 2);       // integer PCM
    putLE(out, 1, 2);       // mono
    putLE(out, 48000, 4);
    putLE(out, 96000, 4);   // bytes per second
    putLE(out, 2, 2);       // bytes per frame
    putLE(out, 16, 2);
    out += "data";
    putLE(out, dataBytes, 4);
    out.reserve(out.size() + dataBytes);
    for (int64_t i = 0; i < n; ++i) {
        // The distance to the nearer end sets the gain, which ramps linearly over 960 samples (20
        // ms at 48 kHz) at both ends.
        const double edge = static_cast<double>(std::min(i, n - 1 - i));
        const double gain = std::min(edge / 960, 1.0) * amplitude;
        const double value = std::clamp(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000) * gain * 32767,
                                        -32767.0, 32767.0);
        // The value goes through int16 then uint16, so negative samples are written as two's
        // complement.
        putLE(out, static_cast<uint16_t>(static_cast<int16_t>(value)), 2);
    }
    return out;
}

} // namespace morvaglint::recorder
