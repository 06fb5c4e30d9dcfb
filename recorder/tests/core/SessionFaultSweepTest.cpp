// Every file operation of a chunk commit and of a finish, failed in turn: whatever fails, a recovery
// afterwards leaves a finished folder whose manifest lists only intact chunks, and no audio that reached a
// whole page is lost.
#include "SessionFixture.h"
#include "core/RecoveredFolder.h"
#include "recorder/core/Recovery.h"

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

const std::vector<TrackID> both{TrackID::localMic, TrackID::remoteAudio};
// Pages of 0.2 s, so that a chunk cut short still has whole pages to keep.
const SessionConfig sweepConfig{.chunkSeconds = 1, .pagePackets = 10};

// What must hold after any failure and a recovery.
void expectFolderInvariants(const fs::path& dir) {
    const Json manifest = readManifest(dir);
    EXPECT_EQ(manifest["final"], true);
    expectListedChunksIntact(dir, manifest);
    for (const std::string& name : listing(dir / "chunks"))
        EXPECT_FALSE(name.starts_with(".open-") || name.starts_with(".rescue-") || name.ends_with(".tmp")) << name;
    for (const std::string& name : listing(dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    const Journal::Contents journal = Journal::read(dir / journalFileName);
    ASSERT_FALSE(journal.events.empty());
    const std::string last = journal.events.back().value("ev", "");
    EXPECT_TRUE(last == "final" || last == "abandoned") << last;
}

// Seconds of a track the manifest's chunks hold.
double chunkSeconds(const fs::path& dir, TrackID track) {
    double total = 0;
    for (const Json& c : manifestChunks(readManifest(dir), std::string(rawValue(track))))
        total += c["t_end"].get<double>() - c["t_start"].get<double>();
    return total;
}

} // namespace

class SessionFaultSweep : public SessionFixture {
protected:
    // Runs one recording on failing file operations: `before` seconds of audio, then `operation` with the
    // n-th file operation from there failing once; false when the operation made fewer calls than that.
    bool runWithFault(int n, double before, const std::function<void()>& operation) {
        TempDir folder;
        FaultyFileOps faults;
        faults.choppyWrites(true);
        clock->t = 0;
        session = std::make_unique<SessionCore>(folder.path, testMeta(both), clock, sweepConfig, faults);
        struct Drop {
            std::unique_ptr<SessionCore>& session;
            ~Drop() { session.reset(); }  // before the file ops it uses
        } drop{session};
        for (TrackID track : both) session->arm(track);
        feed(both, before);

        faults.fail({.op = "", .nameContains = "", .error = EIO, .after = n, .once = true});
        operation();
        if (faults.failures() == 0) return false;
        faults.clear();
        if (!session->finished()) {
            for (TrackID track : both)
                if (!session->isRunning(track)) session->arm(track);
            feed(both, 0.5);
            try {
                session->finish("user_stop", WallTime{});
            } catch (const std::exception&) {
                // Left for recovery.
            }
        }
        const fs::path dir = session->dir();
        session.reset();
        Recovery::recover(dir);
        expectFolderInvariants(dir);
        for (TrackID track : both) EXPECT_GE(chunkSeconds(dir, track), minKept) << rawValue(track);
        return true;
    }

    double minKept = 0;
};

TEST_F(SessionFaultSweep, EveryFailedStepOfAChunkCommitLeavesAConsistentFolder) {
    // The commit of both tracks' first chunk; at most the unwritten last page is lost.
    minKept = 0.75;
    int n = 0;
    for (; n < 500; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n));
        if (!runWithFault(n, 0.99, [&] { feed(both, 0.01); })) break;
    }
    EXPECT_GT(n, 20);
}

TEST_F(SessionFaultSweep, EveryFailedStepOfAFinishLeavesAConsistentFolder) {
    // A committed chunk and half of the next on each track.
    minKept = 1.25;
    int n = 0;
    for (; n < 500; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n));
        const bool failed = runWithFault(n, 1.5, [&] {
            try {
                session->finish("user_stop", WallTime{});
            } catch (const std::exception&) {
                // Left for recovery.
            }
        });
        if (!failed) break;
    }
    EXPECT_GT(n, 20);
}
