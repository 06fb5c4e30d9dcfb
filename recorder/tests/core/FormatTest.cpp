/*
 * Checks the core text-formatting helpers, a SHA-256 digest, the JSON writing and reading rules,
 * and the quick JSON-object syntax check against the full parser. Most tests are case tables run
 * through one helper each. The last test compares the syntax check with the parser on fixed lines,
 * then on 50000 randomly edited copies of those lines and of sample journal lines.
 */
#include "recorder/core/Format.h"
#include "recorder/core/Json.h"
#include "recorder/core/Sha256.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace morvaglint::recorder;

// Each number gets the shortest text that reads back to the same double. Whole numbers keep ".0",
// small values switch to exponent form with two exponent digits (2.1e-05), and 0.0001 stays in
// fixed form. 0.1 + 0.2 needs all 17 digits.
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

// One decimal is kept, so -23.456 becomes -23.5 and 12.04 becomes 12.0. Both -infinity and NaN map
// to the same floor of -120.
TEST(Round1, OneDecimalAndNonFiniteFloor) {
    EXPECT_EQ(round1(-23.456), -23.5);
    EXPECT_EQ(round1(12.04), 12.0);
    EXPECT_EQ(round1(-std::numeric_limits<double>::infinity()), -120);
    EXPECT_EQ(round1(std::nan("")), -120);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Feeding the input in two update calls must give the digest expected for the whole input,
    // which checks buffering across calls.
    Sha256 h;
    h.update("ab");
    h.update("c");
    EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(JsonConventions, SortedKeysSlashesAndNonFinite) {
    // Keys come out sorted (a, m, z) whatever order they were given in, the slash is not escaped,
    // and 30.0 keeps its decimal. Pretty output uses a two-space indent and ends with a newline.
    Json v{{"z", 1}, {"a", "x/y"}, {"m", 30.0}};
    EXPECT_EQ(dumpCompact(v), R"({"a":"x/y","m":30.0,"z":1})");
    EXPECT_EQ(dumpPretty(Json{{"a", 1}}), "{\n  \"a\": 1\n}\n");
    // A NaN nested inside an array and an invalid byte string both throw JsonError instead of
    // producing text.
    EXPECT_THROW(dumpCompact(Json{{"a", Json::array({std::nan("")})}}), JsonError);
    EXPECT_THROW(dumpCompact(Json(std::string("\xff"))), JsonError);
}

TEST(JsonConventions, TolerantReadersTreatWrongTypesAsMissing) {
    // Each reader returns nullopt when the key holds the wrong type. The integer 3 still reads as
    // the number 3.0, but 2.5 is not an integer, and a non-object such as an array yields nullopt.
    Json v{{"s", "x"}, {"n", 2.5}, {"i", 3}, {"b", true}};
    EXPECT_EQ(jsonString(v, "s"), "x");
    EXPECT_EQ(jsonString(v, "n"), std::nullopt);
    EXPECT_EQ(jsonNumber(v, "i"), 3.0);
    EXPECT_EQ(jsonInteger(v, "n"), std::nullopt);
    EXPECT_EQ(jsonBool(v, "b"), true);
    EXPECT_EQ(jsonString(Json::array(), "s"), std::nullopt);
}

// The check that spares the parser its costly refusals must agree with it on every line: one it calls no
// object that the parser reads as one would lose a journal's event.
TEST(JsonSyntaxCheck, AgreesWithTheParserOnWhatIsAnObject) {
    using namespace std::string_literals;
    // With exceptions off, a failed parse returns a discarded value, so only a value that is not
    // discarded and is an object counts.
    auto parsesToObject = [](const std::string& text) {
        const Json value = Json::parse(text, nullptr, false);
        return !value.is_discarded() && value.is_object();
    };
    // The "s" suffix builds std::string values that keep their embedded null bytes, which a plain
    // literal would cut at the first null.
    const std::vector<std::string> cases = {
        "{}", " \t{ }\r", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF{}", " \xEF\xBB\xBF{}", "{}\0junk"s, "{\"a\":1}\0x"s,
        "{\"a\":1}x", "{}}", "{x}", "{x", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\" : 1 , \"b\" : [ ] }",
        "[]", "1", "\"s\"", "null", "", "   ", "{\"a\":[1,2,{\"b\":null}]}", "{\"a\":[1,]}", "{\"a\":[,1]}",
        "{\"a\":[}", "{\"a\":tru}", "{\"a\":true}", "{\"a\":false,\"b\":nul}", "{\"a\":truex}", "{\"a\":-}",
        "{\"a\":-0}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":1.5e}", "{\"a\":1.5e+}", "{\"a\":1E+2}",
        "{\"a\":1e400}", "{\"a\":-1e400}", "{\"a\":1e-400}", "{\"a\":1e308}", "{\"a\":18446744073709551616}",
        "{\"a\":" + std::string(400, '9') + "}", "{\"a\":" + std::string(299, '9') + "}",
        "{\"a\":\"\\u00e9\\/\\b\\f\\n\\r\\t\\\"\\\\\"}", "{\"a\":\"\\ud83d\\ude00\"}", "{\"a\":\"\\ud83d\"}",
        "{\"a\":\"\\ude00\"}", "{\"a\":\"\\ud83dx\"}", "{\"a\":\"\\ud83d\\u0041\"}", "{\"a\":\"\\x\"}",
        "{\"a\":\"\\u12\"}", "{\"a\":\"\\u12G4\"}", "{\"a\":\"\\u0000\"}", "{\"a\":\"\t\"}", "{\"a\":\"\x7f\"}",
        "{\"\0\":1}"s, "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xC0\x80\"}", "{\"a\":\"\xC3\"}", "{\"a\":\"\xED\xA0\x80\"}",
        "{\"a\":\"\xED\x9F\xBF\"}", "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xF4\x8F\xBF\xBF\"}",
        "{\"a\":\"\xF0\x9F\x98\x80\"}", "{\"a\":\"\xF0\x8F\x80\x80\"}", "{\"a\":\"\xE0\x80\x80\"}",
        "{\"a\":\"\xE0\xA0\x80\"}", "{\"a\":\"\xF5\x80\x80\x80\"}", "{\"a\":\"\x80\"}", "{\"a\":\"é\"}", "{\"a\":1}{}",
        "{\"a\":\"unterminated}", "{\"a\":[[[[[[]]]]]]}", "{\"a\":[[[[[[]]]]]}", "{/*c*/}", "{\"a\":1}\n",
    };
    for (const std::string& text : cases) EXPECT_EQ(mayBeJSONObject(text), parsesToObject(text)) << text;

    // Lines the recorder writes, and those above, each changed a few bytes at random.
    std::vector<std::string> seeds = cases;
    seeds.push_back(R"({"ev":"start","meta":{"app_build":null,"language":"en","sample_rate":48000,"tracks":["local_mic"]},"t":0})");
    seeds.push_back(R"({"bytes":12846,"ev":"chunk","seq":0,"sha256":"b3ea91cc","t_end":3.0,"t_start":-0.5e-3,"track":"local_mic"})");
    seeds.push_back(R"({"ev":"hb","t":7.0,"wall":"2024-05-01T10:21:40.000Z","x":"\u00e9\ud83d\ude00"})");
    const std::string alphabet = "{}[]\",:\\/0123456789.eE+-tfnulrbu \t\r\x00\xC3\xA9\xED\xA0\xF4\x8F\x80\xEF\xBB\xBF"s;
    // The fixed seed makes every run draw the same edits, so any failure can be repeated.
    std::mt19937 random(20261216);
    // Draws uniformly from 0 to n-1 and needs n above zero. Both callers ensure this: the seeds
    // are never empty, and positions are drawn from size() + 1.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    for (int round = 0; round < 50000; ++round) {
        std::string text = seeds[pick(seeds.size())];
        for (size_t edits = 1 + pick(3); edits > 0; --edits) {
            // The position may equal the text length, so an insert can append there, while erase
            // and replace skip that position.
            const size_t at = pick(text.size() + 1);
            const char byte = alphabet[pick(alphabet.size())];
            switch (pick(3)) {
            case 0: text.insert(at, 1, byte); break;
            case 1: if (at < text.size()) text.erase(at, 1); break;
            default: if (at < text.size()) text[at] = byte; break;
            }
        }
        // ASSERT stops at the first disagreement instead of flooding the log, and PrintToString
        // shows the raw bytes escaped.
        ASSERT_EQ(mayBeJSONObject(text), parsesToObject(text)) << ::testing::PrintToString(text);
    }
}
