// recorder_encode_drive: one track's raw audio through the whole engine, or through bare libopus, as a
// process of its own, so a benchmark can set it beside opusenc on the same input (bench/encode_bench.py).
//
//   recorder_encode_drive engine IN.f32 RATE DIR   SessionCore on a manual clock, 10 ms batches at RATE:
//                                                  resampler, encoder, chunk files, journal, manifest
//   recorder_encode_drive bare IN.f32              libopus alone, 48 kHz, 20 ms frames, packets dropped
//   recorder_encode_drive bare-chunked IN.f32      the same with a fresh encoder every 30 s, as each chunk has
//
// IN.f32 holds mono 32-bit float samples in the machine's byte order.
#include "BenchMeta.h"
#include "recorder/core/Session.h"

#include <opus/opus.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morvaglint::recorder;

namespace {

std::vector<float> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<float> samples(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!in) throw std::runtime_error("cannot read " + path);
    return samples;
}

int engine(const std::vector<float>& pcm, double rate, const std::string& root) {
    RecordingMeta meta = bench::benchMeta("encode-bench", {TrackID::localMic});
    meta.signals = {Signal{"menu_button", meta.startedAt, std::nullopt, "bench"}};

    auto clock = std::make_shared<ManualClock>(0);
    SessionCore session(root, meta, clock);
    session.arm(TrackID::localMic, std::string("bench input"));
    const size_t batch = static_cast<size_t>(std::llround(rate / 100));
    double nextBeat = 0;
    for (size_t at = 0; at < pcm.size(); at += batch) {
        clock->t += 0.01;
        // The live recorder's 0.5 s tick.
        if (clock->t >= nextBeat) {
            session.heartbeat(false);
            nextBeat += 0.5;
        }
        session.ingest(TrackID::localMic, std::span(pcm).subspan(at, std::min(batch, pcm.size() - at)), rate);
    }
    const auto result = session.finish("user_stop", std::chrono::system_clock::now());
    std::printf("%lld chunks\n", static_cast<long long>(result.chunks));
    return 0;
}

// framesPerEncoder 0: one encoder for everything; else a fresh encoder every so many frames, as chunks do.
int bare(const std::vector<float>& pcm, size_t framesPerEncoder) {
    OpusEncoder* encoder = nullptr;
    std::vector<unsigned char> packet(1500);
    long long bytes = 0;
    size_t frames = 0;
    for (size_t at = 0; at + 960 <= pcm.size(); at += 960, ++frames) {
        if (!encoder || (framesPerEncoder && frames % framesPerEncoder == 0)) {
            if (encoder) opus_encoder_destroy(encoder);
            int error = 0;
            encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
            if (!encoder) throw std::runtime_error("opus_encoder_create failed");
            opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
        }
        bytes += opus_encode_float(encoder, pcm.data() + at, 960, packet.data(), static_cast<opus_int32>(packet.size()));
    }
    if (encoder) opus_encoder_destroy(encoder);
    std::printf("%lld bytes\n", bytes);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "engine" && argc == 5) return engine(readSamples(argv[2]), std::stod(argv[3]), argv[4]);
        if (mode == "bare" && argc == 3) return bare(readSamples(argv[2]), 0);
        if (mode == "bare-chunked" && argc == 3) return bare(readSamples(argv[2]), 1500);
        std::cerr << "usage: recorder_encode_drive engine IN.f32 RATE DIR | bare IN.f32 | bare-chunked IN.f32\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "recorder_encode_drive: " << e.what() << "\n";
        return 1;
    }
}
