/*
 * Tests the track ledger, which tracks per track how far audio is covered (coveredUntil). It
 * accepts chunks only when they neither overlap nor leave an undeclared hole, and it records gaps
 * when audio resumes or closes late. Each test sets coveredUntil directly or through commit, calls
 * one ledger method, and checks the returned value, the exact error text and the ledger state
 * afterwards. Restoring from a journal and replacing a lost chunk are checked the same way.
 */
#include "recorder/core/Ledger.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;

TEST(Vocabulary, RawValuesRoundTripAndRejectOthers) {
    // Every track and gap reason must parse back from its raw text. Parsing is case-sensitive and
    // rejects the empty string.
    for (TrackID t : allTrackIDs) EXPECT_EQ(parseTrackID(rawValue(t)), t);
    for (GapReason r : allGapReasons) EXPECT_EQ(parseGapReason(rawValue(r)), r);
    EXPECT_EQ(rawValue(GapReason::trackLateStart), "track_late_start");
    EXPECT_EQ(parseTrackID("Local_Mic"), std::nullopt);
    EXPECT_EQ(parseGapReason(""), std::nullopt);
    // Tracks have an order, with localMic sorting before remoteAudio.
    EXPECT_LT(TrackID::localMic, TrackID::remoteAudio);
}

TEST(TrackLedger, AudioResumesDeclaresOnlyHolesLongerThanMinGap) {
    struct Case { double coveredUntil, at; double start; bool gap; };
    // A gap is declared only when the jump past coveredUntil is strictly above 0.05: exactly 0.05
    // adds none, 0.0500001 adds one. Resuming at 4 when coverage is already at 10 starts at 10
    // with no gap. When no gap is declared, start is the given time, yet coveredUntil stays where
    // it was.
    const Case cases[] = {{0, 0.03, 0.03, false}, {0, 2.0, 2.0, true}, {0, 0.05, 0.05, false},
                          {0, 0.0500001, 0.0500001, true}, {10, 4, 10, false}};
    for (const auto& c : cases) {
        TrackLedger l(TrackID::localMic);
        l.coveredUntil = c.coveredUntil;
        auto [start, gap] = l.audioResumes(c.at, GapReason::sleep, "why");
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(gap.has_value(), c.gap) << c.at;
        if (gap) {
            EXPECT_EQ(*gap, (GapRecord{TrackID::localMic, c.coveredUntil, c.at, GapReason::sleep, "why"}));
            EXPECT_EQ(l.coveredUntil, c.at);
            EXPECT_EQ(l.gaps.size(), 1u);
        } else {
            EXPECT_EQ(l.coveredUntil, c.coveredUntil);
            EXPECT_TRUE(l.gaps.empty());
        }
    }
}

TEST(TrackLedger, CommitChecksInOrderWithExactMessages) {
    struct Case { double covered, tStart, tEnd; const char* error; };
    // The checks run in order. The last case (start 5, end 4) reports the end-before-start error
    // even though starting at 5 would also leave a hole. Overlap is tolerated for 5e-7 (start
    // 9.9999995 against 10) but not for 1e-5. A hole of 0.05 passes and one of 0.06 fails. Times
    // in the messages go through the shortest-text format, so they read "1.0" and "10.0".
    const Case cases[] = {
        {0, 1.0, 1.0, "local_mic: chunk end 1.0 not after start 1.0"},
        {10, 9.99999, 12, "local_mic: chunk at 9.99999 overlaps audio up to 10.0"},
        {0, 0.06, 1, "local_mic: undeclared hole 0.0..0.06"},
        {10, 9.9999995, 12, nullptr},
        {0, 0.05, 1, nullptr},
        {0, 5, 4, "local_mic: chunk end 4.0 not after start 5.0"},
    };
    for (const auto& c : cases) {
        TrackLedger l(TrackID::localMic);
        l.coveredUntil = c.covered;
        if (c.error) {
            try {
                l.commit(c.tStart, c.tEnd, 10, "ab");
                ADD_FAILURE() << "accepted " << c.tStart;
            } catch (const LedgerError& e) {
                EXPECT_EQ(e.description(), c.error);
            }
            // A rejected commit must leave both the chunk list and coveredUntil untouched.
            EXPECT_TRUE(l.chunks.empty());
            EXPECT_EQ(l.coveredUntil, c.covered);
        } else {
            auto r = l.commit(c.tStart, c.tEnd, 10, "ab");
            EXPECT_EQ(r.seq, 0);
            EXPECT_EQ(l.coveredUntil, c.tEnd);
        }
    }
}

TEST(TrackLedger, CommitSetsCoveredUntilEvenSlightlyBackwards) {
    TrackLedger l(TrackID::remoteAudio);
    l.commit(0, 30, 100, "x");
    // This start falls within the overlap tolerance of 30, and coveredUntil is then set to this
    // chunk's end, 29.9999998, even though that lies below the previous 30.
    auto r = l.commit(29.9999995, 29.9999998, 5, "y");
    EXPECT_EQ(r.seq, 1);
    EXPECT_EQ(l.coveredUntil, 29.9999998);
    EXPECT_EQ(l.nextSeq(), 2);
}

TEST(TrackLedger, CloseUsesStrictTailTolerance) {
    TrackLedger l(TrackID::localMic);
    // The tail tolerance is strict: closing 0.25 past coverage with a last argument of 0.25 adds
    // no gap, while 0.2500001 adds a gap from 0 and moves coveredUntil there.
    EXPECT_EQ(l.close(0.25, GapReason::pausedByUser, std::nullopt, 0.25), std::nullopt);
    auto g = l.close(0.2500001, GapReason::pausedByUser, std::nullopt, 0.25);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->from, 0.0);
    EXPECT_EQ(l.coveredUntil, 0.2500001);
}

TEST(TrackLedger, RestoreChecksOnlySequence) {
    TrackLedger l(TrackID::localMic);
    // Restoring checks only that seq continues the sequence. Chunk 1 ends before it starts and is
    // still taken, and coveredUntil follows its end, 40.
    l.restore(ChunkRecord{TrackID::localMic, 0, 0, 30, 1, "a"});
    l.restore(ChunkRecord{TrackID::localMic, 1, 50, 40, 1, "b"}); // times unchecked
    try {
        l.restore(ChunkRecord{TrackID::localMic, 3, 60, 90, 1, "c"});
        ADD_FAILURE();
    } catch (const LedgerError& e) {
        EXPECT_EQ(e.description(), "local_mic: journal chunk seq 3, expected 2");
    }
    EXPECT_EQ(l.coveredUntil, 40);
    // A restored gap only raises coveredUntil: 10..20 leaves it at 40, while 40..70 lifts it to
    // 70.
    l.restore(GapRecord{TrackID::localMic, 10, 20, GapReason::sleep, std::nullopt});
    EXPECT_EQ(l.coveredUntil, 40);
    l.restore(GapRecord{TrackID::localMic, 40, 70, GapReason::sleep, std::nullopt});
    EXPECT_EQ(l.coveredUntil, 70);
}

TEST(TrackLedger, ReplaceLostChunkRenumbersLaterChunks) {
    TrackLedger l(TrackID::localMic);
    l.commit(0, 30, 1, "a");
    l.commit(30, 60, 1, "b");
    l.commit(60, 90, 1, "c");
    // Chunk 1 is replaced by a gap over its span (30..60) with reason other and the given detail.
    // The later chunk is renumbered to seq 1, and coverage stays at 90. An unknown seq such as 7
    // changes nothing.
    l.replaceLostChunk(1, "missing");
    ASSERT_EQ(l.chunks.size(), 2u);
    EXPECT_EQ(l.chunks[1].seq, 1);
    EXPECT_EQ(l.chunks[1].sha256, "c");
    ASSERT_EQ(l.gaps.size(), 1u);
    EXPECT_EQ(l.gaps[0], (GapRecord{TrackID::localMic, 30, 60, GapReason::other, "missing"}));
    EXPECT_EQ(l.coveredUntil, 90);
    l.replaceLostChunk(7, "none");
    EXPECT_EQ(l.chunks.size(), 2u);
    EXPECT_EQ(l.gaps.size(), 1u);
}
