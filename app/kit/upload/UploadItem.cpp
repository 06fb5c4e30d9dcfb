/*
 * Converts one recording's upload state and the whole queue store to and from the state file's
 * JSON, and derives what the views show from an item's fields. Decoding goes through Reader, which
 * wraps one JSON object with a context label: required members throw JsonError naming that label
 * and key, while optional members yield nullopt when absent but still throw when present with the
 * wrong type. Encoding writes optionals through put, which leaves unset ones out, so a saved item
 * reads back with the same optionals unset. ChunkIDs::own gives the copy-on-write chunk set its
 * private copy before a change.
 */
#include "app/kit/upload/UploadItem.h"

#include "app/kit/support/Json.h"

#include <algorithm>
#include <atomic>

namespace morvaglint::app {

namespace {

// The decoder's member readers: a missing optional is fine, a mistyped one makes the file unreadable.
class Reader {
public:
    // Only a reference to the object is kept, so the Json must outlive the reader.
    Reader(const Json& object, std::string context) : object_(object), context_(std::move(context)) {
        if (!object_.is_object()) throw JsonError(context_ + ": not an object");
    }

    // A member present with a JSON null still yields a pointer here, so the typed readers then
    // report it as mistyped rather than absent.
    const Json* optional(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    const Json& required(const char* key) const {
        const Json* value = optional(key);
        if (!value) throw JsonError(context_ + ": no \"" + key + "\"");
        return *value;
    }
    [[noreturn]] void mistyped(const char* key) const {
        throw JsonError(context_ + ": \"" + key + "\" has the wrong type");
    }

    std::string text(const Json& value, const char* key) const {
        if (!value.is_string()) mistyped(key);
        return value.get<std::string>();
    }
    bool boolean(const Json& value, const char* key) const {
        if (!value.is_boolean()) mistyped(key);
        return value.get<bool>();
    }
    int64_t integer(const Json& value, const char* key) const {
        auto number = jsonInteger(&value);
        if (!number) mistyped(key);
        return *number;
    }
    double number(const Json& value, const char* key) const {
        auto number = jsonNumber(&value);
        if (!number) mistyped(key);
        return *number;
    }
    // A non-string and an unparseable string both report "is not a date", not a wrong type.
    WallTime date(const Json& value, const char* key) const {
        auto time = value.is_string() ? ISO::date(value.get<std::string>()) : std::nullopt;
        if (!time) throw JsonError(context_ + ": \"" + key + "\" is not a date");
        return *time;
    }
    // Duplicate entries collapse, so ["a","a"] gives one id; any non-string entry makes the whole
    // member mistyped under the array's key.
    std::set<std::string> texts(const Json& value, const char* key) const {
        if (!value.is_array()) mistyped(key);
        std::set<std::string> out;
        for (const Json& entry : value)
            out.insert(text(entry, key));
        return out;
    }

    std::string text(const char* key) const { return text(required(key), key); }
    bool boolean(const char* key) const { return boolean(required(key), key); }
    int64_t integer(const char* key) const { return integer(required(key), key); }
    WallTime date(const char* key) const { return date(required(key), key); }

    std::optional<std::string> optionalText(const char* key) const {
        const Json* value = optional(key);
        return value ? std::optional(text(*value, key)) : std::nullopt;
    }
    std::optional<bool> optionalBool(const char* key) const {
        const Json* value = optional(key);
        return value ? std::optional(boolean(*value, key)) : std::nullopt;
    }
    std::optional<double> optionalNumber(const char* key) const {
        const Json* value = optional(key);
        return value ? std::optional(number(*value, key)) : std::nullopt;
    }
    std::optional<WallTime> optionalDate(const char* key) const {
        const Json* value = optional(key);
        return value ? std::optional(date(*value, key)) : std::nullopt;
    }

private:
    const Json& object_;
    std::string context_;
};

// Each put writes nothing for an unset optional, so the key is missing and the matching optional
// reader returns nullopt again.
void put(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}
void put(Json& object, const char* key, const std::optional<bool>& value) {
    if (value) object[key] = *value;
}
void put(Json& object, const char* key, const std::optional<double>& value) {
    if (value) object[key] = *value;
}
void put(Json& object, const char* key, const std::optional<WallTime>& value) {
    if (value) object[key] = ISO::wholeSeconds(*value);
}

// The set iterates in sorted order, so the array is sorted and has no repeats.
Json textArray(const std::set<std::string>& texts) {
    Json array = Json::array();
    for (const auto& text : texts)
        array.push_back(text);
    return array;
}

} // namespace

const ChunkIDs::Set ChunkIDs::empty_;

// With a sole holder the set is changed in place; when it is shared or null, this copy takes a
// fresh set built from ids(), the empty set for null. E.g. a and b share {x}: a.insert("y") sees
// use_count 2, gives a {x,y}, and b keeps {x}.
ChunkIDs::Set& ChunkIDs::own() {
    if (ids_ && ids_.use_count() == 1) {
        // A copy on another thread may have let go of it just now: its reads come before this change.
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
        ids_ = std::make_shared<Set>(ids());
    }
    return *ids_;
}

// MARK: derived views

UploadItem::Phase UploadItem::phase() const {
    // On a discarded item a failure is the service's lasting refusal to delete it.
    if (discardedAt) return Phase::discarded(discardConfirmed == true, failure);
    if (skipped) return Phase::skipped(*skipped);
    if (failure) return Phase::failed(*failure);
    if (lessonStatus) {
        const std::string& status = *lessonStatus;
        // With confirmVia set this status matches no later word either, so the item falls through
        // to the serverComplete or uploading cases below; unknown status words fall through the
        // same way.
        if (status == "not_a_lesson" && !confirmVia)
            return Phase::notALesson(lessonCheck ? lessonCheck->reason : std::nullopt);
        if (status == "ready") return Phase::ready();
        if (status == "failed") return Phase::failed(std::string(UploadText::serverFailed));
        if (status == "needs_decision") return Phase::needsDecision();
        if (status == "queued" || status == "processing") return Phase::processing(status);
    }
    if (serverComplete) return Phase::processing("queued");
    // Once created, an item with total 0 shows uploading 0 of 0 instead of waiting.
    if (total == 0 && !created) return Phase::waiting();
    return Phase::uploading(uploadedCount(), total);
}

// A discarded item settles on a confirmed deletion or on a lasting refusal stored in failure.
bool UploadItem::isSettled() const {
    if (discardedAt) return discardConfirmed == true || failure.has_value();
    // A pending confirmation keeps even a skipped or failed item unsettled until it has been sent.
    if (confirmVia && confirmSent != true) return false;
    if (skipped || failure) return true;
    if (!lessonStatus) return false;
    if (*lessonStatus == "ready" || *lessonStatus == "failed") return true;
    if (*lessonStatus == "not_a_lesson") return !confirmVia;
    // "queued", "processing", "needs_decision" and unknown words keep the item unsettled.
    return false;
}

// After the final chunk, the count follows what the service reports missing, clamped at zero:
// total 10 with 3 missing gives 7, with 12 missing gives 0.
int64_t UploadItem::uploadedCount() const {
    if (serverComplete) return total;
    if (finalSent) return std::max<int64_t>(total - missingOnServer, 0);
    // Before that it counts accepted ids, capped at total: 12 ids with total 10 gives 10.
    return std::min<int64_t>(static_cast<int64_t>(sent.size()), total);
}

// MARK: the state file

Json UploadItem::typedJson() const {
    Json out = Json::object();
    out["recordingID"] = recordingID;
    out["dir"] = dir;
    out["enqueuedAt"] = ISO::wholeSeconds(enqueuedAt);
    put(out, "startedAt", startedAt);
    put(out, "durationS", durationS);
    out["created"] = created;
    out["sent"] = textArray(sent.ids());
    out["total"] = total;
    out["final"] = final;
    out["finalSent"] = finalSent;
    out["serverComplete"] = serverComplete;
    out["missingOnServer"] = missingOnServer;
    put(out, "lessonID", lessonID);
    put(out, "lessonURL", lessonURL);
    put(out, "lessonStatus", lessonStatus);
    put(out, "jobStatus", jobStatus);
    put(out, "lastPolled", lastPolled);
    out["readyNotified"] = readyNotified;
    put(out, "failure", failure);
    put(out, "lastError", lastError);
    put(out, "skipped", skipped);
    put(out, "discardedAt", discardedAt);
    put(out, "discardConfirmed", discardConfirmed);
    // The check is stored as its own nested object and read back under the "lessonCheck" label.
    if (lessonCheck) out["lessonCheck"] = lessonCheck->typedJson();
    put(out, "lessonCheckPolled", lessonCheckPolled);
    put(out, "confirmVia", confirmVia);
    put(out, "confirmSent", confirmSent);
    return out;
}

// Members are read in this order and the first missing or mistyped one throws; members never
// looked up are ignored.
UploadItem UploadItem::fromTypedJson(const Json& value) {
    Reader read(value, "item");
    UploadItem item(read.text("recordingID"), read.text("dir"), read.date("enqueuedAt"));
    item.startedAt = read.optionalDate("startedAt");
    item.durationS = read.optionalNumber("durationS");
    item.created = read.boolean("created");
    // The std::set converts implicitly to ChunkIDs, so an empty array leaves no shared set behind.
    item.sent = read.texts(read.required("sent"), "sent");
    item.total = read.integer("total");
    item.final = read.boolean("final");
    item.finalSent = read.boolean("finalSent");
    item.serverComplete = read.boolean("serverComplete");
    item.missingOnServer = read.integer("missingOnServer");
    item.lessonID = read.optionalText("lessonID");
    item.lessonURL = read.optionalText("lessonURL");
    item.lessonStatus = read.optionalText("lessonStatus");
    item.jobStatus = read.optionalText("jobStatus");
    item.lastPolled = read.optionalDate("lastPolled");
    item.readyNotified = read.boolean("readyNotified");
    item.failure = read.optionalText("failure");
    item.lastError = read.optionalText("lastError");
    item.skipped = read.optionalText("skipped");
    item.discardedAt = read.optionalDate("discardedAt");
    item.discardConfirmed = read.optionalBool("discardConfirmed");
    if (const Json* check = read.optional("lessonCheck")) {
        // Only "state" is required inside the check; errors name "lessonCheck" instead of "item".
        Reader checkReader(*check, "lessonCheck");
        item.lessonCheck = ServerAPI::LessonCheck{checkReader.text("state"), checkReader.optionalText("reason"),
                                                  checkReader.optionalNumber("confidence"),
                                                  checkReader.optionalNumber("autoStopS")};
    }
    item.lessonCheckPolled = read.optionalDate("lessonCheckPolled");
    item.confirmVia = read.optionalText("confirmVia");
    item.confirmSent = read.optionalBool("confirmSent");
    return item;
}

Json UploadStore::typedJson() const {
    Json out = Json::object();
    if (enrollSince) out["enrollSince"] = ISO::wholeSeconds(*enrollSince);
    out["ignored"] = textArray(ignored);
    Json all = Json::object();
    // Items are keyed by the map key, not by the item's own recordingID.
    for (const auto& [id, item] : items)
        all[id] = item.typedJson();
    out["items"] = std::move(all);
    return out;
}

UploadStore UploadStore::fromTypedJson(const Json& value) {
    Reader read(value, "store");
    UploadStore store;
    store.enrollSince = read.optionalDate("enrollSince");
    store.ignored = read.texts(read.required("ignored"), "ignored");
    const Json& items = read.required("items");
    if (!items.is_object()) read.mistyped("items");
    // The key is kept as given and not compared with the decoded recordingID; one bad item makes
    // the whole store throw.
    for (const auto& [id, entry] : items.items()) {
        UploadItem item = UploadItem::fromTypedJson(entry);
        store.items.insert_or_assign(id, std::move(item));
    }
    return store;
}

std::string UploadStore::encoded() const {
    // The two-space indent and the final line feed come from here.
    return typedJson().dump(2) + "\n";
}

} // namespace morvaglint::app
