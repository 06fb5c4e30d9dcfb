// The chunk encode path (resample, encode, Ogg pages into memory) against bare libopus on the same audio.
#include "recorder/core/Codec.h"
#include "recorder/core/Ogg.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace morvaglint::recorder;

namespace {

constexpr double deviceRate = 44100;
constexpr size_t seconds = 30;
constexpr size_t deviceBatch = 441;  // 10 ms, as a sound server delivers it

// Voice-like test audio: a few harmonics with vibrato and some noise, so the encoder works as on speech.
std::vector<float> deviceAudio() {
    std::vector<float> pcm(static_cast<size_t>(deviceRate) * seconds);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.02f);
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / deviceRate;
        phase += 2 * std::numbers::pi * (180 + 25 * std::sin(2 * std::numbers::pi * 3 * t)) / deviceRate;
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
        pcm[i] = static_cast<float>(0.2 * v) + noise(random);
    }
    return pcm;
}

const std::vector<float>& input() {
    static const std::vector<float> pcm = deviceAudio();
    return pcm;
}

// The same audio at 48 kHz, for the bare encoder.
const std::vector<float>& input48k() {
    static const std::vector<float> pcm = [] {
        Resampler resampler(deviceRate, 48000);
        auto out = resampler.process(input());
        auto tail = resampler.flush();
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }();
    return pcm;
}

void chunkPath(benchmark::State& state) {
    const auto& pcm = input();
    for (auto _ : state) {
        Resampler resampler(deviceRate, 48000);
        OpusChunkEncoder encoder(48000, 32000);
        Bytes file;
        file.reserve(160 * 1024);
        OggOpusWriter writer(newOggSerial(), encoder.preSkip(), 1, 48000, chunkVendor, {}, 50,
                             [&](ByteView page) { file.insert(file.end(), page.begin(), page.end()); });
        auto feed = [&](std::span<const float> samples48k) {
            for (const auto& packet : encoder.encode(samples48k)) writer.append(packet);
        };
        for (size_t at = 0; at < pcm.size(); at += deviceBatch)
            feed(resampler.process(std::span(pcm).subspan(at, std::min(deviceBatch, pcm.size() - at))));
        feed(resampler.flush());
        for (const auto& packet : encoder.finish()) writer.append(packet);
        writer.finish(encoder.framesIn());
        benchmark::DoNotOptimize(file.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(seconds * 48000));
}

void bareOpus(benchmark::State& state) {
    const auto& pcm = input48k();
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

// The resampler alone, for seeing where the chunk path's time goes.
void resampleOnly(benchmark::State& state) {
    const auto& pcm = input();
    for (auto _ : state) {
        Resampler resampler(deviceRate, 48000);
        for (size_t at = 0; at < pcm.size(); at += deviceBatch)
            benchmark::DoNotOptimize(resampler.process(std::span(pcm).subspan(at, std::min(deviceBatch, pcm.size() - at))));
        benchmark::DoNotOptimize(resampler.flush());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(seconds * 48000));
}

// The chunk encoder alone on the 48 kHz audio in 10 ms batches.
void encodeOnly(benchmark::State& state) {
    const auto& pcm = input48k();
    for (auto _ : state) {
        OpusChunkEncoder encoder(48000, 32000);
        for (size_t at = 0; at < pcm.size(); at += 480)
            benchmark::DoNotOptimize(encoder.encode(std::span(pcm).subspan(at, std::min<size_t>(480, pcm.size() - at))));
        benchmark::DoNotOptimize(encoder.finish());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(seconds * 48000));
}

BENCHMARK(chunkPath)->Unit(benchmark::kMillisecond);
BENCHMARK(bareOpus)->Unit(benchmark::kMillisecond);
BENCHMARK(resampleOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeOnly)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's least CPU time (or its median when only aggregates are reported) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string& name = run.run_name.function_name;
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
    if (reporter.best.contains("chunkPath") && reporter.best.contains("bareOpus"))
        std::printf("chunk path throughput / bare libopus throughput: %.3f (target >= 0.9)\n",
                    reporter.best["bareOpus"] / reporter.best["chunkPath"]);
    benchmark::Shutdown();
    return 0;
}
