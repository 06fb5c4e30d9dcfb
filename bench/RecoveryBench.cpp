// Crash recovery of a 3-hour recording (2 tracks x 360 chunks of 30 s and an open chunk on each), which
// the daemon runs before it answers its first request, against sha256sum reading the same chunk files.
#include "BenchMeta.h"
#include "recorder/core/Format.h"
#include "recorder/core/ISOTime.h"
#include "recorder/core/Recovery.h"
#include "recorder/core/Session.h"
#include "recorder/tests/core/TestFiles.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// Declared for posix_spawnp in sha256sumSeconds, which hands this process's environment on to
// sha256sum.
extern char** environ;

using namespace morvaglint::recorder;
namespace fs = std::filesystem;

namespace {

// 360 chunks of 30 s are 10800 s, three hours per track; with the two tracks below that makes 720
// chunk files, the set sha256sum reads.
constexpr int chunksPerTrack = 360;
constexpr double chunkSeconds = 30;
const std::vector<TrackID> tracks{TrackID::localMic, TrackID::remoteAudio};

// A non-empty MORVAGLINT_BENCH_DIR overrides the build-time default, and the folder is created if
// absent.
fs::path benchRoot() {
    const char* env = std::getenv("MORVAGLINT_BENCH_DIR");
    fs::path root = env && *env ? fs::path(env) : fs::path(MORVAGLINT_BENCH_DIR);
    fs::create_directories(root);
    return root;
}

using testing::readText;
using testing::writeText;

// One real chunk and one real open chunk per track, from a recording dropped 35 s in.
fs::path recordModel(const fs::path& root) {
    // Any model left by an earlier run is removed so the session starts in an empty folder.
    const RecordingMeta meta = bench::benchMeta("recovery-model", tracks);
    fs::remove_all(root / meta.recordingID);
    auto clock = std::make_shared<ManualClock>(0);
    SessionCore session(root, meta, clock);
    for (TrackID t : tracks) session.arm(t);
    // A fixed seed keeps the model's audio, and so its chunk bytes, the same from run to run.
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<float> buffer(480);
    // 3500 steps of 480 samples at 48 kHz are 35 s of audio per track, with the clock set to the
    // end of each 10 ms batch (step 0 gives 0.01 s).
    for (int step = 0; step < 3500; ++step) {
        clock->t = (step + 1) * 0.01;
        for (TrackID t : tracks) {
            for (size_t i = 0; i < buffer.size(); ++i)
                buffer[i] = static_cast<float>(0.2 * std::sin(0.05 * static_cast<double>(step * 480 + i))) + noise(random);
            session.ingest(t, buffer, 48000);
        }
    }
    return session.dir();
}

// The crashed 3-hour folder, and how to put it back after each recovery.
struct Crashed {
    fs::path dir;
    fs::path saved; // the open chunks and the journal as the crash left them
    // Absolute paths of all 720 copied chunks, in the order they were written; these are the
    // arguments handed to sha256sum.
    std::vector<std::string> chunkFiles;

    // Puts back the crash-time journal, the manifest and each track's open chunk from saved, and
    // deletes any chunk numbered chunksPerTrack (one past the last copied seq, 359), so every
    // recovery meets the same folder.
    void reset() const {
        fs::copy(saved / "journal.jsonl", dir / "journal.jsonl", fs::copy_options::overwrite_existing);
        fs::copy(saved / "manifest.json", dir / "manifest.json", fs::copy_options::overwrite_existing);
        for (TrackID t : tracks) {
            fs::remove(dir / "chunks" / ChunkStore::fileName(t, chunksPerTrack));
            const std::string open = ".open-" + std::string(rawValue(t)) + "-bench.ogg.tmp";
            fs::copy(saved / open, dir / "chunks" / open, fs::copy_options::overwrite_existing);
        }
    }
};

const Crashed& crashed() {
    // Built once, on the first call, by a function-local static; every later call and iteration
    // reuses the same folder.
    static const Crashed folder = [] {
        const fs::path root = benchRoot();
        const fs::path model = recordModel(root);
        Crashed c{root / "recovery-3h", root / "recovery-3h-saved", {}};
        fs::remove_all(c.dir);
        fs::remove_all(c.saved);
        fs::create_directories(c.dir / "chunks");
        fs::create_directories(c.saved);

        const std::string modelJournal = readText(model / "journal.jsonl");
        // Only the model journal's first line is kept; its "wall" field is the start time that
        // every heartbeat's wall clock is offset from.
        std::string journal = modelJournal.substr(0, modelJournal.find('\n') + 1);
        const Json start = Json::parse(journal);
        const WallTime startedAt = *ISOTime::date(start["wall"].get<std::string>());
        // One segment line per track at t 0, declaring 48 kHz.
        for (TrackID t : tracks)
            journal += dumpCompact(Json{{"ev", "segment"}, {"track", rawValue(t)}, {"t", 0.0}, {"device", "bench"}, {"rate", 48000}}) + "\n";
        // Every chunk of a track is a copy of the model's first one.
        std::map<TrackID, std::pair<int64_t, std::string>> sizeAndHash;
        // Every chunk is a copy of the same file, so its size and hash are measured once per track
        // rather than once for each of the 720 copies.
        for (TrackID t : tracks) {
            const fs::path source = model / "chunks" / ChunkStore::fileName(t, 0);
            sizeAndHash[t] = {static_cast<int64_t>(fs::file_size(source)), ChunkStore::sha256(source)};
        }
        for (int seq = 0; seq < chunksPerTrack; ++seq) {
            for (TrackID t : tracks) {
                const fs::path source = model / "chunks" / ChunkStore::fileName(t, 0);
                const std::string name = ChunkStore::fileName(t, seq);
                fs::copy(source, c.dir / "chunks" / name);
                c.chunkFiles.push_back((c.dir / "chunks" / name).string());
                // Each chunk gets an open line and then a commit line; seq 359, for example, spans
                // 10770 to 10800 s.
                journal += dumpCompact(Json{{"ev", "chunk_open"}, {"track", rawValue(t)}, {"t_start", seq * chunkSeconds},
                                            {"tmp", ".open-x.ogg.tmp"}}) + "\n";
                journal += dumpCompact(Json{{"ev", "chunk"}, {"track", rawValue(t)}, {"seq", seq},
                                            {"t_start", seq * chunkSeconds}, {"t_end", (seq + 1) * chunkSeconds},
                                            {"bytes", sizeAndHash[t].first},
                                            {"sha256", sizeAndHash[t].second}, {"file", name}}) + "\n";
            }
            // Six heartbeats per chunk, 5 s apart: seq 2 gives t 60, 65, ... 85, each with a wall
            // time of startedAt plus t rounded to milliseconds (65 s becomes 65000 ms).
            for (int beat = 0; beat < 6; ++beat) {
                const double t = seq * chunkSeconds + beat * 5;
                journal += dumpCompact(Json{{"ev", "hb"}, {"t", t},
                                            {"wall", ISOTime::string(startedAt + std::chrono::milliseconds(std::llround(t * 1000)))}}) + "\n";
            }
        }
        // Each track's open chunk from the model, whatever its name, is saved under a fixed name,
        // and the journal ends with a chunk_open for it at 10800 s that no commit line follows.
        for (TrackID t : tracks) {
            const std::string open = ".open-" + std::string(rawValue(t)) + "-bench.ogg.tmp";
            for (const auto& entry : fs::directory_iterator(model / "chunks"))
                if (entry.path().filename().string().starts_with(".open-" + std::string(rawValue(t))))
                    fs::copy(entry.path(), c.saved / open);
            journal += dumpCompact(Json{{"ev", "chunk_open"}, {"track", rawValue(t)},
                                        {"t_start", chunksPerTrack * chunkSeconds}, {"tmp", open}}) + "\n";
        }
        // The journal and manifest go to saved, not dir; reset then copies them in, so the first
        // recovery starts from exactly the state every later reset restores.
        writeText(c.saved / "journal.jsonl", journal);
        fs::copy(model / "manifest.json", c.saved / "manifest.json");
        // The model folder is no longer needed once its files have been copied.
        fs::remove_all(model);
        c.reset();
        return c;
    }();
    return folder;
}

double sha256sumSeconds(const std::vector<std::string>& files) {
    // Every file name goes on one command line, so a single sha256sum process hashes the whole
    // set.
    std::vector<char*> argv{const_cast<char*>("sha256sum")};
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to /dev/null, so printing the digests adds little to the time.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The measured time covers process start, hashing and exit.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run sha256sum");
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    // A signal or a non-zero exit, such as for an unreadable file, throws instead of returning a
    // time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sha256sum failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One iteration is one recovery of the whole folder (timed), then sha256sum over its 720 chunk files.
void recoverCrashedThreeHours(benchmark::State& state) {
    // The folder is built before the loop, so building it never counts toward any iteration.
    const Crashed& folder = crashed();
    double recovery = 0;
    double sha256sum = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto report = Recovery::recover(folder.dir);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A recovery that does not report Recovered marks the benchmark as failed, with the
        // report's summary.
        if (!report.as<Recovery::Recovered>()) state.SkipWithError(report.summary().c_str());
        // Only the recover call is reported, since UseManualTime is set below; the sha256sum run
        // and the reset follow it within the same iteration.
        state.SetIterationTime(seconds);
        recovery += seconds;
        sha256sum += sha256sumSeconds(folder.chunkFiles);
        folder.reset();
    }
    // Both totals cover the same iterations, so the ratio of the totals equals the ratio of the
    // per-iteration means.
    const auto n = static_cast<double>(state.iterations());
    state.counters["recovery_ms"] = recovery / n * 1e3;
    state.counters["sha256sum_ms"] = sha256sum / n * 1e3;
    state.counters["recovery_over_sha256sum"] = recovery / sha256sum; // target <= 1.5
}

} // namespace

// Exactly 10 iterations, each reporting the recovery time it measured for itself.
BENCHMARK(recoverCrashedThreeHours)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
