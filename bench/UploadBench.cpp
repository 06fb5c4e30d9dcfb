// The upload queue's bookkeeping at scale: a scan that finds 200 new recording folders enters each one and
// saves once at its end.
#include "app/kit/support/FileIO.h"
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"
#include "app/kit/upload/UploadJournal.h"
#include "app/kit/upload/UploadQueue.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace morvaglint::app;
namespace fs = std::filesystem;

namespace {

// 120 chunks of 30 s make each track 3600 s long, matching duration_s in every manifest.
constexpr int folders = 200;
constexpr int chunksPerTrack = 120;

// The upload-scan folder is deleted and recreated on each call, so each benchmark starts with no
// recordings and no upload state.
fs::path benchRoot() {
    const char* env = std::getenv("MORVAGLINT_BENCH_DIR");
    fs::path root = (env && *env ? fs::path(env) : fs::path(MORVAGLINT_BENCH_DIR)) / "upload-scan";
    fs::remove_all(root);
    fs::create_directories(root / "recordings");
    return root;
}

// Manifests of finished one-hour recordings; the scan reads only the manifest, so no chunk files.
void makeFolders(const fs::path& recordings, WallTime startedAt) {
    for (int n = 0; n < folders; ++n) {
        char id[40];
        // Each id is UUID-shaped with n zero-padded into its last group: n 7 gives a last group of
        // 000000000007, so all 200 ids differ.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        Json chunks = Json::array();
        for (const char* track : {"local_mic", "remote_audio"}) {
            for (int seq = 0; seq < chunksPerTrack; ++seq) {
                // Every chunk carries the same fixed size and a 64-character hash made of 'a's.
                chunks.push_back({{"track", track}, {"seq", seq}, {"t_start", seq * 30.0}, {"t_end", seq * 30.0 + 30},
                                  {"bytes", 120000}, {"sha256", std::string(64, 'a')}});
            }
        }
        Json manifest{{"schema", "manifest.v1"}, {"recording_id", id}, {"started_at", ISO::string(startedAt)},
                      {"final", true}, {"duration_s", 3600.0}, {"chunks", chunks}};
        FileIO::atomicWrite(manifest.dump(2), recordings / id / "manifest.json");
    }
}

void scanAndSaveTwoHundredFolders(benchmark::State& state) {
    const fs::path root = benchRoot();
    const WallTime now = std::chrono::system_clock::now();
    makeFolders(root / "recordings", now);
    auto api = std::make_shared<ServerAPI>("http://127.0.0.1:9", std::nullopt, nullptr);
    for (auto _ : state) {
        // The untimed part deletes the queue file and its journal and builds a fresh queue, so
        // every timed scan finds all 200 folders new.
        state.PauseTiming();
        fs::remove(root / "app/uploads.json");
        fs::remove(UploadJournal::journalURL(root / "app/uploads.json"));
        UploadQueue queue(root / "app/uploads.json", root / "recordings", api);
        // The enroll-since time is the same instant the manifests give as started_at.
        queue.setEnrollSinceIfUnset(now);
        state.ResumeTiming();
        const auto entered = queue.scan(false);
        // scan returns how many folders it entered; any count short of 200 fails the run.
        if (entered != folders) state.SkipWithError("not every folder was entered");
    }
    state.counters["folders"] = folders;
    fs::remove_all(root);
}

// The same scan once everything is entered: what every pass pays.
void rescanTwoHundredKnownFolders(benchmark::State& state) {
    const fs::path root = benchRoot();
    const WallTime now = std::chrono::system_clock::now();
    makeFolders(root / "recordings", now);
    auto api = std::make_shared<ServerAPI>("http://127.0.0.1:9", std::nullopt, nullptr);
    // The first scan runs once, untimed, and enters every folder, so the loop times only scans
    // over folders already known.
    UploadQueue queue(root / "app/uploads.json", root / "recordings", api);
    queue.setEnrollSinceIfUnset(now);
    queue.scan(false);
    for (auto _ : state) benchmark::DoNotOptimize(queue.scan(false));
    fs::remove_all(root);
}

} // namespace

BENCHMARK(scanAndSaveTwoHundredFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// With no fixed count, the library chooses how many iterations to run.
BENCHMARK(rescanTwoHundredKnownFolders)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
