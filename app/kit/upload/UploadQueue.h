#pragma once
// The persistent upload queue: which local recordings go to the service, how far each has got, and the
// passes that move them on.
#include "app/kit/support/Clock.h"
#include "app/kit/service/ServerAPI.h"
#include "app/kit/upload/UploadItem.h"
#include "app/kit/upload/UploadJournal.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace morvaglint::app {

// Delays after consecutive transient failures: base x 2^failures, at most cap, times a jitter factor.
struct Backoff {
    int64_t failures = 0;
    double base = 2;
    double cap = 300;

    // The delay for the failures so far; then one failure more.
    double next(double jitter);
    void reset() { failures = 0; }
    bool operator==(const Backoff&) const = default;
};

// The result of one queue pass.
struct PumpOutcome {
    enum class Kind { retry, idle, working, unauthorized };
    Kind kind = Kind::idle;
    double after = 0;   // retry: seconds to wait
    std::string reason; // retry: the service's error; empty when it is not to blame (a file to read again)

    static PumpOutcome retry(double after, std::string reason) { return {Kind::retry, after, std::move(reason)}; }
    static PumpOutcome idle() { return {Kind::idle, 0, {}}; }
    static PumpOutcome working() { return {Kind::working, 0, {}}; }
    static PumpOutcome unauthorized() { return {Kind::unauthorized, 0, {}}; }
    bool operator==(const PumpOutcome&) const = default;
};

// Thread: any. One mutex guards the store and every field; it is held for each synchronous stretch of
// an operation and released around every service call and every read of a recording's files, so a
// discard or a confirmation made meanwhile runs at once (the step re-reads its item afterwards). The
// state file and its journal (with their syncs) are written under the mutex on the calling thread:
// callers on the main thread post operations to a worker. Only an accepted chunk's line is synced behind,
// while the next chunk goes out; every other change is synced before its operation ends, and with it
// every line before it, so nothing is reported settled or ready before it is on the disk, and a pass
// ends with everything synced. The change and ready handlers are called on
// the operation's thread once the mutex is released, the newest list last; they may call back into the
// queue.
class UploadQueue {
public:
    using ChangeHandler = std::function<void(const std::vector<UploadItem>&)>;
    using ReadyHandler = std::function<void(const UploadItem&)>;
    using Now = std::function<WallTime()>;
    using Uptime = std::function<SteadyTime()>;

    // One chunk as the local manifest lists it.
    struct LocalChunk {
        ChunkKey key;
        std::string sha256;
        int64_t bytes = 0;

        // "<track>/<seq>/<sha256>": what UploadItem::sent holds once the service accepted it.
        std::string id() const;
        bool operator==(const LocalChunk&) const = default;
    };

    static constexpr double defaultPollInterval = 30;
    static constexpr double defaultLessonCheckEvery = 15;
    static constexpr double defaultLessonCheckFrom = 200;
    static constexpr double retryNowDelay = 0.5;
    // Recordings that started up to this long before enrollSince are still entered by the automatic scan.
    static constexpr double enrollSlack = 60;
    // The most read of a file: far above what the recorder writes (a 30 s chunk is ~120 kB, a long
    // recording's manifest a few hundred kB, a year of lessons' state file a few MB).
    static constexpr size_t chunkLimit = size_t{16} << 20;
    static constexpr size_t manifestLimit = size_t{16} << 20;
    static constexpr size_t stateLimit = size_t{256} << 20;

    // Loads the store from `stateURL` and the journal beside it (UploadJournal): a missing file is an empty
    // queue; an unreadable one (a link, no regular file, larger than stateLimit, no valid state) is kept
    // aside, its journal with it, as "<name>.unreadable-<UTC time>" (logged) and the queue starts empty; an
    // item filed under a key other than its own id is refused (logged). Writes nothing. Never fails. A
    // recording's files are always read from <recordingsDir>/<id>. `now` gives the times stored and shown,
    // `uptime` measures the waits between polls; `ops` writes the state file and its journal and reads the
    // recordings' files.
    UploadQueue(std::filesystem::path stateURL, std::filesystem::path recordingsDir, std::shared_ptr<ServerAPI> api,
                Now now = [] { return std::chrono::system_clock::now(); },
                Uptime uptime = [] { return std::chrono::steady_clock::now(); }, FileOps& ops = FileOps::system());

    void setHandlers(ChangeHandler onChange, ReadyHandler onReady);
    void setJitter(std::function<double()> jitter);
    void setPollInterval(double seconds);
    void setLessonCheckPolling(double every, double from);

    // Newest first by enqueuedAt.
    std::vector<UploadItem> items() const;
    std::optional<UploadItem> item(const std::string& recordingID) const;
    std::optional<WallTime> enrollSince() const;
    Backoff backoff() const;
    void setEnrollSinceIfUnset(WallTime date);

    // False when the id is known already, or is no lower-case UUID (refused, logged).
    bool enqueue(const std::string& recordingID, const std::string& dir);
    // Enters recordings found in the recordings folder; returns how many.
    int64_t scan(bool all);
    void retryFailed();
    void discard(const std::string& recordingID, std::optional<std::string> dir = std::nullopt);
    void confirmLesson(const std::string& recordingID, const std::string& via);

    // Runs passes, one more for every request made while one runs (a request then returns `working`).
    // `stop` cancels the request under way; the pass then ends as `working` without booking anything
    // on the item.
    PumpOutcome pump(std::stop_token stop = {});
    // The user's request to have a recording processed without its missing chunks; throws APIError.
    void processIncomplete(const std::string& recordingID, std::stop_token stop = {});

    // The manifest's usable chunk entries in order; entries naming a file outside the recording (another
    // track, a negative number) go to `refused` as "<track>/<seq>".
    static std::vector<LocalChunk> chunks(const Json& manifest, std::vector<std::string>* refused = nullptr);

private:
    using Guard = std::unique_lock<std::mutex>;
    struct Manifest;
    // What the handlers are to hear, taken under the mutex and handed over once it is released.
    struct Reports {
        std::optional<std::vector<UploadItem>> items;
        uint64_t version = 0;
        std::vector<UploadItem> ready;
        ChangeHandler onChange;
        ReadyHandler onReady;
    };
    // The mutex for one operation; the reports it made are delivered when it ends.
    class Locked;
    // When a poll was last made by the steady clock, beside the stored wall time it goes with.
    struct Polled {
        std::optional<WallTime> stored;
        SteadyTime at{};
    };

    Reports takeReports();
    void deliver(Reports reports);
    // Runs `work` with the mutex released (reports made so far delivered first), and takes it again
    // however `work` ends.
    template <typename Work> auto released(Guard& guard, Work&& work) -> decltype(work());
    // Whether `every` seconds have passed on the steady clock since the poll stored as `stored`. A poll
    // from before this run (or a changed stored time) counts from its wall time, bounded to [0, every].
    bool pollDue(std::map<std::string, Polled>& polls, const std::string& id, const std::optional<WallTime>& stored,
                 double every);
    void notePoll(std::map<std::string, Polled>& polls, const std::string& id, WallTime stored);

    PumpOutcome pass(Guard& guard, std::stop_token stop);
    void process(Guard& guard, const std::string& id, std::stop_token stop);
    void deleteOnServer(Guard& guard, UploadItem item, std::stop_token stop);
    bool createOnServer(Guard& guard, UploadItem& item, const Manifest& manifest, std::stop_token stop);
    bool uploadChunks(Guard& guard, UploadItem& item, const Manifest& manifest, std::stop_token stop);
    void confirmOnServer(Guard& guard, UploadItem& item, std::stop_token stop);
    void postFinalManifest(Guard& guard, UploadItem& item, const Manifest& manifest, std::stop_token stop);
    void reconcile(Guard& guard, UploadItem& item, const Manifest& manifest, std::stop_token stop);
    void pollLessonCheck(Guard& guard, UploadItem& item, std::stop_token stop);
    void pollResult(Guard& guard, const std::string& id, std::stop_token stop);
    // Sends one chunk's bytes (call it with the mutex released); the service's answer is not read.
    void putChunk(const std::string& id, const LocalChunk& chunk, std::string data, std::stop_token stop);
    // One service call with the mutex released; "no_recording" becomes a re-creation (see rethrowLost).
    template <typename Call> auto askService(Guard& guard, const std::string& id, Call&& call) -> decltype(call());
    // When the service says it has lost the recording: prepare a new creation and ask for a quick retry.
    [[noreturn]] void rethrowLost(const std::string& id, const std::exception_ptr& error);

    bool enqueueLocked(const std::string& recordingID, const std::string& dir, bool saving);
    int64_t scanLocked(Guard& guard, bool all);
    // Logs a refusal the first time only: the passes meet the same folder or entry every few seconds.
    void reportOnce(const std::string& key, const std::string& line);
    void discardedOnServer(const std::string& recordingID);
    // Marks the item discarded, deletes its folder, keeps the id from enrolment; saves and tells.
    void recordDiscard(UploadItem item, bool confirmed);
    void deleteLocal(const UploadItem& item);
    bool alive(const std::string& recordingID) const;
    UploadItem reread(const std::string& recordingID, const UploadItem& own) const;
    void update(const UploadItem& item, UploadJournal::Sync sync = UploadJournal::Sync::now);
    // update(), then `line` (when given) to the log; a lesson ready for the first time is marked and
    // reported once.
    void updateNoticingReady(UploadItem& item, const std::string& line = {});
    // Every change of an item goes through here: the journal writes what changed, not the whole store.
    void store(const UploadItem& item);
    std::vector<UploadItem> sortedItems() const;
    void emit();
    void save(UploadJournal::Sync sync = UploadJournal::Sync::now);
    static void apply(const ServerAPI::RecordingState& state, UploadItem& item);
    void load();
    void refuseMisfiled();

    const std::filesystem::path stateURL_;
    const std::filesystem::path recordingsDir_;
    const std::shared_ptr<ServerAPI> api_;
    const Now now_;
    const Uptime uptime_;
    FileOps& ops_;

    mutable std::mutex lock_;
    UploadStore store_;
    UploadJournal journal_;
    Backoff backoff_;
    double pollInterval_ = defaultPollInterval;
    double lessonCheckEvery_ = defaultLessonCheckEvery;
    double lessonCheckFrom_ = defaultLessonCheckFrom;
    bool pumping_ = false;
    bool pumpAgain_ = false;
    ChangeHandler onChange_;
    ReadyHandler onReady_;
    std::function<double()> jitter_;
    std::mt19937_64 random_{std::random_device{}()};
    std::set<std::string> reported_;
    std::map<std::string, Polled> resultPolls_;
    std::map<std::string, Polled> lessonCheckPolls_;
    bool changed_ = false;
    uint64_t changes_ = 0;
    std::vector<UploadItem> readyReports_;
    // Orders deliveries from different threads: an older list never follows a newer one.
    std::recursive_mutex deliverLock_;
    uint64_t delivered_ = 0;
};

// The confidence as the lesson-check log line writes it: shortest round-trip decimal, "1.0" for one.
std::string confidenceText(double value);

} // namespace morvaglint::app
