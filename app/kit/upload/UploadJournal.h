#pragma once
// How the upload queue's store reaches the disk: the state file holds the whole store and is rewritten only
// now and then; every change in between is a line appended to the journal beside it and synced, so what a
// change costs (an accepted chunk above all) does not grow with the history the store keeps.
//
// The journal, "<state file's stem>.journal.jsonl", one compact JSON object a line:
//   {"serial": N}                         first: it continues the state file whose "journal" is N
//   {"item": {...}}                       an item as the state file writes it; without "sent" the item keeps
//                                         the chunks it has, with it they are replaced
//   {"id": "<recording id>", "sent": [...]}  chunks the service accepted
//   {"enrollSince": "<date>" or null}
//   {"ignored": [...]}
// A line counts once its line feed is there: a torn last line is what a crash in mid-append leaves, and is
// passed over. Folding writes the whole store with "journal" N + 1, then starts the journal anew; a crash
// between the two leaves a journal of serial N, which the state file holds already and which is passed over.
// An append is written at once, so a crash of the process never loses it; its sync may run behind, on the
// journal's own thread, while the caller goes on (an accepted chunk's line while the next chunk is sent).
// Every sync made now, and every fold, waits for the syncs behind first and covers their lines as well.
// A state file without "journal" (none yet, or one from before the journal) has none: the first commit
// folds, so a journal is never read on top of a file that someone else may have rewritten since.
#include "app/kit/support/Executor.h"
#include "app/kit/support/FileIO.h"
#include "app/kit/support/Json.h"
#include "app/kit/upload/UploadItem.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace morvaglint::app {

// Thread: one caller at a time (the upload queue's mutex); syncs behind run on a thread of the journal's own.
class UploadJournal {
public:
    // now: commit() returns once the lines are synced. behind: once they are written; the sync follows on
    // the journal's thread, and durable() (or the next commit now, or a fold) waits for it.
    enum class Sync { now, behind };

    // A journal is folded into the state file once it outgrows twice the state file, and never sooner
    // than this: the whole store is then rewritten at most once per two of its sizes appended.
    static constexpr size_t minFoldBytes = 1 << 20;
    // The most read at start-up: twice the largest state file the queue reads, and room for one commit.
    static constexpr size_t readLimit = (size_t{512} + 16) << 20;

    explicit UploadJournal(std::filesystem::path stateURL, FileOps& ops = FileOps::system());
    ~UploadJournal();
    UploadJournal(const UploadJournal&) = delete;
    UploadJournal& operator=(const UploadJournal&) = delete;

    static std::filesystem::path journalURL(const std::filesystem::path& stateURL);

    // After the state file was read into `store`: `state` is the file's JSON and `stateBytes` its size
    // (nullptr and 0 when there is no state file). Applies the journal's lines that continue it; a line that
    // cannot be read is passed over (logged) and makes the next commit a fold, as a torn last line does.
    // Writes nothing.
    void replay(UploadStore& store, const Json* state, size_t stateBytes);
    // The state file could not be read and was kept as "<state file><suffix>": the journal, which only
    // makes sense on top of it, is kept beside it the same way.
    void keepAside(const std::string& suffix);

    // Notes an item's change, for the next commit: `before` is the stored item, nullptr for a new one.
    void changed(const UploadItem* before, const UploadItem& after);
    // Makes the noted changes and the store's own fields durable: one append and one sync (with Sync::now
    // also of every line appended before); or the whole store (a fold) when the journal has outgrown the
    // state file, was found damaged, cannot be appended to, or a sync behind failed. Throws FileIOError when
    // nothing could be written; the changes are then written by the next commit.
    void commit(const UploadStore& store, Sync sync = Sync::now);
    // Returns once every line committed so far is synced; when a sync behind failed, the whole store is
    // written (a fold). Throws FileIOError.
    void durable(const UploadStore& store);
    // Writes the whole store into the state file and starts the journal anew. Throws FileIOError.
    void fold(const UploadStore& store);

private:
    void note(const UploadItem* before, const UploadItem& after);
    void noteStoreFields(const UploadStore& store);
    void append(Sync sync);
    void start();
    void close();
    // Starts a sync of all that is appended, behind the caller; one under way takes the later lines along.
    void syncBehind();
    // Waits until no sync runs behind.
    void waitForSyncs();
    // waitForSyncs(), then the error of a sync behind that failed (0: none), taken.
    int awaitSyncs();

    const std::filesystem::path stateURL_;
    const std::filesystem::path journalURL_;
    FileOps& ops_;

    int64_t serial_ = 0;      // the state file's "journal"; 0: none
    size_t stateBytes_ = 0;   // the state file's size, for when to fold
    bool continuing_ = false; // the journal on disk continues the state file, intact, `length_` long
    bool foldNext_ = false;   // damage found or an append failed: the next commit rewrites everything
    int fd_ = -1;             // open for appending while continuing_
    size_t length_ = 0;
    std::string pending_;                 // lines noted since the last commit
    std::optional<WallTime> enrollSince_; // the store's own fields as written
    std::set<std::string> ignored_;

    std::mutex syncLock_; // guards the three below
    std::condition_variable syncIdle_;
    bool syncing_ = false;
    uint64_t appends_ = 0; // appends made for a sync behind to cover
    int syncError_ = 0;    // of a sync behind, until a durable() or a fold takes it
    // Made at the first sync behind; last, so its thread is joined before what it uses goes.
    std::unique_ptr<SerialQueue> syncer_;
};

} // namespace morvaglint::app
