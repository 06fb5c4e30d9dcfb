// The writer killed for real: engine-drive records two tracks in a child process, is sent SIGKILL at a
// random lesson time, and the folder it leaves is recovered and checked from its files.
#include "core/RecoveredFolder.h"
#include "recorder/core/Recovery.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <regex>

// posix_spawn is given this process's environment explicitly through environ.
extern char** environ;

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

// What a killed run leaves: the recording folder engine-drive printed first, the latest fed time
// per track, and the wait status.
struct Killed {
    fs::path dir;
    std::map<std::string, double> lastFed; // per track, the end of the last buffer it was given
    int status = 0;
};

// Kills engine-drive once it reports audio fed up to killAt (at once for a negative killAt), then reads
// what it had printed until it died.
Killed recordAndKill(const fs::path& root, double killAt) {
    // Both pipe ends are close-on-exec, and the dup2 file action gives the child an ordinary
    // stdout on the write end, so the child keeps no other copy of either end.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string rootText = root.string();
    std::vector<std::string> args{ENGINE_DRIVE, "record", rootText, "--seconds", "110"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, ENGINE_DRIVE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start engine-drive");
    }

    Killed killed;
    FILE* in = ::fdopen(out[0], "r");
    char line[256];
    bool sent = false;
    // The first line is the recording folder, and later lines of the form "fed <track> <time>"
    // update lastFed. Reading continues after the kill until EOF, so lines already in the pipe are
    // still counted.
    while (std::fgets(line, sizeof line, in)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (killed.dir.empty()) {
            killed.dir = text;
        } else {
            char track[32];
            double t = 0;
            if (std::sscanf(text.c_str(), "fed %31s %lf", track, &t) == 2) killed.lastFed[track] = t;
            if (!sent && t >= killAt) {
                ::kill(pid, SIGKILL);
                sent = true;
            }
        }
        // A negative killAt kills as soon as the folder line has been read.
        if (!sent && killAt < 0) {
            ::kill(pid, SIGKILL);
            sent = true;
        }
    }
    std::fclose(in);
    ::waitpid(pid, &killed.status, 0);
    return killed;
}

void killAndRecover(double killAt) {
    fixtures::TempDir temp;
    const fs::path root = temp.path / "recordings";
    const Killed killed = recordAndKill(root, killAt);
    // engine-drive is asked for 110 s and every kill time is below 100, so the child must have
    // died from SIGKILL rather than by exiting.
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.status;
    ASSERT_FALSE(killed.dir.empty());
    const std::string id = killed.dir.filename().string();

    const auto report = Recovery::recover(killed.dir);
    std::string notes;
    for (const auto& note : report.notes) notes += "\n  " + note;
    SCOPED_TRACE(report.summary() + notes);
    // A kill before any audio may leave a folder that recovery abandons. The journal, manifest and
    // chunk directory must then show that ending instead of a recovery.
    if (report.as<Recovery::Abandoned>()) {
        EXPECT_EQ(journalEvents(killed.dir).back()["ev"], "abandoned");
        EXPECT_EQ(readManifest(killed.dir)["final"], true);
        EXPECT_EQ(readManifest(killed.dir)["detection"]["ended_by"], "abandoned");
        EXPECT_TRUE(openFiles(killed.dir).empty());
    } else {
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr);
        EXPECT_TRUE(std::regex_match(
            report.summary(), std::regex("^" + id + ": recovered \u2014 \\d+\\.\\d s, lost \\d+\\.\\d s to the crash, "
                                                    "rescued up to \\d+\\.\\d s per track from the open chunk -> .*manifest\\.json$")));
        expectRecoveredFolder(killed.dir);
        // Chunks that recovery rebuilt from an open file are also checked with opusinfo.
        for (const Json& e : eventsNamed(killed.dir, "chunk"))
            if (e.value("recovered", false)) expectOpusinfoAccepts(killed.dir / "chunks" / e["file"].get<std::string>());
    }

    // Written pages survive a process kill: what is lost is at most the unwritten page and what the
    // encoder still held.
    const Json manifest = readManifest(killed.dir);
    // Per track, audio fed before the kill but not covered by a listed chunk must stay within 1.25
    // s. A track never fed gives 0 minus its coverage, which always passes.
    for (const char* track : {"local_mic", "remote_audio"}) {
        double covered = 0;
        for (const Json& c : manifestChunks(manifest, track)) covered = std::max(covered, c["t_end"].get<double>());
        const auto fed = killed.lastFed.find(track);
        EXPECT_LE((fed == killed.lastFed.end() ? 0 : fed->second) - covered, 1.25) << track;
    }

    // Recovery must leave nothing unfinished under the root, and a second recover must report the
    // folder as already final.
    EXPECT_TRUE(Recovery::unfinished(root).empty());
    EXPECT_EQ(Recovery::recover(killed.dir).summary(), id + ": already final");
}

class KilledRecording : public ::testing::TestWithParam<int> {};

TEST_P(KilledRecording, IsRecoveredWithAtMostTheUnwrittenAudioLost) {
    // The seed depends only on the parameter, so each of the 50 instances kills at the same time
    // on every run; killAt is uniform in [0, 100).
    std::mt19937 random(static_cast<unsigned>(GetParam()) * 7919u + 1u);
    const double killAt = std::uniform_real_distribution<double>(0, 100)(random);
    SCOPED_TRACE("killed at " + std::to_string(killAt));
    killAndRecover(killAt);
}

INSTANTIATE_TEST_SUITE_P(RandomLessonTimes, KilledRecording, ::testing::Range(0, 50));

TEST(KilledRecording, BeforeAnyAudioIsAbandonedOrRecovered) { killAndRecover(-1); }

} // namespace
