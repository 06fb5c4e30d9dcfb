// A recording's audio path as the capture queue runs it: how long the ingest that commits a chunk takes
// (encoder end, syncs, journal line, manifest rewrite), and the whole engine's CPU against bare libopus.
#include "BenchMeta.h"
#include "recorder/core/Session.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace morvaglint::recorder;
namespace fs = std::filesystem;

namespace {

constexpr size_t batch = 480; // 10 ms at 48 kHz
constexpr double chunkSeconds = 30;

// Speech-like audio: harmonics with vibrato, syllable envelope and a little noise.
const std::vector<float>& audio() {
    static const std::vector<float> pcm = [] {
        std::vector<float> out(static_cast<size_t>(48000 * chunkSeconds));
        std::mt19937 random(11);
        std::normal_distribution<float> noise(0, 0.01f);
        double phase = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / 48000;
            phase += 2 * std::numbers::pi * (160 + 30 * std::sin(2 * std::numbers::pi * 2.5 * t)) / 48000;
            double v = 0;
            for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
            const double envelope = std::pow(std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t)), 2);
            out[i] = static_cast<float>(0.25 * v * envelope) + noise(random);
        }
        return out;
    }();
    return pcm;
}

// Recordings go under the build's folder, on the disk a real data directory would use, not a RAM disk.
fs::path benchRoot() {
    const char* env = std::getenv("MORVAGLINT_BENCH_DIR");
    fs::path root = env && *env ? fs::path(env) : fs::path(MORVAGLINT_BENCH_DIR);
    fs::create_directories(root);
    return root;
}

RecordingMeta meta(const std::string& id) { return bench::benchMeta(id, {TrackID::localMic}); }

double processCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One iteration is one committing ingest; only that call is timed. Counters give its percentiles.
void commitLatency(benchmark::State& state) {
    const fs::path root = benchRoot();
    auto clock = std::make_shared<ManualClock>(0);
    const std::string id = "commit-latency";
    fs::remove_all(root / id);
    auto session = std::make_unique<SessionCore>(root, meta(id), clock);
    session->arm(TrackID::localMic);
    const auto& pcm = audio();
    std::vector<double> latencies;
    size_t at = 0;
    for (auto _ : state) {
        const int64_t before = session->chunkCount();
        for (;;) {
            const std::span<const float> buffer(pcm.data() + at, batch);
            at = (at + batch) % pcm.size();
            clock->t += 0.01;
            const auto start = std::chrono::steady_clock::now();
            session->ingest(TrackID::localMic, buffer, 48000);
            const auto end = std::chrono::steady_clock::now();
            if (session->chunkCount() != before) {
                const double seconds = std::chrono::duration<double>(end - start).count();
                state.SetIterationTime(seconds);
                latencies.push_back(seconds);
                break;
            }
        }
    }
    session.reset();
    fs::remove_all(root / id);
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies.size())))];
    };
    if (!latencies.empty()) {
        state.counters["p50_ms"] = percentile(0.50) * 1e3;
        state.counters["p99_ms"] = percentile(0.99) * 1e3;
        state.counters["max_ms"] = latencies.back() * 1e3;
    }
}

// One 30 s chunk through the whole engine (meter, encoder, Ogg pages, chunk file, commit, journal,
// manifest) and the same PCM through bare libopus; the counter is the ratio of their CPU times.
void engineAgainstBareOpus(benchmark::State& state) {
    const fs::path root = benchRoot();
    const auto& pcm = audio();
    double engineCPU = 0;
    double bareCPU = 0;
    int run = 0;
    std::vector<unsigned char> packet(1500);
    for (auto _ : state) {
        const std::string id = "throughput-" + std::to_string(run++);
        fs::remove_all(root / id);
        {
            auto clock = std::make_shared<ManualClock>(0);
            SessionCore session(root, meta(id), clock);
            session.arm(TrackID::localMic);
            const double start = processCPUSeconds();
            for (size_t at = 0; at + batch <= pcm.size(); at += batch) {
                clock->t += 0.01;
                session.ingest(TrackID::localMic, std::span<const float>(pcm.data() + at, batch), 48000);
            }
            engineCPU += processCPUSeconds() - start;
        }
        fs::remove_all(root / id);

        const double start = processCPUSeconds();
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
        for (size_t at = 0; at + 960 <= pcm.size(); at += 960)
            benchmark::DoNotOptimize(
                opus_encode_float(encoder, pcm.data() + at, 960, packet.data(), static_cast<opus_int32>(packet.size())));
        opus_encoder_destroy(encoder);
        bareCPU += processCPUSeconds() - start;
    }
    state.counters["engine_cpu_ms"] = engineCPU / run * 1e3;
    state.counters["bare_cpu_ms"] = bareCPU / run * 1e3;
    state.counters["engine_over_bare"] = engineCPU / bareCPU; // target <= 1.15
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pcm.size()));
}

} // namespace

BENCHMARK(commitLatency)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(engineAgainstBareOpus)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
