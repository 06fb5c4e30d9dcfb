// The upload queue's state file and its journal: what a change writes, what a crash at any point leaves,
// and today's state files.
#include "app/kit/upload/UploadJournal.h"

#include "kit/UploadTesting.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// Whole-second start time shared by every test in this file.
const WallTime t0 = *ISO::date("2026-03-02T10:00:00Z");

// The system's file calls, until the call numbered `crashAt` (from 0) "kills the process": that call
// does nothing, or for a write puts half its bytes in, and every later call fails without touching the
// disk. Descriptors are still closed, so the test leaks none.
struct CrashingOps : FileOps {
    // -1 never matches a call number, so with the default nothing crashes and every call reaches
    // the disk.
    int crashAt = -1;
    // Incremented only until the crash, so a run that never crashes ends with the total number of
    // file calls, which the crash sweep uses as its bound.
    int calls = 0;
    bool crashed = false;

    // Once the numbered call is reached, crashed stays true, so every later call is treated as
    // dead too.
    bool dies() {
        if (!crashed && calls++ == crashAt) crashed = true;
        return crashed;
    }
    int open(const char* path, int flags, mode_t mode) override {
        return dies() ? (errno = EIO, -1) : FileOps::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        // Taken before dies() advances the count: it is true only for the very call that crashes.
        const bool first = !crashed && calls == crashAt;
        if (!dies()) return FileOps::write(fd, data, size);
        // The crashing write puts in half its bytes (10 becomes 5) to leave a torn line; later
        // writes put in nothing.
        if (first && size > 1) FileOps::write(fd, data, size / 2);
        return errno = EIO, -1;
    }
    int fsync(int fd) override { return dies() ? (errno = EIO, -1) : FileOps::fsync(fd); }
    int close(int fd) override {
        // Even a dead close releases the descriptor before reporting EIO.
        const bool dead = dies();
        FileOps::close(fd);
        return dead ? (errno = EIO, -1) : 0;
    }
    int rename(const char* from, const char* to) override {
        return dies() ? (errno = EIO, -1) : FileOps::rename(from, to);
    }
    int renameNoReplace(const char* from, const char* to) override {
        return dies() ? (errno = EIO, -1) : FileOps::renameNoReplace(from, to);
    }
    int unlink(const char* path) override { return dies() ? (errno = EIO, -1) : FileOps::unlink(path); }
};

// What a restart reads: the state file and the journal that continues it.
UploadStore reload(const std::filesystem::path& stateURL) {
    // A missing or unparsable state file gives an empty store and no JSON.
    const auto text = FileIO::readFile(stateURL);
    const auto json = text ? parseJson(*text) : std::nullopt;
    UploadStore store = json ? UploadStore::fromTypedJson(*json) : UploadStore{};
    // The journal continues the state file, so replay gets the parsed state (null when there is
    // none) and the state text's size (zero when the file is absent).
    UploadJournal(stateURL).replay(store, json ? &*json : nullptr, text ? text->size() : 0);
    return store;
}

std::string chunkID(int seq) {
    // The letter of the 64-character tail cycles from a to f with the sequence number.
    return "local_mic/" + std::to_string(seq) + "/" + std::string(64, 'a' + seq % 6);
}

// A settled one-hour lesson as a year of history holds it: 240 accepted chunks.
UploadItem settledLesson(int n) {
    // Each lesson starts n days before t0, so every history item has its own ID and start time.
    UploadItem item(recordingID(n), "/data/recordings/" + recordingID(n), t0 - 24h * n);
    item.created = item.final = item.finalSent = item.serverComplete = item.readyNotified = true;
    item.total = 240;
    // 120 sequences on each of two tracks give 240 ids, matching the total.
    for (int seq = 0; seq < 120; ++seq) {
        for (const char* track : {"local_mic", "remote_audio"})
            item.sent.insert(std::string(track) + "/" + std::to_string(seq) + "/" + std::string(64, 'b'));
    }
    item.lessonStatus = "ready";
    item.lessonID = "lesson-" + std::to_string(n);
    item.lessonURL = "https://service.test/lessons/" + std::to_string(n);
    return item;
}

// An item changed in the store, as the queue's store() does it.
void put(UploadStore& store, UploadJournal& journal, const UploadItem& item) {
    auto it = store.items.find(item.recordingID);
    // The journal is given the previous item (null for a new one) before the store is overwritten;
    // after insert_or_assign the old value would be gone.
    journal.changed(it == store.items.end() ? nullptr : &it->second, item);
    store.items.insert_or_assign(item.recordingID, item);
}

ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    // 0 when stat fails. A changed inode means the state file was written anew; an unchanged one
    // means only the journal grew.
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

TEST(UploadJournal, ACrashAtAnyFileCallLeavesTheLastCommitOrTheOneUnderWay) {
    // Each step changes the store and commits; the fold is one step of its own.
    using Step = std::function<void(UploadStore&, UploadJournal&)>;
    // Copies the first recording's current item so each step changes it and puts it back.
    auto item = [](UploadStore& store) { return store.items.at(recordingID(1)); };
    const std::vector<Step> steps = {
        [](UploadStore& store, UploadJournal& journal) {
            store.enrollSince = t0;
            put(store, journal, UploadItem(recordingID(1), "/d/1", t0));
            // The first commit, which the fold test shows writes the state file whole.
            journal.commit(store);
        },
        [&](UploadStore& store, UploadJournal& journal) {
            UploadItem changed = item(store);
            changed.created = true;
            changed.sent.insert(chunkID(0));
            put(store, journal, changed);
            journal.commit(store);
        },
        [&](UploadStore& store, UploadJournal& journal) {
            UploadItem changed = item(store);
            changed.sent.insert(chunkID(1));
            changed.sent.insert(chunkID(2));
            put(store, journal, changed);
            journal.commit(store);
        },
        [](UploadStore& store, UploadJournal& journal) { journal.fold(store); },
        [&](UploadStore& store, UploadJournal& journal) {
            UploadItem changed = item(store);
            changed.sent.insert(chunkID(3));
            changed.lastError = "offline";
            put(store, journal, changed);
            journal.commit(store);
        },
        [](UploadStore& store, UploadJournal& journal) {
            UploadItem discarded(recordingID(2), "/d/2", t0);
            discarded.discardedAt = t0;
            // A new discarded item and a change to the ignored set go into one commit, so a crash
            // can tear a commit that touches both.
            put(store, journal, discarded);
            store.ignored.insert(recordingID(2));
            journal.commit(store);
        },
        [&](UploadStore& store, UploadJournal& journal) {
            UploadItem changed = item(store);
            changed.sent.erase(chunkID(0)); // written whole
            changed.lessonStatus = "ready";
            put(store, journal, changed);
            journal.commit(store);
        },
    };

    // The stores after each step, and how many file calls the whole run makes.
    std::vector<UploadStore> after{UploadStore{}};
    // The uncrashed run fills after[] with the store after each step (after[0] is the empty start)
    // and counts every file call the run makes.
    int calls = 0;
    {
        TempDir dir;
        CrashingOps ops;
        UploadStore store;
        UploadJournal journal(dir / "uploads.json", ops);
        journal.replay(store, nullptr, 0);
        for (const Step& step : steps) {
            step(store, journal);
            after.push_back(store);
            // Every commit that returned must already be what a restart reads.
            ASSERT_EQ(reload(dir / "uploads.json"), store);
        }
        calls = ops.calls;
    }
    // Too few calls would mean the sweep below misses the fold and the later appends.
    ASSERT_GT(calls, 20);

    // Every possible crash point gets its own directory and a fresh run.
    for (int crashAt = 0; crashAt < calls; ++crashAt) {
        SCOPED_TRACE("crash at file call " + std::to_string(crashAt));
        TempDir dir;
        const auto stateURL = dir / "uploads.json";
        CrashingOps ops;
        ops.crashAt = crashAt;
        // The index of the step during which the crash hit, used to pick which snapshots are
        // acceptable.
        size_t during = 0;
        bool returned = false;
        {
            UploadStore store;
            UploadJournal journal(stateURL, ops);
            journal.replay(store, nullptr, 0);
            for (during = 0; during < steps.size(); ++during) {
                try {
                    steps[during](store, journal);
                    returned = true;
                } catch (const FileIOError&) {
                    returned = false;
                }
                if (ops.crashed) break;
            }
        }
        ASSERT_TRUE(ops.crashed);
        const UploadStore found = reload(stateURL);
        // If the crashing step still returned, its commit must have reached the disk; if it threw,
        // the disk may hold either the state before it or the state after it.
        if (returned) {
            EXPECT_EQ(found, after[during + 1]) << "a commit that returned is on the disk";
        } else {
            EXPECT_TRUE(found == after[during] || found == after[during + 1]);
        }

        // The restart goes on from what it found, torn lines and all.
        const auto text = FileIO::readFile(stateURL);
        const auto json = text ? parseJson(*text) : std::nullopt;
        UploadStore store = json ? UploadStore::fromTypedJson(*json) : UploadStore{};
        UploadJournal journal(stateURL);
        journal.replay(store, json ? &*json : nullptr, text ? text->size() : 0);
        ASSERT_EQ(store, found);
        UploadItem later(recordingID(3), "/d/3", t0);
        later.sent.insert(chunkID(5));
        put(store, journal, later);
        journal.commit(store);
        UploadItem acked = store.items.at(recordingID(3));
        acked.sent.insert(chunkID(6));
        put(store, journal, acked);
        journal.commit(store);
        // Two further commits on top of whatever the crash left must reload exactly, so a torn
        // tail cannot swallow later lines.
        EXPECT_EQ(reload(stateURL), store);
    }
}

TEST(UploadJournal, ATornLastLineIsPassedOverAndTheNextCommitWritesAfresh) {
    TempDir dir;
    const auto stateURL = dir / "uploads.json";
    // The first line after the header carries the whole item; the case tails are partial lines
    // with only an id and the changed fields.
    const std::string item = dumpCompact(Json{{"item", UploadItem(recordingID(1), "/d/1", t0).typedJson()}});
    struct Case {
        const char* name;
        std::string tail; // after the header and the item's line
        size_t sent;      // chunks the reload finds
        bool unreadableLogged;
    };
    const std::vector<Case> cases = {
        {"whole lines", "{\"id\":\"" + recordingID(1) + "\",\"sent\":[\"a\"]}\n", 1, false},
        {"a torn last line",
         "{\"id\":\"" + recordingID(1) + "\",\"sent\":[\"a\"]}\n{\"id\":\"" + recordingID(1) +
             "\",\"sent\":[\"b",
         1, false},
        {"a complete line without its line feed", "{\"id\":\"" + recordingID(1) + "\",\"sent\":[\"a\"]}", 0,
         false},
        {"zeros a crash left", std::string("\0\0\0\0", 4), 0, false},
        {"an unreadable line within", "garbage\n{\"id\":\"" + recordingID(1) + "\",\"sent\":[\"a\"]}\n", 1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state file names journal serial 1, matching the header written to the journal below.
        FileIO::atomicWrite(R"({"ignored": [], "items": {}, "journal": 1})", stateURL);
        LogCapture logs(dir / "logs");
        FileIO::atomicWrite("{\"serial\":1}\n" + item + "\n" + c.tail, UploadJournal::journalURL(stateURL));
        const ino_t stateFile = inodeOf(stateURL);
        UploadStore store = reload(stateURL);
        ASSERT_EQ(store.items.size(), 1u);
        EXPECT_EQ(store.items.at(recordingID(1)).sent.size(), c.sent);
        EXPECT_EQ(logs.matching("unreadable line(s) passed over").size(), c.unreadableLogged ? 1u : 0u);

        const Json state = *parseJson(*FileIO::readFile(stateURL));
        store = UploadStore::fromTypedJson(state);
        UploadJournal journal(stateURL);
        // The fixed size 40 only sets this replay's measure of the state file; the commit that
        // follows is what the case checks.
        journal.replay(store, &state, 40);
        UploadItem changed = store.items.at(recordingID(1));
        changed.sent.insert("c");
        put(store, journal, changed);
        journal.commit(store);
        EXPECT_EQ(reload(stateURL), store);
        // A tail without its closing line feed, or an unreadable line inside the journal, counts
        // as damage.
        const bool damaged = c.tail.back() != '\n' || c.unreadableLogged;
        // Damage makes the next commit rewrite the state file, giving it a new inode; with whole
        // lines the commit only appends.
        EXPECT_EQ(inodeOf(stateURL) != stateFile, damaged) << "damage is folded away at the next commit";
        if (damaged) {
            // After the rewrite the journal starts afresh under the next serial, holding only its
            // header.
            EXPECT_EQ(FileIO::readFile(UploadJournal::journalURL(stateURL)), "{\"serial\":2}\n");
        }
    }
}

TEST(UploadJournal, FoldsOnceItOutgrowsTheStateFileAndPassesOverWhatItFolded) {
    TempDir dir;
    const auto stateURL = dir / "uploads.json";
    const auto journalURL = UploadJournal::journalURL(stateURL);
    UploadStore store;
    UploadJournal journal(stateURL);
    journal.replay(store, nullptr, 0);
    UploadItem item(recordingID(1), "/d/1", t0);
    put(store, journal, item);
    journal.commit(store);
    // The first commit writes the whole state file, naming journal 1, and leaves the journal with
    // only its header.
    EXPECT_EQ(parseJson(*FileIO::readFile(stateURL)).value()["journal"], 1)
        << "the first commit writes it whole";
    EXPECT_EQ(FileIO::readFile(journalURL), "{\"serial\":1}\n");
    struct stat info {};
    for (const auto& file : {stateURL, journalURL}) {
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // Both files must be readable and writable by their owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    const ino_t first = inodeOf(stateURL);
    item.created = true;
    put(store, journal, item);
    journal.commit(store);
    EXPECT_EQ(inodeOf(stateURL), first) << "later changes are appended";
    EXPECT_EQ(reload(stateURL), store);

    // A megabyte of accepted chunks in one go: over the least size at which the journal is folded.
    const std::string before = *FileIO::readFile(journalURL);
    // Each id is about 80 bytes, so 14000 of them come to over a megabyte in one appended line.
    for (int seq = 0; seq < 14000; ++seq)
        item.sent.insert(chunkID(seq) + std::to_string(seq));
    put(store, journal, item);
    journal.commit(store);
    const Json state = *parseJson(*FileIO::readFile(stateURL));
    // The fold has rewritten the state file naming journal 2 and emptied the journal down to its
    // header.
    EXPECT_EQ(state["journal"], 2);
    EXPECT_EQ(UploadStore::fromTypedJson(state), store);
    EXPECT_EQ(FileIO::readFile(journalURL), "{\"serial\":2}\n");

    // A crash between the fold's two writes: the old journal is still there, and is not read again.
    UploadItem older = item;
    older.created = false;
    older.sent.clear();
    // An older item is appended under the serial-1 header; the reload must ignore it, because the
    // state file now names serial 2.
    FileIO::atomicWrite(before + dumpCompact(Json{{"item", older.typedJson()}}) + "\n", journalURL);
    EXPECT_EQ(reload(stateURL), store);

    // The next journal is measured against the state file now: twice its size before the next fold.
    UploadJournal next(stateURL);
    UploadStore again = UploadStore::fromTypedJson(state);
    next.replay(again, &state, FileIO::readFile(stateURL)->size());
    const ino_t folded = inodeOf(stateURL);
    UploadItem acked(recordingID(2), "/d/2", t0);
    for (int seq = 0; seq < 3000; ++seq) {
        acked.sent.insert(chunkID(seq) + std::to_string(seq));
        put(again, next, acked);
        // Commits every hundred puts, so the journal grows in many small appends rather than one
        // large one.
        if (seq % 100 == 0) next.commit(again);
    }
    next.commit(again);
    // The state file keeps its inode, so none of those appends triggered a fold.
    EXPECT_EQ(inodeOf(stateURL), folded);
    EXPECT_EQ(reload(stateURL), again);
}

TEST(UploadJournal, TodaysStateFileLoadsAsBeforeAndStaysUntouchedByChanges) {
    QueueFixture f{t0};
    // As the queue wrote it before it had a journal: every item whole, each save the whole store.
    const std::string stored = R"({
  "enrollSince": "2026-03-01T09:00:00Z",
  "ignored": [
    "00000000-0000-4000-8000-000000000002"
  ],
  "items": {
    "00000000-0000-4000-8000-000000000001": {
      "created": true,
      "dir": "/home/t/.local/share/morvaglint/recordings/00000000-0000-4000-8000-000000000001",
      "durationS": 60.0,
      "enqueuedAt": "2026-03-01T09:00:05Z",
      "final": true,
      "finalSent": true,
      "lastPolled": "2026-03-01T09:05:00Z",
      "lessonCheck": {
        "confidence": 0.9,
        "state": "lesson"
      },
      "lessonID": "l1",
      "lessonStatus": "processing",
      "lessonURL": "https://morvaglint.app/lessons/l1",
      "missingOnServer": 0,
      "readyNotified": false,
      "recordingID": "00000000-0000-4000-8000-000000000001",
      "sent": [
        "local_mic/0/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "local_mic/1/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "remote_audio/0/cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
      ],
      "serverComplete": true,
      "startedAt": "2026-03-01T09:00:00Z",
      "total": 4
    },
    "00000000-0000-4000-8000-000000000002": {
      "created": false,
      "dir": "/home/t/.local/share/morvaglint/recordings/00000000-0000-4000-8000-000000000002",
      "discardConfirmed": true,
      "discardedAt": "2026-03-01T10:00:00Z",
      "enqueuedAt": "2026-03-01T09:30:00Z",
      "final": false,
      "finalSent": false,
      "missingOnServer": 0,
      "readyNotified": false,
      "recordingID": "00000000-0000-4000-8000-000000000002",
      "sent": [],
      "serverComplete": false,
      "total": 0
    }
  }
}
)";
    FileIO::atomicWrite(stored, f.stateURL);
    f.reopen();
    // Opening an old state file without a journal creates none.
    EXPECT_FALSE(std::filesystem::exists(UploadJournal::journalURL(f.stateURL))) << "loading writes nothing";
    EXPECT_EQ(f.queue->enrollSince(), *ISO::date("2026-03-01T09:00:00Z"));
    auto first = *f.queue->item(recordingID(1));
    EXPECT_EQ(first.sent.size(), 3u);
    EXPECT_EQ(first.lessonCheck->confidence, 0.9);
    EXPECT_EQ(first.phase(), UploadItem::Phase::processing("processing"));
    EXPECT_EQ(f.queue->item(recordingID(2))->phase(), UploadItem::Phase::discarded(true));
    // After loading, the state on disk still equals the text as it was written.
    EXPECT_EQ(f.state(), *parseJson(stored));

    // The first change writes it whole once, now naming its journal; the next ones are appended.
    f.queue->enqueue(recordingID(3), "/d/3");
    Json rewritten = *parseJson(stored);
    rewritten["items"][recordingID(3)] = f.queue->item(recordingID(3))->typedJson();
    // The first change rewrites the state file once, adding the journal serial.
    rewritten["journal"] = 1;
    EXPECT_EQ(parseJson(*FileIO::readFile(f.stateURL)), rewritten);
    const ino_t once = inodeOf(f.stateURL);
    f.queue->confirmLesson(recordingID(1), "banner_keep");
    // Later changes only append to the journal.
    EXPECT_EQ(inodeOf(f.stateURL), once);
    f.reopen();
    EXPECT_EQ(f.queue->items().size(), 3u);
    EXPECT_EQ(f.queue->item(recordingID(1))->confirmVia, "banner_keep");
    // Reopening replays the journal over the state file: the appended choice is present and the
    // sent chunks are unchanged.
    EXPECT_EQ(f.queue->item(recordingID(1))->sent.size(), 3u);
}

TEST(UploadJournal, AnUnreadableStateFileTakesItsJournalAside) {
    QueueFixture f{t0};
    f.queue->enqueue(recordingID(1), "/d/1");
    const auto journal = UploadJournal::journalURL(f.stateURL);
    const auto kept = FileIO::readFile(journal);
    ASSERT_TRUE(kept);
    // Truncated JSON cannot be parsed, so the reopen below treats the state file as unreadable.
    FileIO::atomicWrite("{\"items\": {", f.stateURL);
    f.reopen();
    EXPECT_TRUE(f.queue->items().empty());
    // The journal is moved aside under a name carrying the fixture's clock time t0, rather than
    // replayed onto an empty store.
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(FileIO::readFile(f.data / "app/uploads.journal.jsonl.unreadable-2026-03-02T10:00:00Z"), kept);
    f.queue->enqueue(recordingID(2), "/d/2");
    f.reopen();
    // The new state gets a new journal; the journal moved aside is not read, so only the one new
    // item comes back.
    EXPECT_EQ(f.queue->items().size(), 1u);
}

TEST(UploadQueueJournal, AnAcceptedChunkAppendsTheSameWhateverTheHistory) {
    // The journal's growth while three chunks per track are sent, with no history and with 50 settled
    // lessons.
    auto upload = [](int history) {
        QueueFixture f{t0};
        f.queue->setEnrollSinceIfUnset(t0);
        Json state = f.state();
        for (int n = 100; n < 100 + history; ++n)
            state["items"][recordingID(n)] = settledLesson(n).typedJson();
        state["journal"] = 1; // as the queue keeps it once it has written it whole
        writeState(state, f.stateURL);
        f.reopen();
        const ino_t stateFile = inodeOf(f.stateURL);
        const auto stateBytes = FileIO::readFile(f.stateURL);

        // Three chunks on each of two tracks, six in all.
        f.folder(1, t0).grow(3);
        std::vector<size_t> growth;
        size_t last = 0;
        // Each PUT records how far the journal grew since the previous one; the first only sets
        // the baseline, so six requests give five differences.
        f.routes->on("PUT .*", [&](const HTTPRequest&) {
            const size_t now = FileIO::readFile(UploadJournal::journalURL(f.stateURL)).value_or("").size();
            if (last) growth.push_back(now - last);
            last = now;
            return HTTPResponse{200, "{}"};
        });
        f.queue->pump();
        // With journal 1 already named, accepting chunks only appends and leaves the state file
        // byte for byte the same.
        EXPECT_EQ(inodeOf(f.stateURL), stateFile) << "the state file is not rewritten";
        EXPECT_EQ(FileIO::readFile(f.stateURL), stateBytes);
        EXPECT_EQ(f.item(1).sent.size(), 6u);
        return growth;
    };
    const auto none = upload(0);
    ASSERT_EQ(none.size(), 5u);
    for (size_t bytes : none)
        EXPECT_LT(bytes, 200u);
    // The 50 settled lessons change nothing in what each accepted chunk appends.
    EXPECT_EQ(upload(50), none);
}

TEST(UploadQueueJournal, AKillAtAnyRequestSendsAgainOnlyTheChunkInFlight) {
    // The disk as a kill during each chunk's request would leave it, then a restart on that disk.
    QueueFixture f{t0};
    f.queue->setEnrollSinceIfUnset(t0);
    auto folder = f.folder(1, t0);
    folder.grow(3);
    std::vector<std::string> order;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> disks;
    f.routes->on("PUT .*", [&](const HTTPRequest& request) {
        order.push_back(request.url.substr(request.url.find("/chunks/") + 8));
        // Both files are copied at each request, before it is answered: what a kill during that
        // chunk would leave.
        disks.emplace_back(FileIO::readFile(f.stateURL),
                           FileIO::readFile(UploadJournal::journalURL(f.stateURL)));
        return HTTPResponse{200, "{}"};
    });
    f.queue->pump();
    ASSERT_EQ(order.size(), 6u);

    for (size_t killed = 0; killed < disks.size(); ++killed) {
        SCOPED_TRACE("killed during " + order[killed]);
        QueueFixture restart{t0};
        // The recording's files stay where they were: the queue reads them from its own recordings folder.
        std::filesystem::copy(f.recordings, restart.recordings, std::filesystem::copy_options::recursive);
        // A file that did not exist at that moment stays absent in the restart.
        if (disks[killed].first) FileIO::atomicWrite(*disks[killed].first, restart.stateURL);
        if (disks[killed].second)
            FileIO::atomicWrite(*disks[killed].second, UploadJournal::journalURL(restart.stateURL));
        restart.reopen();
        std::vector<std::string> again;
        restart.routes->on("PUT .*", [&](const HTTPRequest& request) {
            again.push_back(request.url.substr(request.url.find("/chunks/") + 8));
            return HTTPResponse{200, "{}"};
        });
        restart.queue->pump();
        // The restart must send the chunk that was in flight and those after it, but none that was
        // already accepted.
        EXPECT_EQ(again,
                  std::vector<std::string>(order.begin() + static_cast<std::ptrdiff_t>(killed), order.end()));
    }
}

namespace {

// The system's file calls; the first fsync after holdNext() waits until the test lets it go (failing it
// when asked), on whichever thread it runs. Every other fsync goes through at once.
struct HeldSyncOps : FileOps {
    std::mutex lock;
    std::condition_variable changed;
    // Set by holdNext() and cleared by the fsync it catches, so only one sync is ever held.
    bool armed = false;
    // Tells awaitHeld() that the held fsync has been reached.
    bool begun = false;
    bool released = false;
    bool fails = false;

    int fsync(int fd) override {
        std::unique_lock guard(lock);
        if (!armed) {
            guard.unlock();
            return FileOps::fsync(fd);
        }
        armed = false;
        begun = true;
        changed.notify_all();
        // Waits under the lock until release(); the other fsyncs do not take this path because
        // armed is already cleared.
        changed.wait(guard, [&] { return released; });
        // A failed sync returns before touching the disk; the guard's destructor releases the
        // lock.
        if (fails) return errno = EIO, -1;
        guard.unlock();
        return FileOps::fsync(fd);
    }
    void holdNext() {
        std::lock_guard guard(lock);
        armed = true;
    }
    void awaitHeld() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return begun; });
    }
    void release(bool fail) {
        std::lock_guard guard(lock);
        fails = fail;
        released = true;
        changed.notify_all();
    }
};

} // namespace

TEST(UploadJournal, ASyncBehindLetsTheCallerGoOnAndIsAwaitedByEverySyncMadeNow) {
    enum class Then { durable, commitNow, fold };
    struct Case {
        const char* name;
        Then then;
        bool syncFails;
    };
    const std::vector<Case> cases = {
        {"durable", Then::durable, false},
        {"a commit now", Then::commitNow, false},
        {"a fold", Then::fold, false},
        {"durable after a failed sync", Then::durable, true},
        {"a commit now after a failed sync", Then::commitNow, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto stateURL = dir / "uploads.json";
        HeldSyncOps ops;
        UploadStore store;
        UploadJournal journal(stateURL, ops);
        journal.replay(store, nullptr, 0);
        put(store, journal, UploadItem(recordingID(1), "/d/1", t0));
        // The first commit writes the state file whole (serial 1), so the held sync belongs to a
        // journal append.
        journal.commit(store); // the first commit writes it whole
        ops.holdNext();

        UploadItem acked = store.items.at(recordingID(1));
        acked.sent.insert(chunkID(0));
        put(store, journal, acked);
        // With Sync::behind the commit returns while its fsync is still held, but the bytes are
        // already written, as the reload right after checks.
        journal.commit(store, UploadJournal::Sync::behind);
        EXPECT_EQ(reload(stateURL), store) << "written before the commit returns";
        // Confirms the sync is really held before any later call is tried.
        ops.awaitHeld();

        std::atomic<bool> returned{false};
        std::thread next([&] {
            // Each case makes one call that needs the disk to be synced now.
            if (c.then == Then::durable) journal.durable(store);
            if (c.then == Then::commitNow) {
                acked.lastError = "offline";
                put(store, journal, acked);
                journal.commit(store);
            }
            if (c.then == Then::fold) journal.fold(store);
            returned = true;
        });
        // Nothing made now ends while the sync behind is out.
        const auto until = std::chrono::steady_clock::now() + 200ms;
        while (!returned && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(returned);
        // Letting the sync go, failing it or not, must let the waiting call finish and leave the
        // disk matching the store.
        ops.release(c.syncFails);
        next.join();
        EXPECT_EQ(reload(stateURL), store);
        if (c.syncFails) {
            EXPECT_EQ(parseJson(*FileIO::readFile(stateURL)).value()["journal"], 2)
                << "a failed sync behind has the whole store written";
        }
    }
}
