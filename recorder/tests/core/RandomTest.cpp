// Identifiers as recordings, devices and file names carry them.
#include "recorder/core/Random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace morvaglint::recorder;

TEST(Random, UUIDsAreVersion4InEitherCaseAndFresh) {
    // Each of 200 rounds makes one uppercase and one lowercase identifier. The regexes fix the
    // version digit at 4 and the variant at 8 to B. 400 set entries mean none repeated, even
    // across cases.
    const std::regex upper("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    const std::regex lower("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = newUUID(), l = newLowercaseUUID();
        EXPECT_TRUE(std::regex_match(u, upper)) << u;
        EXPECT_TRUE(std::regex_match(l, lower)) << l;
        seen.insert(u);
        seen.insert(l);
    }
    EXPECT_EQ(seen.size(), 400u);
}
