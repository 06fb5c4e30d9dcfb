/*
 * Checks AppLog end to end. Nothing is kept until configure names a folder, and app.log appears
 * only at the first write. Each line is a UTC timestamp with milliseconds, one space, then the
 * message. Echo copies lines to standard error whether or not a folder is set. configure moves a
 * log over 2,000,000 bytes to app.log.1. Lines written from many threads stay whole, a folder that
 * cannot be made drops lines without a throw, and control, bidi and invalid bytes are escaped so
 * each message stays on one visible line.
 */
#include "app/kit/support/Log.h"

#include "app/kit/support/FileIO.h"
#include "kit/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

using namespace morvaglint::app;
using morvaglint::app::test::TempDir;

namespace {

// Splits the whole file into lines with the newline removed; a missing or unreadable file reads as
// empty and so gives no lines.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::istringstream in(FileIO::readFile(file).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

} // namespace

// The line logged before configure must be dropped, not buffered: only the two later messages may
// appear.
TEST(AppLog, WritesTimeStampedLinesOnlyAfterConfigure) {
    TempDir dir;
    AppLog log;
    log.log("upload: before");
    log.configure(dir / "app");
    EXPECT_EQ(log.url(), dir / "app/app.log");
    // configure alone must not create the file; it appears with the first line written.
    EXPECT_FALSE(std::filesystem::exists(dir / "app/app.log"));
    log.log("upload: one");
    log.log("poll: two");
    auto got = lines(dir / "app/app.log");
    ASSERT_EQ(got.size(), 2u);
    // A four-digit year, month and day, T, hours, minutes, seconds, three digits of milliseconds,
    // Z, one space, then the message, with nothing before or after.
    std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (upload: one|poll: two))");
    for (const auto& line : got) EXPECT_TRUE(std::regex_match(line, form)) << line;
    // Lines keep the order of the calls: the second message is the last line.
    EXPECT_TRUE(got[1].ends_with(" poll: two"));
}

TEST(AppLog, EchoCopiesLinesToStandardErrorEvenBeforeConfigure) {
    AppLog log;
    log.setEcho(true);
    testing::internal::CaptureStderr();
    log.log("recorder: hello");
    log.setEcho(false);
    log.log("recorder: quiet");
    std::string err = testing::internal::GetCapturedStderr();
    // The match covers all captured text, so the line logged after setEcho(false) must be absent
    // and the one echoed line must end in a single newline.
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\S+Z recorder: hello\n)"))) << err;
}

// The boundary: exactly 2,000,000 bytes stays in place, while 2,000,001 replaces the 16-byte
// "older generation" in app.log.1. The move happens in configure, before any line is logged.
TEST(AppLog, RotatesOnlyAboveTheLimit) {
    struct Case { std::uintmax_t size; bool rotated; };
    for (const Case& c : {Case{2'000'000, false}, Case{2'000'001, true}}) {
        TempDir dir;
        const std::string big(c.size, 'x');
        FileIO::atomicWrite(big, dir / "app.log");
        FileIO::atomicWrite("older generation", dir / "app.log.1");
        AppLog log;
        log.configure(dir.path());
        EXPECT_EQ(std::filesystem::exists(dir / "app.log"), !c.rotated) << c.size;
        EXPECT_EQ(std::filesystem::file_size(dir / "app.log.1"), c.rotated ? c.size : 16u) << c.size;
        log.log("after");
        // After a rotation app.log holds only the new line, so it is smaller than the old size;
        // without one the line is appended and the file grows past it.
        EXPECT_EQ(std::filesystem::file_size(dir / "app.log") > c.size, !c.rotated) << c.size;
    }
}

// 8 threads of 200 lines give 1600. Every line must match the form in full, so a line cut or
// joined by another thread fails the check.
TEST(AppLog, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    AppLog log;
    log.configure(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    auto got = lines(dir / "app.log");
    ASSERT_EQ(got.size(), 1600u);
    std::regex form(R"(\S+Z thread \d line \d+)");
    for (const auto& line : got) ASSERT_TRUE(std::regex_match(line, form)) << line;
}

// The folder cannot be created below a regular file. log must neither throw nor touch that file.
TEST(AppLog, FailuresAreSilent) {
    TempDir dir;
    FileIO::atomicWrite("a file, not a folder", dir / "blocked");
    AppLog log;
    log.configure(dir / "blocked/app");
    log.log("lost, silently");
    EXPECT_EQ(FileIO::readFile(dir / "blocked"), "a file, not a folder");
}

TEST(AppLog, OutsideTextStaysOnOneVisibleLine) {
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"plain text and letters", "upload: урок ü 日本 \\ \"q\"", "upload: урок ü 日本 \\ \"q\""},
        {"a forged line", "needs attention: x\n2026-01-01T00:00:00Z upload: FORGED",
         "needs attention: x\\n2026-01-01T00:00:00Z upload: FORGED"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"ANSI colour and NUL", "\x1b[31mred\x1b[0m" + std::string(1, '\0') + "end", "\\x1B[31mred\\x1B[0m\\x00end"},
        {"DEL and a C1 control", "a\x7f" "b\xc2\x9b" "c", "a\\x7Fb\\u009Bc"},
        {"a right-to-left override", "file\u202Egpj.exe", "file\\u202Egpj.exe"},
        {"bidi isolates and marks", "\u2066x\u2069\u200F\u061C", "\\u2066x\\u2069\\u200F\\u061C"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"invalid UTF-8", "ok\xff\xc3(\xe2\x82", "ok\\xFF\\xC3(\\xE2\\x82"},
        {"an overlong encoding of a line break", "a\xc0\x8a" "b", "a\\xC0\\x8Ab"},
    };
    TempDir dir;
    AppLog log;
    log.configure(dir.path());
    for (const auto& c : cases)
        log.log(c.message);
    auto got = lines(dir / "app.log");
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string line = got[i];
        // The timestamp holds no space, so the text after the first space is the message, spaces
        // included.
        EXPECT_EQ(line.substr(line.find(' ') + 1), cases[i].written) << cases[i].name;
    }
}
