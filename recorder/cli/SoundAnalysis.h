#pragma once
// The self-test's measurements: each track's audio in 100 ms windows with its level and the level of
// the 1 kHz test tone, spans of windows summed as power means, and the test tone file itself.
#include "recorder/core/Ledger.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// Fed on the capture queue and read after the recording stopped; the owner serialises the two.
class SoundAnalysis {
public:
    struct Window {
        double t = 0;     // lesson time of the first sample; 0 when the batch carried none
        double rms = 0;   // dBFS
        double tone = 0;  // dBFS of the tone frequency
        bool zero = false;
    };
    struct Stats {
        double rms = -120;
        double tone = -120;
        bool zero = true;
        int n = 0;
    };

    explicit SoundAnalysis(double toneHz = 1000) : toneHz_(toneHz) {}

    // One batch of a track; appends every window it completes.
    void collect(TrackID track, std::span<const float> samples, double rate, std::optional<double> time);
    // The windows of the track with from <= t < to.
    Stats stats(TrackID track, double from, double to) const;
    const std::vector<Window>& windows(TrackID track) const;

private:
    struct Accumulation {
        std::vector<float> samples;
        double rate = 0;
        std::optional<double> t;
    };

    Window analyse(std::span<const float> window, double rate, std::optional<double> t) const;

    double toneHz_;
    std::map<TrackID, std::vector<Window>> windows_;
    std::map<TrackID, Accumulation> acc_;
};

// A 48 kHz mono 16-bit PCM WAVE file of a sine, faded in and out over 20 ms.
std::string toneWAV(double hz, double seconds, double amplitude);

} // namespace morvaglint::recorder
