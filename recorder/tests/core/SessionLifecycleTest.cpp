// A recording's life: creation, arming and stopping tracks, pause, heartbeats, notes and finish.
#include "SessionFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

const TrackID mic = TrackID::localMic;
const TrackID remote = TrackID::remoteAudio;

// The log entries from the first one matching `from` on, keeping those that match any of `kinds`.
std::vector<std::string> stepsFrom(const std::vector<std::string>& log, const std::string& from,
                                   std::initializer_list<const char*> kinds) {
    std::vector<std::string> out;
    // If no entry starts with from, the result is empty. The starting entry itself is kept only if
    // it also matches a kind, and the break pushes each entry at most once even when several kinds
    // match.
    auto it = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(from); });
    for (; it != log.end(); ++it)
        for (const char* k : kinds)
            if (it->starts_with(k)) {
                out.push_back(*it);
                break;
            }
    return out;
}

} // namespace

class SessionLifecycle : public SessionFixture {};

TEST_F(SessionLifecycle, CreationWritesTheStartLineAndAnInterimManifest) {
    open();
    const auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    // t is 0 because the clock has not moved; the next line also requires it to be stored as an
    // integer, not 0.0.
    EXPECT_EQ(lines[0], (Json{{"ev", "start"}, {"t", 0}, {"wall", "2024-05-01T10:20:30.123Z"}, {"meta", testMeta().json()}}));
    EXPECT_TRUE(lines[0].at("t").is_number_integer());
    // The raw text pins the key order on disk, which the parsed comparison above cannot see.
    EXPECT_TRUE(readText(dir() / "journal.jsonl").starts_with(R"({"ev":"start","meta":{)"));

    const Json m = manifest();
    // Exactly 15 keys, so adding or dropping a manifest field fails here.
    EXPECT_EQ(m.size(), 15u);
    EXPECT_EQ(m.at("final"), false);
    EXPECT_EQ(m.at("chunks"), Json::array());
    EXPECT_EQ(m.at("gaps"), Json::array());
    EXPECT_TRUE(m.at("duration_s").is_null());
    EXPECT_EQ(m.at("recording_id"), testRecordingID);

    // 0600 means only the owner can read and write, checked for each file that creation makes.
    for (const char* name : {"journal.jsonl", "recording.lock", "manifest.json"}) EXPECT_EQ(permissionBits(dir() / name), 0600u) << name;
    // The lock file holds this process's pid followed by a newline.
    EXPECT_EQ(readText(dir() / "recording.lock"), std::to_string(getpid()) + "\n");
    EXPECT_TRUE(fs::is_directory(dir() / "chunks"));
    EXPECT_EQ(session->dir(), dir());
    EXPECT_EQ(session->manifestURL(), dir() / "manifest.json");
}

TEST_F(SessionLifecycle, ALockedFolderIsRefusedAndLeftUntouched) {
    open();
    const std::string journalBefore = readText(dir() / "journal.jsonl");
    const std::string manifestBefore = readText(dir() / "manifest.json");
    try {
        // Same root and recording id, so the second object aims at the folder the first one holds
        // locked.
        SessionCore second(root(), testMeta(), clock);
        FAIL() << "a second recording took the lock";
    } catch (const SessionError& e) {
        EXPECT_EQ(e.kind(), SessionError::Kind::locked);
        EXPECT_EQ(e.description(), "recording is locked by another process: " + dir().string());
    }
    // Byte-for-byte equality shows that the refused constructor appended no line and rewrote no
    // manifest.
    EXPECT_EQ(readText(dir() / "journal.jsonl"), journalBefore);
    EXPECT_EQ(readText(dir() / "manifest.json"), manifestBefore);
}

TEST_F(SessionLifecycle, ArmKeepsOrReplacesThePendingReason) {
    open();
    struct Case {
        std::optional<GapReason> reason;
        std::optional<std::string> detail;
        const char* wantReason;
        Json wantDetail;
    };
    // With no reason, the pending reason stays the late start and a detail given alone is ignored.
    // A reason without a detail gives a null detail. A reason with a detail replaces both.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "track_late_start", "stream not started yet"},
        {std::nullopt, "ignored", "track_late_start", "stream not started yet"},
        {GapReason::permissionDenied, std::nullopt, "permission_denied", nullptr},
        {GapReason::deviceChange, "new default input", "device_change", "new default input"},
    };
    for (const auto& c : cases) {
        // A fresh folder and session per case, so an earlier arm does not carry over and the locks
        // do not clash.
        TempDir folder;
        SessionCore s(folder.path, testMeta(), clock);
        EXPECT_EQ(s.status(mic)->json().at("state"), "down");
        s.arm(mic, "Mic", c.reason, c.detail);
        const Json st = s.status(mic)->json();
        EXPECT_EQ(st.at("state"), "waiting");
        EXPECT_EQ(st.at("down_reason"), c.wantReason);
        EXPECT_EQ(st.at("down_detail"), c.wantDetail);
        EXPECT_TRUE(s.isArmed(mic));
        EXPECT_EQ(Journal::read(s.journalURL()).events.size(), 1u) << "arming journals nothing";
    }
}

TEST_F(SessionLifecycle, RepeatedStopsOfADownTrackAreJournalledOnce) {
    open(SessionConfig{.chunkSeconds = 1});
    // On a track that never ran, four stops with two distinct details give two track_stop lines: a
    // repeat with the same reason and detail adds nothing.
    session->stop(remote, GapReason::permissionDenied, "no access");
    session->stop(remote, GapReason::permissionDenied, "no access");
    session->stop(remote, GapReason::permissionDenied, "still no access");
    session->stop(remote, GapReason::permissionDenied, "still no access");
    EXPECT_EQ(journalOf("track_stop").size(), 2u);

    // Once the track ran again, the same stop is news again.
    session->arm(remote);
    // The clock ends at 1.5, which becomes both the stop line's t and coveredUntil.
    feed({remote}, 1.5);
    session->stop(remote, GapReason::permissionDenied, "still no access");
    session->stop(remote, GapReason::permissionDenied, "still no access");
    const auto stops = journalOf("track_stop");
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[2], (Json{{"ev", "track_stop"}, {"track", "remote_audio"}, {"t", 1.5},
                              {"reason", "permission_denied"}, {"detail", "still no access"}}));
    const auto stopped = eventsOf<SessionEvent::TrackStopped>();
    ASSERT_EQ(stopped.size(), 1u) << "only a running track reports its stop";
    EXPECT_EQ(stopped[0], (SessionEvent::TrackStopped{remote, 1.5, GapReason::permissionDenied}));
    EXPECT_DOUBLE_EQ(session->ledger(remote)->coveredUntil, 1.5);
}

TEST_F(SessionLifecycle, PauseAndResumeAreJournalledOnceEach) {
    open();
    session->arm(mic);
    feed({mic}, 1.0);
    // A resume with no pause before it journals nothing, as the kinds list below shows.
    session->resume();
    session->pause();
    // The second pause adds nothing. The first one stops both tracks, so remote, which never ran,
    // also gets a paused_by_user track_stop.
    session->pause();
    EXPECT_TRUE(session->paused());
    EXPECT_EQ(session->status(mic)->state, TrackState::paused);
    EXPECT_EQ(session->status(remote)->state, TrackState::paused);
    EXPECT_FALSE(session->isRunning(mic));
    // The pause line is at 1.0 and the resume at 4.0; the tracks stay down until they are armed
    // again.
    clock->t = 4;
    session->resume();
    session->resume();
    EXPECT_FALSE(session->isArmed(mic)) << "resume does not re-arm";
    EXPECT_EQ(session->status(mic)->downReason, "paused_by_user");

    std::vector<std::string> kinds;
    for (const auto& l : journal())
        if (l.at("ev") != "segment" && l.at("ev") != "chunk_open") kinds.push_back(l.at("ev"));
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "chunk", "track_stop", "track_stop", "pause", "resume"}));
    EXPECT_EQ(journalOf("pause")[0], (Json{{"ev", "pause"}, {"t", 1.0}}));
    EXPECT_EQ(journalOf("resume")[0], (Json{{"ev", "resume"}, {"t", 4.0}}));
    for (const auto& stop : journalOf("track_stop")) {
        EXPECT_EQ(stop.at("reason"), "paused_by_user");
        EXPECT_EQ(stop.at("detail"), "paused by the user");
    }
}

TEST_F(SessionLifecycle, HeartbeatsComeEveryFiveSecondsOrWhenForced) {
    open();
    // Calls every 0.5 s from 0 to 12 journal only at 0, 5 and 10: a heartbeat is written once 5 s
    // have passed since the last one.
    for (int i = 0; i <= 24; ++i) {
        clock->t = i * 0.5;
        session->heartbeat();
    }
    clock->t = 12.2;
    // Forced, so it is written although only 2.2 s have passed since 10.
    session->heartbeat(true);
    std::vector<double> times;
    for (const auto& hb : journalOf("hb")) {
        times.push_back(hb.at("t"));
        // Each hb carries the fixture's fixed wallClock value, not startedAt.
        EXPECT_EQ(hb.at("wall"), "2024-05-01T10:21:40.000Z");
    }
    EXPECT_EQ(times, (std::vector<double>{0, 5, 10, 12.2}));
}

TEST_F(SessionLifecycle, NotesOverrideReservedFieldsAndOutliveTheFinish) {
    open();
    clock->t = 2.5;
    // The payload's ev and t give way to the session's own, and the name becomes what. The other
    // keys are kept, as notes[0] shows.
    session->note("rebuilt", Json{{"track", "local_mic"}, {"seconds", 1.5}, {"ev", "x"}, {"t", 99}, {"what", "y"}});
    // With no audio captured, finish throws, yet the session counts as finished afterwards; the
    // two calls below rely on that.
    EXPECT_THROW(session->finish("user", WallTime{}), SessionError);
    // A note is still journalled after the finish, while the forced heartbeat is not.
    session->note("power", Json{{"state", "did_wake"}});
    session->heartbeat(true);
    const auto notes = journalOf("note");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], (Json{{"ev", "note"}, {"what", "rebuilt"}, {"t", 2.5}, {"track", "local_mic"}, {"seconds", 1.5}}));
    EXPECT_EQ(notes[1].at("what"), "power");
    EXPECT_TRUE(journalOf("hb").empty()) << "no heartbeat after the finish";
}

TEST_F(SessionLifecycle, FinishDeclaresTailGapsByTrackState) {
    // Both tracks reach 10 s; mic keeps running, remote is stopped there; the finish comes at `end`.
    struct Case {
        double micUntil, remoteUntil, end;
        bool pausedAtEnd;
        std::optional<GapRecord> micTail, remoteTail;
    };
    // 10.2: mic, still running, gets no tail, but the stopped remote does. 10.4: both get one,
    // mic's as a stream error. 10.04: too short for either. A pause before an end of 13 makes both
    // tails paused_by_user.
    const Case cases[] = {
        {10, 10, 10.2, false, std::nullopt,
         GapRecord{remote, 10, 10.2, GapReason::deviceChange, "unplugged"}},
        {10, 10, 10.4, false, GapRecord{mic, 10, 10.4, GapReason::streamError, "stream ended at stop"},
         GapRecord{remote, 10, 10.4, GapReason::deviceChange, "unplugged"}},
        {10, 10, 10.04, false, std::nullopt, std::nullopt},
        {10, 10, 13, true, GapRecord{mic, 10, 13, GapReason::pausedByUser, "paused by the user"},
         GapRecord{remote, 10, 13, GapReason::pausedByUser, "paused by the user"}},
    };
    for (const auto& c : cases) {
        TempDir folder;
        clock->t = 0;
        events.clear();
        // chunkSeconds 4 over 10 s gives chunks ending at 4, 8 and 10 on each track, six in all,
        // which result.chunks checks.
        session = std::make_unique<SessionCore>(folder.path, testMeta(), clock, SessionConfig{.chunkSeconds = 4});
        session->onEvent = [this](const SessionEvent& e) { events.push_back(e); };
        session->arm(mic);
        session->arm(remote);
        feed({mic, remote}, 10);
        session->stop(remote, GapReason::deviceChange, "unplugged");
        if (c.pausedAtEnd) session->pause();
        clock->t = c.end;
        const auto result = session->finish("session_ended", WallTime(std::chrono::seconds(1'714'560'000)));
        EXPECT_EQ(result.duration, c.end);
        EXPECT_EQ(result.chunks, 6);

        std::vector<GapRecord> want;
        for (const auto& tail : {c.micTail, c.remoteTail})
            if (tail) want.push_back(*tail);
        ASSERT_EQ(result.gaps.size(), want.size()) << c.end;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(result.gaps[i].track, want[i].track);
            EXPECT_EQ(result.gaps[i].reason, want[i].reason);
            EXPECT_EQ(result.gaps[i].detail, want[i].detail);
            // from gets a tolerance because it comes from sample time; to is exactly the finish
            // time.
            EXPECT_NEAR(result.gaps[i].from, want[i].from, 1e-9);
            EXPECT_EQ(result.gaps[i].to, want[i].to);
        }
        EXPECT_EQ(eventsOf<SessionEvent::Gap>().size(), want.size());
        EXPECT_EQ(journalOf("gap").size(), want.size());

        const auto lines = journal();
        const Json m = manifest();
        // The final line's chunk and gap counts must match the written manifest, and recovered is
        // false for a live finish.
        EXPECT_EQ(lines.back(), (Json{{"ev", "final"}, {"t", c.end}, {"duration_s", c.end},
                                      {"ended_at", "2024-05-01T10:40:00.000Z"}, {"ended_by", "session_ended"},
                                      {"chunks", m.at("chunks").size()}, {"gaps", m.at("gaps").size()},
                                      {"recovered", false}}));
        EXPECT_EQ(result.manifest, m);
        EXPECT_EQ(m.at("final"), true);
        EXPECT_EQ(m.at("duration_s"), c.end);
        EXPECT_EQ(m.at("detection").at("ended_by"), "session_ended");
        EXPECT_EQ(session->status(mic)->state, TrackState::finished);

        // The lock is free for recovery once the recording is final.
        EXPECT_NE(RecordingLock::take(folder.path / testRecordingID), nullptr);
        // A second finish throws and, as checked below, adds no journal line.
        try {
            session->finish("user_stop", WallTime{});
            ADD_FAILURE() << "finished twice";
        } catch (const SessionError& e) {
            EXPECT_EQ(e.description(), "the recording is already finished");
        }
        EXPECT_EQ(journal().size(), lines.size());
    }
}

TEST_F(SessionLifecycle, FoldersItMakesArePrivateWhateverTheUmask) {
    // 022 is the common mask. 0277 also strips the owner's write bit and every group and other
    // bit. Both must still give 0700 folders.
    for (const mode_t mask : {mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        TempDir folder;
        const mode_t before = ::umask(mask);
        {
            // The session is destroyed inside this block, before the mask is restored, so only
            // creation runs under the changed mask.
            SessionCore s(folder.path / "recordings", testMeta(), clock);
        }
        ::umask(before);
        const fs::path recording = folder.path / "recordings" / testRecordingID;
        EXPECT_EQ(permissionBits(folder.path / "recordings"), 0700u);
        EXPECT_EQ(permissionBits(recording), 0700u);
        EXPECT_EQ(permissionBits(recording / "chunks"), 0700u);
    }
}

TEST_F(SessionLifecycle, ARecordingFolderOrChunkFolderThatIsALinkIsRefused) {
    for (const char* linked : {"recording", "chunks"}) {
        SCOPED_TRACE(linked);
        TempDir folder;
        const fs::path outside = folder.path / "outside";
        const fs::path recording = folder.path / "recordings" / testRecordingID;
        fs::create_directories(outside);
        fs::create_directories(recording.parent_path());
        // Either the recording folder itself or its chunks folder is a symlink to outside.
        // Creation must fail with ELOOP.
        if (std::string(linked) == "recording") {
            fs::create_directory_symlink(outside, recording);
        } else {
            fs::create_directories(recording);
            fs::create_directory_symlink(outside, recording / "chunks");
        }
        try {
            SessionCore s(folder.path / "recordings", testMeta(), clock);
            ADD_FAILURE() << "recorded through a link";
        } catch (const RecorderIOError& e) {
            EXPECT_EQ(e.errorNumber(), ELOOP) << e.what();
        }
        // outside staying empty shows that nothing was written through the link before the
        // refusal.
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST_F(SessionLifecycle, ARecordingWithoutAudioIsAbandonedFinalAndUnlocked) {
    struct Case {
        const char* name;
        bool manifestFails;
    };
    for (const Case c : {Case{"manifest written", false}, Case{"manifest fails", true}}) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        FaultyFileOps faults;
        events.clear();
        clock->t = 0;
        session = std::make_unique<SessionCore>(folder.path, testMeta(), clock, SessionConfig{}, faults);
        // Locals are destroyed in reverse order, so drop resets the fixture-held session before
        // faults, declared earlier, goes away.
        struct Drop {
            std::unique_ptr<SessionCore>& session;
            ~Drop() { session.reset(); }  // before the file ops it uses
        } drop{session};
        session->onEvent = [this](const SessionEvent& e) { events.push_back(e); };
        // Mic is down with permission denied, and remote is armed but never fed, so no track has
        // audio when finish runs at 3 s.
        session->stop(mic, GapReason::permissionDenied, "microphone access denied");
        session->arm(remote);
        clock->t = 3;
        const fs::path recording = folder.path / testRecordingID;
        const std::string manifestBefore = readText(recording / "manifest.json");
        // A failed rename leaves the interim manifest in place, which manifestBefore checks.
        if (c.manifestFails) faults.fail({.op = "rename", .nameContains = "manifest.json", .error = EIO});
        try {
            session->finish("user_stop", WallTime{});
            FAIL() << "finished without audio";
        } catch (const SessionError& e) {
            EXPECT_EQ(e.kind(), SessionError::Kind::noAudio);
            // The message lists each track's down reason and detail, in track order.
            EXPECT_EQ(e.description(), "no audio was captured on any track: local_mic: permission_denied microphone "
                                       "access denied; remote_audio: track_late_start stream not started yet");
        }
        // Both tracks' tail gaps are journalled even though the finish is refused.
        EXPECT_EQ(journalOf("gap").size(), 2u);
        EXPECT_TRUE(session->finished());
        EXPECT_THROW(session->finish("user_stop", WallTime{}), SessionError);
        if (c.manifestFails) {
            // Nothing marks the folder done: recovery ends it.
            EXPECT_EQ(readText(recording / "manifest.json"), manifestBefore);
            EXPECT_EQ(journal().back().at("ev"), "gap");
            EXPECT_EQ(eventsOf<SessionEvent::Warning>().back().text,
                      "manifest: rename manifest.json: Input/output error");
            continue;
        }
        // With the manifest written, the last line is abandoned rather than final.
        EXPECT_EQ(journal().back(), (Json{{"ev", "abandoned"}, {"t", 3.0}, {"reason", "no audio captured"}}));
        // Final with no chunks, so that the upload queue does not wait for more.
        const Json final = Json::parse(readText(recording / "manifest.json"));
        EXPECT_EQ(final.at("final"), true);
        EXPECT_EQ(final.at("chunks"), Json::array());
        EXPECT_EQ(final.at("detection").at("ended_by"), "user_stop");
        EXPECT_EQ(final.at("duration_s"), 3.0);
        EXPECT_EQ(final.at("gaps").size(), 2u);
        // The lock can be taken again, so the refused finish still released it.
        EXPECT_NE(RecordingLock::take(recording), nullptr);
    }
}

TEST_F(SessionLifecycle, DurableStepsOfACommitAndOfTheFinishComeInOrder) {
    // The fixture's FaultyFileOps has no failure set here; it only logs each file operation.
    open(SessionConfig{.chunkSeconds = 1}, {mic}, ops);
    session->arm(mic);
    feed({mic}, 0.5);
    const size_t before = ops.log().size();
    // The first 0.5 s opens the segment. This 0.6 s crosses 1.0 s, so chunk 0's commit falls in
    // the log after before.
    feed({mic}, 0.6);
    // Starts at the fsync of the open chunk's temp file and keeps only durable steps; audio page
    // writes are dropped.
    const std::vector<std::string> commit = stepsFrom(
        std::vector<std::string>(ops.log().begin() + before, ops.log().end()), "fsync .open-",
        {"fsync", "rename", "write journal", "flock"});
    ASSERT_GE(commit.size(), 8u) << ::testing::PrintToString(ops.log());
    // The temp name is taken from that first fsync, so the rename can be matched exactly.
    const std::string tmp = commit[0].substr(std::string("fsync ").size());
    // Order: the chunk is renamed into place without replacing, and its folder synced. Then the
    // journal line is written and synced, the manifest temp synced and renamed, and finally the
    // recording folder synced.
    EXPECT_EQ(std::vector<std::string>(commit.begin() + 1, commit.begin() + 5),
              (std::vector<std::string>{"renameNoReplace " + tmp + " -> local_mic-000000.ogg", "fsync chunks",
                                        "write journal.jsonl", "fsync journal.jsonl"}));
    EXPECT_TRUE(commit[5].starts_with("fsync .manifest.json.")) << commit[5];
    EXPECT_TRUE(commit[6].starts_with("rename .manifest.json.") && commit[6].ends_with(" -> manifest.json")) << commit[6];
    EXPECT_EQ(commit[7], "fsync " + testRecordingID);

    const size_t beforeFinish = ops.log().size();
    session->finish("user_stop", WallTime{});
    // After the short last chunk and its interim manifest: the final manifest, the "final" line, the unlock.
    const std::vector<std::string> log(ops.log().begin() + beforeFinish, ops.log().end());
    // The finish also commits the short last chunk with its own interim manifest. Searching from
    // the end finds the last manifest temp fsync, which belongs to the final manifest.
    auto last = std::find_if(log.rbegin(), log.rend(),
                             [](const std::string& l) { return l.starts_with("fsync .manifest.json."); });
    ASSERT_NE(last, log.rend());
    // last.base() - 1 turns the reverse iterator back into a forward one at the matched entry.
    const auto finish = stepsFrom(std::vector<std::string>(last.base() - 1, log.end()), "fsync .manifest.json.",
                                  {"fsync", "rename", "write", "flock"});
    ASSERT_EQ(finish.size(), 6u) << ::testing::PrintToString(log);
    EXPECT_TRUE(finish[1].starts_with("rename .manifest.json.") && finish[1].ends_with(" -> manifest.json")) << finish[1];
    EXPECT_EQ(std::vector<std::string>(finish.begin() + 2, finish.end()),
              (std::vector<std::string>{"fsync " + testRecordingID, "write journal.jsonl", "fsync journal.jsonl",
                                        "flock recording.lock"}));
    // Closing the lock file is the last logged operation, after the flock on it.
    EXPECT_EQ(log.back(), "close recording.lock");
    EXPECT_EQ(journal().back().at("ev"), "final");
}

TEST_F(SessionLifecycle, AJournalThatCannotBeWrittenBecomesAWarning) {
    open(SessionConfig{.chunkSeconds = 1}, {mic}, ops);
    // From here on every journal write fails with EIO, while chunks and the manifest go to other
    // files.
    ops.fail({.op = "write", .nameContains = "journal.jsonl", .error = EIO});
    session->arm(mic);
    feed({mic}, 1.5);
    const auto warnings = eventsOf<SessionEvent::Warning>();
    ASSERT_EQ(warnings.size(), 4u); // segment, chunk_open, chunk, chunk_open
    for (const auto& w : warnings) EXPECT_EQ(w.text, "journal: journal append: Input/output error");
    EXPECT_EQ(session->chunkCount(), 1) << "the recording goes on";
    EXPECT_TRUE(session->isRunning(mic));
    // The manifest still lists the committed chunk although its journal line was lost.
    EXPECT_EQ(manifest().at("chunks").size(), 1u);
}

TEST_F(SessionLifecycle, CreationFailsWhenTheFirstLineCannotBeWritten) {
    // Set before open, so the very first journal write, the start line, fails.
    ops.fail({.op = "write", .nameContains = "journal.jsonl", .error = ENOSPC});
    try {
        open(SessionConfig{}, {mic}, ops);
        FAIL() << "created without a start line";
    } catch (const RecorderIOError& e) {
        EXPECT_TRUE(e.isDiskFull());
        EXPECT_EQ(e.description(), "journal append: No space left on device");
    }
    // The lock went with the failed object.
    EXPECT_NE(RecordingLock::take(dir()), nullptr);
    // No manifest exists, so the interim manifest comes only after the start line.
    EXPECT_FALSE(fs::exists(dir() / "manifest.json"));
}
