/*
 * Keeps the queue of recordings to upload and moves each one through its stages: creating it on
 * the service, sending chunks, confirming it as a lesson, posting the final manifest, reconciling
 * missing chunks and polling for the result. One mutex guards the store, but every file read and
 * service call runs with that mutex let go through released(). Each stage therefore rereads the
 * item afterwards, because a discard or another change may have landed in between. Every change
 * goes through store() into the journal, and save() commits it. Change and ready reports are
 * gathered under the mutex and delivered after it is released, ordered by version.
 */
#include "app/kit/upload/UploadQueue.h"
#include "app/kit/support/LinuxTexts.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"
#include "app/kit/recorder/RecorderProtocol.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

namespace morvaglint::app {

namespace {

constexpr std::string_view manifestFileName = "manifest.json";
constexpr std::string_view chunksFolderName = "chunks";
// The only statuses passed as accepted to every chunk PUT.
const std::set<int64_t> chunkAccepted{200, 201};

// True only for an HTTP error that carries this code. An error of any other kind never matches,
// even if it has the same code.
bool hasCode(const APIError& error, std::string_view code) {
    return error.kind() == APIError::Kind::http && error.code() == code;
}

// An API error gives its own description; any other exception gives its what() text.
std::string describe(const std::exception& error) {
    if (auto* api = dynamic_cast<const APIError*>(&error)) return api->description();
    return error.what();
}

// A file of a recording that is there but could not be read, and what that means for the recording.
class RecordingFileError : public std::runtime_error {
public:
    enum class Kind {
        foreign,   // no regular file of ours (a link, a FIFO, a device, too large): it waits until someone looks
        denied,    // no access: lasting, until the user mends it and retries
        transient, // the system's trouble of the moment (EIO, EMFILE, ENOMEM...): a later pass reads it again
    };

    // The message names the file and gives FileIO's reason. A foreign file is called not a file of
    // this recording; any other file is called unreadable.
    RecordingFileError(const std::string& name, const FileIO::OwnFile& file, size_t limit)
        : std::runtime_error(name + (kindOf(file) == Kind::foreign ? ": not a file of this recording ("
                                                                   : ": cannot be read (") +
                             file.reason(limit) + ")"),
          name(name), kind(kindOf(file)) {}
    // What the item shows when it settles.
    std::string shown() const {
        // Denied and foreign files each get their own card text. pass() handles a transient error
        // before it would ask for this text.
        if (kind == Kind::denied) return "нет доступа к файлу " + name + " — загрузка остановлена";
        return "файл " + name + " не похож на файл этой записи — загрузка остановлена";
    }
    std::string name;
    Kind kind;

private:
    static Kind kindOf(const FileIO::OwnFile& file) {
        // Any status but failed counts as foreign; a missing file never gets here because
        // recordingFile() returns nothing for it first. A failed read counts as denied on EACCES
        // or EPERM, and as transient on any other errno.
        if (file.status != FileIO::OwnFile::Status::failed) return Kind::foreign;
        return file.code == EACCES || file.code == EPERM ? Kind::denied : Kind::transient;
    }
};

// A file of recording `id`: its bytes, nothing when it is not there (yet), RecordingFileError otherwise.
std::optional<std::string> recordingFile(const std::filesystem::path& recordingsDir, const std::string& id,
                                         const std::filesystem::path& name, size_t limit, FileOps& ops) {
    // The path is always <recordingsDir>/<id>/<name>, read as a regular file of ours under the
    // given size limit.
    auto file = FileIO::readOwnFile(recordingsDir, id / name, limit, ops);
    if (file.ok()) return std::move(file.bytes);
    // A missing file is not an error: the recorder may not have written it yet, so the caller
    // waits.
    if (file.status == FileIO::OwnFile::Status::missing) return std::nullopt;
    throw RecordingFileError(name.string(), file, limit);
}

} // namespace

// Writes the shortest text that reads back as the same value, then adds ".0" when that text reads
// as a whole number. So 0.9 stays "0.9", 1 becomes "1.0", and 1e+30 or inf are left as they are.
std::string confidenceText(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos && text.find("inf") == std::string::npos &&
        text.find("nan") == std::string::npos)
        text += ".0";
    return text;
}

// MARK: back-off

double Backoff::next(double jitter) {
    // Past 2^20 the cap has long won; the clamp keeps the power finite.
    const double power = std::ldexp(1.0, static_cast<int>(std::clamp<int64_t>(failures, 0, 20)));
    // The delay is base times 2^failures, capped, then scaled by the jitter. For example, with 3
    // failures the power is 8, giving 8 × base unless cap is smaller, times something like 0.8 to
    // 1.2. Each call counts one more failure.
    const double delay = std::min(power * base, cap) * jitter;
    failures += 1;
    return delay;
}

// MARK: local chunks and manifests

std::string UploadQueue::LocalChunk::id() const {
    // The chunk's identity in item.sent is track/seq/sha256, so a chunk whose bytes changed counts
    // as a new one.
    return key.track + "/" + std::to_string(key.seq) + "/" + sha256;
}

// If any entry is not an object, the whole list yields no chunks. An entry without track, seq or
// sha256 is dropped silently. One with an unknown track or a negative seq is dropped and named in
// refused. A missing bytes value becomes 0.
std::vector<UploadQueue::LocalChunk> UploadQueue::chunks(const Json& manifest, std::vector<std::string>* refused) {
    std::vector<LocalChunk> out;
    const Json* list = member(manifest, "chunks");
    if (!list || !list->is_array()) return out;
    if (!std::all_of(list->begin(), list->end(), [](const Json& entry) { return entry.is_object(); })) return out;
    for (const Json& entry : *list) {
        auto track = jsonString(entry, "track");
        auto seq = jsonInteger(entry, "seq");
        auto sha256 = jsonString(entry, "sha256");
        // The track and number become a file name: only the recorder's two tracks and counts from 0.
        if (!track || !seq || !sha256) continue;
        if (!RecorderTrack::known(*track) || *seq < 0) {
            if (refused) refused->push_back(lossyUTF8(*track) + "/" + std::to_string(*seq));
            continue;
        }
        out.push_back(LocalChunk{ChunkKey{*track, *seq}, *sha256, jsonInteger(entry, "bytes").value_or(0)});
    }
    return out;
}

// The working values of one step: read once, used by every stage of it.
struct UploadQueue::Manifest {
    // The manifest as read; these same bytes are what is sent to the service.
    std::string bytes;
    Json object;
    // False when the manifest has no "final" member or it is not a bool.
    bool final = false;
    std::vector<LocalChunk> chunks;
    std::vector<std::string> refused; // entries naming no chunk file of the recording

    // Throws RecordingFileError.
    static std::optional<Manifest> read(const std::filesystem::path& recordingsDir, const std::string& id,
                                        FileOps& ops) {
        // Returns nothing when the manifest is missing, is not JSON, or is not an object. The step
        // then waits for a later pass.
        auto bytes = recordingFile(recordingsDir, id, manifestFileName, manifestLimit, ops);
        if (!bytes) return std::nullopt;
        auto object = parseJson(*bytes);
        if (!object || !object->is_object()) return std::nullopt;
        Manifest manifest{std::move(*bytes), std::move(*object), false, {}, {}};
        manifest.final = jsonBool(manifest.object, "final").value_or(false);
        manifest.chunks = UploadQueue::chunks(manifest.object, &manifest.refused);
        return manifest;
    }

    // Throws RecordingFileError.
    static std::optional<std::string> chunkData(const std::filesystem::path& recordingsDir, const std::string& id,
                                                const LocalChunk& chunk, FileOps& ops) {
        auto data = recordingFile(recordingsDir, id, std::filesystem::path(chunksFolderName) / chunk.key.fileName(),
                                  chunkLimit, ops);
        // A file that changed since the manifest was written is not the chunk the manifest means.
        if (!data || sha256Hex(*data) != chunk.sha256) return std::nullopt;
        return data;
    }
};

// MARK: the mutex and the reports

class UploadQueue::Locked {
public:
    // Holds the queue's mutex for the whole public call.
    explicit Locked(UploadQueue& queue) : guard(queue.lock_), queue_(queue) {}
    // On leaving, the reports are taken while the mutex is still held and delivered after it is
    // let go, so handlers never run with the queue's mutex held.
    ~Locked() {
        if (!guard.owns_lock()) return;
        Reports reports = queue_.takeReports();
        guard.unlock();
        queue_.deliver(std::move(reports));
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    Guard guard;

private:
    UploadQueue& queue_;
};

// The items are snapshotted only when something changed since the last take, and the snapshot is
// tagged with the change count. Ready items are moved out. The handlers are copied only when there
// is something to report, so delivering needs no mutex.
UploadQueue::Reports UploadQueue::takeReports() {
    Reports reports;
    if (changed_) {
        reports.items = sortedItems();
        reports.version = changes_;
        changed_ = false;
    }
    reports.ready.swap(readyReports_);
    if (reports.items || !reports.ready.empty()) {
        reports.onChange = onChange_;
        reports.onReady = onReady_;
    }
    return reports;
}

void UploadQueue::deliver(Reports reports) {
    if (!reports.items && reports.ready.empty()) return;
    std::lock_guard order(deliverLock_);
    // Two callers may take reports in one order and deliver them in the other. deliverLock_ and
    // the version check drop the older snapshot: if versions 7 and 8 are taken and 8 is delivered
    // first, 7 is skipped.
    if (reports.items && reports.version > delivered_) {
        delivered_ = reports.version;
        if (reports.onChange) reports.onChange(*reports.items);
    }
    // Ready items are delivered each time regardless of version: each was taken out of
    // readyReports_ exactly once.
    for (const UploadItem& item : reports.ready)
        if (reports.onReady) reports.onReady(item);
}

// Delivers the pending reports and runs the work with the mutex let go. Relock takes the mutex
// back when the work returns or throws, so the caller holds it either way. Anything read from the
// store before the call must be read again after it.
template <typename Work> auto UploadQueue::released(Guard& guard, Work&& work) -> decltype(work()) {
    Reports reports = takeReports();
    guard.unlock();
    struct Relock {
        Guard& guard;
        ~Relock() { guard.lock(); }
    } relock{guard};
    deliver(std::move(reports));
    return work();
}

// MARK: construction and settings

UploadQueue::UploadQueue(std::filesystem::path stateURL, std::filesystem::path recordingsDir,
                         std::shared_ptr<ServerAPI> api, Now now, Uptime uptime, FileOps& ops)
    : stateURL_(std::move(stateURL)), recordingsDir_(std::move(recordingsDir)), api_(std::move(api)),
      now_(std::move(now)), uptime_(std::move(uptime)), ops_(ops), journal_(stateURL_, ops) {
    // The default jitter is drawn evenly from 0.8 to 1.2, both ends included.
    jitter_ = [this] {
        // Closed interval: the draw is half-open, so its upper end is the next double above 1.2.
        std::uniform_real_distribution<double> draw(0.8, std::nextafter(1.2, 2.0));
        return draw(random_);
    };
    // Runs before the queue is reachable from other threads, which is why load() takes no lock.
    load();
}

void UploadQueue::load() {
    std::error_code ec;
    // Nothing waits on a FIFO, follows a link or swallows a device here: only a regular file is read.
    auto file = FileIO::readOwnFile(stateURL_.parent_path(), stateURL_.filename(), stateLimit);
    // No state file: the journal is replayed onto an empty store with no state JSON.
    if (file.status == FileIO::OwnFile::Status::missing) {
        journal_.replay(store_, nullptr, 0);
        return;
    }

    std::string reason;
    if (file.ok()) {
        if (auto json = parseJson(file.bytes)) {
            try {
                store_ = UploadStore::fromTypedJson(*json);
                // The journal is applied before misfiled items are dropped, so an item brought in
                // by the journal is checked as well.
                journal_.replay(store_, &*json, file.bytes.size());
                refuseMisfiled();
                return;
            } catch (const JsonError& error) {
                reason = error.description();
            }
        } else {
            reason = "not JSON";
        }
    } else if (file.status == FileIO::OwnFile::Status::failed) {
        reason = "cannot be read: " + file.reason(stateLimit);
    } else {
        reason = file.reason(stateLimit);
    }
    // Never wipe what may be the only record of what was sent: keep the file beside, start empty.
    const std::string suffix = ".unreadable-" + ISO::wholeSeconds(now_());
    auto aside = stateURL_;
    aside += suffix;
    std::filesystem::rename(stateURL_, aside, ec);
    // The journal is put aside with the same suffix even when the state file's rename failed.
    journal_.keepAside(suffix);
    if (ec) {
        log("upload: queue state unreadable (" + reason + ") — could not keep it as " + aside.filename().string() +
            ": " + ec.message() + ", starting empty");
    } else {
        log("upload: queue state unreadable (" + reason + ") — kept as " + aside.filename().string() +
            ", starting empty");
    }
}

// An item stays only when its key equals its recordingID and that id is a lower-case UUID. Any
// other item is logged and erased, and erase() returns the next iterator so the loop goes on.
void UploadQueue::refuseMisfiled() {
    // The id names the folder read and the address written to: an item must be filed under its own.
    for (auto it = store_.items.begin(); it != store_.items.end();) {
        const std::string& key = it->first;
        const std::string& id = it->second.recordingID;
        if (key == id && isLowerCaseUUID(id)) {
            ++it;
            continue;
        }
        log("upload: refusing queue state item \"" + lossyUTF8(key) + "\": " +
            (key == id ? std::string("not a recording id") : "it names recording \"" + lossyUTF8(id) + "\""));
        it = store_.items.erase(it);
    }
}

void UploadQueue::setHandlers(ChangeHandler onChange, ReadyHandler onReady) {
    Guard guard(lock_);
    onChange_ = std::move(onChange);
    onReady_ = std::move(onReady);
}

void UploadQueue::setJitter(std::function<double()> jitter) {
    Guard guard(lock_);
    jitter_ = std::move(jitter);
}

// The interval, in seconds, that pollResult() waits between result polls of one item.
void UploadQueue::setPollInterval(double seconds) {
    Guard guard(lock_);
    pollInterval_ = seconds;
}

// every is the number of seconds between lesson-check polls. from is the age, in seconds since the
// recording started, before the first poll.
void UploadQueue::setLessonCheckPolling(double every, double from) {
    Guard guard(lock_);
    lessonCheckEvery_ = every;
    lessonCheckFrom_ = from;
}

// MARK: reading

std::vector<UploadItem> UploadQueue::sortedItems() const {
    // Newest enqueued first. The stable sort keeps the map's id order among items with equal
    // times.
    std::vector<UploadItem> out;
    out.reserve(store_.items.size());
    for (const auto& [id, item] : store_.items)
        out.push_back(item);
    std::stable_sort(out.begin(), out.end(),
                     [](const UploadItem& a, const UploadItem& b) { return a.enqueuedAt > b.enqueuedAt; });
    return out;
}

std::vector<UploadItem> UploadQueue::items() const {
    Guard guard(lock_);
    return sortedItems();
}

std::optional<UploadItem> UploadQueue::item(const std::string& recordingID) const {
    Guard guard(lock_);
    auto it = store_.items.find(recordingID);
    return it == store_.items.end() ? std::nullopt : std::optional(it->second);
}

std::optional<WallTime> UploadQueue::enrollSince() const {
    Guard guard(lock_);
    return store_.enrollSince;
}

Backoff UploadQueue::backoff() const {
    Guard guard(lock_);
    return backoff_;
}

// MARK: bookkeeping

void UploadQueue::setEnrollSinceIfUnset(WallTime date) {
    // Only the first date is kept. A plain guard is used: nothing is emitted, because the items
    // did not change.
    Guard guard(lock_);
    if (store_.enrollSince) return;
    store_.enrollSince = date;
    save();
}

bool UploadQueue::enqueue(const std::string& recordingID, const std::string& dir) {
    Locked locked(*this);
    return enqueueLocked(recordingID, dir, true);
}

bool UploadQueue::enqueueLocked(const std::string& recordingID, const std::string& dir, bool saving) {
    // An id already in the store is never enqueued again, even when its item was discarded.
    if (store_.items.contains(recordingID)) return false;
    // The id becomes a folder name and a URL segment: only the recorder's own form is taken.
    if (!isLowerCaseUUID(recordingID)) {
        log("upload: not enqueuing \"" + lossyUTF8(recordingID) + "\": not a recording id");
        return false;
    }
    // A new item is stamped with the current time, and its id leaves the ignored set.
    store(UploadItem(recordingID, dir, now_()));
    store_.ignored.erase(recordingID);
    // scanLocked() passes false so that one save covers every item it enqueued.
    if (saving) save();
    log("upload: enqueued " + recordingID);
    return true;
}

int64_t UploadQueue::scan(bool all) {
    Locked locked(*this);
    return scanLocked(locked.guard, all);
}

int64_t UploadQueue::scanLocked(Guard& guard, bool all) {
    // Without all, nothing is scanned until enrollSince is set. With all, ignored folders are
    // scanned too, but queued ids are still passed over.
    if (!all && !store_.enrollSince) return 0;
    const std::optional<WallTime> since = store_.enrollSince;
    std::set<std::string> passedOver = all ? std::set<std::string>{} : store_.ignored;
    for (const auto& [id, item] : store_.items)
        passedOver.insert(id);

    // The folder and the manifests are read with the mutex released; what they say is entered after.
    struct Found {
        std::vector<std::string> names;
        std::vector<std::pair<std::string, std::string>> refused; // name, why
    };
    // The lambda touches only locals and recordingsDir_, never the store, because the mutex is let
    // go while it runs.
    const Found found = released(guard, [&] {
        Found out;
        std::vector<std::filesystem::directory_entry> entries;
        std::error_code ec;
        // A folder that cannot be listed, or an error partway through, ends the listing with what
        // was read so far. Sorting fixes the order of the names found and of the refusals logged.
        for (std::filesystem::directory_iterator it(recordingsDir_, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(*it);
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (passedOver.contains(name)) continue;
            if (!isLowerCaseUUID(name)) {
                out.refused.emplace_back(name, "the folder name is not a recording id");
                continue;
            }
            // The recorder never writes links: a linked folder would lead reading outside the recordings.
            std::error_code linkError;
            // Checked with an error code: an entry whose status cannot be read counts as no link.
            if (entry.is_symlink(linkError)) {
                out.refused.emplace_back(name, "a link, not a recording folder");
                continue;
            }
            std::optional<std::string> text;
            try {
                text = recordingFile(recordingsDir_, name, manifestFileName, manifestLimit, ops_);
            } catch (const RecordingFileError& error) {
                out.refused.emplace_back(name, error.what());
                continue;
            }
            // A folder with no manifest yet, or one that is not an object, names another recording
            // or has no readable start time, is passed over silently. The next scan tries it
            // again.
            if (!text) continue;
            auto manifest = parseJson(*text);
            if (!manifest || !manifest->is_object()) continue;
            if (jsonString(*manifest, "recording_id") != name) continue;
            auto started = jsonString(*manifest, "started_at");
            auto startedAt = started ? ISO::date(*started) : std::nullopt;
            if (!startedAt) continue;
            // Without all, a recording started more than enrollSlack seconds before enrollSince is
            // left out. If enrollSlack were 60, one started 90 s before would be skipped, while
            // one started 30 s before, or any time after, would be taken.
            if (!all && secondsBetween(*startedAt, *since).count() > enrollSlack) continue;
            out.names.push_back(name);
        }
        return out;
    });

    // Keyed by folder, so each refusal is logged once for the life of the queue, however many
    // passes find it.
    for (const auto& [name, why] : found.refused)
        reportOnce("folder " + name, "upload: not enrolling " + lossyUTF8((recordingsDir_ / name).string()) + ": " + why);
    int64_t entered = 0;
    for (const std::string& name : found.names) {
        // The ignored set is read again, so a discard made while the folder was being listed keeps
        // its recording out.
        if (!all && store_.ignored.contains(name)) continue;
        if (enqueueLocked(name, (recordingsDir_ / name).string(), false)) ++entered;
    }
    // One save for the whole scan: a crash before it loses nothing, the next scan finds the same folders.
    if (entered > 0) save();
    return entered;
}

void UploadQueue::retryFailed() {
    Locked locked(*this);
    // A discarded recording whose deletion the service refused is asked again as well.
    for (const auto& [id, item] : store_.items) {
        if (!item.failure) continue;
        UploadItem retried = item;
        retried.failure.reset();
        store(retried);
    }
    // The back-off starts from zero failures, and the state is saved even when no item had failed.
    backoff_.reset();
    save();
    emit();
}

// An id that is not in the queue is still discarded. It becomes a new item on the given folder, or
// else on the recording's own folder, so the folder is deleted and the service is told on the next
// pass.
void UploadQueue::discard(const std::string& recordingID, std::optional<std::string> dir) {
    Locked locked(*this);
    UploadItem item;
    if (auto it = store_.items.find(recordingID); it != store_.items.end()) {
        item = it->second;
    } else {
        if (!isLowerCaseUUID(recordingID)) {
            log("upload: not discarding \"" + lossyUTF8(recordingID) + "\": not a recording id");
            return;
        }
        item = UploadItem(recordingID, dir.value_or((recordingsDir_ / recordingID).string()), now_());
    }
    recordDiscard(std::move(item), false);
    log("upload: " + recordingID + " discarded by the user — local files deleted, telling the server");
}

// Does nothing for an unknown or discarded item. The first via is kept; a later call does not
// replace it.
void UploadQueue::confirmLesson(const std::string& recordingID, const std::string& via) {
    Locked locked(*this);
    auto it = store_.items.find(recordingID);
    if (it == store_.items.end() || it->second.discardedAt) return;
    UploadItem item = it->second;
    if (!item.confirmVia) {
        item.confirmVia = via;
        item.confirmSent = false;
    }
    // A recording judged not a lesson goes back into the queue. serverComplete becomes true again
    // only when the final manifest was already sent, and clearing lastPolled makes the next result
    // poll due at once.
    if (item.lessonStatus == "not_a_lesson") {
        item.lessonStatus = "queued";
        item.serverComplete = item.final && item.finalSent;
        item.lastPolled.reset();
    }
    store(item);
    save();
    emit();
    log("upload: " + recordingID + " confirmed as a lesson by the user (" + via + ")");
}

// Called from pass() with the mutex held, when the service answers "discarded". The discard is
// recorded as confirmed.
void UploadQueue::discardedOnServer(const std::string& recordingID) {
    auto it = store_.items.find(recordingID);
    if (it == store_.items.end()) return;
    recordDiscard(it->second, true);
    log("upload: " + recordingID + " was deleted on the server (lesson deleted in the cabinet) — local files deleted");
}

void UploadQueue::recordDiscard(UploadItem item, bool confirmed) {
    // The user's discard is always a new one; the service's report keeps the date of an earlier discard.
    if (!confirmed || !item.discardedAt) item.discardedAt = now_();
    item.discardConfirmed = confirmed;
    item.failure.reset();
    item.lastError.reset();
    // The local files go first. Putting the id into ignored keeps later enroll scans, which skip
    // ignored folders, from taking the folder again.
    deleteLocal(item);
    store_.ignored.insert(item.recordingID);
    store(item);
    save();
    emit();
}

void UploadQueue::deleteLocal(const UploadItem& item) {
    const std::string& id = item.recordingID;
    const std::filesystem::path given(item.dir);
    std::error_code ec, rootError;
    // If the recordings folder cannot be resolved, neither branch below deletes anything.
    const auto root = std::filesystem::weakly_canonical(recordingsDir_, rootError);
    // A link planted as the recording's folder goes as a link; what it points at is never touched.
    if (!rootError && given.filename() == id &&
        std::filesystem::is_symlink(std::filesystem::symlink_status(given, ec)) &&
        std::filesystem::weakly_canonical(given.parent_path(), ec) == root && !ec) {
        // remove() on a link removes only the link itself.
        std::filesystem::remove(given, ec);
        if (ec) log("upload: " + id + " could not delete " + given.string() + ": " + ec.message());
        else log("upload: " + id + " " + item.dir + " was a link — removed the link, not what it points at");
        return;
    }
    // weakly_canonical resolves links before "..", so "<recordings>/<id>/.." never passes for a recording.
    const auto folder = std::filesystem::weakly_canonical(given, ec);
    // Deletion happens only when the resolved folder is exactly <recordings>/<id>. A dir stored as
    // /elsewhere/<id>, or one resolving outside the recordings folder, is logged and left alone.
    if (ec || rootError || folder.filename() != id || folder.parent_path() != root) {
        log("upload: " + id + " not deleting " + item.dir + ": outside " + recordingsDir_.string());
        return;
    }
    // The folder is already gone: there is nothing to delete or log.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return;
    std::filesystem::remove_all(folder, ec);
    if (ec) log("upload: " + id + " could not delete " + folder.string() + ": " + ec.message());
}

void UploadQueue::reportOnce(const std::string& key, const std::string& line) {
    if (reported_.insert(key).second) log(line);
}

// An item missing from the store counts as alive; only a discard stops the stages.
bool UploadQueue::alive(const std::string& recordingID) const {
    auto it = store_.items.find(recordingID);
    return it == store_.items.end() || !it->second.discardedAt;
}

// Returns the stored item when there is one, otherwise the caller's copy. Each stage starts again
// from the latest store after a released call.
UploadItem UploadQueue::reread(const std::string& recordingID, const UploadItem& own) const {
    auto it = store_.items.find(recordingID);
    return it == store_.items.end() ? own : it->second;
}

void UploadQueue::update(const UploadItem& item, UploadJournal::Sync sync) {
    auto it = store_.items.find(item.recordingID);
    if (it != store_.items.end()) {
        // A copy taken before a discard never undoes it.
        if (it->second.discardedAt && !item.discardedAt) return;
        // An unchanged item writes nothing to the journal and reports nothing.
        if (it->second == item) return;
    }
    store(item);
    save(sync);
    emit();
}

// Marks a change for the next takeReports(). The counter is the version deliver() uses to drop
// stale snapshots.
void UploadQueue::emit() {
    changed_ = true;
    ++changes_;
}

// The journal is told before the map entry is overwritten, so it still sees the old item as
// before.
void UploadQueue::store(const UploadItem& item) {
    auto it = store_.items.find(item.recordingID);
    journal_.changed(it == store_.items.end() ? nullptr : &it->second, item);
    store_.items.insert_or_assign(item.recordingID, item);
}

void UploadQueue::save(UploadJournal::Sync sync) {
    try {
        journal_.commit(store_, sync);
    } catch (const std::exception& error) {
        // A failed commit is only logged. The store in memory stays ahead of the disk, and the
        // next commit writes the changes.
        log(std::string("upload: cannot save queue state: ") + error.what());
    }
}

// The lesson fields overwrite the item only when the reply carries them, while jobStatus is always
// taken. serverComplete is only ever set here, never cleared, and only when the reply is final,
// nothing is missing and the status is complete.
void UploadQueue::apply(const ServerAPI::RecordingState& state, UploadItem& item) {
    if (state.lessonCheck) item.lessonCheck = state.lessonCheck;
    if (state.lessonID) item.lessonID = state.lessonID;
    if (state.lessonURL) item.lessonURL = state.lessonURL;
    if (state.lessonStatus) item.lessonStatus = state.lessonStatus;
    item.jobStatus = state.jobStatus;
    item.lastError.reset();
    if (state.final && state.missing.empty() && state.status == "complete") item.serverComplete = true;
}

// MARK: passes

PumpOutcome UploadQueue::pump(std::stop_token stop) {
    // Locked delivers the reports gathered over all passes when pump() returns.
    Locked locked(*this);
    Guard& guard = locked.guard;
    // The mutex is let go during a pass, so a second caller can get here. It only asks for another
    // pass and returns working, and the running pump makes that pass, so a kick during a pass is
    // not lost.
    if (pumping_) {
        pumpAgain_ = true;
        return PumpOutcome::working();
    }
    pumping_ = true;
    PumpOutcome outcome;
    do {
        pumpAgain_ = false;
        outcome = pass(guard, stop);
    } while (pumpAgain_ && !stop.stop_requested() &&
             (outcome.kind == PumpOutcome::Kind::idle || outcome.kind == PumpOutcome::Kind::working));
    // Passes repeat only while the last outcome was idle or working; a retry or unauthorized
    // outcome keeps its own wait.
    pumping_ = false;
    try {
        // The behind syncs of accepted chunks are waited for once, after the last pass, rather
        // than after each chunk.
        journal_.durable(store_);
    } catch (const std::exception& error) {
        log(std::string("upload: cannot save queue state: ") + error.what());
    }
    return outcome;
}

PumpOutcome UploadQueue::pass(Guard& guard, std::stop_token stop) {
    // Each pass first enrolls any new recording folders.
    scanLocked(guard, false);

    // These are copies of the unsettled items. Each is looked up again by id, because the store
    // changes while the mutex is let go.
    std::vector<UploadItem> todo;
    for (const auto& [id, item] : store_.items) {
        if (!item.isSettled()) todo.push_back(item);
    }
    // Without a token nothing is asked: the pass is idle when nothing waits and unauthorized
    // otherwise, and the back-off is left as it is.
    if (!api_->token()) return todo.empty() ? PumpOutcome::idle() : PumpOutcome::unauthorized();
    if (todo.empty()) {
        backoff_.reset();
        return PumpOutcome::idle();
    }
    std::stable_sort(todo.begin(), todo.end(),
                     [](const UploadItem& a, const UploadItem& b) { return a.enqueuedAt < b.enqueuedAt; });

    // Applies a change to the current stored item; an item no longer in the store is left alone.
    auto record = [this](const std::string& id, auto change) {
        auto it = store_.items.find(id);
        if (it == store_.items.end()) return;
        UploadItem item = it->second;
        change(item);
        update(item);
    };

    bool leftWork = false;
    bool readAgain = false; // a file could not be read for a reason of the moment
    for (const UploadItem& entry : todo) {
        const std::string& id = entry.recordingID;
        // A request cut short by the shutdown says nothing about the service or the item.
        if (stop.stop_requested()) return PumpOutcome::working();
        try {
            process(guard, id, stop);
            auto it = store_.items.find(id);
            if (it != store_.items.end() && !it->second.isSettled()) leftWork = true;
        } catch (const APIError& error) {
            if (stop.stop_requested()) return PumpOutcome::working();
            if (hasCode(error, "discarded")) {
                discardedOnServer(id);
                continue;
            }
            // retry_now waits retryNowDelay without growing the back-off; any other transient
            // error waits the next back-off delay. Either way the pass ends here, and later items
            // wait for the next pass.
            const bool retryNow = hasCode(error, "retry_now");
            if (error.isTransient() || retryNow) {
                record(id, [&](UploadItem& item) { item.lastError = error.description(); });
                const double delay = retryNow ? retryNowDelay : backoff_.next(jitter_());
                log("upload: " + id + " transient: " + error.description() + " — retry in " +
                    std::to_string(static_cast<int64_t>(delay)) + " s");
                return PumpOutcome::retry(delay, error.description());
            }
            // The item is not settled: it waits until a token works again.
            if (error.kind() == APIError::Kind::unauthorized) {
                record(id, [&](UploadItem& item) { item.lastError = error.description(); });
                return PumpOutcome::unauthorized();
            }
            bool deleting = false;
            // A lasting refusal settles the item, a discarded one too: the card tells, a retry asks again.
            record(id, [&](UploadItem& item) {
                item.failure = error.description();
                deleting = item.discardedAt.has_value();
            });
            log("upload: " + id + (deleting ? " the server refused the deletion: " : " needs attention: ") +
                error.description());
        } catch (const RecordingFileError& error) {
            if (error.kind == RecordingFileError::Kind::transient) {
                // Not the file's fault: the item waits for a later pass, the others go on.
                log("upload: " + id + " passed over: " + error.what());
                readAgain = true;
                continue;
            }
            // A denied or foreign file settles the item with the text shown on its card.
            record(id, [&](UploadItem& item) { item.failure = error.shown(); });
            log("upload: " + id + " needs attention: " + error.what());
        } catch (const std::exception& error) {
            // Any other exception settles the item as well, unless it came from the stop cutting a
            // request short.
            if (stop.stop_requested()) return PumpOutcome::working();
            record(id, [&](UploadItem& item) { item.failure = describe(error); });
            log("upload: " + id + " needs attention: " + describe(error));
        }
    }
    // The service answered all it was asked: only the files to read again set the pace.
    if (readAgain) {
        const double delay = backoff_.next(jitter_());
        log("upload: reading again in " + std::to_string(static_cast<int64_t>(delay)) + " s");
        return PumpOutcome::retry(delay, {});
    }
    // A pass with no transient failure clears the back-off.
    backoff_.reset();
    return leftWork ? PumpOutcome::working() : PumpOutcome::idle();
}

// Asks the service to process a recording that has chunks missing. If the call throws, nothing is
// stored. Afterwards the item counts as complete on the server, and clearing lastPolled makes a
// result poll due at once.
void UploadQueue::processIncomplete(const std::string& recordingID, std::stop_token stop) {
    Locked locked(*this);
    Guard& guard = locked.guard;
    if (!store_.items.contains(recordingID)) return;
    released(guard, [&] { api_->processIncomplete(recordingID, stop); });
    auto it = store_.items.find(recordingID);
    if (it == store_.items.end()) return;
    UploadItem item = it->second;
    item.failure.reset();
    item.serverComplete = true;
    item.lastPolled.reset();
    store(item);
    save();
    emit();
}

// MARK: the upload step

void UploadQueue::process(Guard& guard, const std::string& id, std::stop_token stop) {
    // The stages run in this order, each only when the one before has finished: create, send
    // chunks, confirm, final manifest, reconcile, poll.
    auto it = store_.items.find(id);
    if (it == store_.items.end() || it->second.isSettled()) return;
    // A discarded item only tells the service; nothing is read or sent.
    if (it->second.discardedAt) return deleteOnServer(guard, it->second, stop);

    // Always the recording's own folder, whatever the item stored: reading never leaves the recordings.
    auto manifest = released(guard, [&] { return Manifest::read(recordingsDir_, id, ops_); });
    it = store_.items.find(id);
    // Discarded while the manifest was read: the next pass tells the service.
    if (it == store_.items.end() || it->second.isSettled() || it->second.discardedAt) return;
    UploadItem item = it->second;
    // The stored item is rechecked before the manifest, so a discard made meanwhile is never
    // written over.
    if (!manifest) return;
    for (const std::string& entry : manifest->refused)
        reportOnce("chunk " + id + " " + entry,
                   "upload: " + id + " passing over manifest chunk " + entry + ": not a file of this recording");
    item.final = manifest->final;
    // total counts only the chunks that chunks() kept; refused entries are not counted.
    item.total = static_cast<int64_t>(manifest->chunks.size());
    auto started = jsonString(manifest->object, "started_at");
    item.startedAt = started ? ISO::date(*started) : std::nullopt;
    item.durationS = jsonNumber(manifest->object, "duration_s");
    // A final manifest without chunks has no audio: the item is marked skipped and nothing is
    // sent.
    if (manifest->final && manifest->chunks.empty()) {
        item.skipped = std::string(UploadText::noAudio);
        update(item);
        return;
    }
    update(item);

    // A stage that returns false found the item discarded, or not yet created; the stages after it
    // wait for a later pass.
    if (!item.created && !createOnServer(guard, item, *manifest, stop)) return;
    if (!uploadChunks(guard, item, *manifest, stop)) return;
    if (!alive(id)) return;
    item = reread(id, item);
    // Confirmation is sent only after creation, and only once.
    if (item.created && item.confirmVia && item.confirmSent != true) confirmOnServer(guard, item, stop);
    if (manifest->final) {
        if (!item.finalSent) postFinalManifest(guard, item, *manifest, stop);
        if (item.finalSent && !item.serverComplete) reconcile(guard, item, *manifest, stop);
    } else if (item.created && !item.confirmVia) {
        // Before the final manifest, the lesson check is polled only for a recording the user has
        // not confirmed.
        pollLessonCheck(guard, item, stop);
    }
    pollResult(guard, id, stop);
}

// Used inside a catch for an APIError. A no_recording answer means the service lost the recording:
// the item is reset so that it is created again and its chunks are listed anew. A retry_now error
// then takes the original's place, so pass() tries again soon without growing the back-off. Any
// other error is rethrown unchanged.
void UploadQueue::rethrowLost(const std::string& id, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIError& failure) {
        if (!hasCode(failure, "no_recording")) throw;
        if (auto it = store_.items.find(id); it != store_.items.end()) {
            UploadItem item = it->second;
            item.created = false;
            item.finalSent = false;
            // The new recording has none of the chunks yet: the service's list decides again.
            item.serverComplete = false;
            update(item);
        }
        throw APIError::http(409, "retry_now", "recording re-created");
    }
}

// Wraps the calls made after creation, so a lost recording is noticed. createRecording() goes
// through released() alone.
template <typename Call>
auto UploadQueue::askService(Guard& guard, const std::string& id, Call&& call) -> decltype(call()) {
    try {
        return released(guard, std::forward<Call>(call));
    } catch (const APIError&) {
        rethrowLost(id, std::current_exception());
    }
}

void UploadQueue::deleteOnServer(Guard& guard, UploadItem item, std::stop_token stop) {
    const std::string id = item.recordingID;
    // The returned status is only logged: the item is marked confirmed whatever it says. A throw
    // leaves discardConfirmed unset for pass() to record.
    const std::string status = released(guard, [&] { return api_->discardRecording(id, stop); });
    item = reread(id, item);
    item.discardConfirmed = true;
    item.failure.reset();
    item.lastError.reset();
    store(item);
    save();
    emit();
    log("upload: " + id + " discarded on the server (" + status + ")");
}

bool UploadQueue::createOnServer(Guard& guard, UploadItem& item, const Manifest& manifest, std::stop_token stop) {
    const std::string id = item.recordingID;
    const auto state = released(guard, [&] { return api_->createRecording(manifest.bytes, stop); });
    // If the item was discarded while the call ran, the stored discard stands and nothing here is
    // stored.
    if (!alive(id)) return false;
    item = reread(id, item);
    item.created = true;
    apply(state, item);
    // When the sent manifest and the reply are both final, the final manifest already counts as
    // sent.
    if (manifest.final && state.final) item.finalSent = true;
    updateNoticingReady(item, "upload: " + id + " recording created on the server (final=" +
                                  (state.final ? "true" : "false") + ")");
    return true;
}

// The chunk's digest travels in X-Content-SHA256, and only 200 and 201 are passed as accepted.
void UploadQueue::putChunk(const std::string& id, const LocalChunk& chunk, std::string data, std::stop_token stop) {
    api_->call("PUT", ServerAPI::chunkPath(id, chunk.key.track, chunk.key.seq), std::nullopt, std::move(data),
               {{"X-Content-SHA256", chunk.sha256}}, true, chunkAccepted, stop);
}

bool UploadQueue::uploadChunks(Guard& guard, UploadItem& item, const Manifest& manifest, std::stop_token stop) {
    const std::string id = item.recordingID;
    for (const LocalChunk& chunk : manifest.chunks) {
        // Chunks already in sent are skipped, so a pass after a crash sends only the rest.
        if (item.sent.contains(chunk.id())) continue;
        if (!alive(id)) return false;
        auto data = released(guard, [&] { return Manifest::chunkData(recordingsDir_, id, chunk, ops_); });
        // A chunk file that is missing, or changed since the manifest, is left out for now and not
        // marked sent.
        if (!data) continue;
        if (!alive(id)) return false;
        try {
            released(guard, [&] { putChunk(id, chunk, std::move(*data), stop); });
        } catch (const APIError& error) {
            // Before the final manifest, a conflicting chunk or one the service does not expect is
            // passed over without being marked sent. After the final manifest, these answers go
            // through rethrowLost() and stop the item.
            if ((hasCode(error, "chunk_conflict") || hasCode(error, "not_in_manifest")) && !manifest.final) continue;
            rethrowLost(id, std::current_exception());
        }
        // The item is reread first, so the accepted chunk is added to the latest stored item
        // rather than to the copy from before the call.
        item = reread(id, item);
        item.sent.insert(chunk.id());
        item.lastError.reset();
        // The next chunk goes out while this line is synced.
        update(item, UploadJournal::Sync::behind);
    }
    return true;
}

void UploadQueue::confirmOnServer(Guard& guard, UploadItem& item, std::stop_token stop) {
    const std::string id = item.recordingID;
    const std::string via = *item.confirmVia;
    // The reply's lesson check replaces the stored one only when the reply carries one.
    const auto check = released(guard, [&] { return api_->confirmLesson(id, via, stop); });
    item = reread(id, item);
    item.confirmSent = true;
    if (check) item.lessonCheck = check;
    update(item);
    log("upload: " + id + " the server knows it is a lesson (" + via + ")");
}

void UploadQueue::postFinalManifest(Guard& guard, UploadItem& item, const Manifest& manifest, std::stop_token stop) {
    const std::string id = item.recordingID;
    // The item counts as finalSent only after the call returns; a throw leaves it to be posted
    // again.
    const auto state = askService(guard, id, [&] { return api_->postManifest(id, manifest.bytes, stop); });
    item = reread(id, item);
    item.finalSent = true;
    apply(state, item);
    updateNoticingReady(item, "upload: " + id + " final manifest accepted, server misses " +
                                  std::to_string(state.missing.size()));
}

// Asks which chunks the service misses, sends those it can from local files, then asks again to
// decide the item's state.
void UploadQueue::reconcile(Guard& guard, UploadItem& item, const Manifest& manifest, std::stop_token stop) {
    const std::string id = item.recordingID;
    auto missingNow = [&] { return askService(guard, id, [&] { return api_->chunks(id, stop); }).missing; };
    const std::string complete =
        "upload: " + id + " complete on the server (" + std::to_string(manifest.chunks.size()) + " chunks)";

    // Nothing is missing: the item is complete at once, and clearing lastPolled makes the result
    // poll due.
    auto missing = missingNow();
    if (missing.empty()) {
        item = reread(id, item);
        item.missingOnServer = 0;
        item.serverComplete = true;
        item.lastPolled.reset();
        log(complete);
        update(item);
        return;
    }
    std::set<ChunkKey> unavailable;
    // A missing key with no entry in the manifest, or whose file is gone or changed, counts as
    // unavailable.
    for (const ChunkKey& key : missing) {
        auto local = std::find_if(manifest.chunks.begin(), manifest.chunks.end(),
                                  [&](const LocalChunk& chunk) { return chunk.key == key; });
        std::optional<std::string> data;
        if (local != manifest.chunks.end())
            data = released(guard, [&] { return Manifest::chunkData(recordingsDir_, id, *local, ops_); });
        if (!data) {
            unavailable.insert(key);
            continue;
        }
        askService(guard, id, [&] { putChunk(id, *local, std::move(*data), stop); });
        item = reread(id, item);
        item.sent.insert(local->id());
        update(item, UploadJournal::Sync::behind);
    }
    missing = missingNow();
    item = reread(id, item);
    // The second answer decides; chunks sent in the loop may still be listed if the service has
    // not taken them yet.
    item.missingOnServer = static_cast<int64_t>(missing.size());
    if (missing.empty()) {
        item.serverComplete = true;
        item.lastPolled.reset();
        log(complete);
    } else if (!unavailable.empty() && std::all_of(missing.begin(), missing.end(), [&](const ChunkKey& key) {
                   return unavailable.contains(key);
               })) {
        // Set only when every chunk still missing is one that could not be read. If missing is {a,
        // b}, with a unavailable and b sent but still listed, the item is left for the next pass.
        item.failure = "сервер ждёт " + std::to_string(missing.size()) + std::string(linuxText::missingChunksSuffix);
    }
    update(item);
}

// Polls the service's lesson check before the final manifest, once the recording is
// lessonCheckFrom_ seconds old and at most every lessonCheckEvery_ seconds.
void UploadQueue::pollLessonCheck(Guard& guard, UploadItem& item, std::stop_token stop) {
    const std::string id = item.recordingID;
    // The recording's age is between two wall times (its start is the recorder's); the wait between
    // polls is on the steady clock.
    if (!item.startedAt || secondsBetween(*item.startedAt, now_()).count() < lessonCheckFrom_) return;
    // Steady-clock pacing per id, set up from the stored wall time when this run has none.
    if (!pollDue(lessonCheckPolls_, id, item.lessonCheckPolled, lessonCheckEvery_)) return;
    const auto state = askService(guard, id, [&] { return api_->recording(id, stop); });
    if (!alive(id)) return;
    item = reread(id, item);
    item.lessonCheckPolled = now_();
    notePoll(lessonCheckPolls_, id, *item.lessonCheckPolled);
    // Logged and stored only when the reply's check differs from the stored one; lessonCheckPolled
    // is written either way.
    if (state.lessonCheck && item.lessonCheck != state.lessonCheck) {
        const auto& check = *state.lessonCheck;
        log("upload: " + id + " lesson check: " + check.state +
            (check.confidence ? " (" + confidenceText(*check.confidence) + ")" : ""));
        item.lessonCheck = check;
    }
    update(item);
}

void UploadQueue::pollResult(Guard& guard, const std::string& id, std::stop_token stop) {
    auto it = store_.items.find(id);
    if (it == store_.items.end()) return;
    UploadItem item = it->second;
    // Only items complete on the server and not yet settled are polled for their result.
    if (!item.serverComplete || item.isSettled()) return;
    if (!pollDue(resultPolls_, id, item.lastPolled, pollInterval_)) return;
    const auto state = askService(guard, id, [&] { return api_->recording(id, stop); });
    if (!alive(id)) return;
    item = reread(id, item);
    apply(state, item);
    item.lastPolled = now_();
    notePoll(resultPolls_, id, *item.lastPolled);
    updateNoticingReady(item);
}

// Returns whether a poll is due, pacing it on the steady clock. polls remembers, per id, the wall
// time last stored and the steady time it matched.
bool UploadQueue::pollDue(std::map<std::string, Polled>& polls, const std::string& id,
                          const std::optional<WallTime>& stored, double every) {
    // An item that has never been polled is due at once.
    if (!stored) return true;
    auto it = polls.find(id);
    if (it == polls.end() || it->second.stored != stored) {
        // Stored before this run, or by another copy: its wall time is all there is, and a clock step
        // must neither hold the poll back for longer than one wait nor make it early.
        const double since = std::clamp(secondsBetween(*stored, now_()).count(), 0.0, every);
        const auto at = uptime_() - std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(since));
        it = polls.insert_or_assign(id, Polled{stored, at}).first;
    }
    // The steady clock alone decides from here, so a later wall-clock step changes nothing.
    return std::chrono::duration<double>(uptime_() - it->second.at).count() >= every;
}

// Records the poll just made under the wall time stored with it, so pollDue() recognises that
// stored value as its own.
void UploadQueue::notePoll(std::map<std::string, Polled>& polls, const std::string& id, WallTime stored) {
    polls.insert_or_assign(id, Polled{stored, uptime_()});
}

// Stores the item, logs line when given, and reports it as ready the first time its lesson status
// reads "ready".
void UploadQueue::updateNoticingReady(UploadItem& item, const std::string& line) {
    // Any reply may be the first to say "ready" (the creation's or the final manifest's as well as a
    // poll's), and a ready item is settled: nothing polls it again, so the report is made here or never.
    const bool becameReady = item.lessonStatus == "ready" && !item.readyNotified;
    // Written before the report, so neither a later pass nor a restart reports it again.
    if (becameReady) item.readyNotified = true;
    update(item);
    if (!line.empty()) log(line);
    // A recording discarded while the reply was on its way keeps its discard and is not announced.
    if (!becameReady || !alive(item.recordingID)) return;
    // The report is queued under the mutex and delivered by Locked or released() once the mutex is
    // let go.
    log("upload: " + item.recordingID + " lesson ready");
    readyReports_.push_back(item);
}

} // namespace morvaglint::app
