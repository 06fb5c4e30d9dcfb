// The upload queue's bookkeeping: state file, enrolment, discards, confirmations, local deletion.
#include "app/kit/upload/UploadQueue.h"

#include "kit/UploadTesting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// A fixed start for each fixture's manual clock. The name given to a set-aside state file is built
// from this time, so the tests can spell that name out in full.
const WallTime t0 = *ISO::date("2026-03-02T10:00:00Z");

} // namespace

// next(f) returns the current step times f. The step starts at 2 s, doubles with each call and
// stops at 300 s, so ten calls with f = 1 give 2 through 256 and then 300 twice.
TEST(Backoff, DoublesFromTwoSecondsUpToTheCapAndResets) {
    Backoff backoff;
    std::vector<double> got;
    for (int i = 0; i < 10; ++i) got.push_back(backoff.next(1));
    EXPECT_EQ(got, (std::vector<double>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
    // Even with a failure count this large the cap still holds, and the factor applies after it:
    // 300 × 1.2 = 360.
    backoff.failures = 5000; // far past any shift width
    EXPECT_EQ(backoff.next(1.2), 360);
    backoff.reset();
    // reset goes back to the first step: 2 × 0.8 = 1.6.
    EXPECT_EQ(backoff.next(0.8), 1.6);
}

// The transport throws on every request, so each pump ends as a retry whose delay is the first
// step, 2 s, times the default jitter. The bounds 1.6 and 2.4 mean the jitter factor must stay
// within 0.8 to 1.2.
TEST(UploadQueue, DefaultJitterStaysWithinItsInterval) {
    QueueFixture f{t0};
    UploadQueue queue(f.stateURL, f.recordings, f.api);
    // Only through a pass's delay: a transient failure of the one item.
    queue.setEnrollSinceIfUnset(std::chrono::system_clock::now());
    f.folder(1, std::chrono::system_clock::now()).grow(1);
    f.transport->setHandler([](const HTTPRequest&) -> HTTPResponse { throw TransportError("down"); });
    for (int i = 0; i < 20; ++i) {
        // retryFailed also resets the backoff, so every one of the twenty passes measures the
        // first step, not 4, 8 and so on.
        queue.retryFailed(); // back to the first delay
        auto outcome = queue.pump();
        ASSERT_EQ(outcome.kind, PumpOutcome::Kind::retry);
        EXPECT_GE(outcome.after, 1.6);
        EXPECT_LE(outcome.after, 2.4);
    }
}

TEST(UploadQueue, StateFileMissingUnreadableOrBroken) {
    {
        QueueFixture f{t0};
        // A missing state file gives an empty queue, logs nothing and creates no file until
        // something changes.
        EXPECT_TRUE(f.queue->items().empty());
        EXPECT_TRUE(f.logs.matching("unreadable").empty()) << "a missing file is quiet";
        EXPECT_FALSE(std::filesystem::exists(f.stateURL)) << "nothing written before a change";
    }
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    };
    // Each broken content is refused for its own reason, and the reason must appear in the log
    // line.
    const std::vector<Case> cases = {
        {"truncated", "{\"ignored\": [], \"items\": {", "not JSON"},
        {"lacks a member", R"({"items": {}})", "no \"ignored\""},
        {"a bad date", R"({"ignored": [], "items": {}, "enrollSince": "later"})", "is not a date"},
    };
    for (const auto& c : cases) {
        QueueFixture f{t0};
        FileIO::atomicWrite(c.content, f.stateURL);
        f.reopen();
        EXPECT_TRUE(f.queue->items().empty()) << c.name;
        // The broken file is moved away rather than left in place, so the next save starts a new
        // file instead of overwriting the old content.
        EXPECT_FALSE(std::filesystem::exists(f.stateURL)) << c.name;
        // The aside name is the state file's name, then ".unreadable-", then the clock's time in
        // ISO form.
        const auto aside = f.data / "app/uploads.json.unreadable-2026-03-02T10:00:00Z";
        EXPECT_EQ(FileIO::readFile(aside), c.content) << c.name << ": kept aside, not wiped";
        auto lines = f.logs.matching("upload: queue state unreadable");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("kept as uploads.json.unreadable-2026-03-02T10:00:00Z"), std::string::npos);
    }
}

TEST(UploadQueue, SavesEveryChangeAtomicallyPrivatelyAndReloadsIt) {
    QueueFixture f{t0};
    f.queue->setEnrollSinceIfUnset(t0);
    EXPECT_TRUE(f.queue->enqueue(recordingID(1), (f.recordings / recordingID(1)).string()));
    struct stat info{};
    ASSERT_EQ(::stat(f.stateURL.c_str(), &info), 0);
    // Only the owner may read or write the state file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    f.clock.advance(10s);
    // setEnrollSinceIfUnset keeps the first value. Finding t0 after the reopen shows the second
    // call changed neither memory nor the file.
    f.queue->setEnrollSinceIfUnset(t0 + 10s); // set already: unchanged
    f.reopen();
    EXPECT_EQ(f.queue->enrollSince(), t0);
    ASSERT_TRUE(f.queue->item(recordingID(1)));
    // enqueuedAt comes from the fixture clock at enqueue time, before the 10 s advance.
    EXPECT_EQ(f.queue->item(recordingID(1))->enqueuedAt, t0);
}

TEST(UploadQueue, EnqueueKeepsKnownItemsAndTakesIdsOutOfIgnored) {
    QueueFixture f{t0};
    const std::string id = recordingID(1);
    // Discarding an unknown id creates its item and emits one change; f.changes counts those
    // notices.
    f.queue->discard(id);
    ASSERT_EQ(f.changes, 1);
    // enqueue refuses any id already known, even a discarded one, and leaves its stored dir as it
    // was.
    EXPECT_FALSE(f.queue->enqueue(id, "/elsewhere")) << "known (discarded) id";
    EXPECT_EQ(f.queue->item(id)->dir, (f.recordings / id).string());

    const std::string other = recordingID(2);
    f.queue->discard(other);
    // A discarded id the store no longer holds (a hand-edited file) enters again and leaves the ignore list.
    Json state = f.state();
    // Removing the item but keeping its id in "ignored" gives a state the queue itself would not
    // write.
    state["items"].erase(other);
    writeState(state, f.stateURL);
    f.reopen();
    f.changes = 0;
    EXPECT_TRUE(f.queue->enqueue(other, "/d"));
    // After this enqueue only the first discard is still ignored.
    EXPECT_EQ(f.state()["ignored"], Json::array({id}));
    EXPECT_EQ(f.changes, 0) << "enqueue does not emit";
    EXPECT_EQ(f.logs.matching("upload: enqueued " + other).size(), 1u);

    // A path-like id and an id whose first character is replaced by a capital letter are both
    // refused, each with its own log line.
    EXPECT_FALSE(f.queue->enqueue("../../etc", "/d"));
    EXPECT_FALSE(f.queue->enqueue(std::string(recordingID(3)).replace(0, 1, "A"), "/d"));
    EXPECT_EQ(f.logs.matching("not a recording id").size(), 2u);
}

// A folder enters a normal scan when its manifest's started_at is no earlier than enrollSince
// minus 60 s. A folder 61 s before enters only through scan(true). Folders whose manifest names
// another id, has an undated start or sits in a non-id folder stay out, and so does a folder with
// no manifest.
TEST(UploadQueue, ScanEnrolsFromEnrollSinceLessSixtySeconds) {
    QueueFixture f{t0};
    f.folder(1, t0 - 60s).grow(1);                   // exactly 60 s before: entered
    f.folder(2, t0 - 61s).grow(1);                   // 61 s before: only by scan(all)
    f.folder(3, t0 + 5s).grow(0);                    // interim, nothing yet: entered
    auto foreign = f.folder(4, t0);                  // names another recording
    foreign.setExtra({{"recording_id", recordingID(40)}});
    foreign.grow(1);
    auto undated = f.folder(5, t0);
    undated.setExtra({{"started_at", "soon"}});
    undated.grow(1);
    std::filesystem::create_directories(f.recordings / "not-a-uuid");
    FileIO::atomicWrite(Json{{"recording_id", "not-a-uuid"}, {"started_at", ISO::string(t0)}}.dump(),
                        f.recordings / "not-a-uuid/manifest.json");
    std::filesystem::create_directories(f.recordings / recordingID(6)); // no manifest yet

    // Without an enrolment date the scan reads nothing and returns 0.
    EXPECT_EQ(f.queue->scan(false), 0) << "no enrolment date yet: the disk is not read";
    f.queue->setEnrollSinceIfUnset(t0);
    // Folders 1 and 3 enter; 2 is too old for a normal scan, and 4, 5, not-a-uuid and 6 are
    // refused.
    EXPECT_EQ(f.queue->scan(false), 2);
    EXPECT_TRUE(f.queue->item(recordingID(1)));
    EXPECT_TRUE(f.queue->item(recordingID(3)));
    EXPECT_EQ(f.queue->item(recordingID(1))->dir, (f.recordings / recordingID(1)).string());
    EXPECT_EQ(f.queue->scan(false), 0);
    // scan(true) drops the date bound and adds folder 2 only; the other refused folders stay out.
    EXPECT_EQ(f.queue->scan(true), 1);
    EXPECT_TRUE(f.queue->item(recordingID(2)));
    EXPECT_EQ(f.queue->items().size(), 3u);
    EXPECT_EQ(f.logs.matching("not-a-uuid: the folder name is not a recording id").size(), 1u)
        << "logged once, not at every scan";
}

TEST(UploadQueue, ScanTakesNamesInAscendingOrderAndNeverReentersADiscard) {
    QueueFixture f{t0};
    f.queue->setEnrollSinceIfUnset(t0);
    for (int n : {3, 1, 2}) f.folder(n, t0).grow(1);
    // The discard makes item 2 at t0, before the other two are enrolled.
    f.queue->discard(recordingID(2));
    f.folder(2, t0).grow(1); // the folder is back
    f.clock.advance(1s);
    // The folders were made in the order 3, 1, 2, yet scan(true) adds 1 and 3 only, because the
    // discarded id stays out although its folder grew again.
    EXPECT_EQ(f.queue->scan(true), 2);
    auto items = f.queue->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[2].discardedAt) << "the discard is the oldest item";
    EXPECT_FALSE(f.queue->item(recordingID(2))->discardedAt == std::nullopt);
}

TEST(UploadQueue, AFinalManifestWithoutChunksIsSkippedWithoutARequest) {
    // What the recorder leaves when a recording got no audio: a final manifest listing no chunk.
    QueueFixture f{t0};
    f.queue->setEnrollSinceIfUnset(t0);
    // A final manifest with zero chunks.
    f.folder(1, t0).grow(0, true);
    // The item is settled as skipped within the pass and nothing is sent, so the pass ends idle.
    EXPECT_EQ(f.queue->pump().kind, PumpOutcome::Kind::idle);
    auto item = *f.queue->item(recordingID(1));
    EXPECT_EQ(item.skipped, "в записи нет ни одного фрагмента звука");
    EXPECT_TRUE(item.isSettled());
    EXPECT_TRUE(item.final);
    EXPECT_EQ(item.total, 0);
    // startedAt, total and duration are filled from the manifest even though nothing was uploaded.
    EXPECT_EQ(item.startedAt, t0);
    EXPECT_EQ(item.durationS, 0);
    EXPECT_TRUE(f.transport->requests().empty());
}

TEST(UploadQueue, DiscardOfKnownAndUnknownRecordings) {
    QueueFixture f{t0};
    f.queue->setEnrollSinceIfUnset(t0);
    auto known = f.folder(1, t0);
    known.grow(2);
    f.queue->scan(false);
    f.clock.advance(5s);
    // For a known item the dir argument is not used; the item's own folder is the one deleted.
    f.queue->discard(recordingID(1), "/ignored/for/a/known/item");
    auto item = *f.queue->item(recordingID(1));
    EXPECT_EQ(item.discardedAt, t0 + 5s);
    EXPECT_EQ(item.discardConfirmed, false);
    EXPECT_FALSE(std::filesystem::exists(known.dir()));
    EXPECT_EQ(f.logs.matching("upload: " + recordingID(1) + " discarded by the user — local files deleted, telling the server").size(), 1u);

    // An unknown id gets an item whose enqueue and discard times are the current clock and whose
    // dir is recordings/<id>.
    f.queue->discard(recordingID(9)); // unknown: made, nothing on disk to delete
    item = *f.queue->item(recordingID(9));
    EXPECT_EQ(item.enqueuedAt, t0 + 5s);
    EXPECT_EQ(item.discardedAt, t0 + 5s);
    EXPECT_EQ(item.dir, (f.recordings / recordingID(9)).string());
    // Ignored ids are listed in the order they were discarded.
    EXPECT_EQ(f.state()["ignored"], Json::array({recordingID(1), recordingID(9)}));
    EXPECT_EQ(f.changes, 2);

    // A second discard after the service confirmed asks the service again.
    f.transport->reply(200, R"({"status":"discarded"})");
    f.queue->pump();
    EXPECT_EQ(f.queue->item(recordingID(1))->discardConfirmed, true);
    f.queue->discard(recordingID(1));
    EXPECT_EQ(f.queue->item(recordingID(1))->discardConfirmed, false);
}

TEST(UploadQueue, ConfirmLesson) {
    QueueFixture f{t0};
    // confirmLesson on an unknown id creates nothing and emits nothing.
    f.queue->confirmLesson(recordingID(1), "prompt_record"); // unknown: nothing
    EXPECT_FALSE(f.queue->item(recordingID(1)));
    EXPECT_EQ(f.changes, 0);

    f.queue->enqueue(recordingID(1), "/d");
    f.queue->confirmLesson(recordingID(1), "prompt_record");
    // A second confirmation keeps the first source; it is still logged and still emits, so there
    // are two changes in all.
    f.queue->confirmLesson(recordingID(1), "banner_keep");
    auto item = *f.queue->item(recordingID(1));
    EXPECT_EQ(item.confirmVia, "prompt_record");
    EXPECT_EQ(item.confirmSent, false);
    EXPECT_EQ(f.logs.matching("confirmed as a lesson by the user (banner_keep)").size(), 1u);
    EXPECT_EQ(f.changes, 2);

    f.queue->discard(recordingID(2));
    f.queue->confirmLesson(recordingID(2), "prompt_record");
    // confirmLesson leaves a discarded item as it is.
    EXPECT_FALSE(f.queue->item(recordingID(2))->confirmVia) << "a discarded item stays as it is";
}

TEST(UploadQueue, ConfirmingANotALessonVerdictQueuesItAgain) {
    QueueFixture f{t0};
    Json state = Json::parse(R"({"ignored": [], "items": {}})");
    // Both items are finished with a not_a_lesson verdict; only item 1 has had its final manifest
    // sent.
    for (auto [n, finalSent] : {std::pair{1, true}, std::pair{2, false}}) {
        UploadItem item(recordingID(n), "/d", t0);
        item.created = item.final = true;
        item.finalSent = finalSent;
        item.serverComplete = true;
        item.lessonStatus = "not_a_lesson";
        item.lastPolled = t0;
        state["items"][item.recordingID] = item.typedJson();
    }
    FileIO::atomicWrite(state.dump(), f.stateURL);
    f.reopen();
    for (int n : {1, 2}) {
        f.queue->confirmLesson(recordingID(n), "probe_panel");
        auto item = *f.queue->item(recordingID(n));
        EXPECT_EQ(item.lessonStatus, "queued");
        // After confirmation each item is queued again, with its last poll time cleared.
        // serverComplete stays set only for item 1 and is cleared for item 2, whose final manifest
        // was never sent.
        EXPECT_EQ(item.serverComplete, n == 1);
        EXPECT_FALSE(item.lastPolled);
        EXPECT_FALSE(item.isSettled());
    }
}

TEST(UploadQueue, RetryFailedClearsFailuresAndResetsTheBackoff) {
    QueueFixture f{t0};
    Json state = Json::parse(R"({"ignored": [], "items": {}})");
    for (int n : {1, 2}) {
        UploadItem item(recordingID(n), "/d", t0);
        item.failure = "broken";
        item.lastError = "offline";
        // Item 2 is also discarded: its failure stands for a deletion the service refused.
        if (n == 2) item.discardedAt = t0;
        state["items"][item.recordingID] = item.typedJson();
    }
    FileIO::atomicWrite(state.dump(), f.stateURL);
    f.reopen();
    // retryFailed clears the failure of every item, discarded ones too, keeps lastError, and emits
    // one change.
    f.queue->retryFailed();
    EXPECT_FALSE(f.queue->item(recordingID(1))->failure);
    EXPECT_EQ(f.queue->item(recordingID(1))->lastError, "offline");
    EXPECT_FALSE(f.queue->item(recordingID(2))->failure) << "a refused deletion is asked again";
    EXPECT_EQ(f.changes, 1);
    f.reopen();
    EXPECT_FALSE(f.queue->item(recordingID(1))->failure) << "the retry is stored";
    f.queue->retryFailed();
    // A second call with nothing left to clear still saves and emits, and the backoff count is
    // back at zero.
    EXPECT_EQ(f.changes, 2) << "saved and told also when nothing changed";
    EXPECT_EQ(f.queue->backoff().failures, 0);
}

// The rule under test: the folder is deleted only when the dir, links resolved, is recordings/<id>
// itself; anything else is refused with a "not deleting … outside" log line. A link planted at
// recordings/<id> is removed as a link, so the folder it points to survives. A dir elsewhere that
// leads into recordings/<id> through a link is accepted, and the link used to reach it stays.
TEST(UploadQueue, DeleteLocalRemovesOnlyTheRecordingsOwnFolder) {
    struct Case {
        const char* name;
        // Makes the item's dir; returns it.
        std::function<std::string(QueueFixture&, const std::string& id)> make;
        bool refused;
        std::vector<std::string> survivors; // paths under the data folder that must still exist
    };
    const std::vector<Case> cases = {
        {"its own folder",
         [](QueueFixture& f, const std::string& id) {
             f.folder(1, t0).grow(1);
             return (f.recordings / id).string();
         },
         false, {"recordings"}},
        {"a folder elsewhere with the same name",
         [](QueueFixture& f, const std::string& id) {
             std::filesystem::create_directories(f.data / "other" / id);
             return (f.data / "other" / id).string();
         },
         true, {"other/" + recordingID(1)}},
        {"the recordings folder through ..",
         [](QueueFixture& f, const std::string& id) {
             f.folder(1, t0).grow(1);
             return (f.recordings / id / "..").string();
         },
         true, {"recordings/" + recordingID(1) + "/manifest.json"}},
        {"the recordings folder itself",
         [](QueueFixture& f, const std::string&) {
             f.folder(1, t0).grow(1);
             return f.recordings.string();
         },
         true, {"recordings/" + recordingID(1) + "/manifest.json"}},
        {"a link planted as the recording's folder",
         [](QueueFixture& f, const std::string& id) {
             std::filesystem::create_directories(f.data / "precious");
             FileIO::atomicWrite("keep", f.data / "precious/file");
             std::filesystem::create_directory_symlink(f.data / "precious", f.recordings / id);
             return (f.recordings / id).string();
         },
         false, {"precious/file"}},
        {"a link from elsewhere into the recordings folder",
         [](QueueFixture& f, const std::string& id) {
             f.folder(1, t0).grow(1);
             std::filesystem::create_directory_symlink(f.recordings / id, f.data / "shortcut");
             return (f.data / "shortcut").string();
         },
         false, {}},
        {"a path through a link to the folder",
         [](QueueFixture& f, const std::string& id) {
             f.folder(1, t0).grow(1);
             std::filesystem::create_directory_symlink(f.recordings, f.data / "alias");
             return (f.data / "alias" / id).string();
         },
         false, {"alias"}},
    };
    for (const auto& c : cases) {
        QueueFixture f{t0};
        const std::string id = recordingID(1);
        const std::string dir = c.make(f, id);
        // The id is unknown here, so the dir the case made becomes the item's dir and the target
        // of the deletion.
        f.queue->discard(id, dir);
        EXPECT_TRUE(f.queue->item(id)->discardedAt) << c.name << ": discarded whatever happens on disk";
        EXPECT_EQ(f.logs.matching("upload: " + id + " not deleting " + dir + ": outside " + f.recordings.string()).size(),
                  c.refused ? 1u : 0u)
            << c.name;
        if (!c.refused) {
            // symlink_status makes a leftover link at the path count as still present, even a
            // dangling one.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.recordings / id))) << c.name;
        }
        for (const auto& path : c.survivors) EXPECT_TRUE(std::filesystem::exists(f.data / path)) << c.name << ": " << path;
    }
}

TEST(UploadQueue, ChunksOfAManifestKeepOnlyEntriesThatNameAChunkFile) {
    // What each entry shows: it needs a string track fit to be part of a file name, a whole
    // non-negative seq (2.0 passes, 1.5 is dropped) and a sha256 string. A missing or non-numeric
    // bytes value reads as 0. The traversal track and the negative seq are reported in refused as
    // "track/seq"; the entry without a hash and the fractional seq are dropped without being
    // reported.
    const Json manifest = Json::parse(R"({"chunks": [
        {"track": "local_mic", "seq": 0, "sha256": "aa", "bytes": 10},
        {"track": "local_mic", "seq": 1, "bytes": 10},
        {"track": "remote_audio", "seq": 0, "sha256": "bb"},
        {"track": "remote_audio", "seq": 1.5, "sha256": "cc"},
        {"track": "../../../.ssh/id_rsa", "seq": 0, "sha256": "dd"},
        {"track": "local_mic", "seq": -1, "sha256": "ee"},
        {"track": "local_mic", "seq": 2.0, "sha256": "ff", "bytes": "many"}
    ]})");
    std::vector<std::string> refused;
    auto chunks = UploadQueue::chunks(manifest, &refused);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], (UploadQueue::LocalChunk{{"local_mic", 0}, "aa", 10}));
    EXPECT_EQ(chunks[1], (UploadQueue::LocalChunk{{"remote_audio", 0}, "bb", 0}));
    EXPECT_EQ(chunks[2], (UploadQueue::LocalChunk{{"local_mic", 2}, "ff", 0}));
    // A chunk's id is "track/seq/sha256".
    EXPECT_EQ(chunks[0].id(), "local_mic/0/aa");
    EXPECT_EQ(refused, (std::vector<std::string>{"../../../.ssh/id_rsa/0", "local_mic/-1"}));
    // One entry that is not an object empties the whole result, even next to a valid entry.
    EXPECT_TRUE(UploadQueue::chunks(Json::parse(R"({"chunks": [1, {"track": "local_mic", "seq": 0, "sha256": "a"}]})")).empty());
    // A chunks member that is an object rather than an array also gives no chunks.
    EXPECT_TRUE(UploadQueue::chunks(Json::parse(R"({"chunks": {}})")).empty());
}

// The state path is refused before reading when it is a FIFO, a link, even one to a valid state,
// or larger than stateLimit. In each case it is renamed aside, and the queue starts empty.
TEST(UploadQueue, AStateFileThatIsNoRegularFileOfOursIsKeptAsideWithoutReadingIt) {
    struct Case {
        const char* name;
        std::function<void(QueueFixture&)> plant;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](QueueFixture& f) { ASSERT_EQ(::mkfifo(f.stateURL.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to a device", [](QueueFixture& f) { std::filesystem::create_symlink("/dev/zero", f.stateURL); },
         "not a regular file"},
        {"a link to a valid state elsewhere",
         [](QueueFixture& f) {
             UploadStore store;
             store.items.emplace(recordingID(1), UploadItem(recordingID(1), "/d", t0));
             FileIO::atomicWrite(store.encoded(), f.data / "elsewhere.json");
             std::filesystem::create_symlink(f.data / "elsewhere.json", f.stateURL);
         },
         "not a regular file"},
        {"larger than the limit",
         [](QueueFixture& f) {
             FileIO::atomicWrite("{", f.stateURL);
             std::filesystem::resize_file(f.stateURL, UploadQueue::stateLimit + 1); // sparse: costs no disk
         },
         "larger than 268435456 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f{t0};
        c.plant(f);
        f.reopen();
        EXPECT_TRUE(f.queue->items().empty());
        const auto aside = f.data / "app/uploads.json.unreadable-2026-03-02T10:00:00Z";
        // symlink_status, so a link moved aside counts as present without its target being looked
        // at.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside))) << "kept aside";
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.stateURL)));
        const auto lines = f.logs.matching("upload: queue state unreadable (" + std::string(c.reason) + ") — kept as");
        EXPECT_EQ(lines.size(), 1u);
        // The next save writes a new regular file at the state path rather than writing through
        // whatever was there.
        f.queue->enqueue(recordingID(2), "/d");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(f.stateURL)))
            << "a fresh file of its own, not written through a link";
    }
}

// A stored item is kept only when its key is a recording id and equals the id inside it. Of the
// three entries, only the first is loaded; the other two are refused with their own log lines.
TEST(UploadQueue, AnItemFiledUnderAnotherKeyThanItsIdIsRefused) {
    QueueFixture f{t0};
    Json state = Json::parse(R"({"ignored": [], "items": {}})");
    state["items"][recordingID(1)] = UploadItem(recordingID(1), "/d", t0).typedJson();
    state["items"][recordingID(2)] = UploadItem(recordingID(3), "/d", t0).typedJson();
    state["items"]["../../etc"] = UploadItem("../../etc", "/d", t0).typedJson();
    FileIO::atomicWrite(state.dump(), f.stateURL);
    f.reopen();
    const auto items = f.queue->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].recordingID, recordingID(1));
    EXPECT_EQ(f.logs.matching("upload: refusing queue state item \"" + recordingID(2) + "\": it names recording \"" +
                              recordingID(3) + "\"")
                  .size(),
              1u);
    EXPECT_EQ(f.logs.matching("upload: refusing queue state item \"../../etc\": not a recording id").size(), 1u);
}

TEST(UploadQueue, PlantedFilesFailTheirRecordingWithAReasonWhileOthersUpload) {
    struct Case {
        const char* name;
        // Plants into recording 1 (one chunk per track, listed); returns what the log must say.
        std::function<std::string(QueueFixture&, RecordingFolder&)> plant;
        bool enrolled; // false: the scan passes over it with the logged line
    };
    const ChunkKey first{"local_mic", 0};
    // Removes the listed chunk file for local_mic/0, then lets make put something else at that
    // path.
    auto replaceChunk = [first](RecordingFolder& folder, auto make) {
        std::filesystem::remove(folder.chunkFile(first));
        make(folder.chunkFile(first));
    };
    // Both links and FIFOs are reported as not a regular file, so several cases expect this same
    // line.
    const std::string fifo = "chunks/local_mic-000000.ogg: not a file of this recording (not a regular file)";
    const std::vector<Case> cases = {
        {"a chunk is a FIFO",
         [&](QueueFixture&, RecordingFolder& folder) {
             replaceChunk(folder, [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); });
             return fifo;
         },
         true},
        {"a chunk is a link to a device",
         [&](QueueFixture&, RecordingFolder& folder) {
             replaceChunk(folder, [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); });
             return fifo;
         },
         true},
        {"a chunk is a link to an outside file with the listed bytes",
         [&](QueueFixture& f, RecordingFolder& folder) {
             FileIO::atomicWrite(folder.chunks()[0].data, f.data / "outside");
             replaceChunk(folder, [&](const auto& path) { std::filesystem::create_symlink(f.data / "outside", path); });
             return fifo;
         },
         true},
        {"a chunk larger than any chunk",
         [&](QueueFixture&, RecordingFolder& folder) {
             // One byte over chunkLimit, with its real hash written into the manifest, so the size
             // limit alone refuses it.
             std::string big(UploadQueue::chunkLimit + 1, '\0');
             FileIO::atomicWrite(big, folder.chunkFile(first));
             Json manifest = *parseJson(*FileIO::readFile(folder.dir() / "manifest.json"));
             manifest["chunks"][0]["sha256"] = sha256Hex(big);
             FileIO::atomicWrite(manifest.dump(), folder.dir() / "manifest.json");
             return "chunks/local_mic-000000.ogg: not a file of this recording (larger than 16777216 bytes)";
         },
         true},
        {"the chunks folder is a link",
         [&](QueueFixture& f, RecordingFolder& folder) {
             // The chunks folder is moved out and linked back, so its files can be reached only
             // through the link.
             std::filesystem::rename(folder.dir() / "chunks", f.data / "chunks");
             std::filesystem::create_directory_symlink(f.data / "chunks", folder.dir() / "chunks");
             return fifo;
         },
         true},
        {"the manifest of a known recording becomes a FIFO",
         [&](QueueFixture& f, RecordingFolder& folder) {
             // Enrolling first makes this a known item, so the broken manifest fails the item
             // instead of keeping the folder out of the scan.
             f.queue->enqueue(folder.id(), folder.dir().string());
             std::filesystem::remove(folder.dir() / "manifest.json");
             EXPECT_EQ(::mkfifo((folder.dir() / "manifest.json").c_str(), 0600), 0);
             return std::string("manifest.json: not a file of this recording (not a regular file)");
         },
         true},
        {"the manifest of a new folder is a FIFO",
         [&](QueueFixture&, RecordingFolder& folder) {
             std::filesystem::remove(folder.dir() / "manifest.json");
             EXPECT_EQ(::mkfifo((folder.dir() / "manifest.json").c_str(), 0600), 0);
             return "not enrolling " + folder.dir().string() +
                    ": manifest.json: not a file of this recording (not a regular file)";
         },
         false},
        {"the recording folder is a link to a folder elsewhere",
         [&](QueueFixture& f, RecordingFolder& folder) {
             std::filesystem::rename(folder.dir(), f.data / "elsewhere");
             std::filesystem::create_directory_symlink(f.data / "elsewhere", folder.dir());
             return "not enrolling " + folder.dir().string() + ": a link, not a recording folder";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f{t0};
        f.queue->setEnrollSinceIfUnset(t0);
        auto planted = f.folder(1, t0);
        planted.grow(1);
        f.folder(2, t0).grow(1);
        const std::string line = c.plant(f, planted);
        // The planted file counts against its recording only, so no pass ends as a retry, and
        // recording 2 uploads both of its chunks in that same pass.
        const auto outcome = f.queue->pump();
        EXPECT_NE(outcome.kind, PumpOutcome::Kind::retry);
        EXPECT_EQ(f.item(2).sent.size(), 2u) << "the other recording goes on";
        auto one = f.queue->item(recordingID(1));
        ASSERT_EQ(one.has_value(), c.enrolled);
        EXPECT_EQ(f.logs.matching(line).size(), 1u) << line;
        if (c.enrolled) {
            EXPECT_TRUE(one->isSettled());
            EXPECT_NE(one->failure.value_or("").find("не похож на файл этой записи"), std::string::npos)
                << one->failure.value_or("");
            EXPECT_EQ(one->sent.count("local_mic/0/" + planted.chunks()[0].sha256), 0u) << "the planted chunk never went";
            // The second pump adds no log line: a settled item is not tried again unless asked.
            f.queue->pump();
            EXPECT_EQ(f.logs.matching(line).size(), 1u) << "settled: not tried again by itself";
        }
    }
}

// The item is seeded with a dir elsewhere whose folder has two chunks per track. The pump still
// reads recordings/<id>: the create body is the own folder's manifest, and total is 2, one chunk
// on each track.
TEST(UploadQueue, ARecordingIsAlwaysReadFromItsOwnFolderWhateverTheItemStored) {
    QueueFixture f{t0};
    const std::string id = recordingID(1);
    RecordingFolder elsewhere(f.data / "elsewhere", id, t0);
    elsewhere.grow(2);
    RecordingFolder own = f.folder(1, t0);
    own.grow(1);
    f.seed(UploadItem(id, elsewhere.dir().string(), t0));
    f.queue->pump();
    const auto creations = f.transport->requests();
    ASSERT_FALSE(creations.empty());
    EXPECT_EQ(creations[0].body.value_or(""), *FileIO::readFile(own.dir() / "manifest.json"));
    EXPECT_EQ(f.item(1).total, 2) << "own folder: one chunk per track";
    EXPECT_EQ(f.item(1).sent.size(), 2u);
}
