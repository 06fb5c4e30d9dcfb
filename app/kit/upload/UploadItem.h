#pragma once
// One recording's upload state, what the views make of it, and the queue's state file.
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"
#include "app/kit/service/ServerAPI.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace morvaglint::app {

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
    std::set<std::string> sent; // "<track>/<seq>/<sha256>" of every chunk the service accepted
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
