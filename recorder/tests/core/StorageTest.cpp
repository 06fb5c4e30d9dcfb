/*
 * Exercises the recorder's storage layer through FaultyFileOps, which logs each file call by name
 * and can fail chosen ones. The layer covers atomic replacement and exclusive creation of whole
 * files, the JSON-lines journal and its tolerant reader, the per-folder recording lock, chunk
 * temporaries and their commits, and the opening of the recorder's own files. Many tests compare
 * the logged call sequence with an expected list, so the order of steps is part of what is
 * checked. Failure cases inject one error each, then check the RecorderIOError text, its disk-full
 * flag and that what was on disk is left as it was.
 */
#include "recorder/core/Storage.h"

#include "core/FaultyFileOps.h"
#include "HangGuard.h"
#include "TempDir.h"
#include "core/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

using namespace morvaglint::recorder;
using morvaglint::recorder::testing::FaultyFileOps;
using morvaglint::recorder::testing::listing;
using morvaglint::recorder::testing::permissionBits;
using morvaglint::recorder::testing::readText;
using morvaglint::recorder::fixtures::TempDir;
using morvaglint::recorder::testing::writeText;

namespace {

// Temporary names carry 8 random characters; tests compare them masked.
std::string masked(std::string text) {
    // Uppercase-hex suffixes come from atomicWrite's temporaries; the leading dot in the pattern
    // keeps the rescue form for the next line.
    text = std::regex_replace(text, std::regex(R"(\.[0-9A-F]{8}\.tmp)"), ".XXXXXXXX.tmp");
    // Exclusive writes name their temporaries ".rescue-" plus eight uppercase hex characters,
    // which this replaces.
    text = std::regex_replace(text, std::regex(R"(\.rescue-[0-9A-F]{8}\.tmp)"), ".rescue-XXXXXXXX.tmp");
    // Chunk temporaries end in a lowercase UUID plus ".ogg.tmp"; the whole UUID collapses to
    // "UUID" so the log lines compare exactly.
    return std::regex_replace(text, std::regex(R"(-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\.ogg\.tmp)"),
                              "-UUID.ogg.tmp");
}

// Masks every line of a call log, keeping order, so whole logs can be compared with EXPECT_EQ.
std::vector<std::string> masked(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(masked(line));
    return out;
}

// Runs operation and returns a copy of the RecorderIOError it throws, or nullopt if it returns
// normally; any other exception type escapes to the test.
template <typename Operation>
std::optional<RecorderIOError> ioError(Operation operation) {
    try {
        operation();
    } catch (const RecorderIOError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

// The description is "step: system text", errorNumber keeps the errno as given, and only ENOSPC
// and EDQUOT count as disk full.
TEST(RecorderIOError, DescribesStepAndSystemTextAndTellsDiskFull) {
    struct Case { int error; const char* description; bool diskFull; };
    const Case cases[] = {
        {ENOSPC, "journal append: No space left on device", true},
        {EDQUOT, "journal append: Disk quota exceeded", true},
        {EIO, "journal append: Input/output error", false},
        {EEXIST, "journal append: File exists", false},
    };
    for (const auto& c : cases) {
        RecorderIOError e("journal append", c.error);
        EXPECT_EQ(e.description(), c.description);
        EXPECT_EQ(e.errorNumber(), c.error);
        EXPECT_EQ(e.isDiskFull(), c.diskFull) << c.description;
    }
}

// The temporary is written and fsynced before the rename, so the name never points at data that is
// not on disk; the folder is fsynced after, so the rename itself lasts. The file ends with mode
// 0600 and no temporary is left behind.
TEST(AtomicWrite, ReplacesTargetThroughSyncedTemporaryThenSyncsFolder) {
    TempDir dir;
    writeText(dir.path / "manifest.json", "old");
    FaultyFileOps ops;
    atomicWrite(std::string_view("new\n"), dir.path / "manifest.json", ops);
    EXPECT_EQ(readText(dir.path / "manifest.json"), "new\n");
    EXPECT_EQ(permissionBits(dir.path / "manifest.json"), 0600u);
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"manifest.json"});
    const std::string folder = dir.path.filename().string();
    EXPECT_EQ(masked(ops.log()), (std::vector<std::string>{
                                     "open .manifest.json.XXXXXXXX.tmp",
                                     "write .manifest.json.XXXXXXXX.tmp",
                                     "fsync .manifest.json.XXXXXXXX.tmp",
                                     "close .manifest.json.XXXXXXXX.tmp",
                                     "rename .manifest.json.XXXXXXXX.tmp -> manifest.json",
                                     "open " + folder,
                                     "fsync " + folder,
                                     "close " + folder,
                                 }));
}

// One fault per case; each case checks that the target still reads "old" and that the folder holds
// only it afterwards.
TEST(AtomicWrite, FailureLeavesTargetUnchangedAndNoTemporary) {
    struct Case { FaultyFileOps::Fault fault; const char* description; bool diskFull; };
    const Case cases[] = {
        {{"open", ".manifest", EACCES}, "open .manifest.json.XXXXXXXX.tmp: Permission denied", false},
        {{"write", ".manifest", ENOSPC}, "write .manifest.json.XXXXXXXX.tmp: No space left on device", true},
        {{"write", ".manifest", EDQUOT}, "write .manifest.json.XXXXXXXX.tmp: Disk quota exceeded", true},
        // A failed fsync is how Linux reports lost writes: the data is not durable.
        {{"fsync", ".manifest", EIO}, "write .manifest.json.XXXXXXXX.tmp: Input/output error", false},
        {{"rename", "manifest", EXDEV}, "rename manifest.json: Invalid cross-device link", false},
    };
    // A fresh folder and ops per case keep one case's leftovers and counters out of the next.
    for (const auto& c : cases) {
        TempDir dir;
        writeText(dir.path / "manifest.json", "old");
        FaultyFileOps ops;
        ops.fail(c.fault);
        auto error = ioError([&] { atomicWrite(std::string_view("new"), dir.path / "manifest.json", ops); });
        // failures() being 1 proves the injected fault was actually hit, so the case really tested
        // that step.
        EXPECT_EQ(ops.failures(), 1) << c.description;
        ASSERT_TRUE(error) << c.description;
        EXPECT_EQ(masked(error->description()), c.description);
        EXPECT_EQ(error->isDiskFull(), c.diskFull);
        EXPECT_EQ(readText(dir.path / "manifest.json"), "old");
        EXPECT_EQ(listing(dir.path), std::vector<std::string>{"manifest.json"}) << c.description;
    }
}

// EINVAL and EROFS from fsync on the temporary, EIO from fsync on the folder, and EACCES from
// opening the folder are swallowed: the write still succeeds and the content is in place.
TEST(AtomicWrite, SyncsThatCannotBeDoneAreNotFailures) {
    const std::string folder = "<folder>";
    const FaultyFileOps::Fault faults[] = {
        {"fsync", ".manifest", EINVAL},
        {"fsync", ".manifest", EROFS},
        {"fsync", folder, EIO},
        {"open", folder, EACCES},
    };
    // The fault is taken by value because the folder placeholder is replaced per case with the
    // temporary folder's real name, known only once TempDir exists.
    for (auto fault : faults) {
        TempDir dir;
        if (fault.nameContains == folder) fault.nameContains = dir.path.filename().string();
        FaultyFileOps ops;
        ops.fail(fault);
        atomicWrite(std::string_view("{}"), dir.path / "manifest.json", ops);
        EXPECT_EQ(readText(dir.path / "manifest.json"), "{}") << fault.op << " " << fault.error;
        EXPECT_EQ(ops.failures(), 1) << fault.op << " " << fault.error;
    }
}

// Uses the default FileOps: when the parent folder is absent, the temporary's open fails with
// ENOENT and nothing is created in the parent either.
TEST(AtomicWrite, MissingFolderFailsAndCreatesNothing) {
    TempDir dir;
    auto error = ioError([&] { atomicWrite(std::string_view("{}"), dir.path / "absent" / "device.json"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(masked(error->description()), "open .device.json.XXXXXXXX.tmp: No such file or directory");
    EXPECT_TRUE(listing(dir.path).empty());
}

// The exclusive form names its temporary ".rescue-…", reports write and sync failures as "write
// rescued chunk", and refuses an existing target with "commit <name>: File exists".
TEST(AtomicWriteExclusive, CreatesNewFileButNeverReplacesOne) {
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        std::vector<FaultyFileOps::Fault> faults;
        const char* description; // nullptr: success
    };
    // The EINVAL cases stand for a rename that cannot refuse replacement: the write must still
    // succeed when the name is free and still fail with EEXIST when it is taken, never
    // overwriting.
    const Case cases[] = {
        {"plain", std::nullopt, {}, nullptr},
        {"exists", "committed", {}, "commit local_mic-000003.ogg: File exists"},
        {"no flag support", std::nullopt, {{"renameNoReplace", "", EINVAL}}, nullptr},
        {"no flag support, exists", "committed", {{"renameNoReplace", "", EINVAL}},
         "commit local_mic-000003.ogg: File exists"},
        {"disk full", std::nullopt, {{"write", ".rescue", ENOSPC}}, "write rescued chunk: No space left on device"},
        {"failed sync", std::nullopt, {{"fsync", ".rescue", EIO}}, "write rescued chunk: Input/output error"},
        {"open", std::nullopt, {{"open", ".rescue", EMFILE}}, "open .rescue-XXXXXXXX.tmp: Too many open files"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto target = dir.path / "local_mic-000003.ogg";
        if (c.existing) writeText(target, *c.existing);
        FaultyFileOps ops;
        for (const auto& f : c.faults) ops.fail(f);
        auto error = ioError([&] { atomicWriteExclusive(asBytes("rescued"), target, ops); });
        // The count matches the number of injected faults, so every listed fault was reached
        // exactly once.
        EXPECT_EQ(ops.failures(), int(c.faults.size())) << c.name;
        if (c.description) {
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(masked(error->description()), c.description);
        } else {
            // gtest streams the message only when the check fails, that is when error holds a
            // value, so description() is never called on an empty optional.
            EXPECT_FALSE(error) << c.name << ": " << error->description();
        }
        // On success the target holds "rescued"; on failure it holds whatever existed before, or
        // the folder is empty, with no temporary left in either case.
        const bool created = !c.description;
        std::string expected = created ? "rescued" : c.existing.value_or("");
        if (created || c.existing) {
            EXPECT_EQ(readText(target), expected) << c.name;
            EXPECT_EQ(listing(dir.path), std::vector<std::string>{"local_mic-000003.ogg"}) << c.name;
        } else {
            EXPECT_TRUE(listing(dir.path).empty()) << c.name;
        }
        if (created) {
            EXPECT_EQ(permissionBits(target), 0600u);
        }
    }
}

// Keys come out sorted and compact, non-ASCII text is written as is, and only the append marked
// durable is followed by fsync. The stat/open/fstat/fcntl prefix is the same opening sequence as
// for the recorder's own files.
TEST(Journal, AppendsSortedCompactLinesAndSyncsOnlyDurableOnes) {
    TempDir dir;
    FaultyFileOps ops;
    {
        // The inner block ends the Journal's lifetime, so its "close" is the last logged call
        // before the file is read.
        Journal journal(dir.path / "journal.jsonl", ops);
        journal.append(Json{{"ev", "start"}, {"b", "a/b"}, {"a", 1}, {"app", "Телемост"}}, true);
        journal.append(Json{{"ev", "hb"}, {"t", 1.5}, {"x", nullptr}, {"l", Json::array({1, false})}}, false);
    }
    EXPECT_EQ(readText(dir.path / "journal.jsonl"),
              "{\"a\":1,\"app\":\"Телемост\",\"b\":\"a/b\",\"ev\":\"start\"}\n"
              "{\"ev\":\"hb\",\"l\":[1,false],\"t\":1.5,\"x\":null}\n");
    EXPECT_EQ(permissionBits(dir.path / "journal.jsonl"), 0600u);
    EXPECT_EQ(ops.log(), (std::vector<std::string>{"stat journal.jsonl", "open journal.jsonl", "fstat journal.jsonl",
                                                   "fcntl journal.jsonl", "fcntl journal.jsonl", "write journal.jsonl",
                                                   "fsync journal.jsonl", "write journal.jsonl",
                                                   "close journal.jsonl"}));
}

// Two Journal objects on the same path each land their line after whatever the other wrote, so
// neither overwrites the other's lines: 1, 2, 3 in call order.
TEST(Journal, AppendsAtTheEndAfterAnotherWriter) {
    TempDir dir;
    Journal first(dir.path / "journal.jsonl");
    Journal second(dir.path / "journal.jsonl");
    first.append(Json{{"n", 1}}, false);
    second.append(Json{{"n", 2}}, false);
    first.append(Json{{"n", 3}}, true);
    EXPECT_EQ(readText(dir.path / "journal.jsonl"), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
}

// Write and fsync errors are all reported under the step "journal append".
TEST(Journal, FailuresNameTheStep) {
    struct Case { FaultyFileOps::Fault fault; bool durable; const char* description; bool diskFull; };
    // A non-durable append never calls fsync, so its fsync fault is never hit; EINVAL from fsync
    // on a durable append is swallowed, so it fails nothing.
    const Case cases[] = {
        {{"write", "journal", ENOSPC}, false, "journal append: No space left on device", true},
        {{"write", "journal", EIO}, true, "journal append: Input/output error", false},
        {{"fsync", "journal", EIO}, true, "journal append: Input/output error", false},
        {{"fsync", "journal", EDQUOT}, true, "journal append: Disk quota exceeded", true},
        {{"fsync", "journal", EIO}, false, nullptr, false},
        {{"fsync", "journal", EINVAL}, true, nullptr, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FaultyFileOps ops;
        ops.fail(c.fault);
        Journal journal(dir.path / "journal.jsonl", ops);
        auto error = ioError([&] { journal.append(Json{{"ev", "chunk"}}, c.durable); });
        // Expected hits: 1 when the append is durable or the fault is on write, else 0 because no
        // fsync happens.
        EXPECT_EQ(ops.failures(), c.durable || c.fault.op == "write" ? 1 : 0);
        if (!c.description) {
            EXPECT_FALSE(error) << error->description();
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_EQ(error->isDiskFull(), c.diskFull);
    }

    TempDir dir;
    // The constructor opens the file, so a missing folder fails at construction with the step
    // "open journal".
    auto error = ioError([&] { Journal(dir.path / "absent" / "journal.jsonl"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "open journal: No such file or directory");
}

// Both events fail to serialize, a NaN number and a string the serializer rejects; the JsonError
// comes before any byte reaches the file, which stays empty.
TEST(Journal, UnwritableEventWritesNothing) {
    TempDir dir;
    Journal journal(dir.path / "journal.jsonl");
    EXPECT_THROW(journal.append(Json{{"ev", "hb"}, {"t", std::nan("")}}, true), JsonError);
    EXPECT_THROW(journal.append(Json{{"ev", std::string("\xff\xfe")}}, true), JsonError);
    EXPECT_EQ(readText(dir.path / "journal.jsonl"), "");
}

// Line numbers in badLines are 1-based and empty lines count toward them but are skipped. Only a
// final line without a newline that cannot be parsed as an object is a torn tail.
TEST(Journal, ReadKeepsGoodLinesAndTellsTornTailFromBadLines) {
    struct Case { const char* text; size_t events; bool tornTail; std::vector<int> badLines; };
    const Case cases[] = {
        {"", 0, false, {}},
        {"{\"a\":1}\n{\"b\":2}\n{\"c\":", 2, true, {}},
        {"{\"a\":1}\n{\"b\":2}", 2, false, {}},
        {"{\"a\":1}\nxx\n\n{\"b\":2}\n", 2, false, {2}},
        {"{\"a\":1}\n\nnope\n", 1, false, {3}},
        {"[1,2]\n42\n{\"a\":1}\n", 1, false, {1, 2}},
        {"\n\n{\"a\":1}\n[1", 1, true, {}},
        {"{\"a\":1}\n\"text\"", 1, true, {}},
        {"{\"a\":1}\r\n{\"b\":2}\n", 2, false, {}},
        // Told without parsing or parsed: the same answers.
        {"\xEF\xBB\xBF{\"a\":1}\n \t{\"b\":2} \r\n{\"c\":3}x\n{x\n{x}\n}\n{\n", 2, false, {3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeText(dir.path / "journal.jsonl", c.text);
        // read is static and takes only the path, so it works on a journal no Journal object has
        // open.
        Journal::Contents contents = Journal::read(dir.path / "journal.jsonl");
        EXPECT_EQ(contents.events.size(), c.events) << c.text;
        EXPECT_EQ(contents.tornTail, c.tornTail) << c.text;
        EXPECT_EQ(contents.badLines, c.badLines) << c.text;
        for (const Json& e : contents.events) EXPECT_TRUE(e.is_object());
    }
    TempDir dir;
    writeText(dir.path / "journal.jsonl", "{\"ev\":\"start\",\"t\":0}\n{\"ev\":\"hb\",\"t\":5}\n");
    auto events = Journal::read(dir.path / "journal.jsonl").events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Json{{"ev", "hb"}, {"t", 5}}));
    // A missing file is an error rather than an empty journal.
    EXPECT_THROW(Journal::read(dir.path / "missing.jsonl"), RecorderIOError);
}

// However many lines are bad, only the first line numbers are kept, and lines the caller passes over are
// not held.
TEST(Journal, ReadKeepsFewBadLineNumbersAndOnlyTheLinesAsked) {
    TempDir dir;
    std::string text;
    for (int n = 0; n < 1000; ++n) text += n % 2 ? "{\"ev\":\"hb\"}\n" : "nope\n";
    writeText(dir.path / "journal.jsonl", text + "{\"ev\":\"x\"}\n");
    // The third argument selects which parsed events are kept; bad lines are still counted in full
    // even though the selected events are few.
    const auto contents = Journal::read(dir.path / "journal.jsonl", FileOps::system(),
                                        [](const Json& line) { return line.at("ev") == "x"; });
    ASSERT_EQ(contents.events.size(), 1u);
    EXPECT_EQ(contents.events[0], (Json{{"ev", "x"}}));
    EXPECT_EQ(contents.badLineCount, 500);
    std::vector<int> first;
    // The expected list holds the first maxListedBadLines odd numbers, the numbers of the earliest
    // bad lines.
    for (int n = 1; first.size() < Journal::maxListedBadLines; n += 2) first.push_back(n);
    EXPECT_EQ(contents.badLines, first);
    EXPECT_FALSE(contents.tornTail);
}

// A second take fails even from the same process while the first is held; the lock file holds the
// holder's pid and a newline, with mode 0600.
TEST(RecordingLock, IsExclusiveEvenInOneProcessUntilReleased) {
    TempDir dir;
    const std::string pid = std::to_string(getpid()) + "\n";
    auto lock = RecordingLock::take(dir.path);
    ASSERT_TRUE(lock);
    EXPECT_EQ(readText(dir.path / "recording.lock"), pid);
    EXPECT_EQ(permissionBits(dir.path / "recording.lock"), 0600u);
    EXPECT_FALSE(RecordingLock::take(dir.path));

    // Releasing twice is allowed and leaves the lock free.
    lock->release();
    lock->release();
    EXPECT_FALSE(lock->isHeld());
    auto again = RecordingLock::take(dir.path);
    ASSERT_TRUE(again);
    // Destroying the returned lock releases it just as release() does.
    again.reset();
    EXPECT_TRUE(RecordingLock::take(dir.path)) << "dropping releases";

    // take reports failure with an empty result rather than an exception when the folder does not
    // exist.
    EXPECT_FALSE(RecordingLock::take(dir.path / "absent"));
    // Neither release nor destruction deletes the lock file; only the lock on it ends.
    EXPECT_TRUE(listing(dir.path) == std::vector<std::string>{"recording.lock"}) << "never deleted";
}

// ENOSPC on truncating or writing the pid only loses the pid text; the lock itself is still taken
// and still excludes others.
TEST(RecordingLock, PidWriteFailureStillHoldsTheLock) {
    for (const char* op : {"ftruncate", "write"}) {
        TempDir dir;
        FaultyFileOps ops;
        ops.fail({op, "recording.lock", ENOSPC});
        auto lock = RecordingLock::take(dir.path, ops);
        ASSERT_TRUE(lock) << op;
        EXPECT_FALSE(RecordingLock::take(dir.path)) << op;
    }
}

// The child takes the lock and reports through ready, then blocks on finish, so the parent can
// check the lock while the child surely holds it.
TEST(RecordingLock, HeldByAnotherProcessUntilItEnds) {
    TempDir dir;
    // Leftover content longer than a pid must be replaced entirely, not just overwritten at the
    // start.
    writeText(dir.path / "recording.lock", "99999999\nstale\n");
    int ready[2], finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = RecordingLock::take(dir.path);
        char c = lock ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(finish[0], &c, 1);
        _exit(0); // the kernel drops the lock with the process
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The child's pid followed by a newline is all that remains, so the old content was truncated
    // away.
    EXPECT_EQ(readText(dir.path / "recording.lock"), std::to_string(child) + "\n");
    EXPECT_FALSE(RecordingLock::take(dir.path));
    ASSERT_EQ(write(finish[1], "x", 1), 1);
    int status = 0;
    // Waiting for the child ensures it has exited and its lock is gone before the parent takes it.
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) close(fd);

    auto lock = RecordingLock::take(dir.path);
    ASSERT_TRUE(lock);
    EXPECT_EQ(readText(dir.path / "recording.lock"), std::to_string(getpid()) + "\n");
}

// Sequence numbers are zero-padded to six digits; larger numbers grow wider instead of being cut,
// e.g. 1000000 gives seven digits.
TEST(ChunkStore, NamesChunksWithAtLeastSixDigits) {
    struct Case { TrackID track; int64_t seq; const char* name; };
    const Case cases[] = {
        {TrackID::localMic, 0, "local_mic-000000.ogg"},
        {TrackID::localMic, 7, "local_mic-000007.ogg"},
        {TrackID::remoteAudio, 41, "remote_audio-000041.ogg"},
        {TrackID::remoteAudio, 999999, "remote_audio-999999.ogg"},
        {TrackID::localMic, 1000000, "local_mic-1000000.ogg"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChunkStore::fileName(c.track, c.seq), c.name);
    TempDir dir;
    // The store creates its folder, with any missing parents, at construction.
    ChunkStore store(dir.path / "rec" / "chunks");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "rec" / "chunks"));
    EXPECT_EQ(store.finalURL(TrackID::remoteAudio, 3), dir.path / "rec" / "chunks" / "remote_audio-000003.ogg");

    writeText(dir.path / "file", "x");
    // A regular file in the path where a folder is needed makes construction throw.
    EXPECT_THROW(ChunkStore(dir.path / "file" / "chunks"), RecorderIOError);
}

// Only names exactly as fileName would produce them count, sorted by name: wrong case, seven
// digits with a leading zero, hex digits, an unknown track, temporaries and ".corrupt-" names are
// all skipped.
TEST(ChunkStore, ListsOnlyCommittedChunksSorted) {
    TempDir dir;
    ChunkStore store(dir.path / "chunks");
    for (const char* name : {"remote_audio-000000.ogg", "local_mic-000001.ogg", "local_mic-000000.ogg",
                             ".open-local_mic-0f8fad5b-d9cb-469f-a165-70867728950e.ogg.tmp", "local_mic-1.ogg",
                             "local_mic-0000001.ogg", "remote_audio-000002.ogg.tmp", ".corrupt-local_mic-000003.ogg",
                             "Local_mic-000004.ogg", "local_mic-00000a.ogg", "other-000000.ogg"})
        writeText(dir.path / "chunks" / name, "x");
    EXPECT_EQ(store.committed(), (std::vector<std::string>{"local_mic-000000.ogg", "local_mic-000001.ogg",
                                                           "remote_audio-000000.ogg"}));
    // With the folder gone, committed() returns an empty list rather than throwing.
    std::filesystem::remove_all(dir.path / "chunks");
    EXPECT_TRUE(store.committed().empty());
}

// The digest of a 200000-byte file must equal the digest of the same bytes in memory; an empty
// file gives a fixed digest and a missing one throws.
TEST(ChunkStore, HashesWholeFiles) {
    TempDir dir;
    std::string big(200000, 'q');
    writeText(dir.path / "a.ogg", big);
    EXPECT_EQ(ChunkStore::sha256(dir.path / "a.ogg"), sha256Hex(big));
    writeText(dir.path / "empty.ogg", "");
    EXPECT_EQ(ChunkStore::sha256(dir.path / "empty.ogg"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_THROW(ChunkStore::sha256(dir.path / "missing.ogg"), RecorderIOError);
}

// Temporaries are hidden names ".open-<track>-<UUID>.ogg.tmp" with mode 0600. bytes() counts every
// byte written so far, an empty write adding nothing: 14 + 0 + 7 = 21.
TEST(ChunkFile, CommitsUnderFinalNameWithCountAndHashFromWriting) {
    TempDir dir;
    FaultyFileOps ops;
    ChunkStore store(dir.path / "chunks", ops);
    auto file = store.open(TrackID::localMic);
    const std::string tmpName = file->tmpURL().filename().string();
    EXPECT_TRUE(std::regex_match(tmpName, std::regex(R"(\.open-local_mic-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\.ogg\.tmp)")))
        << tmpName;
    EXPECT_EQ(permissionBits(file->tmpURL()), 0600u);
    file->write(asBytes("OggS page one "));
    file->write(asBytes(""));
    file->write(asBytes("and two"));
    EXPECT_EQ(file->bytes(), 21);

    // The commit returns the byte count and a hash built while writing; rehashing the committed
    // file must give the same hash.
    auto result = file->commit(store.finalURL(TrackID::localMic, 0));
    EXPECT_EQ(result.bytes, 21);
    EXPECT_EQ(result.sha256, sha256Hex("OggS page one and two"));
    EXPECT_EQ(ChunkStore::sha256(dir.path / "chunks" / "local_mic-000000.ogg"), result.sha256);
    EXPECT_EQ(listing(dir.path / "chunks"), std::vector<std::string>{"local_mic-000000.ogg"});
    // The last six logged calls show the commit's order: sync and close the temporary, open the
    // folder, rename without replacing, then sync and close the folder so the new name lasts.
    EXPECT_EQ(masked(std::vector<std::string>(ops.log().end() - 6, ops.log().end())),
              (std::vector<std::string>{
                  "fsync .open-local_mic-UUID.ogg.tmp",
                  "close .open-local_mic-UUID.ogg.tmp",
                  "open chunks",
                  "renameNoReplace .open-local_mic-UUID.ogg.tmp -> local_mic-000000.ogg",
                  "fsync chunks",
                  "close chunks",
              }));
}

// On failure the temporary keeps the written data and any existing chunk keeps its content; the
// error carries the target's name and the errno.
TEST(ChunkFile, FailedCommitKeepsTheTemporaryAndAnyExistingChunk) {
    struct Case {
        const char* name;
        bool existing;
        std::vector<FaultyFileOps::Fault> faults;
        const char* description; // nullptr: success
        int error;
    };
    // EINVAL from the no-replace rename stands for a folder that cannot refuse replacement: the
    // commit still succeeds on a free name and still refuses a taken one. EINVAL from fsync counts
    // as sync unsupported and is not a failure.
    const Case cases[] = {
        {"name clash", true, {}, "commit local_mic-000000.ogg: File exists", EEXIST},
        {"failed sync", false, {{"fsync", ".open", EIO}}, "commit local_mic-000000.ogg: Input/output error", EIO},
        {"disk full at sync", false, {{"fsync", ".open", ENOSPC}}, "commit local_mic-000000.ogg: No space left on device",
         ENOSPC},
        {"rename", false, {{"renameNoReplace", "", EXDEV}}, "commit local_mic-000000.ogg: Invalid cross-device link",
         EXDEV},
        {"no flag support", false, {{"renameNoReplace", "", EINVAL}}, nullptr, 0},
        {"no flag support, name clash", true, {{"renameNoReplace", "", EINVAL}},
         "commit local_mic-000000.ogg: File exists", EEXIST},
        {"sync unsupported", false, {{"fsync", ".open", EINVAL}}, nullptr, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FaultyFileOps ops;
        ChunkStore store(dir.path / "chunks", ops);
        const auto target = store.finalURL(TrackID::localMic, 0);
        if (c.existing) writeText(target, "first");
        auto file = store.open(TrackID::localMic);
        file->write(asBytes("second"));
        // Faults are armed only after the write, so they hit the commit and not the open or the
        // write.
        for (const auto& f : c.faults) ops.fail(f);
        auto error = ioError([&] { file->commit(target); });
        EXPECT_EQ(ops.failures(), int(c.faults.size())) << c.name;
        if (!c.description) {
            EXPECT_FALSE(error) << c.name;
            EXPECT_EQ(readText(target), "second") << c.name;
            EXPECT_EQ(listing(dir.path / "chunks"), std::vector<std::string>{"local_mic-000000.ogg"}) << c.name;
            continue;
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->description(), c.description);
        EXPECT_EQ(error->errorNumber(), c.error);
        EXPECT_EQ(readText(file->tmpURL()), "second") << c.name;
        if (c.existing)
            EXPECT_EQ(readText(target), "first") << c.name;
        else
            EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
        // A failed commit never unlinks the temporary, so the data can still be committed by a
        // retry.
        EXPECT_EQ(std::count(ops.log().begin(), ops.log().end(), "unlink " + file->tmpURL().filename().string()), 0);
    }
}

// A write that fails adds nothing to the count or the hash; later writes carry on as if the failed
// one never happened.
TEST(ChunkFile, FailedWriteCountsNothing) {
    TempDir dir;
    FaultyFileOps ops;
    ChunkStore store(dir.path / "chunks", ops);
    auto file = store.open(TrackID::remoteAudio);
    file->write(asBytes("head"));
    // The disk-full error here is reported under the temporary's own name with the step "write".
    ops.fail({"write", ".open", ENOSPC, 0, true});
    auto error = ioError([&] { file->write(asBytes("lost")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(masked(error->description()), "write .open-remote_audio-UUID.ogg.tmp: No space left on device");
    EXPECT_TRUE(error->isDiskFull());
    EXPECT_EQ(file->bytes(), 4);
    file->write(asBytes("tail"));
    auto result = file->commit(store.finalURL(TrackID::remoteAudio, 0));
    // Only the 4 bytes before and the 4 after the failure are counted and hashed: "headtail".
    EXPECT_EQ(result.bytes, 8);
    EXPECT_EQ(result.sha256, sha256Hex("headtail"));
}

// abandon() removes the temporary, but destroying a ChunkFile without committing leaves it on disk
// with its data.
TEST(ChunkFile, AbandonDeletesButDroppingKeeps) {
    TempDir dir;
    ChunkStore store(dir.path / "chunks");
    auto abandoned = store.open(TrackID::localMic);
    abandoned->write(asBytes("x"));
    abandoned->abandon();
    EXPECT_FALSE(std::filesystem::exists(abandoned->tmpURL()));

    auto dropped = store.open(TrackID::localMic);
    const auto tmp = dropped->tmpURL();
    dropped->write(asBytes("kept"));
    dropped.reset();
    EXPECT_EQ(readText(tmp), "kept");

    // Constructing a ChunkFile on an existing path fails with EEXIST and leaves the old file's
    // content alone.
    auto error = ioError([&] { ChunkFile again(tmp); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "open " + tmp.filename().string() + ": File exists");
    EXPECT_EQ(readText(tmp), "kept");
}

// Each planted link sits inside the recording folder and points outside; the operation must throw
// and the target outside must stay as it was.
TEST(Storage, NothingIsOpenedThroughAPlantedLink) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dir)> operation;
        const char* linked;  // inside dir, pointing outside
        bool folder;
    };
    namespace fs = std::filesystem;
    // For the lock, an empty take result is turned into a throw so that every case can be checked
    // the same way.
    const Case cases[] = {
        {"journal", [](const fs::path& dir) { Journal journal(dir / "journal.jsonl"); journal.append(Json{{"ev", "x"}}, true); },
         "journal.jsonl", false},
        {"lock", [](const fs::path& dir) { if (!RecordingLock::take(dir)) throw RecorderIOError("lock", ELOOP); },
         "recording.lock", false},
        {"journal read", [](const fs::path& dir) { Journal::read(dir / "journal.jsonl"); }, "journal.jsonl", false},
        {"chunk folder", [](const fs::path& dir) { ChunkStore store(dir / "chunks"); }, "chunks", true},
        {"chunk file", [](const fs::path& dir) { ChunkFile file(dir / "chunks" / "c.tmp"); }, "chunks", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path outside = dir.path / "outside";
        const fs::path recording = dir.path / "rec";
        fs::create_directories(recording);
        // Folder cases link to an empty folder, which must stay empty; file cases link to a file
        // whose text must stay the same.
        if (c.folder) {
            fs::create_directories(outside);
            fs::create_directory_symlink(outside, recording / c.linked);
        } else {
            writeText(outside, "{\"ev\":\"outside\"}\n");
            fs::create_symlink(outside, recording / c.linked);
        }
        EXPECT_ANY_THROW(c.operation(recording));
        if (c.folder)
            EXPECT_TRUE(fs::is_empty(outside));
        else
            EXPECT_EQ(readText(outside), "{\"ev\":\"outside\"}\n");
    }
}

// The commit goes to whatever folder the store's path names at that moment; a link there is
// refused with ENOTDIR and nothing is written through it.
TEST(ChunkFile, CommitFollowsTheFolderItsNameNamesNowButNeverALink) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool link;  // the folder is swapped for a link, else for another folder
    };
    for (const Case c : {Case{"link", true}, Case{"another folder", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path chunks = dir.path / "chunks";
        const fs::path moved = dir.path / "moved";
        const fs::path outside = dir.path / "outside";
        fs::create_directories(outside);
        ChunkStore store(chunks);
        auto file = store.open(TrackID::localMic);
        file->write(asBytes("audio"));
        // Moving the folder away leaves the open temporary inside "moved", while the store's path
        // now names nothing.
        fs::rename(chunks, moved);
        if (c.link) {
            fs::create_directory_symlink(outside, chunks);
            // Committing through the link fails and writes nothing into "outside".
            auto error = ioError([&] { file->commit(store.finalURL(TrackID::localMic, 0)); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description(), "commit local_mic-000000.ogg: Not a directory");
            EXPECT_TRUE(fs::is_empty(outside));
            // The folder back: the same file is committed on a retry.
            fs::remove(chunks);
            fs::rename(moved, chunks);
        } else {
            // A fresh, empty folder under the old name also receives the commit.
            fs::create_directories(chunks);
        }
        const auto committed = file->commit(store.finalURL(TrackID::localMic, 0));
        EXPECT_EQ(committed.sha256, sha256Hex("audio"));
        EXPECT_EQ(readText(chunks / "local_mic-000000.ogg"), "audio");
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

// A retried commit first checks the temporary against what was written, so a file changed since is
// refused rather than committed.
TEST(ChunkFile, ARetriedCommitChecksTheFileFirst) {
    struct Case {
        const char* name;
        FaultyFileOps::Fault fault;
        bool tampered;
        const char* retryError;  // nullptr: the retry commits
    };
    // The first two cases fail once, so the retry commits; in the tampered case the retry fails
    // with the text of the earlier error; the last case keeps failing fsync on the retry too.
    const Case cases[] = {
        {"failed rename", {"renameNoReplace", ".open", EROFS, 0, true}, false, nullptr},
        {"failed sync", {"fsync", ".open", EIO, 0, true}, false, nullptr},
        {"file changed since", {"fsync", ".open", EIO, 0, true}, true,
         "commit local_mic-000000.ogg: Input/output error"},
        {"sync fails again", {"fsync", ".open", EIO, 1, false}, false,
         "commit local_mic-000000.ogg: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FaultyFileOps ops;
        ChunkStore store(dir.path / "chunks", ops);
        auto file = store.open(TrackID::localMic);
        file->write(asBytes("whole audio"));
        const auto target = store.finalURL(TrackID::localMic, 0);
        ops.fail(c.fault);
        // This case adds a second fault so that the first commit fails as well as the retry.
        if (c.name == std::string("sync fails again")) ops.fail({"fsync", ".open", EIO, 0, true});
        EXPECT_TRUE(ioError([&] { file->commit(target); }));
        if (c.tampered) writeText(file->tmpURL(), "other audio");
        auto error = ioError([&] { file->commit(target); });
        if (c.retryError) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description(), c.retryError);
            // After a refused retry the target does not exist and the temporary is kept.
            EXPECT_FALSE(std::filesystem::exists(target));
            EXPECT_TRUE(std::filesystem::exists(file->tmpURL()));
        } else {
            EXPECT_FALSE(error);
            EXPECT_EQ(readText(target), "whole audio");
        }
    }
}

// choppyWrites makes each write hit an interrupt and then a short write, so every writer must
// repeat and continue until all bytes are out.
TEST(Storage, InterruptedAndShortWritesStillWriteEverything) {
    TempDir dir;
    FaultyFileOps ops;
    ops.choppyWrites(true);
    const std::string text(1000, 'x');
    atomicWrite(text, dir.path / "whole", ops);
    EXPECT_EQ(readText(dir.path / "whole"), text);
    Journal journal(dir.path / "journal.jsonl", ops);
    journal.append(Json{{"ev", "note"}, {"what", text}}, true);
    EXPECT_EQ(Journal::read(dir.path / "journal.jsonl").events.at(0).at("what"), text);
    ChunkStore store(dir.path / "chunks", ops);
    auto file = store.open(TrackID::localMic);
    file->write(asBytes(text));
    EXPECT_EQ(file->commit(store.finalURL(TrackID::localMic, 0)).sha256, sha256Hex(text));
    EXPECT_EQ(readText(dir.path / "chunks" / "local_mic-000000.ogg"), text);
    // Each write took three calls: the interrupted one repeated, the short one continued.
    EXPECT_EQ(std::count_if(ops.log().begin(), ops.log().end(), [](const std::string& l) { return l.starts_with("write "); }),
              3 * 3);
}

// MARK: The recorder's own files

namespace {

namespace fs = std::filesystem;
using morvaglint::recorder::fixtures::HangGuard;
using morvaglint::recorder::testing::NotAFile;

// Copies the bytes into a string so results compare as text.
std::string textOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The reader or the appender on path.
void openOwn(bool append, const fs::path& path, FileOps& ops, size_t maxBytes = 1024) {
    // Picks the append opener or the capped reader; both results are discarded because only their
    // errors and call logs are checked.
    if (append)
        (void)openRegularFileForAppend(path, ops);
    else
        (void)readRegularFile(path, maxBytes, ops);
}

// A file that becomes a FIFO just after it was checked, as if swapped by someone else.
class FIFOAfterCheck : public FaultyFileOps {
public:
    // Checks the real file first so the check passes, then puts a FIFO at the same path before the
    // caller opens it; mkfifo's result is not checked.
    int statNoFollowAt(int dirFD, const fs::path& path, struct stat& status) override {
        const int result = FaultyFileOps::statNoFollowAt(dirFD, path, status);
        fs::remove(path);
        ::mkfifo(path.c_str(), 0600);
        return result;
    }
};

} // namespace

TEST(OwnFiles, ReadWholeUpToTheCapAndAppendAtTheEnd) {
    TempDir dir;
    const fs::path log = dir.path / "recorder.log";
    {
        FaultyFileOps ops;
        const FileHandle file = openRegularFileForAppend(log, ops);
        // O_APPEND must be set and O_NONBLOCK clear: writes go to the end and wait rather than
        // returning early.
        EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND) << "blocking writes at the end";
        writeAll(file.fd(), asBytes("one\n"), "write", ops);
        // Checked before it is opened and again once it is.
        EXPECT_EQ(ops.log(), (std::vector<std::string>{"stat recorder.log", "open recorder.log", "fstat recorder.log",
                                                       "fcntl recorder.log", "fcntl recorder.log",
                                                       "write recorder.log"}));
    }
    EXPECT_EQ(permissionBits(log), 0600u);
    {
        // Reopening an existing file appends after "one\n" rather than truncating.
        const FileHandle again = openRegularFileForAppend(log);
        writeAll(again.fd(), asBytes("two\n"), "write");
    }
    // A cap equal to the file's 8 bytes is allowed; one byte less fails with EFBIG.
    EXPECT_EQ(textOf(readRegularFile(log, 8)), "one\ntwo\n");
    EXPECT_EQ(ioError([&] { (void)readRegularFile(log, 7); })->description(), "read recorder.log: File too large");
    // A size that says nothing (as /proc's files give) still cannot make the read go past the cap.
    EXPECT_EQ(ioError([] { (void)readRegularFile("/proc/self/status", 16); })->description(),
              "read status: File too large");
    // A missing file fails with ENOENT.
    EXPECT_EQ(ioError([&] { (void)readRegularFile(dir.path / "absent", 8); })->errorNumber(), ENOENT);
}

// A FIFO would block the open, a link would lead the read or the write wherever it points: neither is opened,
// nor is a folder, and what stands there is left as it was.
TEST(OwnFiles, WhatIsNoRegularFileIsRefusedBeforeItIsOpened) {
    // The guard is used here because a FIFO wrongly opened could block the test.
    HangGuard guard;
    struct Case {
        NotAFile kind;
        const char* target;
        const char* reason;
    };
    // Links are refused with ELOOP's text whether they point at a real file or at nothing; FIFOs
    // and folders are refused with "not a regular file".
    const Case cases[] = {
        {NotAFile::fifo, "", "not a regular file"},
        {NotAFile::link, "outside", "Too many levels of symbolic links"},
        {NotAFile::link, "nowhere", "Too many levels of symbolic links"},
        {NotAFile::folder, "", "not a regular file"},
    };
    for (const auto& c : cases) {
        for (const bool append : {false, true}) {
            SCOPED_TRACE(std::string(describe(c.kind)) + " " + c.target + (append ? " append" : " read"));
            TempDir dir;
            const fs::path own = dir.path / "own";
            writeText(dir.path / "outside", "kept\n");
            plant(c.kind, own, dir.path / c.target);
            const fs::file_type before = fs::symlink_status(own).type();
            FaultyFileOps ops;
            const auto error = ioError([&] { openOwn(append, own, ops); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description(), std::string("open own: ") + c.reason);
            // Only the stat is logged: each kind is refused before any open, so nothing is
            // followed or created.
            EXPECT_EQ(ops.log(), std::vector<std::string>{"stat own"});
            EXPECT_EQ(fs::symlink_status(own).type(), before);
            EXPECT_EQ(readText(dir.path / "outside"), "kept\n");
            // An append through the dangling link must not create the file it points at.
            EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
        }
    }
}

// The check passes on the regular file, then a FIFO stands there at open time; the open must not
// block on it, and after opening the kind is checked again.
TEST(OwnFiles, AFIFOSwappedInAfterTheCheckNeitherBlocksNorIsUsed) {
    HangGuard guard;
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "read");
        TempDir dir;
        writeText(dir.path / "own", "x");
        FIFOAfterCheck ops;
        const auto error = ioError([&] { openOwn(append, dir.path / "own", ops); });
        ASSERT_TRUE(error);
        // Opening a FIFO's writing end without blocking fails at once when nobody reads it.
        EXPECT_EQ(error->description(),
                  append ? "open own: No such device or address" : "open own: not a regular file");
        // The appender's open fails with ENXIO, so nothing is left to close; the reader's open
        // succeeds, the fstat finds the FIFO and the handle is closed.
        EXPECT_EQ(ops.log().back(), append ? "open own" : "close own");
    }
}

// A chunk's temporary read back (a retried commit, a rewrite of its end) is opened as any file of ours: a
// FIFO swapped in for it is neither waited on nor read, and nothing is committed.
TEST(OwnFiles, AChunkTemporarySwappedForAFIFOIsNeitherWaitedOnNorRead) {
    HangGuard guard;
    TempDir dir;
    FaultyFileOps ops;
    ChunkStore store(dir.path / "chunks", ops);
    auto file = store.open(TrackID::localMic);
    file->write(asBytes("audio"));
    const std::string name = file->tmpURL().filename().string();
    fs::remove(file->tmpURL());
    ASSERT_EQ(::mkfifo(file->tmpURL().c_str(), 0600), 0);
    // replaceContents reads the temporary back, so the FIFO is refused at that read.
    EXPECT_EQ(ioError([&] { file->replaceContents(asBytes("audi")); })->description(),
              "read " + name + ": not a regular file");
    const fs::path target = store.finalURL(TrackID::localMic, 0);
    // The injected sync failure makes the first commit fail, so the second call is a retry that
    // reads the temporary back to check it.
    ops.fail({"fsync", ".open", EIO, 0, true});
    EXPECT_TRUE(ioError([&] { file->commit(target); }));
    // The retry refuses the FIFO before any rename, so nothing is committed and the FIFO stays in
    // place.
    EXPECT_EQ(ioError([&] { file->commit(target); })->description(), "commit local_mic-000000.ogg: not a regular file");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::symlink_status(file->tmpURL()).type(), fs::file_type::fifo);
}

// Each step's failure names it, and what was opened is closed.
TEST(OwnFiles, FailuresNameTheStepAndCloseWhatWasOpened) {
    struct Case {
        bool append;
        const char* op;
        int error;
        const char* description;
        std::vector<std::string> log;
    };
    // Failures in stat or open leave nothing to close; from fstat on, the opened handle is closed
    // after the failing call. The fcntl cases only reach the appender.
    const Case cases[] = {
        {false, "stat", EACCES, "open own: Permission denied", {"stat own"}},
        {false, "open", EACCES, "open own: Permission denied", {"stat own", "open own"}},
        {false, "fstat", EIO, "open own: Input/output error", {"stat own", "open own", "fstat own", "close own"}},
        {false, "read", EIO, "read own: Input/output error",
         {"stat own", "open own", "fstat own", "read own", "close own"}},
        {true, "stat", EACCES, "open own: Permission denied", {"stat own"}},
        {true, "open", ENOSPC, "open own: No space left on device", {"stat own", "open own"}},
        {true, "fstat", EIO, "open own: Input/output error", {"stat own", "open own", "fstat own", "close own"}},
        {true, "fcntl", EBADF, "open own: Bad file descriptor",
         {"stat own", "open own", "fstat own", "fcntl own", "close own"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + (c.append ? " append" : " read"));
        TempDir dir;
        writeText(dir.path / "own", "x");
        FaultyFileOps ops;
        ops.fail({c.op, "own", c.error});
        const auto error = ioError([&] { openOwn(c.append, dir.path / "own", ops); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_EQ(ops.log(), c.log);
    }
    // An interrupted read is only repeated.
    TempDir dir;
    writeText(dir.path / "own", "whole");
    FaultyFileOps ops;
    // EINTR on the read is retried and the whole content comes back.
    ops.fail({"read", "own", EINTR, 0, true});
    EXPECT_EQ(textOf(readRegularFile(dir.path / "own", 8, ops)), "whole");
}
