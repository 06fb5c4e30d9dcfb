#include "app/kit/upload/UploadJournal.h"

#include "app/kit/support/ISO.h"
#include "app/kit/support/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace morvaglint::app {

namespace {

constexpr mode_t fileMode = 0600;
constexpr std::string_view serialKey = "serial";
// The state file's member naming the journal that continues it.
constexpr std::string_view stateSerialKey = "journal";

std::string line(const Json& record) {
    return dumpCompact(record) + "\n";
}

bool sameApartFromSent(const UploadItem& a, const UploadItem& b) {
    UploadItem left = a, right = b;
    left.sent.clear();
    right.sent.clear();
    return left == right;
}

Json withoutSent(const UploadItem& item) {
    Json out = item.typedJson();
    out.erase("sent");
    return out;
}

[[noreturn]] void fail(int code, const std::string& what, const std::filesystem::path& path) {
    throw FileIOError(code, what + " " + path.filename().string() + ": " + std::strerror(code));
}

// One journal line onto the store; throws JsonError for a line that says nothing it understands.
void applyLine(const Json& record, UploadStore& store) {
    if (!record.is_object()) throw JsonError("not an object");
    if (const Json* item = member(record, "item")) {
        Json typed = *item;
        const bool withSent = typed.is_object() && typed.contains("sent");
        if (!withSent && typed.is_object()) typed["sent"] = Json::array();
        UploadItem decoded = UploadItem::fromTypedJson(typed);
        if (auto it = store.items.find(decoded.recordingID); !withSent && it != store.items.end())
            decoded.sent = std::move(it->second.sent);
        store.items.insert_or_assign(decoded.recordingID, std::move(decoded));
    } else if (const Json* sent = member(record, "sent")) {
        auto id = jsonString(record, "id");
        auto it = id ? store.items.find(*id) : store.items.end();
        if (it == store.items.end() || !sent->is_array()) throw JsonError("chunks of no known item");
        for (const Json& chunk : *sent) {
            if (!chunk.is_string()) throw JsonError("\"sent\" has the wrong type");
            it->second.sent.insert(chunk.get<std::string>());
        }
    } else if (const Json* since = member(record, "enrollSince")) {
        if (since->is_null()) {
            store.enrollSince.reset();
        } else {
            auto date = since->is_string() ? ISO::date(since->get<std::string>()) : std::nullopt;
            if (!date) throw JsonError("\"enrollSince\" is not a date");
            store.enrollSince = date;
        }
    } else if (const Json* ignored = member(record, "ignored")) {
        if (!ignored->is_array()) throw JsonError("\"ignored\" has the wrong type");
        std::set<std::string> ids;
        for (const Json& id : *ignored) {
            if (!id.is_string()) throw JsonError("\"ignored\" has the wrong type");
            ids.insert(id.get<std::string>());
        }
        store.ignored = std::move(ids);
    } else {
        throw JsonError("no known member");
    }
}

} // namespace

UploadJournal::UploadJournal(std::filesystem::path stateURL, FileOps& ops)
    : stateURL_(std::move(stateURL)), journalURL_(journalURL(stateURL_)), ops_(ops) {}

UploadJournal::~UploadJournal() {
    close();
    if (syncError_ != 0)
        log(std::string("upload: queue journal: a sync failed (") + std::strerror(syncError_) +
            ") — its last changes may not outlast a crash of the system");
}

std::filesystem::path UploadJournal::journalURL(const std::filesystem::path& stateURL) {
    return stateURL.parent_path() / (stateURL.stem().string() + ".journal.jsonl");
}

// MARK: reading

void UploadJournal::replay(UploadStore& store, const Json* state, size_t stateBytes) {
    close();
    awaitSyncs();
    serial_ = state ? jsonInteger(member(*state, stateSerialKey)).value_or(0) : 0;
    if (serial_ == std::numeric_limits<int64_t>::max()) serial_ = 0; // no successor to fold into
    stateBytes_ = stateBytes;
    continuing_ = false;
    pending_.clear();
    // A state file without a serial (none yet, or one written before there was a journal) has no journal:
    // the first commit writes it whole, with one.
    foldNext_ = serial_ <= 0;

    std::optional<std::string> text;
    if (!foldNext_) {
        // Like the state file: a regular file of its own only, never a FIFO, a device or a link.
        auto file = FileIO::readOwnFile(journalURL_.parent_path(), journalURL_.filename(), readLimit);
        if (file.ok()) text = std::move(file.bytes);
    }
    std::error_code ec;
    if (!foldNext_ && !text && std::filesystem::exists(std::filesystem::symlink_status(journalURL_, ec)))
        log("upload: queue journal cannot be read — the changes it holds are lost");
    if (text) {
        // Only a complete first line naming this state file's serial makes the journal its continuation;
        // anything else is a journal already folded in (a crash between the fold's two steps).
        const size_t headerEnd = text->find('\n');
        std::optional<Json> header;
        if (headerEnd != std::string::npos) header = parseJson(std::string_view(*text).substr(0, headerEnd));
        if (header && jsonInteger(*header, serialKey) == serial_) {
            int unreadable = 0;
            bool torn = false;
            size_t start = headerEnd + 1;
            while (start < text->size()) {
                const size_t end = text->find('\n', start);
                if (end == std::string::npos) {
                    torn = true; // no line feed: the append was cut short and never counted
                    break;
                }
                const std::string_view piece = std::string_view(*text).substr(start, end - start);
                start = end + 1;
                auto record = parseJson(piece);
                try {
                    if (!record) throw JsonError("not JSON");
                    applyLine(*record, store);
                } catch (const JsonError&) {
                    ++unreadable;
                }
            }
            if (unreadable > 0)
                log("upload: queue journal: " + std::to_string(unreadable) +
                    " unreadable line(s) passed over");
            continuing_ = true;
            length_ = text->size();
            // Whatever is damaged goes at the next commit, which writes everything afresh.
            foldNext_ = torn || unreadable > 0;
        }
    }
    enrollSince_ = store.enrollSince;
    ignored_ = store.ignored;
}

void UploadJournal::keepAside(const std::string& suffix) {
    close();
    awaitSyncs();
    continuing_ = false;
    serial_ = 0;
    foldNext_ = true;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(journalURL_, ec))) return;
    auto aside = journalURL_;
    aside += suffix;
    std::filesystem::rename(journalURL_, aside, ec);
    if (ec)
        log("upload: could not keep the queue journal as " + aside.filename().string() + ": " + ec.message());
}

// MARK: writing

void UploadJournal::changed(const UploadItem* before, const UploadItem& after) {
    try {
        note(before, after);
    } catch (const JsonError&) {
        // A value no line can hold (a number that is not finite): the whole store goes at the next commit.
        foldNext_ = true;
    }
}

void UploadJournal::note(const UploadItem* before, const UploadItem& after) {
    std::vector<std::string> added;
    if (before) {
        std::set_difference(after.sent.begin(), after.sent.end(), before->sent.begin(), before->sent.end(),
                            std::back_inserter(added));
    }
    // A new item, or one that lost chunks (nothing does that today), is written whole.
    if (!before || after.sent.size() != before->sent.size() + added.size()) {
        pending_ += line(Json{{"item", after.typedJson()}});
        return;
    }
    if (!sameApartFromSent(*before, after)) pending_ += line(Json{{"item", withoutSent(after)}});
    if (!added.empty()) pending_ += line(Json{{"id", after.recordingID}, {"sent", added}});
}

void UploadJournal::noteStoreFields(const UploadStore& store) {
    if (store.enrollSince != enrollSince_) {
        pending_ += line(Json{{"enrollSince", store.enrollSince ? Json(ISO::wholeSeconds(*store.enrollSince))
                                                                : Json(nullptr)}});
        enrollSince_ = store.enrollSince;
    }
    if (store.ignored != ignored_) {
        pending_ += line(Json{{"ignored", store.ignored}});
        ignored_ = store.ignored;
    }
}

void UploadJournal::commit(const UploadStore& store, Sync sync) {
    noteStoreFields(store);
    if (pending_.empty() && !foldNext_) {
        if (sync == Sync::now) durable(store);
        return;
    }
    if (sync == Sync::behind) {
        // A sync behind that failed is not waited for, but is not appended after either.
        std::lock_guard guard(syncLock_);
        if (syncError_ != 0) foldNext_ = true;
    }
    const size_t limit = std::max(minFoldBytes, 2 * stateBytes_);
    if (foldNext_ || (continuing_ && length_ + pending_.size() > limit)) return fold(store);
    try {
        append(sync);
    } catch (const FileIOError& error) {
        log("upload: queue journal: " + error.description() + " — writing the whole state instead");
        fold(store);
    }
}

void UploadJournal::durable(const UploadStore& store) {
    if (const int code = awaitSyncs(); code != 0) {
        log(std::string("upload: queue journal: sync: ") + std::strerror(code) + " — writing the whole state instead");
        fold(store);
    }
}

void UploadJournal::fold(const UploadStore& store) {
    // The whole store covers the lines of a sync behind, failed or not; none may run on when the file goes.
    awaitSyncs();
    Json state = store.typedJson();
    const int64_t serial = std::max<int64_t>(serial_, 0) + 1;
    state[stateSerialKey] = serial;
    const std::string text = state.dump(2) + "\n";
    try {
        FileIO::atomicWrite(text, stateURL_, fileMode, ops_);
    } catch (const FileIOError&) {
        foldNext_ = true;
        throw;
    }
    // From here the state file holds everything, and the journal on disk (serial N) is passed over.
    close();
    serial_ = serial;
    stateBytes_ = text.size();
    continuing_ = false;
    foldNext_ = false;
    pending_.clear();
    enrollSince_ = store.enrollSince;
    ignored_ = store.ignored;
    try {
        start();
    } catch (const FileIOError&) {
        // The next commit starts it.
    }
}

void UploadJournal::append(Sync sync) {
    if (!continuing_) {
        start();
    } else if (fd_ < 0) {
        // Never made anew here: a journal gone since it was started is no continuation any more.
        fd_ = FileIO::appendOwnFile(journalURL_, {.mode = fileMode, .create = false}, ops_).release();
    }
    size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n = ops_.write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            // Part of the lines may be in: only a fold can tell what counts again.
            foldNext_ = true;
            close();
            fail(code, "write", journalURL_);
        }
        done += static_cast<size_t>(n);
    }
    length_ += pending_.size();
    pending_.clear();
    if (sync == Sync::behind) return syncBehind();
    // One sync covers the lines of the syncs behind as well, once they have ended: a failed one has taken
    // its error with it. A failed fsync is how Linux reports a lost write.
    int code = awaitSyncs();
    if (code == 0 && ops_.fsync(fd_) != 0) code = errno;
    if (code != 0) {
        foldNext_ = true;
        close();
        fail(code, "write", journalURL_);
    }
}

void UploadJournal::syncBehind() {
    std::lock_guard guard(syncLock_);
    ++appends_;
    if (syncing_) return; // the sync under way goes again for what came meanwhile
    syncing_ = true;
    if (!syncer_) syncer_ = std::make_unique<SerialQueue>("app.morvaglint.upload-journal", "upload-journal");
    // The descriptor stays open while a sync runs: close() waits for it.
    syncer_->post([this, fd = fd_] {
        std::unique_lock lock(syncLock_);
        for (;;) {
            const uint64_t covering = appends_;
            lock.unlock();
            const int code = ops_.fsync(fd) == 0 ? 0 : errno;
            lock.lock();
            if (code != 0) syncError_ = code;
            if (code != 0 || appends_ == covering) break;
        }
        syncing_ = false;
        syncIdle_.notify_all();
    });
}

void UploadJournal::waitForSyncs() {
    std::unique_lock lock(syncLock_);
    syncIdle_.wait(lock, [this] { return !syncing_; });
}

int UploadJournal::awaitSyncs() {
    waitForSyncs();
    // Only this writer starts syncs, so none began since the wait.
    std::lock_guard lock(syncLock_);
    return std::exchange(syncError_, 0);
}

void UploadJournal::start() {
    close();
    continuing_ = false;
    std::error_code ec;
    std::filesystem::create_directories(journalURL_.parent_path(), ec);
    if (ec)
        throw FileIOError(ec.value(),
                          "create folder " + journalURL_.parent_path().string() + ": " + ec.message());
    // A new journal replaces whatever was at the name, a FIFO or a link included, without opening it.
    fd_ = FileIO::appendOwnFile(journalURL_, {.mode = fileMode, .truncate = true, .replaceOther = true}, ops_)
              .release();
    const std::string header = line(Json{{serialKey, serial_}});
    auto abandon = [&](int code) {
        close();
        fail(code, "write", journalURL_);
    };
    // An existing file keeps its mode through O_CREAT; the journal is as private as the state file.
    if (::fchmod(fd_, fileMode) != 0) abandon(errno);
    size_t done = 0;
    while (done < header.size()) {
        const ssize_t n = ops_.write(fd_, header.data() + done, header.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) abandon(errno);
        done += static_cast<size_t>(n);
    }
    if (ops_.fsync(fd_) != 0) abandon(errno);
    // The file's name, when it was just made, must outlast a crash as well.
    const auto folder = journalURL_.parent_path();
    const int dir = ops_.open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
        ops_.fsync(dir);
        ops_.close(dir);
    }
    continuing_ = true;
    length_ = header.size();
}

void UploadJournal::close() {
    waitForSyncs();
    if (fd_ >= 0) ops_.close(fd_);
    fd_ = -1;
}

} // namespace morvaglint::app
