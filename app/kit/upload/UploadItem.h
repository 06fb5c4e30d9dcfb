#pragma once
// One recording's upload state, what the views make of it, and the queue's state file.
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"
#include "app/kit/service/ServerAPI.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace morvaglint::app {

// The ids of a recording's accepted chunks: a set whose copies share it until one of them changes it. The
// queue hands a copy of every item to its listeners after each change, and a year of lessons holds some
// hundred thousand ids; only the item that changed pays for its own set.
class ChunkIDs {
public:
    using Set = std::set<std::string>;
    using const_iterator = Set::const_iterator;

    ChunkIDs() = default;
    ChunkIDs(Set ids) { // not explicit: it stands in for a set
        if (!ids.empty()) ids_ = std::make_shared<Set>(std::move(ids));
    }
    ChunkIDs(std::initializer_list<std::string> ids) : ChunkIDs(Set(ids)) {}

    const Set& ids() const { return ids_ ? *ids_ : empty_; }
    size_t size() const { return ids().size(); }
    bool empty() const { return ids().empty(); }
    bool contains(const std::string& id) const { return ids().contains(id); }
    size_t count(const std::string& id) const { return ids().count(id); }
    const_iterator begin() const { return ids().begin(); }
    const_iterator end() const { return ids().end(); }

    void insert(std::string id) {
        if (!contains(id)) own().insert(std::move(id));
    }
    size_t erase(const std::string& id) { return contains(id) ? own().erase(id) : 0; }
    void clear() { ids_.reset(); }

    bool operator==(const ChunkIDs& other) const { return ids_ == other.ids_ || ids() == other.ids(); }

private:
    // The set to change: this copy's own, taken from the shared one when others still hold it.
    Set& own();

    std::shared_ptr<Set> ids_; // none when empty; changed only while no other copy holds it
    static const Set empty_;
};

// A value; the upload queue owns the stored ones, everyone else sees copies.
struct UploadItem {
    // What the user interface shows for one item.
    struct Phase {
        enum class Kind { uploading, processing, failed, skipped, discarded, notALesson, waiting, ready, needsDecision };
        Kind kind = Kind::waiting;
        int64_t done = 0;                 // uploading
        int64_t total = 0;                // uploading
        std::optional<std::string> text;  // processing (status word), failed, skipped, notALesson (reason),
                                          // discarded (why the service refused the deletion)
        bool confirmed = false;           // discarded

        static Phase uploading(int64_t done, int64_t total) { return {Kind::uploading, done, total, {}, false}; }
        static Phase processing(std::string word) { return {Kind::processing, 0, 0, std::move(word), false}; }
        static Phase failed(std::string text) { return {Kind::failed, 0, 0, std::move(text), false}; }
        static Phase skipped(std::string why) { return {Kind::skipped, 0, 0, std::move(why), false}; }
        static Phase discarded(bool confirmed, std::optional<std::string> refused = std::nullopt) {
            return {Kind::discarded, 0, 0, std::move(refused), confirmed};
        }
        static Phase notALesson(std::optional<std::string> reason) { return {Kind::notALesson, 0, 0, std::move(reason), false}; }
        static Phase waiting() { return {Kind::waiting, 0, 0, {}, false}; }
        static Phase ready() { return {Kind::ready, 0, 0, {}, false}; }
        static Phase needsDecision() { return {Kind::needsDecision, 0, 0, {}, false}; }
        bool operator==(const Phase&) const = default;
    };

    std::string recordingID;
    std::string dir;
    WallTime enqueuedAt{};
    std::optional<WallTime> startedAt;
    std::optional<double> durationS;
    bool created = false;
    ChunkIDs sent; // "<track>/<seq>/<sha256>" of every chunk the service accepted
    int64_t total = 0;
    bool final = false;
    bool finalSent = false;
    bool serverComplete = false;
    int64_t missingOnServer = 0;
    std::optional<std::string> lessonID;
    std::optional<std::string> lessonURL;
    std::optional<std::string> lessonStatus;
    std::optional<std::string> jobStatus;
    std::optional<WallTime> lastPolled;
    bool readyNotified = false;
    std::optional<std::string> failure;
    std::optional<std::string> lastError;
    std::optional<std::string> skipped;
    std::optional<WallTime> discardedAt;
    std::optional<bool> discardConfirmed;
    std::optional<ServerAPI::LessonCheck> lessonCheck;
    std::optional<WallTime> lessonCheckPolled;
    std::optional<std::string> confirmVia;
    std::optional<bool> confirmSent;

    UploadItem() = default;
    UploadItem(std::string recordingID, std::string dir, WallTime enqueuedAt)
        : recordingID(std::move(recordingID)), dir(std::move(dir)), enqueuedAt(enqueuedAt) {}

    const std::string& id() const { return recordingID; }
    Phase phase() const;
    // Nothing is left for the queue to do.
    bool isSettled() const;
    int64_t uploadedCount() const;
    bool serverHasAll() const { return serverComplete; }

    // The state file's form: every field under its own name, absent optionals left out, whole-second dates.
    Json typedJson() const;
    // Throws JsonError naming the first missing or mistyped member; unknown members are ignored.
    static UploadItem fromTypedJson(const Json& value);

    bool operator==(const UploadItem&) const = default;
};

// Texts the queue writes into items, shown to the user as they are.
namespace UploadText {
inline constexpr std::string_view serverFailed = "сервер не смог обработать урок";
inline constexpr std::string_view noAudio = "в записи нет ни одного фрагмента звука";
} // namespace UploadText

// The root of uploads.json.
struct UploadStore {
    std::map<std::string, UploadItem> items; // by recording id; never removed
    std::optional<WallTime> enrollSince;
    std::set<std::string> ignored;

    Json typedJson() const;
    // Throws JsonError as UploadItem::fromTypedJson does.
    static UploadStore fromTypedJson(const Json& value);
    // Sorted keys, two-space indent, a final line feed.
    std::string encoded() const;

    bool operator==(const UploadStore&) const = default;
};

} // namespace morvaglint::app
