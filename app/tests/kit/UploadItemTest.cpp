/*
 * Checks UploadItem's derived views, UploadStore's JSON form and ChunkIDs' copy behaviour against
 * tables of cases. Each row starts from a fresh item, store or set and applies one change through
 * a lambda. It then compares the result with the expected phase and settlement, readability, or
 * contents. Rows set fields that several rules could match, so a rule checked in the wrong order
 * shows up as a wrong phase.
 */
#include "app/kit/upload/UploadItem.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using Phase = UploadItem::Phase;

namespace {

// A whole-second instant, so values that come back truncated to the second can still be compared
// for exact equality.
const WallTime t0 = *ISO::date("2026-03-02T10:00:00Z");

// Every row starts from the same untouched item, so a row's own changes are the only difference
// and nothing carries over from one row to the next.
UploadItem fresh() { return UploadItem("00000000-0000-4000-8000-000000000001", "/data/recordings/x", t0); }

} // namespace

TEST(UploadItem, PhaseAndSettlementFollowTheFirstMatchingRule) {
    struct Case {
        const char* name;
        std::function<void(UploadItem&)> set;
        Phase phase;
        bool settled;
    };
    // Rows run roughly in order of precedence: discard, then skip, then failure, then the lesson
    // status word, and finally upload progress as the fallback.
    const std::vector<Case> cases = {
        {"new", [](UploadItem&) {}, Phase::waiting(), false},
        {"created, nothing listed", [](UploadItem& i) { i.created = true; }, Phase::uploading(0, 0), false},
        {"renumbered: more sent than listed",
         [](UploadItem& i) {
             i.created = true;
             i.total = 5;
             // Seven ids sent against a total of five: the expected uploading(5, 5) shows the sent
             // count is capped at the total.
             for (int n = 0; n < 7; ++n) i.sent.insert("local_mic/" + std::to_string(n) + "/x");
         },
         Phase::uploading(5, 5), false},
        {"final sent, service misses more than listed",
         [](UploadItem& i) {
             i.created = i.finalSent = true;
             i.total = 10;
             // The service reports 12 missing of 10 listed: the count is clamped at zero, giving
             // uploading(0, 10), not a negative figure.
             i.missingOnServer = 12;
         },
         Phase::uploading(0, 10), false},
        {"discarded wins over everything, unconfirmed",
         [](UploadItem& i) {
             i.discardedAt = t0;
             i.lastError = "offline";
             // The error and a ready status are set alongside to show that discardedAt outranks
             // both; without a confirmation the phase carries false and the item stays unsettled.
             i.lessonStatus = "ready";
         },
         Phase::discarded(false), false},
        {"discarded, the service refused the deletion: settled, says why",
         [](UploadItem& i) {
             i.discardedAt = t0;
             // A failure on a discarded item settles it and its text is carried in the discarded
             // phase, while the ready status is still ignored.
             i.failure = "x";
             i.lessonStatus = "ready";
         },
         Phase::discarded(false, "x"), true},
        {"discarded, confirmation false counts as absent",
         [](UploadItem& i) {
             i.discardedAt = t0;
             // An explicit false behaves like an absent confirmation: unconfirmed and not settled.
             i.discardConfirmed = false;
         },
         Phase::discarded(false), false},
        {"discarded and confirmed",
         [](UploadItem& i) {
             i.discardedAt = t0;
             i.discardConfirmed = true;
         },
         Phase::discarded(true), true},
        {"skipped wins over failure and status",
         [](UploadItem& i) {
             i.skipped = "none";
             i.failure = "broken";
             i.lessonStatus = "processing";
         },
         Phase::skipped("none"), true},
        {"failure wins over the status word",
         [](UploadItem& i) {
             i.failure = "broken";
             i.lessonStatus = "ready";
         },
         Phase::failed("broken"), true},
        {"not a lesson, reason from the lesson check",
         [](UploadItem& i) {
             i.lessonStatus = "not_a_lesson";
             // The phase takes its reason from the lesson check's reason field ("music only"), not
             // from its state or confidence.
             i.lessonCheck = ServerAPI::LessonCheck{"suspected", "music only", 0.9, std::nullopt};
         },
         Phase::notALesson("music only"), true},
        {"not a lesson without a check", [](UploadItem& i) { i.lessonStatus = "not_a_lesson"; },
         Phase::notALesson(std::nullopt), true},
        {"not a lesson, confirmed and sent: falls through",
         [](UploadItem& i) {
             i.lessonStatus = "not_a_lesson";
             i.confirmVia = "banner_keep";
             // Once the user's choice has been sent, not_a_lesson no longer matches; with
             // serverComplete the fallback gives processing("queued").
             i.confirmSent = true;
             i.serverComplete = true;
         },
         Phase::processing("queued"), false},
        {"confirmation not yet sent keeps it unsettled",
         [](UploadItem& i) {
             i.lessonStatus = "ready";
             i.confirmVia = "prompt_record";
             // A choice made but not yet sent keeps the item unsettled even though its phase is
             // already ready.
             i.confirmSent = false;
         },
         Phase::ready(), false},
        {"ready", [](UploadItem& i) { i.lessonStatus = "ready"; }, Phase::ready(), true},
        {"service failed: the fixed text, not the item's",
         [](UploadItem& i) { i.lessonStatus = "failed"; }, Phase::failed("сервер не смог обработать урок"), true},
        {"needs decision", [](UploadItem& i) { i.lessonStatus = "needs_decision"; }, Phase::needsDecision(), false},
        {"processing word", [](UploadItem& i) { i.lessonStatus = "processing"; }, Phase::processing("processing"),
         false},
        {"unknown word, complete",
         [](UploadItem& i) {
             i.lessonStatus = "mulling";
             // An unrecognised status word falls back on upload progress; a complete server copy
             // reads as queued.
             i.serverComplete = true;
         },
         Phase::processing("queued"), false},
        {"unknown word, not complete",
         [](UploadItem& i) {
             i.lessonStatus = "mulling";
             i.total = 3;
             // Without serverComplete the same word falls back to uploading, here two of three
             // sent.
             i.sent = {"a", "b"};
         },
         Phase::uploading(2, 3), false},
    };
    for (const auto& c : cases) {
        UploadItem item = fresh();
        c.set(item);
        // The row's name is streamed into each failure so the failing case can be told apart.
        EXPECT_EQ(item.phase(), c.phase) << c.name;
        EXPECT_EQ(item.isSettled(), c.settled) << c.name;
        // Every row, whatever its fields, must give a non-negative upload count.
        EXPECT_GE(item.uploadedCount(), 0) << c.name;
    }
}

TEST(UploadItem, UploadedCount) {
    UploadItem item = fresh();
    item.total = 4;
    item.sent = {"a", "b", "c", "d", "e"};
    // Five ids sent against a total of four counts four.
    EXPECT_EQ(item.uploadedCount(), 4);
    item.finalSent = true;
    item.missingOnServer = 1;
    // Once the final chunk is sent, chunks the service reports missing come off the count: 4 - 1 =
    // 3.
    EXPECT_EQ(item.uploadedCount(), 3);
    item.serverComplete = true;
    // serverComplete outweighs missingOnServer and counts all four again.
    EXPECT_EQ(item.uploadedCount(), 4);
    EXPECT_TRUE(item.serverHasAll());
}

TEST(UploadStore, RoundTripIsSortedPrettyAndToTheWholeSecond) {
    UploadStore store;
    // 250 ms past t0 must be written as t0, since dates are kept to the whole second (checked
    // below).
    store.enrollSince = t0 + std::chrono::milliseconds(250);
    // "a/b" checks that slashes are written unescaped; sorting puts it before "b".
    store.ignored = {"b", "a/b"};
    UploadItem item = fresh();
    // 900 ms past t0 reads back as t0, not as the next second: the fraction is dropped, not
    // rounded.
    item.enqueuedAt = t0 + std::chrono::milliseconds(900);
    item.startedAt = t0;
    item.durationS = 61.5;
    item.sent = {"local_mic/0/abc"};
    item.total = 3;
    item.lessonCheck = ServerAPI::LessonCheck{"unsure", std::nullopt, 0.25, 90.0};
    // An explicit false must survive the round trip, because the decoded item is compared with
    // this one field by field.
    item.discardConfirmed = false;
    item.confirmVia = "app_later";
    store.items[item.recordingID] = item;

    const std::string text = store.encoded();
    // Pretty, sorted at every level, slashes as they are, dates without fractions.
    EXPECT_NE(text.find("{\n  \"enrollSince\": \"2026-03-02T10:00:00Z\",\n  \"ignored\": [\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"a/b\""), std::string::npos);
    EXPECT_NE(text.find("\"enqueuedAt\": \"2026-03-02T10:00:00Z\""), std::string::npos);
    // Keys are sorted inside an item as well as at the top level.
    EXPECT_LT(text.find("\"confirmVia\""), text.find("\"created\""));
    EXPECT_EQ(text.find("lessonURL"), std::string::npos) << "absent optionals are left out";
    EXPECT_EQ(text.find("null"), std::string::npos);

    UploadStore back = UploadStore::fromTypedJson(*parseJson(text));
    UploadItem expected = item;
    // The expected item is the original with its enqueue time cut to the second; every other field
    // must come back unchanged.
    expected.enqueuedAt = t0;
    EXPECT_EQ(back.items.at(item.recordingID), expected);
    EXPECT_EQ(back.enrollSince, t0);
    EXPECT_EQ(back.ignored, store.ignored);
}

TEST(UploadStore, DecodingRejectsMissingOrMistypedMembersAndIgnoresUnknownOnes) {
    UploadStore store;
    store.items["k"] = fresh();
    // The store's own encoding is the readable baseline, so each row differs from it by exactly
    // one change.
    const Json good = store.typedJson();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"as written", [](Json&) {}, true},
        {"unknown keys", [](Json& j) { j["future"] = 1; j["items"]["k"]["later"] = {1, 2}; }, true},
        {"no enrollSince", [](Json& j) { j.erase("enrollSince"); }, true},
        {"no ignored", [](Json& j) { j.erase("ignored"); }, false},
        {"no items", [](Json& j) { j.erase("items"); }, false},
        {"item lacks readyNotified", [](Json& j) { j["items"]["k"].erase("readyNotified"); }, false},
        {"date that is no date", [](Json& j) { j["items"]["k"]["enqueuedAt"] = "yesterday"; }, false},
        {"optional date that is no date", [](Json& j) { j["items"]["k"]["lastPolled"] = "soon"; }, false},
        {"total not an integer", [](Json& j) { j["items"]["k"]["total"] = 1.5; }, false},
        {"sent with a number", [](Json& j) { j["items"]["k"]["sent"] = {1}; }, false},
        {"optional text of another type", [](Json& j) { j["items"]["k"]["failure"] = false; }, false},
        {"lesson check without state", [](Json& j) { j["items"]["k"]["lessonCheck"] = {{"reason", "x"}}; }, false},
        {"date with fraction and offset", [](Json& j) { j["items"]["k"]["enqueuedAt"] = "2026-03-02T12:00:00.5+02:00"; },
         true},
    };
    for (const auto& c : cases) {
        Json value = good;
        c.change(value);
        bool readable = true;
        // Only a JsonError marks a row unreadable; any other exception escapes and fails the test.
        try {
            UploadStore::fromTypedJson(value);
        } catch (const JsonError&) {
            readable = false;
        }
        EXPECT_EQ(readable, c.readable) << c.name;
    }
}

TEST(ChunkIDs, ACopyChangedNeverChangesTheOneItWasTakenFrom) {
    using Set = ChunkIDs::Set;
    struct Case {
        const char* name;
        std::function<void(ChunkIDs&)> change;
        Set after;
    };
    const std::vector<Case> cases = {
        {"a new id", [](ChunkIDs& ids) { ids.insert("c"); }, {"a", "b", "c"}},
        {"an id it holds", [](ChunkIDs& ids) { ids.insert("a"); }, {"a", "b"}},
        {"one erased", [](ChunkIDs& ids) { ids.erase("a"); }, {"b"}},
        {"cleared", [](ChunkIDs& ids) { ids.clear(); }, {}},
    };
    for (const Case& c : cases) {
        // Each change is applied once to the copy and once to the original, so a copy that still
        // shares storage with its source would show up in either direction.
        for (const bool changeTheCopy : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (changeTheCopy ? ", the copy changed" : ", the original changed"));
            ChunkIDs original{"a", "b"};
            ChunkIDs copy = original;
            c.change(changeTheCopy ? copy : original);
            EXPECT_EQ((changeTheCopy ? copy : original).ids(), c.after);
            // The side left alone must still hold exactly a and b.
            EXPECT_EQ((changeTheCopy ? original : copy).ids(), (Set{"a", "b"}));
            // Equality follows content: re-inserting "a" leaves the two equal, and every other
            // change makes them differ.
            EXPECT_EQ(original == copy, c.after == Set({"a", "b"}));
        }
    }
}
