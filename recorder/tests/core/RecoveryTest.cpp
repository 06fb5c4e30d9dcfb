/*
 * Tests crash recovery of recording folders: RecoveryTest records real audio through a
 * SessionFixture session with 3 s chunks and drops it unfinished, and each test then builds or
 * damages a folder and calls Recovery::recover or Recovery::recoverAll on it. The folder can be
 * damaged through its journal lines, chunk files, open temporaries, links, FIFOs or failing file
 * operations. Results are checked through the Report (summary, notes, outcome variant), the
 * rewritten manifest, the chunks folder and the lines appended to journal.jsonl. FileOps
 * subclasses defined here fail or watch single calls. Many tests run recovery a second time, to
 * show that a failed or interrupted run leaves a folder the next run finishes as one clean run
 * would.
 */
#include "HangGuard.h"
#include "core/RecoveredFolder.h"
#include "recorder/core/Format.h"
#include "recorder/core/JournalEvents.h"
#include "recorder/core/OggReader.h"
#include "recorder/core/Recovery.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using morvaglint::recorder::fixtures::HangGuard;

namespace {

// The two tracks every fixture session arms and feeds.
constexpr TrackID mic = TrackID::localMic;
constexpr TrackID remote = TrackID::remoteAudio;
// The detail text recovery is expected to give each gap it adds for a crash tail.
const std::string crashDetail = "recorder stopped unexpectedly; finalized from the journal";
// Every fixture folder carries this id, so the reports' summaries and recordingID fields are
// compared against it.
const std::string id = testRecordingID;

// Recordings made by a real SessionCore with 3 s chunks and then dropped without a finish, which leaves
// the folder exactly as a killed process does: unlocked, journal without an end, the open chunk's file.
class RecoveryTest : public SessionFixture {
protected:
    // Seconds per chunk. With 3 s chunks, 10.5 s of audio leaves chunks 0–2 committed (0–3, 3–6,
    // 6–9) and a fourth open from 9 s.
    static constexpr double chunk = 3;

    // Opens a session and arms both tracks. Every helper that feeds audio needs this to have run
    // first.
    void start() {
        open(SessionConfig{.chunkSeconds = chunk});
        session->arm(mic);
        session->arm(remote);
    }
    // Starts the session lazily on first use, feeds both tracks for the given seconds, then writes
    // a heartbeat so the journal records how far the recording got.
    void record(double seconds) {
        if (!session) start();
        feed({mic, remote}, seconds);
        session->heartbeat(true);
    }
    // Destroys the session without finishing it. The folder keeps an unterminated journal and the
    // open chunks' ".open-" files, as a killed process would leave it.
    void crash() { session.reset(); }
    void crashAfter(double seconds) {
        record(seconds);
        crash();
    }

    // Finds the open temporary of a track in chunks/ by its ".open-<track>" prefix. It returns an
    // empty path when the track has none, for example after a test deleted it.
    fs::path openFile(TrackID track) const {
        for (const std::string& name : openFiles(dir()))
            if (name.starts_with(".open-" + std::string(rawValue(track)))) return dir() / "chunks" / name;
        return {};
    }
    // Appends one compact JSON line with its line feed, as the recorder would, so a test can plant
    // events after a crash.
    void appendLine(const Json& event) const {
        std::ofstream(dir() / "journal.jsonl", std::ios::app) << dumpCompact(event) << "\n";
    }
    // A start event at t 0 carrying the test metadata, for hand-built journals.
    std::string startLine() const {
        return dumpCompact(Json{{"ev", "start"}, {"t", 0}, {"wall", "2024-05-01T10:20:30.123Z"}, {"meta", testMeta().json()}});
    }
    // The hashes of a track's journaled chunks, in sequence order.
    std::vector<std::string> journaledHashes(TrackID track) const {
        // Reads the journal's chunk events as the test sees them, before recovery adds or
        // renumbers anything.
        std::vector<std::string> out;
        for (const Json& c : eventsNamed(dir(), "chunk"))
            if (c["track"] == rawValue(track)) out.push_back(c["sha256"]);
        return out;
    }
    // Recovers the fixture's folder. Tests pass an injected FileOps to fail or watch single system
    // calls.
    Recovery::Report recover(FileOps& fileOps = FileOps::system()) const { return Recovery::recover(dir(), fileOps); }
};

// ---- outcomes of hand-built folders ----

struct EdgeCase {
    // Shown in SCOPED_TRACE to tell the cases apart.
    const char* name;
    std::optional<std::string> journal; // none: no journal at all
    // When true, the test holds the folder's RecordingLock while recovery runs.
    bool locked;
    std::string summary;
    // Exactly the notes the report must carry, in order.
    std::vector<std::string> notes;
    std::string appended; // what recovery adds to the journal
};

// Each case writes one folder by hand and checks the summary, the notes, and whether the manifest
// and journal were rewritten.
TEST_F(RecoveryTest, HandBuiltFoldersGiveEachOutcome) {
    const std::string start = startLine() + "\n";
    // The last readable heartbeat is at 7.5 s. Crash tails and the abandoned event take their time
    // from it.
    const std::string hb = R"({"ev":"hb","t":7.5,"wall":"2024-05-01T10:20:40.000Z"})" "\n";
    // The summary for a folder whose journal shows no committed or rescuable audio.
    const std::string abandoned = id + ": ABANDONED \u2014 no audio committed or rescuable before the crash";
    // The gap line recovery appends per track. It has keys in sorted order, runs from 0 to the
    // last heartbeat's 7.5 and gives recorder_crash as its reason.
    auto tail = [](const char* track) {
        return R"({"detail":")" + crashDetail + R"(","ev":"gap","from":0.0,"reason":"recorder_crash","to":7.5,"track":")" +
               track + "\"}\n";
    };
    // "meta not an object" shows that a start line whose meta is a string does not count as a
    // start. The locked case has an unterminated journal, yet recovery skips it because a recorder
    // holds the lock.
    const std::vector<EdgeCase> cases = {
        {"no journal", std::nullopt, false, id + ": UNREADABLE \u2014 no journal", {}, ""},
        {"no start", hb, false, id + ": UNREADABLE \u2014 no start event", {}, ""},
        {"meta not an object", R"({"ev":"start","meta":"x","t":0})" "\n" + hb, false,
         id + ": UNREADABLE \u2014 no start event", {}, ""},
        {"final", start + hb + R"({"ev":"final"})" "\n", false, id + ": already final", {}, ""},
        {"abandoned", start + R"({"ev":"abandoned"})" "\n", false, id + ": already final", {}, ""},
        {"locked", start + hb, true, id + ": live (locked by a running recorder), skipped", {}, ""},
        {"start only", start, false, abandoned, {},
         R"({"ev":"abandoned","reason":"no audio committed or rescuable","t":0.0})" "\n"},
        // The torn line is ended first, so nothing recovery appends fuses with it.
        {"heartbeats, torn tail", start + "not json\n" + hb + R"({"ev":"hb","t":9)", false, abandoned,
         {"journal: torn last line dropped", "journal: unparseable lines [2]"},
         "\n" + tail("local_mic") + tail("remote_audio") +
             R"({"ev":"abandoned","reason":"no audio committed or rescuable","t":7.5})" "\n"},
    };
    // All cases share one folder, so each iteration wipes and rebuilds it from scratch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        if (c.journal) writeText(dir() / "journal.jsonl", *c.journal);
        // An interim manifest is planted so the test can tell whether recovery replaced it; only
        // the abandoned outcome does.
        writeText(dir() / "manifest.json", "interim\n");
        // The lock is held for the whole iteration and released when holder goes out of scope;
        // unlocked cases hold nullptr.
        auto holder = c.locked ? RecordingLock::take(dir()) : nullptr;

        const auto report = recover();
        EXPECT_EQ(report.summary(), c.summary);
        EXPECT_EQ(report.notes, c.notes);
        EXPECT_EQ(report.recordingID, id);
        EXPECT_EQ(report.dir, dir());
        if (report.as<Recovery::Abandoned>()) {
            // Final with no chunks, so the upload queue does not wait for it for good.
            const Json manifest = readManifest(dir());
            // An abandoned folder gets a final manifest with an empty chunk list, and its duration
            // is the t of the abandoned event recovery appended last.
            EXPECT_EQ(manifest["final"], true);
            EXPECT_EQ(manifest["detection"]["ended_by"], "abandoned");
            EXPECT_EQ(manifest["chunks"], Json::array());
            EXPECT_EQ(manifest["duration_s"], journalEvents(dir()).back()["t"]);
        } else {
            // Every outcome other than abandoned leaves the manifest byte for byte as it was.
            EXPECT_EQ(readText(dir() / "manifest.json"), "interim\n");
        }
        if (c.journal) {
            // Recovery only appends. The old journal must still be a byte-exact prefix, followed
            // by exactly the expected lines.
            EXPECT_EQ(readText(dir() / "journal.jsonl"), *c.journal + c.appended);
        }
    }
}

// Builds a recordings root with one folder for each listing rule, then checks which folders are
// listed, in what order, and that recovering them empties the list.
TEST_F(RecoveryTest, ListsOnlyUnfinishedFoldersSortedAndRecoversThemInThatOrder) {
    const fs::path root = temp.path / "recordings";
    // An empty journal string means the folder gets no journal file at all.
    auto folder = [&](const std::string& name, const std::string& journal) {
        fs::create_directories(root / name);
        if (!journal.empty()) writeText(root / name / "journal.jsonl", journal);
    };
    const std::string start = startLine() + "\n";
    folder("b", start);
    folder("a", start + R"({"ev":"hb","t":1})" + "\n");
    // A hidden name is not skipped: ".hidden" is listed like any other unfinished folder.
    folder(".hidden", start);
    folder("done", start + R"({"ev":"final"})" + "\n");
    folder("gone", start + R"({"ev":"abandoned"})" + "\n");
    folder("empty-folder", "");
    // Here journal.jsonl is a directory, so there is no journal to read and the folder is not
    // listed.
    fs::create_directories(root / "unreadable" / "journal.jsonl");
    writeText(root / "stray-file", "x");

    // The list is sorted by name, and '.' sorts before letters, so ".hidden" comes first.
    // Finished, abandoned, journal-less and plain-file entries are left out.
    EXPECT_THAT(Recovery::unfinished(root), ElementsAre(root / ".hidden", root / "a", root / "b"));
    const auto reports = Recovery::recoverAll(root);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].recordingID, ".hidden");
    EXPECT_EQ(reports[1].recordingID, "a");
    // None of these journals holds a chunk, so each listed folder ends abandoned.
    for (const auto& r : reports) EXPECT_NE(r.as<Recovery::Abandoned>(), nullptr) << r.summary();
    // Recovery finished every listed folder, so a second listing and a second recoverAll find
    // nothing; a root that does not exist gives an empty result too.
    EXPECT_TRUE(Recovery::unfinished(root).empty());
    EXPECT_TRUE(Recovery::recoverAll(root).empty());
    EXPECT_TRUE(Recovery::recoverAll(temp.path / "missing").empty());
}

// The listing finds a finished journal by its last line; what it answers must be what reading the whole
// journal gives.
TEST_F(RecoveryTest, ListingAJournalByItsLastLineAnswersAsReadingItWhole) {
    const std::string start = startLine() + "\n";
    const std::string hb = R"({"ev":"hb","t":1})" "\n";
    const std::string final = R"({"ev":"final"})";
    // A final line of exactly n bytes with its line feed.
    auto finalOf = [](size_t n) {
        const std::string head = R"({"ev":"final","pad":")", tail = "\"}\n";
        return head + std::string(n - head.size() - tail.size(), 'x') + tail;
    };
    struct Case {
        const char* name;
        std::string journal;
        bool listed;
    };
    // The cases bracket a 1024-byte tail, as their names give it. A final line may be shorter,
    // equal, one byte either side or far longer. Only an event named exactly "final" or
    // "abandoned" as a JSON object counts, and a last final line without its line feed still ends
    // the journal.
    const std::vector<Case> cases = {
        {"final last", start + hb + final + "\n", false},
        {"abandoned, then an empty line", start + R"({"ev":"abandoned"})" "\n\n", false},
        {"final, then a heartbeat", start + final + "\n" + hb, false},
        {"final, then a torn line", start + final + "\n" + R"({"ev":"h)", false},
        {"final without its line feed", start + hb + final, false},
        {"torn final", start + hb + R"({"ev":"fin)", true},
        {"another event's name", start + R"({"ev":"finale"})" "\n", true},
        {"final in a list", start + R"(["final"])" "\n", true},
        {"final in a string", start + R"({"ev":"note","text":"{\"ev\":\"final\"}"})" "\n", true},
        {"final line longer than the tail", start + hb + finalOf(5000), false},
        {"final line filling the tail", start + hb + finalOf(1024), false},
        {"final line one byte short of the tail", start + hb + finalOf(1023), false},
        {"final line one byte over the tail", start + hb + finalOf(1025), false},
        {"unfinished, longer than the tail", start + std::string(5000, ' ') + "\n" + hb, true},
        {"empty", "", true},
    };
    const fs::path root = temp.path / "listed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root / "r");
        writeText(root / "r" / "journal.jsonl", c.journal);
        // The slow rule: read every line and look for any end event.
        const auto events = Journal::read(root / "r" / "journal.jsonl").events;
        // Each case's expectation is first checked against the full-read rule itself, so a wrong
        // case fails here and not as a listing bug.
        ASSERT_EQ(std::none_of(events.begin(), events.end(), JournalEvent::isEnd), c.listed) << "the rule itself";
        // The listing must give the same answer as the full read: one folder when unfinished, none
        // when ended.
        EXPECT_EQ(Recovery::unfinished(root).size(), c.listed ? 1u : 0u);
    }
}

// Integers, negative doubles and unsigned values convert, while a numeric string, a bool, null, an
// array or an object gives nullopt.
TEST(RecoveryNum, ReadsOnlyJsonNumbers) {
    EXPECT_EQ(Recovery::num(Json(3)), 3.0);
    EXPECT_EQ(Recovery::num(Json(-2.5)), -2.5);
    EXPECT_EQ(Recovery::num(Json(7u)), 7.0);
    for (const Json& other : {Json("3"), Json(true), Json(nullptr), Json::array({1}), Json::object()})
        EXPECT_EQ(Recovery::num(other), std::nullopt) << other;
}

// ---- a crash in the fourth chunk ----

TEST_F(RecoveryTest, CrashInTheFourthChunkKeepsThreeChunksAndRescuesTheOpenOne) {
    // 10.5 s gives chunks 0–2 committed up to 9 s and a fourth chunk open from 9 s.
    record(10.5);
    // A little more time passes without audio before the crash.
    clock->t = 11;
    session->heartbeat(true);
    crash();
    std::map<TrackID, OggSalvage::Result> expected;
    // Salvages each open file before recovery, because recovery deletes or replaces those files.
    // The result is what chunk 3 must hold afterwards.
    for (TrackID t : {mic, remote}) expected[t] = *OggSalvage::salvage(readBytes(openFile(t)));

    const auto report = recover();
    const auto* done = report.as<Recovery::Recovered>();
    ASSERT_NE(done, nullptr) << report.summary();
    expectRecoveredFolder(dir());

    const Json manifest = readManifest(dir());
    // The audio runs at 48000 frames per second, so the rescued length in seconds is frames /
    // 48000.
    const double rescued = expected[mic].frames / 48000.0;
    EXPECT_EQ(done->manifest, dir() / "manifest.json");
    EXPECT_DOUBLE_EQ(done->duration, 11);
    EXPECT_NEAR(done->salvagedSeconds, rescued, 1e-9);
    // Lost time is what neither committed nor rescued audio covers: the 11 s duration minus the 9
    // s of chunks 0–2 minus the rescued seconds.
    EXPECT_NEAR(done->lostSeconds, 11 - (9 + rescued), 1e-9);
    const std::string notePrefix = ": rescued " + fixed(rescued, 2) + " s from the open chunk (0 torn bytes dropped)";
    EXPECT_EQ(report.notes, (std::vector<std::string>{"local_mic" + notePrefix, "remote_audio" + notePrefix}));
    // Only the shape of the summary is checked: durations with one decimal, and the manifest path
    // at the end.
    EXPECT_TRUE(std::regex_match(report.summary(),
                                 std::regex("^" + id + ": recovered \u2014 11\\.0 s, lost \\d+\\.\\d s to the crash, "
                                                       "rescued up to \\d+\\.\\d s per track from the open chunk -> .*manifest\\.json$")))
        << report.summary();

    for (TrackID t : {mic, remote}) {
        SCOPED_TRACE(rawValue(t));
        const auto chunks = manifestChunks(manifest, std::string(rawValue(t)));
        ASSERT_EQ(chunks.size(), 4u);
        // The rescued chunk continues exactly where the last committed one ended, with no hole
        // between them.
        EXPECT_EQ(chunks[3]["t_start"], chunks[2]["t_end"]);
        EXPECT_EQ(readBytes(chunkPath(t, 3)), expected[t].data);
    }
    EXPECT_EQ(manifest["ended_at"], "2024-05-01T10:21:40.000Z");
    // One crash gap per track covers the tail from the end of the rescued audio to the last
    // heartbeat at 11 s.
    EXPECT_EQ(manifest["gaps"].size(), 2u);
    for (const Json& g : manifest["gaps"]) {
        EXPECT_EQ(g["reason"], "recorder_crash");
        EXPECT_EQ(g["detail"], crashDetail);
        EXPECT_EQ(g["to"], 11.0);
    }
    const auto rescuedLines = eventsNamed(dir(), "chunk");
    // Eight chunk lines: three journaled per track plus one rescued per track. The rescued mic
    // line comes at index 6, after all six journaled ones.
    ASSERT_EQ(rescuedLines.size(), 8u);
    EXPECT_EQ(rescuedLines[6].value("recovered", false), true);
    EXPECT_EQ(rescuedLines[6]["file"], "local_mic-000003.ogg");
    const Json final = journalEvents(dir()).back();
    // The final journal event carries the same lost and salvaged seconds as the report, rounded by
    // secs.
    EXPECT_EQ(final["lost_s"], secs(done->lostSeconds));
    EXPECT_EQ(final["salvaged_s"], secs(done->salvagedSeconds));

    // The rescued files pass opus-tools' own checks too.
    for (TrackID t : {mic, remote}) {
        expectOpusinfoAccepts(chunkPath(t, 3));
        EXPECT_THAT(readOpusinfo(chunkPath(t, 3)), HasSubstr("Pre-skip: 312"));
    }

    // A finished folder is final on the next run and no longer listed.
    const auto again = recover();
    EXPECT_EQ(again.summary(), id + ": already final");
    EXPECT_TRUE(Recovery::unfinished(root()).empty());
}

// Each case leaves the journal after 6 s of audio (chunks 0–3 and 3–6) with a different tail to 9
// s. The test checks which reason and detail the tail gap gets.
TEST_F(RecoveryTest, TailReasonFollowsPauseStopOrCrash) {
    struct Case {
        const char* name;
        std::function<void()> before;
        bool heartbeat;
        std::map<TrackID, std::pair<std::string, Json>> tails; // reason, detail
        std::string endedAt;
    };
    // Held as Json so it can be compared in place of a detail that may also be null.
    const Json crashText = crashDetail;
    const std::vector<Case> cases = {
        {"paused", [&] { session->pause(); }, true,
         {{mic, {"paused_by_user", "paused by the user"}}, {remote, {"paused_by_user", "paused by the user"}}},
         "2024-05-01T10:21:40.000Z"},
        {"tracks stopped",
         [&] {
             // Stops with and without a detail. A missing detail must come out as JSON null in the
             // gap.
             session->stop(remote, GapReason::deviceChange, "default output changed");
             session->stop(mic, GapReason::streamError, std::nullopt);
         },
         true, {{mic, {"stream_error", nullptr}}, {remote, {"device_change", "default output changed"}}},
         "2024-05-01T10:21:40.000Z"},
        // A track that ran again after its stop crashed; without a heartbeat the end's wall time is the
        // start plus the end.
        {"crash without heartbeats",
         [&] {
             session->stop(remote, GapReason::deviceChange, "default output changed");
             // A segment at t 9 for remote means it ran again after its stop, so its tail counts
             // as a crash. With no heartbeat, this line is also the only source of the end time.
             appendLine(Json{{"ev", "segment"}, {"track", "remote_audio"}, {"t", 9}});
         },
         false, {{mic, {"recorder_crash", crashText}}, {remote, {"recorder_crash", crashText}}},
         "2024-05-01T10:20:39.123Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        // Each iteration restarts the clock at 0 so every case has the same timeline.
        clock->t = 0;
        start();
        feed({mic, remote}, 6);
        c.before();
        // Nine seconds pass without audio. The case's heartbeat, when it has one, records t 9.
        clock->t = 9;
        if (c.heartbeat) session->heartbeat(true);
        // A line of no known track is skipped whole, its time included.
        appendLine(Json{{"ev", "segment"}, {"track", "nobody"}, {"t", 20}});
        crash();

        const auto report = recover();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        expectRecoveredFolder(dir());
        const Json manifest = readManifest(dir());
        // The duration is 9. The line at t 20 for an unknown track is skipped, and its time with
        // it.
        EXPECT_EQ(manifest["duration_s"], 9.0);
        // Without heartbeats, ended_at is the start's wall time plus the 9 s of the segment line.
        EXPECT_EQ(manifest["ended_at"], c.endedAt);
        const bool crashed = c.tails.at(mic).first == "recorder_crash";
        // Only a crash tail counts as lost: 9 − 6 = 3 s. A pause or a stop is a gap the recorder
        // declared, so it loses nothing.
        EXPECT_DOUBLE_EQ(report.as<Recovery::Recovered>()->lostSeconds, crashed ? 3 : 0);
        ASSERT_EQ(manifest["gaps"].size(), 2u);
        for (const Json& gap : manifest["gaps"]) {
            const auto& [reason, detail] = c.tails.at(*parseTrackID(gap["track"].get<std::string>()));
            // Every gap must be exactly these five fields, from 6 to 9, with no extra keys.
            EXPECT_EQ(gap, (Json{{"track", gap["track"]}, {"from", 6.0}, {"to", 9.0}, {"reason", reason}, {"detail", detail}}));
        }
    }
}

// ---- damaged and missing chunks ----

TEST_F(RecoveryTest, LostChunkBecomesAGapAndLaterChunksMoveDown) {
    // Loses remote_audio's seq 2 out of five committed chunks, by corrupting it or by deleting it.
    // The test checks the gap, the renumbering and where the bad file ends up.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string problem;
        bool movedAside;
    };
    const std::vector<Case> cases = {
        {"flipped byte",
         [](const fs::path& f) {
             Bytes b = readBytes(f);
             // Flipping one bit at offset 1000 breaks the journaled sha256.
             b[1000] ^= 0x40;
             writeBytes(f, b);
         },
         "chunk file corrupted (sha256 mismatch)", true},
        {"deleted", [](const fs::path& f) { fs::remove(f); }, "chunk file missing at recovery", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        clock->t = 0;
        // 16.5 s gives chunks 0–4 (0 to 15 s) committed per track and a sixth open from 15 s.
        crashAfter(16.5); // five chunks per track and an open sixth
        // Hashes are taken before the damage, to recognise the moved-down files later.
        const auto hashes = journaledHashes(remote);
        ASSERT_EQ(hashes.size(), 5u);
        // Keeps the damaged bytes to compare with the file moved aside. A deleted chunk gives
        // empty bytes and is never compared.
        const Bytes damaged = [&] {
            c.damage(chunkPath(remote, 2));
            return fs::exists(chunkPath(remote, 2)) ? readBytes(chunkPath(remote, 2)) : Bytes{};
        }();

        const auto report = recover();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        expectRecoveredFolder(dir());
        EXPECT_EQ(report.notes.front(), "remote_audio seq 2: " + c.problem);
        // Only a corrupted file is kept aside under ".corrupt-"; a missing one leaves nothing to
        // move.
        EXPECT_EQ(fs::exists(dir() / "chunks" / ".corrupt-remote_audio-000002.ogg"), c.movedAside);
        if (c.movedAside) {
            EXPECT_EQ(readBytes(dir() / "chunks" / ".corrupt-remote_audio-000002.ogg"), damaged);
        }

        const Json manifest = readManifest(dir());
        const auto listed = manifestChunks(manifest, "remote_audio");
        // Seq 2 is dropped and former seqs 3 and 4 move down to 2 and 3, with the rescued open
        // chunk as seq 4.
        ASSERT_EQ(listed.size(), 5u); // 0, 1, former 3 and 4, rescued
        EXPECT_EQ(listed[2]["sha256"], hashes[3]);
        EXPECT_EQ(listed[3]["sha256"], hashes[4]);
        // The former seq 3 keeps its own time, 9 s, so the hole 6–9 stays a declared gap.
        EXPECT_EQ(listed[2]["t_start"], 9.0);
        EXPECT_EQ(listed[4]["t_start"], 15.0);
        // Renumbering leaves files 0–4 and no seq 5 on disk.
        EXPECT_FALSE(fs::exists(chunkPath(remote, 5)));
        // local_mic is untouched: five committed chunks plus its rescued one.
        EXPECT_EQ(manifestChunks(manifest, "local_mic").size(), 6u);
        const auto lostGap = std::find_if(manifest["gaps"].begin(), manifest["gaps"].end(),
                                          [](const Json& g) { return g["reason"] == "other"; });
        ASSERT_NE(lostGap, manifest["gaps"].end());
        // The lost chunk's span, 6 to 9 s, becomes a gap with reason "other" and the problem as
        // its detail.
        EXPECT_EQ(*lostGap, (Json{{"track", "remote_audio"}, {"from", 6.0}, {"to", 9.0}, {"reason", "other"}, {"detail", c.problem}}));
        const auto renumbers = eventsNamed(dir(), "renumber");
        ASSERT_EQ(renumbers.size(), 1u);
        // A single renumber event records which seq was lost, so a later run can follow the move.
        EXPECT_EQ(renumbers[0], (Json{{"ev", "renumber"}, {"track", "remote_audio"}, {"lost_seq", 2}, {"detail", c.problem}}));
    }
}

// A recovery that could not write the manifest leaves the folder unfinished; the next one must follow the
// first one's renumbering instead of judging moved files as corrupted.
TEST_F(RecoveryTest, SecondRunAfterAFailedManifestKeepsEverySurvivingChunk) {
    // Corrupts remote_audio's seq 1 so that a recovery must renumber.
    crashAfter(16.5);
    Bytes damaged = readBytes(chunkPath(remote, 1));
    damaged[1000] ^= 0x40;
    writeBytes(chunkPath(remote, 1), damaged);
    // The copy keeps the same folder name, so a clean recovery of it gives the reference with the
    // same id.
    const fs::path copy = temp.path / "copy" / id;
    fs::create_directories(copy.parent_path());
    fs::copy(dir(), copy, fs::copy_options::recursive);
    const auto single = Recovery::recover(copy);
    ASSERT_NE(single.as<Recovery::Recovered>(), nullptr);

    // The manifest's rename fails once with EIO. Everything else this run did, including any
    // renumbering, is already on disk.
    ops.fail({.op = "rename", .nameContains = "manifest.json", .error = EIO, .once = true});
    const auto first = recover(ops);
    EXPECT_EQ(first.summary(), id + ": UNREADABLE \u2014 cannot write manifest: rename manifest.json: Input/output error");
    // Without a manifest the folder still counts as unfinished.
    EXPECT_EQ(Recovery::unfinished(root()), std::vector<fs::path>{dir()});

    const auto second = recover();
    ASSERT_NE(second.as<Recovery::Recovered>(), nullptr) << second.summary();
    expectRecoveredFolder(dir());
    // The second run must end with the same chunks, gaps and files as one clean run on the copy.
    EXPECT_EQ(readManifest(dir())["chunks"], readManifest(copy)["chunks"]);
    EXPECT_EQ(readManifest(dir())["gaps"], readManifest(copy)["gaps"]);
    EXPECT_EQ(listing(dir() / "chunks"), listing(copy / "chunks"));
    // The first run's rescued chunk lines already carry the new numbers.
    EXPECT_TRUE(std::none_of(second.notes.begin(), second.notes.end(),
                             [](const std::string& n) { return n.find("journal chunk seq") != std::string::npos; }));
}

// A journal that cannot be opened for appending leaves the folder as it was, for a later run.
TEST_F(RecoveryTest, JournalThatCannotBeOpenedForWritingIsUnreadableAndKept) {
    crashAfter(7);
    const std::string journal = readText(dir() / "journal.jsonl");
    // Read once first, before the lock: unchanged under it, it is not read again.
    ops.fail({.op = "open", .nameContains = "journal.jsonl", .error = EACCES, .after = 1, .once = true});
    EXPECT_EQ(recover(ops).summary(), id + ": UNREADABLE \u2014 cannot open journal/chunks for writing");
    // Nothing was appended, so the journal is byte for byte what the crash left.
    EXPECT_EQ(readText(dir() / "journal.jsonl"), journal);
    EXPECT_EQ(Recovery::unfinished(root()), std::vector<fs::path>{dir()});

    // With the fault spent, a plain run recovers the folder.
    ASSERT_NE(recover().as<Recovery::Recovered>(), nullptr);
    expectRecoveredFolder(dir());
}

TEST_F(RecoveryTest, TemporaryFilesOfAKilledRecoveryAreRemoved) {
    crashAfter(4);
    // A ".rescue-" temporary, as a killed recovery would leave it in chunks/.
    const fs::path rescue = dir() / "chunks" / ".rescue-0badc0de.tmp";
    writeBytes(rescue, Bytes(100, 0x4f));
    // Recovery must delete it and still finish.
    ASSERT_NE(recover().as<Recovery::Recovered>(), nullptr);
    expectRecoveredFolder(dir());
    EXPECT_FALSE(fs::exists(rescue));
}

// ---- the open chunk ----

TEST_F(RecoveryTest, ChunkCommittedButNotJournaledIsAdoptedNotSalvagedAgain) {
    struct Case {
        const char* name;
        bool keepTmp;
        bool loseEarlierChunk; // the adopted file still carries its number from before the renumbering
    };
    for (const Case& c : {Case{"temporary still there", true, false}, Case{"temporary gone", false, false},
                          Case{"after a renumbering", true, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        clock->t = 0;
        // Chunks 0–2 are committed and the fourth is open from 9 s.
        crashAfter(10.5);
        const fs::path tmp = openFile(mic);
        const auto complete = *OggSalvage::salvage(readBytes(tmp));
        // Writes the salvaged audio as committed chunk 3, as if the recorder had renamed it into
        // place but died before journaling it.
        writeBytes(chunkPath(mic, 3), complete.data);
        if (!c.keepTmp) fs::remove(tmp);
        // Losing chunk 0 forces renumbering, so the adopted file must be found under seq 3 and end
        // up as seq 2.
        if (c.loseEarlierChunk) fs::remove(chunkPath(mic, 0));

        const auto report = recover();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        expectRecoveredFolder(dir());
        // Seq 3 normally; seq 2 after chunk 0 is lost and chunks 1–2 move down.
        const int64_t adoptedSeq = c.loseEarlierChunk ? 2 : 3;
        const std::string name = ChunkStore::fileName(mic, adoptedSeq);
        EXPECT_THAT(report.notes, ::testing::Contains("local_mic: adopted committed-but-unjournaled " + name));
        // An adopted chunk is not salvaged a second time from the open file.
        EXPECT_TRUE(std::none_of(report.notes.begin(), report.notes.end(),
                                 [](const std::string& n) { return n.starts_with("local_mic: rescued"); }));
        // The open temporary is gone in every case, whether recovery removed it or the test did.
        EXPECT_FALSE(fs::exists(tmp));
        const auto listed = manifestChunks(readManifest(dir()), "local_mic");
        // The adopted chunk is the last listed, so the list has adoptedSeq + 1 entries.
        ASSERT_EQ(listed.size(), static_cast<size_t>(adoptedSeq + 1));
        EXPECT_EQ(listed.back()["sha256"], sha256Hex(readText(chunkPath(mic, adoptedSeq))));
        EXPECT_EQ(readBytes(chunkPath(mic, adoptedSeq)), complete.data);
    }
}

TEST_F(RecoveryTest, OpenChunkWithoutAudioPagesOrWithTornTailIsHandled) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string note; // for local_mic
        bool rescued;
    };
    // Headers only, empty and deleted open files leave nothing to rescue. A torn last page is
    // dropped, and the pages before it are rescued.
    const std::vector<Case> cases = {
        {"headers only", [](const fs::path& f) { fs::resize_file(f, 200); }, "local_mic: open chunk had no complete audio page", false},
        {"empty", [](const fs::path& f) { fs::resize_file(f, 0); }, "local_mic: open chunk had no complete audio page", false},
        {"deleted", [](const fs::path& f) { fs::remove(f); }, "local_mic: open chunk had no complete audio page", false},
        {"torn last page",
         [](const fs::path& f) {
             // 14 bytes: a page magic, three NULs and seven letters. sizeof counts the terminating
             // NUL too, hence the − 1.
             static const char torn[] = "OggS\0\0\0garbage";
             // write with an explicit length, since the literal holds NULs that would stop a
             // C-string write.
             std::ofstream(f, std::ios::app | std::ios::binary).write(torn, sizeof torn - 1);
         },
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        clock->t = 0;
        crashAfter(10.5);
        // The salvage of the untouched file, which the torn case must rescue exactly.
        const auto whole = OggSalvage::salvage(readBytes(openFile(mic)));
        c.change(openFile(mic));

        const auto report = recover();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        expectRecoveredFolder(dir());
        const auto listed = manifestChunks(readManifest(dir()), "local_mic");
        // A rescued open chunk adds a fourth entry to the three committed ones.
        EXPECT_EQ(listed.size(), c.rescued ? 4u : 3u);
        if (!c.rescued) {
            EXPECT_EQ(report.notes.front(), c.note);
            EXPECT_FALSE(fs::exists(chunkPath(mic, 3)));
        } else {
            EXPECT_EQ(report.notes.front(), "local_mic: rescued " + fixed(whole->frames / 48000.0, 2) +
                                                " s from the open chunk (14 torn bytes dropped)");
            EXPECT_EQ(readBytes(chunkPath(mic, 3)), whole->data);
        }
    }
}

// A rescued chunk that would leave an undeclared hole is refused; only a file recovery wrote itself is
// deleted then, and the open chunk's file keeps its audio.
TEST_F(RecoveryTest, RefusedRescueDeletesOnlyItsOwnFile) {
    for (bool adopted : {false, true}) {
        SCOPED_TRACE(adopted ? "adopted" : "salvaged");
        fs::remove_all(root());
        clock->t = 0;
        crashAfter(10.5);
        const fs::path tmp = openFile(mic);
        if (adopted) writeBytes(chunkPath(mic, 3), OggSalvage::salvage(readBytes(tmp))->data);
        // Declares an open chunk starting at 14 s while the committed chunks end at 9 s, so the
        // rescue would leave an undeclared 9..14 hole and is refused.
        appendLine(Json{{"ev", "chunk_open"}, {"track", "local_mic"}, {"t_start", 14}, {"tmp", tmp.filename().string()}});

        const auto report = recover();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        // A salvaged rescue is refused, and the open file is kept because it still holds the
        // audio. The test deletes it itself so the folder check passes.
        if (!adopted) {
            EXPECT_THAT(report.notes, ::testing::Contains("kept " + tmp.filename().string() +
                                                          ": it holds audio that could not be rescued"));
            EXPECT_TRUE(fs::exists(tmp));
            fs::remove(tmp);
        }
        expectRecoveredFolder(dir());
        EXPECT_THAT(report.notes, ::testing::Contains("local_mic: rescued chunk rejected: local_mic: undeclared hole 9.0..14.0"));
        // Chunk 3 survives only in the adopted case, where recovery did not write the file itself.
        EXPECT_EQ(fs::exists(chunkPath(mic, 3)), adopted);
        if (adopted) {
            EXPECT_THAT(report.notes, ::testing::Contains("local_mic: left local_mic-000003.ogg in place"));
        }
        const Json manifest = readManifest(dir());
        EXPECT_EQ(manifestChunks(manifest, "local_mic").size(), 3u);
        // The tail gap starts at 9 s, the end of the last committed chunk.
        EXPECT_EQ(manifest["gaps"][0]["from"], 9.0);
        EXPECT_EQ(manifest["gaps"][0]["reason"], "recorder_crash");
    }
}

// The temporary name comes from the journal: only a bare ".open-" name inside chunks/ is ever touched.
TEST_F(RecoveryTest, TemporaryNameOutsideTheChunkFolderIsIgnored) {
    // The first three names point outside chunks/, and the last is committed chunk 0's name, not
    // an ".open-" one. All are to be ignored.
    for (const std::string name : {"../journal.jsonl", "..", ".open-../../manifest.json", "local_mic-000000.ogg"}) {
        SCOPED_TRACE(name);
        fs::remove_all(root());
        clock->t = 0;
        // 5.5 s: chunk 0 committed (0–3), and the open chunk from 3 s holds complete pages.
        crashAfter(5.5); // the open chunk holds complete pages
        appendLine(Json{{"ev", "chunk_open"}, {"track", "local_mic"}, {"t_start", 3}, {"tmp", name}});
        // Saved so the test can show that the named committed chunk is left untouched.
        const std::string committed = readText(chunkPath(mic, 0));

        const auto report = recover();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        expectRecoveredFolder(dir());
        // The name is quoted in the note as a JSON string.
        EXPECT_EQ(report.notes.front(), "local_mic: ignored the open chunk's temporary name " + dumpCompact(Json(name)));
        EXPECT_EQ(readText(chunkPath(mic, 0)), committed);
        // The rejected line did not displace the real open chunk, which is rescued.
        EXPECT_EQ(manifestChunks(readManifest(dir()), "local_mic").size(), 2u);
    }
}

// ---- power loss: what was not synced is gone ----

TEST_F(RecoveryTest, PowerLossAtRandomPointsNeverListsAChunkThatIsNotThere) {
    // 13.7 s: four chunks committed per track and a fifth open.
    crashAfter(13.7);
    const fs::path model = temp.path / "model";
    fs::copy(dir(), model, fs::copy_options::recursive);
    const std::string journal = readText(model / "journal.jsonl");
    // Events treated as synced once written. Every cut below keeps all of them, so only lines
    // after the last durable one can be lost or torn.
    const std::set<std::string> durable = {"start", "chunk", "gap", "track_stop", "pause", "resume", "abandoned", "final", "renumber"};
    size_t lastDurableEnd = 0;
    // Walks the journal line by line and remembers where the last durable line ends.
    for (size_t at = 0; at < journal.size();) {
        const size_t end = journal.find('\n', at) + 1;
        if (durable.contains(Json::parse(journal.substr(at, end - at))["ev"].get<std::string>())) lastDurableEnd = end;
        at = end;
    }
    // There must be non-durable lines after it, or there would be nothing to cut.
    ASSERT_LT(lastDurableEnd, journal.size());

    // Fixed seed, so every run draws the same 40 trials.
    std::mt19937 random(20240501);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        fs::remove_all(dir());
        fs::copy(model, dir(), fs::copy_options::recursive);
        // The cut may fall mid-line, which tears the last kept line.
        const size_t cut = std::uniform_int_distribution<size_t>(lastDurableEnd, journal.size())(random);
        const std::string kept = journal.substr(0, cut);
        writeText(dir() / "journal.jsonl", kept);
        for (TrackID t : {mic, remote}) {
            const fs::path open = openFile(t);
            const auto size = fs::file_size(open);
            // One open file in four is removed; the others are truncated to a random length from 0
            // to full.
            if (random() % 4 == 0) {
                fs::remove(open);
            } else {
                fs::resize_file(open, std::uniform_int_distribution<uintmax_t>(0, size)(random));
            }
        }
        // Hashes of the chunks the cut journal still names. Any listed chunk must be one of these
        // or a rescued one.
        std::set<std::string> known;
        for (const Json& e : Journal::read(dir() / "journal.jsonl").events)
            if (e["ev"] == "chunk") known.insert(e["sha256"]);
        const std::string fragment = kept.substr(kept.rfind('\n') + 1);
        const Json parsed = Json::parse(fragment, nullptr, false);
        // Torn means a non-empty fragment after the last line feed that is not a JSON object.
        const bool torn = !fragment.empty() && !(!parsed.is_discarded() && parsed.is_object());

        const auto report = recover();
        // Recovery's first note reports the torn line exactly when the fragment is torn.
        EXPECT_EQ(!report.notes.empty() && report.notes.front() == "journal: torn last line dropped", torn);
        // Committed chunks were synced, so losing the tail never makes recovery fail.
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << "committed chunks were synced: " << report.summary();
        expectRecoveredFolder(dir());
        const auto events = eventsNamed(dir(), "chunk");
        const Json manifest = readManifest(dir());
        for (const Json& c : manifest["chunks"]) {
            const bool rescued = std::any_of(events.begin(), events.end(), [&](const Json& e) {
                return e["sha256"] == c["sha256"] && e.value("recovered", false);
            });
            EXPECT_TRUE(known.contains(c["sha256"]) || rescued) << c;
        }
        // The fragment became one unreadable line of its own; every line recovery added reads.
        const auto after = Journal::read(dir() / "journal.jsonl");
        EXPECT_FALSE(after.tornTail);
        // The fragment's 1-based line number is the count of kept line feeds plus one. A torn
        // fragment must stay that single bad line once recovery ends it with a line feed.
        const int fragmentLine = static_cast<int>(std::count(kept.begin(), kept.end(), '\n')) + 1;
        EXPECT_EQ(after.badLines, torn ? std::vector<int>{fragmentLine} : std::vector<int>{});
    }
}

// ---- well-formed but wrong journal lines ----

// Killed 2.5 s in, before any commit: a plain recovery rescues both open chunks. One wrong line must not
// cost either of them.
TEST_F(RecoveryTest, RejectedJournalLineChangesNothing) {
    struct Case {
        const char* name;
        Json line;
        std::string note;
    };
    // Each line is well-formed JSON whose content is wrong: a bad seq, non-finite or reversed
    // times, a temporary path outside chunks/, or a time far beyond the clock.
    const std::vector<Case> cases = {
        {"chunk with a negative seq",
         Json{{"ev", "chunk"}, {"track", "local_mic"}, {"seq", -5}, {"t_start", 0}, {"t_end", 2}, {"bytes", 10}, {"sha256", "00"}},
         "local_mic: journal chunk seq -5, expected 0"},
        {"chunk running backwards from far away",
         Json{{"ev", "chunk"}, {"track", "local_mic"}, {"seq", 0}, {"t_start", 1e308}, {"t_end", -1}, {"bytes", 10}, {"sha256", "00"}},
         "journal: chunk of local_mic rejected: times not finite or out of order"},
        {"open chunk outside the folder",
         Json{{"ev", "chunk_open"}, {"track", "remote_audio"}, {"t_start", 0}, {"tmp", "../../../../outside-x"}},
         "remote_audio: ignored the open chunk's temporary name \"../../../../outside-x\""},
        {"gap beyond any clock",
         Json{{"ev", "gap"}, {"track", "remote_audio"}, {"from", 0}, {"to", 1e300}, {"reason", "other"}},
         "journal: gap of remote_audio rejected: times not finite or out of order"},
        {"heartbeat beyond any clock", Json{{"ev", "hb"}, {"t", 1e300}, {"wall", "2024-05-01T10:20:40.000Z"}},
         "journal: hb rejected: times not finite or out of order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        clock->t = 0;
        // 2.5 s is less than one chunk, so nothing was committed and each track has only its open
        // chunk.
        crashAfter(2.5);
        appendLine(c.line);

        const auto report = recover();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        expectRecoveredFolder(dir());
        EXPECT_EQ(report.notes.front(), c.note);
        // The rejected line's times must not stretch the duration past the real 2.5 s.
        EXPECT_NEAR(report.as<Recovery::Recovered>()->duration, 2.5, 0.1);
        const Json manifest = readManifest(dir());
        for (const char* track : {"local_mic", "remote_audio"}) {
            SCOPED_TRACE(track);
            const auto listed = manifestChunks(manifest, track);
            ASSERT_EQ(listed.size(), 1u);
            // Each track's single rescued chunk must hold most of the 2.5 s. A rejected line must
            // not have cut it short.
            EXPECT_GT(listed[0]["t_end"].get<double>(), 1.5);
        }
    }
}

// Open chunks the journal does not name (or no longer names) are deleted only when they hold no audio
// that is not already listed.
TEST_F(RecoveryTest, LeftoverOpenChunkIsDeletedOnlyWhenItsAudioIsSafe) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& copy)> change;
        bool kept;
    };
    const std::vector<Case> cases = {
        // Its last page torn: what it holds is less than the open chunk's rescued audio.
        {"holds audio no chunk holds", [](const fs::path& copy) { fs::resize_file(copy, fs::file_size(copy) - 1); }, true},
        {"holds the rescued audio", [](const fs::path&) {}, false},
        {"headers only", [](const fs::path& copy) { fs::resize_file(copy, 200); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        clock->t = 0;
        crashAfter(5.5);
        // A name no journal line gives, placed beside the real open chunk.
        const fs::path stray = dir() / "chunks" / ".open-local_mic-0000.ogg.tmp";
        // Starts as an exact copy of the mic's open chunk. Each case then changes it.
        fs::copy_file(openFile(mic), stray);
        c.change(stray);

        const auto report = recover();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        // Only the stray holding audio nothing listed holds is kept, with one note saying so.
        EXPECT_EQ(fs::exists(stray), c.kept);
        EXPECT_EQ(std::count(report.notes.begin(), report.notes.end(),
                             "kept .open-local_mic-0000.ogg.tmp: it holds audio that could not be rescued"),
                  c.kept ? 1 : 0);
        // The test deletes the stray itself first, so the folder check sees only what recovery
        // left.
        fs::remove(stray);
        expectRecoveredFolder(dir());
        // The real open chunk is rescued either way: chunk 0 plus the rescued one.
        EXPECT_EQ(manifestChunks(readManifest(dir()), "local_mic").size(), 2u);
    }
}

// ---- the folder's own id ----

TEST_F(RecoveryTest, ManifestNamesTheFolderNotTheStartEvent) {
    crashAfter(4);
    std::string journal = readText(dir() / "journal.jsonl");
    const std::string quoted = "\"" + id + "\"";
    // Replaces the first quoted occurrence of the id in the journal, so the start event claims the
    // recording is "../x".
    journal.replace(journal.find(quoted), quoted.size(), "\"../x\"");
    writeText(dir() / "journal.jsonl", journal);

    const auto report = recover();
    ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
    expectRecoveredFolder(dir());
    // The manifest takes its id from the folder name, and nothing is created under root() / "x".
    EXPECT_EQ(readManifest(dir())["recording_id"], id);
    EXPECT_EQ(report.notes.front(), "journal: the start event names the recording \"../x\"; the folder's id is kept");
    EXPECT_FALSE(fs::exists(root() / "x"));
}

// A folder name that is not UTF-8 still gives a report that every JSON writer takes.
TEST_F(RecoveryTest, ReportTextsFromTheDiskAreValidUtf8) {
    crashAfter(4);
    // 0xFF is never valid in UTF-8.
    const fs::path bad = root() / "bad\xff";
    fs::rename(dir(), bad);
    // A second badly named folder, whose journal only has an unparseable line.
    fs::create_directories(root() / "junk\xfe");
    writeText(root() / "junk\xfe" / "journal.jsonl", "not json\n");

    const auto reports = Recovery::recoverAll(root());
    ASSERT_EQ(reports.size(), 2u);
    // Each invalid byte is replaced by U+FFFD in the report. "bad" sorts before "junk".
    EXPECT_EQ(reports[0].recordingID, "bad\uFFFD");
    EXPECT_EQ(reports[1].recordingID, "junk\uFFFD");
    for (const auto& r : reports) {
        SCOPED_TRACE(r.summary());
        // dumpCompact must not throw on any text the report carries.
        EXPECT_NO_THROW(dumpCompact(Json{{"id", r.recordingID}, {"dir", r.dir.string()}, {"notes", r.notes}, {"summary", r.summary()}}));
    }
}

// ---- links planted in an unfinished recording ----

// A map of every file under a folder to its bytes, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Keys are paths relative to the folder. Non-regular entries map to "", so links and folders
    // count by name only.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? readText(e.path()) : "";
    return out;
}

// Replaces the folder, chunks/, the journal or the lock file with a link to an identical copy
// outside. Recovery must refuse and leave the target unchanged.
TEST_F(RecoveryTest, SymbolicLinksInAFolderAreReportedAndNeverFollowed) {
    struct Case {
        const char* name;
        std::string plant; // the name in the recording folder replaced by a link to its copy outside
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"recording folder", "", "the recording folder is a symbolic link; not followed"},
        {"chunks", "chunks", "chunks is a symbolic link; not followed"},
        {"journal", "journal.jsonl", "journal.jsonl is a symbolic link; not followed"},
        {"lock", "recording.lock", "recording.lock is a symbolic link; not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All of temp is wiped, so the previous case's outside copy and link are gone.
        fs::remove_all(temp.path);
        fs::create_directories(temp.path);
        clock->t = 0;
        crashAfter(4);
        // A lock file is written so the lock case has something to replace with a link.
        writeText(dir() / "recording.lock", "1\n");
        const fs::path outside = temp.path / "outside";
        const fs::path planted = c.plant.empty() ? dir() : dir() / c.plant;
        fs::copy(planted, outside, fs::copy_options::recursive);
        fs::remove_all(planted);
        fs::create_symlink(outside, planted);
        // A file target is snapshotted as one entry keyed "", a directory target recursively.
        const auto before = fs::is_directory(outside) ? snapshot(outside) : std::map<std::string, std::string>{{"", readText(outside)}};

        // A link does not hide the folder from the listing; it is still reported as unfinished.
        EXPECT_EQ(Recovery::unfinished(root()), std::vector<fs::path>{dir()});
        const auto report = recover();
        EXPECT_EQ(report.summary(), id + ": UNREADABLE \u2014 " + c.reason);
        const auto after = fs::is_directory(outside) ? snapshot(outside) : std::map<std::string, std::string>{{"", readText(outside)}};
        // The target's files and bytes are unchanged after recovery.
        EXPECT_EQ(after, before);
    }
}

// A recording folder swapped for a link once recovery holds its lock: recovery goes on in the folder it
// opened, and nothing reaches the link's target.
TEST_F(RecoveryTest, FolderSwappedForALinkDuringRecoveryIsNotFollowed) {
    struct SwapOnLock : FileOps {
        std::function<void()> swap;
        int flock(int fd, int operation) override {
            // exchange clears swap before calling it, so the swap runs only at the first flock,
            // once recovery has opened the folder.
            if (swap) std::exchange(swap, nullptr)();
            return FileOps::flock(fd, operation);
        }
    };
    crashAfter(4);
    const fs::path outside = temp.path / "outside";
    const fs::path moved = temp.path / "moved";
    // The link target is a full copy, so recovery could carry on there if it followed the link.
    fs::copy(dir(), outside, fs::copy_options::recursive);
    const auto before = snapshot(outside);
    SwapOnLock swapping;
    swapping.swap = [&] {
        // The real folder is moved away and a link to the copy takes its name.
        fs::rename(dir(), moved);
        fs::create_symlink(outside, dir());
    };

    const auto report = recover(swapping);
    ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
    // The copy behind the link is untouched, while the moved folder recovered completely.
    EXPECT_EQ(snapshot(outside), before);
    expectRecoveredFolder(moved);
}

// ---- renames that fail ----

// Five chunks per track, the third of remote_audio lost: files 3 and 4 must move down. A rename that
// fails leaves the folder unfinished with every file where the journal says; the next run finishes it.
TEST_F(RecoveryTest, FailedRenameIsNeverJournaledAndTheNextRecoveryFinishes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        FaultyFileOps::Fault fault;
        std::string failure;
    };
    // Flipping a bit makes seq 2 corrupt, so it is moved aside. Removing it makes it missing, so
    // only the renames down happen.
    const auto flip = [](const fs::path& f) {
        Bytes b = readBytes(f);
        b[1000] ^= 0x40;
        writeBytes(f, b);
    };
    const auto remove = [](const fs::path& f) { fs::remove(f); };
    // The first move down fails; the second fails after the first has already happened; or the
    // move aside fails. Each fault fires once with EIO.
    const std::vector<Case> cases = {
        {"first move down", remove, {.op = "renameNoReplace", .nameContains = "remote_audio-000003.ogg ->", .once = true},
         "remote_audio: cannot move remote_audio-000003.ogg to remote_audio-000002.ogg: Input/output error"},
        {"second move down, first undone", remove,
         {.op = "renameNoReplace", .nameContains = "remote_audio-000004.ogg ->", .once = true},
         "remote_audio: cannot move remote_audio-000004.ogg to remote_audio-000003.ogg: Input/output error"},
        {"corrupted file moved aside", flip, {.op = "rename", .nameContains = ".corrupt-", .once = true},
         "remote_audio: cannot move remote_audio-000002.ogg to .corrupt-remote_audio-000002.ogg: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        clock->t = 0;
        crashAfter(16.5);
        const auto hashes = journaledHashes(remote);
        c.damage(chunkPath(remote, 2));
        // The interim manifest's text, which a failed run must leave as it was.
        const std::string interim = readText(dir() / "manifest.json");
        FaultyFileOps failing;
        failing.fail(c.fault);

        const auto first = recover(failing);
        // The failure is the summary and also one of the notes. The folder is left for the next
        // recovery.
        EXPECT_EQ(first.summary(), id + ": UNREADABLE \u2014 " + c.failure + " (left for the next recovery)");
        EXPECT_THAT(first.notes, ::testing::Contains(c.failure));
        // A rename that failed is never journaled: no renumber event, and files 3 and 4 still hold
        // their own hashes.
        EXPECT_TRUE(eventsNamed(dir(), "renumber").empty());
        EXPECT_EQ(readText(dir() / "manifest.json"), interim);
        EXPECT_EQ(sha256Hex(readText(chunkPath(remote, 3))), hashes[3]);
        EXPECT_EQ(sha256Hex(readText(chunkPath(remote, 4))), hashes[4]);
        // Both open files are still there for the next run to rescue.
        EXPECT_EQ(openFiles(dir()).size(), 2u);
        EXPECT_EQ(Recovery::unfinished(root()), std::vector<fs::path>{dir()});

        const auto second = recover();
        ASSERT_NE(second.as<Recovery::Recovered>(), nullptr) << second.summary();
        expectRecoveredFolder(dir());
        const auto listed = manifestChunks(readManifest(dir()), "remote_audio");
        // The clean second run gives the same renumbered list as in
        // LostChunkBecomesAGapAndLaterChunksMoveDown.
        ASSERT_EQ(listed.size(), 5u);
        EXPECT_EQ(listed[2]["sha256"], hashes[3]);
        EXPECT_EQ(listed[3]["sha256"], hashes[4]);
    }
}

// ---- every file operation failing in turn ----

// Fails the n-th call of any kind with EIO, once.
class NthCallFails : public FileOps {
public:
    // n is the 0-based index of the call to fail. A negative n never matches, so such an instance
    // only counts calls.
    explicit NthCallFails(int n) : n_(n) {}
    int calls() const { return calls_; }

    int open(const fs::path& p, int flags, mode_t mode) override { return failing() ? -1 : FileOps::open(p, flags, mode); }
    ssize_t write(int fd, const void* data, size_t size) override { return failing() ? -1 : FileOps::write(fd, data, size); }
    int fsync(int fd) override { return failing() ? -1 : FileOps::fsync(fd); }
    // The real close still runs before failure is reported, so the descriptor is released either
    // way.
    int close(int fd) override {
        const bool fail = failing();
        const int result = FileOps::close(fd);
        return fail ? -1 : result;
    }
    int rename(const fs::path& from, const fs::path& to) override { return failing() ? -1 : FileOps::rename(from, to); }
    int renameNoReplace(const fs::path& from, const fs::path& to) override {
        return failing() ? -1 : FileOps::renameNoReplace(from, to);
    }
    int link(const fs::path& from, const fs::path& to) override { return failing() ? -1 : FileOps::link(from, to); }
    int unlink(const fs::path& p) override { return failing() ? -1 : FileOps::unlink(p); }
    int flock(int fd, int operation) override { return failing() ? -1 : FileOps::flock(fd, operation); }
    int ftruncate(int fd, off_t length) override { return failing() ? -1 : FileOps::ftruncate(fd, length); }

private:
    // Every call advances the counter, failing or not. Only the call whose index equals n_ fails,
    // and it sets errno to EIO first.
    bool failing() {
        if (calls_++ != n_) return false;
        errno = EIO;
        return true;
    }
    int n_;
    int calls_ = 0;
};

// A recovery that moves a corrupted chunk aside, renumbers and rescues both open chunks, with each of its
// file operations failing in turn: a second, clean recovery always ends with what one clean run gives.
TEST_F(RecoveryTest, EveryFailingFileOperationLeavesAFolderTheNextRecoveryFinishes) {
    // 16.5 s with remote seq 2 corrupted: the run moves a file aside, renumbers and rescues both
    // open chunks.
    crashAfter(16.5);
    Bytes damaged = readBytes(chunkPath(remote, 2));
    damaged[1000] ^= 0x40;
    writeBytes(chunkPath(remote, 2), damaged);
    const fs::path model = temp.path / "model";
    fs::copy(dir(), model, fs::copy_options::recursive);

    // A never-failing run gives the reference manifest and the number of calls a full recovery
    // makes.
    NthCallFails counting(-1);
    ASSERT_NE(recover(counting).as<Recovery::Recovered>(), nullptr);
    const Json reference = readManifest(dir());
    ASSERT_EQ(manifestChunks(reference, "remote_audio").size(), 5u);
    // Over 40 calls, so the loop covers a good spread of steps.
    ASSERT_GT(counting.calls(), 40);

    // One trial per call index, each on a fresh copy of the damaged folder.
    for (int n = 0; n < counting.calls(); ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " fails");
        fs::remove_all(dir());
        fs::copy(model, dir(), fs::copy_options::recursive);
        NthCallFails failing(n);
        // The first run fails at call n, whatever it is. The second runs on the plain system
        // FileOps.
        const auto first = recover(failing);
        const auto second = recover();
        SCOPED_TRACE(first.summary() + " / " + second.summary());

        const Json manifest = readManifest(dir());
        EXPECT_EQ(manifest["final"], true);
        // Every listed chunk's file on disk matches its journaled hash and size.
        for (const Json& c : manifest["chunks"]) {
            const std::string bytes = readText(chunkPath(*parseTrackID(c["track"].get<std::string>()), c["seq"]));
            EXPECT_EQ(sha256Hex(bytes), c["sha256"]) << c;
            EXPECT_EQ(bytes.size(), c["bytes"]) << c;
        }
        EXPECT_EQ(manifest["chunks"], reference["chunks"]);
        EXPECT_EQ(manifest["gaps"], reference["gaps"]);
        // No ".open-", ".rescue-" or ".tmp" file is left in the folder or in chunks/.
        for (const fs::path& folder : {dir(), dir() / "chunks"})
            for (const std::string& name : listing(folder))
                EXPECT_FALSE(name.starts_with(".open-") || name.starts_with(".rescue-") || name.ends_with(".tmp")) << name;
        // The journal ends with an end event, so the folder is no longer listed.
        const std::string last = journalEvents(dir()).back()["ev"];
        EXPECT_TRUE(last == "final" || last == "abandoned") << last;
        EXPECT_TRUE(Recovery::unfinished(root()).empty());
    }
}

// Counts the bytes every read hands back: what recovery took in.
class ReadCounting : public FileOps {
public:
    size_t bytes() const { return bytes_; }
    // Only successful reads add to the count; 0 and −1 do not.
    ssize_t read(int fd, void* data, size_t size) override { return counted(FileOps::read(fd, data, size)); }
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
        return counted(FileOps::pread(fd, data, size, offset));
    }

private:
    ssize_t counted(ssize_t n) {
        if (n > 0) bytes_ += static_cast<size_t>(n);
        return n;
    }
    size_t bytes_ = 0;
};

// A FIFO in a recording would hold recovery, and so the daemon's start, for good; a sparse file of a GiB
// would be read whole into memory. Each is refused on sight and met as an unreadable journal, a corrupted
// chunk or an open chunk without audio, its reason noted; a folder of today's kind beside it recovers as
// it always has.
TEST_F(RecoveryTest, AFileThatIsNoFileOfOursNeitherHoldsNorFloodsRecovery) {
    // A FIFO opened for reading blocks until a writer appears. The guard is held for the whole
    // test with a 120 s limit.
    HangGuard guard(std::chrono::seconds(120));
    enum class Where { journal, openChunk, committedChunk };
    struct Case {
        Where where;
        bool fifo;
        // The notes it must give, the planted file's name in place of %.
        std::vector<std::string> notes;
    };
    // A refused committed chunk is reported as corrupted.
    const std::string corrupted = "local_mic seq 0: chunk file corrupted (sha256 mismatch)";
    // A refused open chunk is reported as having no audio page.
    const std::string noAudio = "local_mic: open chunk had no complete audio page";
    // A FIFO or a 1 GiB sparse file replaces the journal, the open chunk or committed chunk 0.
    // Each case lists the notes it must produce.
    const std::vector<Case> cases = {
        {Where::journal, true, {"journal: open %: not a regular file"}},
        {Where::journal, false, {"journal: read %: File too large"}},
        {Where::openChunk, true, {noAudio, "local_mic: open %: not a regular file"}},
        {Where::openChunk, false, {noAudio, "local_mic: read %: File too large", "kept %: read %: File too large"}},
        {Where::committedChunk, true, {corrupted, "local_mic seq 0: open %: not a regular file"}},
        {Where::committedChunk, false, {corrupted, "local_mic seq 0: read %: File too large"}},
    };

    // A folder of today's kind, recovered alone: what the one beside the planted file must give.
    crashAfter(4.5);
    const fs::path pristine = temp.path / "pristine";
    fs::copy(dir(), pristine, fs::copy_options::recursive);
    const fs::path alone = temp.path / "alone" / "today";
    fs::create_directories(alone.parent_path());
    fs::copy(pristine, alone, fs::copy_options::recursive);
    // Recovered alone under the name "today", this gives the notes and outcome the copy beside the
    // planted file must match.
    const Recovery::Report reference = Recovery::recover(alone);
    ASSERT_NE(reference.as<Recovery::Recovered>(), nullptr) << reference.summary();

    for (const auto& c : cases) {
        const char* where[] = {"journal", "open chunk", "committed chunk"};
        SCOPED_TRACE(std::string(c.fifo ? "FIFO at the " : "1 GiB at the ") + where[static_cast<int>(c.where)]);
        fs::remove_all(root());
        fs::create_directories(root());
        fs::copy(pristine, dir(), fs::copy_options::recursive);
        // Two copies share the root: dir(), which gets the planted file, and "today", which stays
        // as it was.
        fs::copy(pristine, root() / "today", fs::copy_options::recursive);
        const fs::path planted = c.where == Where::journal     ? dir() / "journal.jsonl"
                                 : c.where == Where::openChunk ? openFile(mic)
                                                               : chunkPath(mic, 0);
        fs::remove(planted);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        } else {
            writeText(planted, "");
            // resize_file extends the empty file to 1 GiB without writing its bytes.
            fs::resize_file(planted, 1ull << 30);
        }
        std::vector<std::string> notes;
        for (std::string note : c.notes) {
            // Replaces every % with the planted file's name, which may appear twice in one note.
            for (size_t at; (at = note.find('%')) != std::string::npos;) note.replace(at, 1, planted.filename().string());
            notes.push_back(note);
        }

        ReadCounting counting;
        const auto reports = Recovery::recoverAll(root(), counting);
        // The folder beside it's few KB, and of the planted file no more than one page.
        EXPECT_LT(counting.bytes(), 1u << 20);
        const auto today = std::find_if(reports.begin(), reports.end(), [](const auto& r) { return r.recordingID == "today"; });
        ASSERT_NE(today, reports.end());
        // The untouched folder's notes and outcome equal those of the reference run, apart from
        // the manifest path.
        EXPECT_EQ(today->notes, reference.notes);
        EXPECT_EQ(today->outcome, Recovery::Outcome(Recovery::Recovered{
                                      root() / "today" / "manifest.json", reference.as<Recovery::Recovered>()->duration,
                                      reference.as<Recovery::Recovered>()->lostSeconds,
                                      reference.as<Recovery::Recovered>()->salvagedSeconds}));
        expectRecoveredFolder(root() / "today");

        // An unreadable journal keeps the folder out of the listing, so only "today" is reported.
        if (c.where == Where::journal) {
            // An unreadable journal is not listed; asked for, it is unreadable and nothing changes.
            EXPECT_EQ(reports.size(), 1u);
            const auto report = recover();
            EXPECT_EQ(report.summary(), id + ": UNREADABLE \u2014 no journal");
            EXPECT_EQ(report.notes, notes);
            // The planted FIFO or file is still in place, of the same type.
            EXPECT_EQ(fs::symlink_status(planted).type(), c.fifo ? fs::file_type::fifo : fs::file_type::regular);
            continue;
        }
        ASSERT_EQ(reports.size(), 2u);
        // Reports come in name order, so the one for id is picked by its recordingID.
        const auto& report = reports.front().recordingID == id ? reports.front() : reports.back();
        ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
        // The planted file's notes must appear; other notes may be there too.
        EXPECT_THAT(report.notes, ::testing::IsSupersetOf(notes));
        const Json manifest = readManifest(dir());
        EXPECT_EQ(manifest["final"], true);
        expectTimelineHolds(manifest);
        expectListedChunksIntact(dir(), manifest);
        // The open chunk is then covered by the tail gap; the committed one became a gap, and the open
        // chunk's audio is its track's only chunk.
        EXPECT_EQ(manifestChunks(manifest, "local_mic").size(), 1u);
        // remote_audio is untouched: its committed chunk plus its rescued one.
        EXPECT_EQ(manifestChunks(manifest, "remote_audio").size(), 2u);
        // Whatever it is, it is never opened, deleted or followed; a committed one is moved aside.
        const fs::path now = c.where == Where::committedChunk ? dir() / "chunks" / (".corrupt-" + planted.filename().string())
                                                              : planted;
        // symlink_status checks the entry itself, so a FIFO stays a FIFO and the 1 GiB file stays
        // regular.
        EXPECT_EQ(fs::symlink_status(now).type(), c.fifo ? fs::file_type::fifo : fs::file_type::regular);
    }
}

// ---- what a journal holds ----

// A journal of many lines that are no use, or wrong, beside a recording of today's kind: its report stays
// small, counts what it does not list, and the recording beside it recovers as it does alone.
TEST_F(RecoveryTest, AJournalOfManyUselessOrWrongLinesGivesAReportOfBoundedSize) {
    // Twenty thousand lines, so any per-line note would make the report huge.
    constexpr int lines = 20000;
    // The count beyond the first 20 notes of a kind, which are given in full.
    const std::string more = std::to_string(lines - 20);
    struct Case {
        const char* name;
        bool afterARecording; // the lines follow a crashed recording's journal; else they are all of it
        std::function<std::string(int)> line;
        std::vector<std::string> notes; // the recording's own notes follow, when there is one
        std::string summaryEnd;
    };
    // Eight unparseable forms, cycled by line index.
    const char* forms[] = {"1", "xx", "[]", "{x", "{x}", " [1] ", "\"text\"", "{\"ev\":"};
    std::string listed;
    // The unparseable-line note lists line numbers 1 to 100 in full and counts the rest.
    for (int n = 1; n <= 100; ++n) listed += (n > 1 ? ", " : "") + std::to_string(n);
    const std::string rejected = "journal: gap of local_mic rejected: times not finite or out of order";
    const std::string refused = "local_mic: journal chunk seq 5, expected 0";
    // A long temporary name is cut to 80 characters ("../" and 77 x) and ended with an ellipsis.
    const std::string ignored = "remote_audio: ignored the open chunk's temporary name \"../" + std::string(77, 'x') + "\u2026\"";
    // A single note counts every line that is not an event of the recorder.
    const std::string skipped = "journal: " + std::to_string(lines) + " lines without an event of the recorder skipped";
    auto times = [](int n, const std::string& note) { return std::vector<std::string>(n, note); };
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Without a recording the lines make up the whole journal, so there is no start event. After a
    // recording the lines follow its journal, and only 20 notes of each kind are given before a
    // count. Blank lines and note events add nothing.
    const std::vector<Case> cases = {
        {"unparseable lines", false, [&](int n) { return forms[n % std::size(forms)]; },
         {"journal: unparseable lines [" + listed + "] and " + std::to_string(lines - 100) + " more"}, "no start event"},
        {"objects without an event", false, [](int) { return "{}"; }, {skipped}, "no start event"},
        {"events of an unknown kind", true, [](int) { return R"({"ev":"x","t":1})"; }, {skipped}, ""},
        {"gaps out of order", true,
         [](int) { return R"({"ev":"gap","from":5.0,"reason":"other","to":1.0,"track":"local_mic"})"; },
         plus(times(20, rejected), {"journal: " + more + " more events rejected"}), ""},
        {"chunks out of sequence", true,
         [](int) {
             return R"({"bytes":10,"ev":"chunk","seq":5,"sha256":"00","t_end":1.0,"t_start":0.0,"track":"local_mic"})";
         },
         plus(times(20, refused), {"journal: " + more + " more chunks refused"}), ""},
        {"open chunks with long foreign names", true,
         [](int) { return R"({"ev":"chunk_open","t_start":0.0,"tmp":"../)" + std::string(200, 'x') + R"(","track":"remote_audio"})"; },
         plus(times(20, ignored), {"journal: " + more + " more open chunks' temporary names ignored"}), ""},
        {"blank lines and notes", true, [](int n) { return n % 2 ? "" : R"({"ev":"note","text":"x"})"; }, {}, ""},
    };

    // 2.5 s, so both tracks have only open chunks. The reference run's notes are their rescue
    // notes.
    crashAfter(2.5);
    const fs::path pristine = temp.path / "pristine";
    fs::copy(dir(), pristine, fs::copy_options::recursive);
    const fs::path alone = temp.path / "alone" / id;
    fs::create_directories(alone.parent_path());
    fs::copy(pristine, alone, fs::copy_options::recursive);
    const Recovery::Report reference = Recovery::recover(alone);
    ASSERT_NE(reference.as<Recovery::Recovered>(), nullptr) << reference.summary();
    ASSERT_FALSE(reference.notes.empty());
    // The copy beside it is named otherwise.
    const std::vector<std::string> todayNotes =
        plus({"journal: the start event names the recording \"" + id + "\"; the folder's id is kept"}, reference.notes);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::create_directories(root());
        fs::copy(pristine, dir(), fs::copy_options::recursive);
        fs::copy(pristine, root() / "today", fs::copy_options::recursive);
        // Either the crashed journal with the lines appended, or the lines alone.
        std::string journal = c.afterARecording ? readText(dir() / "journal.jsonl") : "";
        for (int n = 0; n < lines; ++n) journal += c.line(n) + "\n";
        writeText(dir() / "journal.jsonl", journal);

        const auto reports = Recovery::recoverAll(root());
        ASSERT_EQ(reports.size(), 2u) << (reports.empty() ? "" : reports.front().summary());
        const auto& report = reports.front().recordingID == id ? reports.front() : reports.back();
        const auto& today = reports.front().recordingID == id ? reports.back() : reports.front();
        // The report's JSON stays within 64 KiB for 20000 lines.
        EXPECT_LE(dumpCompact(Recovery::toJSON(report)).size(), 64u << 10);
        if (c.afterARecording) {
            // The recording in it is recovered as it would be without those lines.
            ASSERT_NE(report.as<Recovery::Recovered>(), nullptr) << report.summary();
            // The bounded notes come first, then exactly the notes of the recording without those
            // lines.
            EXPECT_EQ(report.notes, plus(c.notes, reference.notes));
            expectRecoveredFolder(dir());
        } else {
            EXPECT_EQ(report.summary(), id + ": UNREADABLE \u2014 " + c.summaryEnd);
            EXPECT_EQ(report.notes, c.notes);
        }
        EXPECT_EQ(today.notes, todayNotes);
        EXPECT_EQ(today.outcome, Recovery::Outcome(Recovery::Recovered{
                                     root() / "today" / "manifest.json", reference.as<Recovery::Recovered>()->duration,
                                     reference.as<Recovery::Recovered>()->lostSeconds,
                                     reference.as<Recovery::Recovered>()->salvagedSeconds}));
    }
}

// The journal is read before the lock is taken; one that grew meanwhile is read again under it, one that
// did not is not.
TEST_F(RecoveryTest, AJournalThatGrewBeforeTheLockIsReadAgain) {
    struct AppendOnLock : FileOps {
        std::function<void()> append;
        // Descriptors of journal files opened read-only through openAt; close removes them.
        std::set<int> journals; // open for reading
        size_t journalBytes = 0;  // read from them in order
        // Appends the case's line at the first flock, between the read before the lock and the
        // read under it.
        int flock(int fd, int operation) override {
            if (append) std::exchange(append, nullptr)();
            return FileOps::flock(fd, operation);
        }
        int openAt(int dirFD, const fs::path& name, int flags, mode_t mode) override {
            const int fd = FileOps::openAt(dirFD, name, flags, mode);
            if (fd >= 0 && name.filename() == journalFileName && (flags & O_ACCMODE) == O_RDONLY) journals.insert(fd);
            return fd;
        }
        int close(int fd) override {
            journals.erase(fd);
            return FileOps::close(fd);
        }
        ssize_t read(int fd, void* data, size_t size) override {
            const ssize_t n = FileOps::read(fd, data, size);
            if (n > 0 && journals.count(fd)) journalBytes += static_cast<size_t>(n);
            return n;
        }
    };
    struct Case {
        const char* name;
        std::optional<Json> appended;
        std::string summaryStart;
        double duration;
    };
    // No change: the journal is read once. A later heartbeat: it is read again and the duration
    // grows to 9 s. An abandoned line: the recorder finished it, so the folder is already final.
    const std::vector<Case> cases = {
        {"unchanged", std::nullopt, id + ": recovered \u2014 5.5 s", 5.5},
        {"a later heartbeat", Json{{"ev", "hb"}, {"t", 9.0}, {"wall", "2024-05-01T10:20:40.000Z"}},
         id + ": recovered \u2014 9.0 s", 9.0},
        {"finished by its recorder", JournalEvent::abandoned(5.5, "test"), id + ": already final", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        clock->t = 0;
        crashAfter(5.5);
        // The journal's size right after the crash, before anything is appended.
        const size_t before = fs::file_size(dir() / "journal.jsonl");
        // The appended line's length with its line feed.
        const size_t line = c.appended ? dumpCompact(*c.appended).size() + 1 : 0;
        AppendOnLock ops;
        if (c.appended) ops.append = [&] { appendLine(*c.appended); };

        const auto report = recover(ops);
        EXPECT_THAT(report.summary(), ::testing::StartsWith(c.summaryStart));
        if (const auto* recovered = report.as<Recovery::Recovered>()) {
            EXPECT_NEAR(recovered->duration, c.duration, 1e-9);
        }
        // A grown journal is read twice, before the lock and then whole again under it: before +
        // (before + line) bytes. An unchanged one is read once.
        EXPECT_EQ(ops.journalBytes, c.appended ? before + (before + line) : before);
    }
}

} // namespace
