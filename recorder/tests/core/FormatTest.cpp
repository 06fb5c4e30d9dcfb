#include "recorder/core/Format.h"
#include "recorder/core/Json.h"
#include "recorder/core/Sha256.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace morvaglint::recorder;

TEST(FormatDouble, ShortestRoundTripText) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"}, {30.0, "30.0"}, {61.25, "61.25"}, {2.1e-05, "2.1e-05"}, {44100.0, "44100.0"},
        {0.06, "0.06"}, {0.0500001, "0.0500001"}, {-3.5, "-3.5"}, {1e-06, "1e-06"}, {0.0001, "0.0001"},
        {9.9999995, "9.9999995"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (auto [x, text] : cases) EXPECT_EQ(formatDouble(x), text) << x;
}

TEST(Secs, RoundsToSixDecimalsHalfAwayFromZero) {
    const std::pair<double, double> cases[] = {
        {1.2345675, 1.234568}, {-0.0000005, -0.000001}, {30.0000004, 30.0}, {30.0, 30.0}, {12.3456785, 12.345679}};
    for (auto [x, want] : cases) EXPECT_EQ(secs(x), want) << formatDouble(x);
}

TEST(Round1, OneDecimalAndNonFiniteFloor) {
    EXPECT_EQ(round1(-23.456), -23.5);
    EXPECT_EQ(round1(12.04), 12.0);
    EXPECT_EQ(round1(-std::numeric_limits<double>::infinity()), -120);
    EXPECT_EQ(round1(std::nan("")), -120);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 h;
    h.update("ab");
    h.update("c");
    EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(JsonConventions, SortedKeysSlashesAndNonFinite) {
    Json v{{"z", 1}, {"a", "x/y"}, {"m", 30.0}};
    EXPECT_EQ(dumpCompact(v), R"({"a":"x/y","m":30.0,"z":1})");
    EXPECT_EQ(dumpPretty(Json{{"a", 1}}), "{\n  \"a\": 1\n}\n");
    EXPECT_THROW(dumpCompact(Json{{"a", Json::array({std::nan("")})}}), JsonError);
    EXPECT_THROW(dumpCompact(Json(std::string("\xff"))), JsonError);
}

TEST(JsonConventions, TolerantReadersTreatWrongTypesAsMissing) {
    Json v{{"s", "x"}, {"n", 2.5}, {"i", 3}, {"b", true}};
    EXPECT_EQ(jsonString(v, "s"), "x");
    EXPECT_EQ(jsonString(v, "n"), std::nullopt);
    EXPECT_EQ(jsonNumber(v, "i"), 3.0);
    EXPECT_EQ(jsonInteger(v, "n"), std::nullopt);
    EXPECT_EQ(jsonBool(v, "b"), true);
    EXPECT_EQ(jsonString(Json::array(), "s"), std::nullopt);
}
