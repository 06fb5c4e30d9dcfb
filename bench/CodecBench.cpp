// The chunk encode path (resample, encode, Ogg pages into memory) against bare libopus on the same audio.
#include "recorder/core/Codec.h"
#include "recorder/core/Ogg.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace morvaglint::recorder;

namespace {

constexpr size_t seconds = 30;

// Voice-like test audio: a few harmonics with vibrato and some noise, so the encoder works as on speech.
std::vector<float> voice(double rate) {
    std::vector<float> pcm(static_cast<size_t>(rate) * seconds);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.02f);
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / rate;
        phase += 2 * std::numbers::pi * (180 + 25 * std::sin(2 * std::numbers::pi * 3 * t)) / rate;
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
        pcm[i] = static_cast<float>(0.2 * v) + noise(random);
    }
    return pcm;
}

// The same 30 s at each device rate the benchmarks use.
const std::vector<float>& input(int rate) {
    static const std::vector<float> at44k = voice(44100), at48k = voice(48000);
    return rate == 48000 ? at48k : at44k;
}

// What a track does with one chunk: device batches of 10 ms, resampled when the device is not at 48 kHz,
// encoded, and written as Ogg pages (into memory here, into the chunk file in a recording).
void chunkPath(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const auto& pcm = input(rate);
    const size_t batch = static_cast<size_t>(rate / 100);
    for (auto _ : state) {
        std::optional<Resampler> resampler;
        if (rate != 48000) resampler.emplace(rate, 48000);
        OpusChunkEncoder encoder(48000, 32000);
        Bytes file;
        file.reserve(160 * 1024);
        OggOpusWriter writer(newOggSerial(), encoder.preSkip(), 1, 48000, chunkVendor, {}, 50,
                             [&](ByteView page) { file.insert(file.end(), page.begin(), page.end()); });
        auto feed = [&](std::span<const float> samples48k) {
            for (const auto& packet : encoder.encode(samples48k)) writer.append(packet);
        };
        for (size_t at = 0; at < pcm.size(); at += batch) {
            auto samples = std::span(pcm).subspan(at, std::min(batch, pcm.size() - at));
            if (resampler) feed(resampler->process(samples));
            else feed(samples);
        }
        if (resampler) feed(resampler->flush());
        for (const auto& packet : encoder.finish()) writer.append(packet);
        writer.finish(encoder.framesIn());
        benchmark::DoNotOptimize(file.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(seconds * 48000));
}

// libopus alone on the 48 kHz audio, one frame at a time, packets thrown away.
void bareOpus(benchmark::State& state) {
    const auto& pcm = input(48000);
    std::vector<unsigned char> packet(1500);
    for (auto _ : state) {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
        for (size_t at = 0; at + 960 <= pcm.size(); at += 960)
            benchmark::DoNotOptimize(
                opus_encode_float(encoder, pcm.data() + at, 960, packet.data(), opus_int32(packet.size())));
        opus_encoder_destroy(encoder);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(seconds * 48000));
}

// The resampler alone, to show where the 44.1 kHz path's extra time goes.
void resampleOnly(benchmark::State& state) {
    const auto& pcm = input(44100);
    for (auto _ : state) {
        Resampler resampler(44100, 48000);
        for (size_t at = 0; at < pcm.size(); at += 441)
            benchmark::DoNotOptimize(resampler.process(std::span(pcm).subspan(at, std::min<size_t>(441, pcm.size() - at))));
        benchmark::DoNotOptimize(resampler.flush());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(seconds * 44100));
}

BENCHMARK(chunkPath)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);
BENCHMARK(bareOpus)->Unit(benchmark::kMillisecond);
BENCHMARK(resampleOnly)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's least CPU time (or its median when only aggregates are reported) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            const double t = run.GetAdjustedCPUTime();
            if (!best.contains(name) || t < best[name]) best[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> best;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* path : {"chunkPath/44100", "chunkPath/48000"})
        if (reporter.best.contains(path) && reporter.best.contains("bareOpus"))
            std::printf("%s throughput / bare libopus throughput: %.3f (target >= 0.9)\n", path,
                        reporter.best["bareOpus"] / reporter.best[path]);
    benchmark::Shutdown();
    return 0;
}
