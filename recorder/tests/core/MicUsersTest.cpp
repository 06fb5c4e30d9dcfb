/*
 * Tests how one microphone user is turned into JSON and how MicUsage::users filters a list of
 * users. The responsible keys are written only when a responsible pid is set and differs from the
 * user's own pid. The filter keeps capturing users whose pid and bundle are not excluded and keeps
 * their input order.
 */
#include "recorder/core/MicUsers.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;

TEST(MicUser, JsonWritesResponsibleKeysOnlyForAnotherProcess) {
    struct Case {
        MicUser user;
        const char* json;
    };
    const Case cases[] = {
        {{42, "us.zoom.xos", true, false, std::nullopt, std::nullopt}, R"({"bundle_id":"us.zoom.xos","pid":42})"},
        {{42, std::nullopt, true, true, std::nullopt, "x"}, R"({"bundle_id":null,"pid":42})"},
        {{42, "a", true, false, 42, "a"}, R"({"bundle_id":"a","pid":42})"},
        {{42, "helper", true, false, 7, std::nullopt},
         R"({"bundle_id":"helper","pid":42,"responsible_bundle_id":null,"responsible_pid":7})"},
        {{0, std::nullopt, false, false, 7, "org.chromium"},
         R"({"bundle_id":null,"pid":0,"responsible_bundle_id":"org.chromium","responsible_pid":7})"},
    };
    for (const Case& c : cases) EXPECT_EQ(dumpCompact(c.user.json()), c.json);
}

TEST(MicUsage, KeepsCapturingUsersThatAreNotExcluded) {
    const std::string self = MicUsage::recorderBundleID;
    const std::vector<MicUser> all{
        {10, "org.telegram", true, false, std::nullopt, std::nullopt},  // kept
        {11, "org.player", false, true, std::nullopt, std::nullopt},    // not capturing
        {12, self, true, false, std::nullopt, std::nullopt},            // excluded bundle
        {13, std::nullopt, true, false, std::nullopt, std::nullopt},    // no bundle: kept
        {99, "org.other", true, false, std::nullopt, std::nullopt},     // excluded pid
        {14, "helper", true, false, 20, self},                          // responsible bundle not tested: kept
        {15, std::nullopt, false, false, std::nullopt, std::nullopt},   // not capturing
        {9, "us.zoom.xos", true, true, std::nullopt, std::nullopt},     // kept, order follows input
    };
    std::vector<int32_t> pids;
    for (const MicUser& u : MicUsage::users(all, {99}, {self})) pids.push_back(u.pid);
    // Kept are 10, a capturing user without a bundle (13), 14 despite its excluded responsible
    // bundle, and 9 last as in the input.
    EXPECT_EQ(pids, (std::vector<int32_t>{10, 13, 14, 9}));

    EXPECT_TRUE(MicUsage::users({}, {99}, {self}).empty());
    // With nothing excluded, only the two users that are not capturing drop out, leaving 6.
    EXPECT_EQ(MicUsage::users(all, {}, {}).size(), 6u);
}
