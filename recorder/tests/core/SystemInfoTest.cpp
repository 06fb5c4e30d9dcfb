/*
 * Checks SystemInfo in two ways. Pure parsing helpers are fed fixed inputs, and the live queries
 * are checked only for shape. The device id file is driven through TempDir folders, covering a
 * fresh file, a reread, invalid or unusable content, concurrent first calls and failures. Each
 * device id test builds its own folder, so no state is shared between cases.
 */
#include "recorder/core/SystemInfo.h"

#include "recorder/core/Storage.h"

#include "HangGuard.h"
#include "TempDir.h"
#include "core/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

using namespace morvaglint::recorder;
namespace fs = std::filesystem;

using morvaglint::recorder::testing::readText;
using morvaglint::recorder::fixtures::TempDir;
using morvaglint::recorder::testing::writeText;
using morvaglint::recorder::fixtures::HangGuard;
using morvaglint::recorder::testing::NotAFile;

namespace {

// Anchored, lowercase-hex-only 8-4-4-4-12 pattern, so an uppercase, braced or padded id fails to
// match.
const std::regex uuidForm("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// Yields 0 when stat fails; otherwise equal inodes before and after a call show the file was kept
// in place rather than written anew under the same name.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(SystemInfo, SystemTextStopsAtNulTrimsAndRepairsUTF8) {
    using namespace std::string_literals;
    // Each pair is raw input bytes and the expected text. Cases with an embedded NUL need the s
    // suffix, because a plain literal converted to std::string would stop at the NUL and never
    // exercise the cut. Blank or empty results, including a leading NUL, give nullopt; the
    // truncated two-byte tail expects two replacement sequences, one per byte.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"ThinkPad X1 Carbon Gen 9\n", "ThinkPad X1 Carbon Gen 9"},
        {"Raspberry Pi 4 Model B Rev 1.4\0"s, "Raspberry Pi 4 Model B Rev 1.4"},
        {"abc\0def"s, "abc"},
        {"Caf\xC3\xA9\n", "Caf\xC3\xA9"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"\0model"s, std::nullopt},
    };
    // Streams the input bytes so a failing case names itself.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(SystemInfo::systemText(bytes), text) << bytes;
}

TEST(SystemInfo, ModelFallsBackToPC) {
    // The first argument wins when present, then the second, and "PC" only when both are absent.
    EXPECT_EQ(SystemInfo::modelFrom("ThinkPad", "Pi"), "ThinkPad");
    EXPECT_EQ(SystemInfo::modelFrom(std::nullopt, "Pi"), "Pi");
    EXPECT_EQ(SystemInfo::modelFrom(std::nullopt, std::nullopt), "PC");
    // Live value, so only non-emptiness can be asserted.
    EXPECT_FALSE(SystemInfo::model().empty());
}

TEST(SystemInfo, OSVersionHasThreeNumbers) {
    struct Case {
        std::optional<std::string> osRelease;
        const char* kernel;
        const char* version;
    };
    // VERSION_ID is read as a whole key, so OTHER_VERSION_ID does not match. Quotes and CRLF are
    // stripped, and parts are parsed as numbers ("22.04" gives 22.4.0). The result is padded or
    // cut to three parts. A non-numeric value such as "rolling" falls back to the kernel's leading
    // numbers ("6.8-rc1" gives 6.8.0), and an empty kernel gives 0.0.0.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "6.1.0-18-amd64", "12.0.0"},
        {"NAME=Ubuntu\nVERSION_ID=\"22.04\"\n", "6.5.0", "22.4.0"},
        {"VERSION_ID='2023.1.1.5'\r\n", "6.5.0", "2023.1.1"},
        {"VERSION_ID=40\n", "6.8.5-301.fc40.x86_64", "40.0.0"},
        {"OTHER_VERSION_ID=9\nID=arch\n", "6.8.2-arch1-1", "6.8.2"},  // no VERSION_ID: the kernel's
        {"VERSION_ID=rolling\n", "6.8-rc1", "6.8.0"},
        {std::nullopt, "5.15.0-91-generic", "5.15.0"},
        {std::nullopt, "", "0.0.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemInfo::osVersionFrom(c.osRelease, c.kernel), c.version);

    const std::string live = SystemInfo::osVersion();
    // Exactly two dots is the only shape rule that holds on any host.
    EXPECT_EQ(std::count(live.begin(), live.end(), '.'), 2) << live;
    ASSERT_TRUE(SystemInfo::osBuild().has_value());
}

TEST(SystemInfo, DefaultDataDir) {
    // Only an absolute first argument is used. A null, empty or relative one falls back to
    // .local/share under the home folder.
    EXPECT_EQ(SystemInfo::defaultDataDirFrom("/x/data", "/home/u"), fs::path("/x/data/Morvaglint"));
    EXPECT_EQ(SystemInfo::defaultDataDirFrom(nullptr, "/home/u"), fs::path("/home/u/.local/share/Morvaglint"));
    EXPECT_EQ(SystemInfo::defaultDataDirFrom("", "/home/u"), fs::path("/home/u/.local/share/Morvaglint"));
    EXPECT_EQ(SystemInfo::defaultDataDirFrom("rel/data", "/home/u"), fs::path("/home/u/.local/share/Morvaglint"));
    // Live result must be absolute whatever the environment holds.
    EXPECT_TRUE(SystemInfo::defaultDataDir().is_absolute());
}

TEST(SystemInfo, FreeBytes) {
    TempDir dir;
    auto free = SystemInfo::freeBytes(dir.path);
    ASSERT_TRUE(free.has_value());
    EXPECT_GE(*free, 0);
    // A missing path yields nullopt rather than throwing.
    EXPECT_FALSE(SystemInfo::freeBytes(dir.path / "missing").has_value());
}

TEST(SystemInfo, DeviceIDForm) {
    const std::pair<const char*, bool> cases[] = {
        {"9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3", true},
        {"9A1E7C2D-3B4F-4A5B-8C6D-7E8F90A1B2C3", false},
        {"9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3\n", false},
        {" 9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3", false},
        {"{9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3}", false},
        {"9a1e7c2d3b4f-4a5b-8c6d-7e8f90a1b2c3", false},
        {"9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2cg", false},
        {"", false},
    };
    // Only the exact lowercase form passes; surrounding whitespace, braces, a missing dash or a
    // non-hex letter all fail.
    for (auto [id, valid] : cases) EXPECT_EQ(SystemInfo::isValidDeviceID(id), valid) << id;
}

TEST(DeviceID, CreatedOnceAsACompactObject) {
    TempDir dir;
    // The a/b parents do not exist yet, so deviceID must create the whole chain.
    const fs::path dataDir = dir.path / "a/b/Morvaglint";
    const std::string id = SystemInfo::deviceID(dataDir);
    EXPECT_TRUE(std::regex_match(id, uuidForm)) << id;
    const fs::path file = dataDir / "device.json";
    EXPECT_EQ(readText(file), R"({"device_id":")" + id + R"("})");
    // 14 bytes of {"device_id":" plus the 36-byte id plus the closing "} make 52, so the file
    // holds no whitespace or newline.
    EXPECT_EQ(fs::file_size(file), 52u);

    // Read back, not rewritten; and nothing else left in the folder.
    const ino_t before = inode(file);
    EXPECT_EQ(SystemInfo::deviceID(dataDir), id);
    // An unchanged inode shows the second call read the file instead of rewriting it.
    EXPECT_EQ(inode(file), before);
    // A single entry means no temporary file was left beside device.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(dataDir), fs::directory_iterator()), 1);
}

TEST(DeviceID, InvalidFilesAreReplaced) {
    const std::string valid = "9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3";
    // Wrong case, wrong type, whitespace, wrong key, non-object, truncated JSON and an empty file
    // each count as invalid.
    const std::string cases[] = {
        R"({"device_id":"9A1E7C2D-3B4F-4A5B-8C6D-7E8F90A1B2C3"})",
        R"({"device_id":42})",
        R"({"device_id":"9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3\n"})",
        R"({"device_id":" 9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3"})",
        R"({"id":"9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3"})",
        R"(["9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3"])",
        R"("9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3")",
        R"({"device_id":"9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3")",
        "",
    };
    for (const std::string& content : cases) {
        SCOPED_TRACE(content);
        TempDir dir;
        writeText(dir.path / "device.json", content);
        const std::string id = SystemInfo::deviceID(dir.path);
        EXPECT_TRUE(std::regex_match(id, uuidForm)) << id;
        // The fresh id must not be the one taken from the rejected content.
        EXPECT_NE(id, valid);
        EXPECT_EQ(readText(dir.path / "device.json"), R"({"device_id":")" + id + R"("})");
    }
}

// What stands at device.json and is no file of ours never holds the caller nor is followed: the id is made
// anew, and the name, never what a link points at, becomes a regular file holding it.
TEST(DeviceID, UnusableFilesAreReplacedWithoutBlockingOrFollowing) {
    HangGuard guard;
    const std::string validFile = R"({"device_id":"9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3"})";
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& outside)> make;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& file, const fs::path&) { plant(NotAFile::fifo, file, {}); }},
        {"link to a valid file", [](const fs::path& file, const fs::path& outside) {
             plant(NotAFile::link, file, outside);
         }},
        {"link to nothing", [](const fs::path& file, const fs::path& outside) {
             plant(NotAFile::link, file, outside.parent_path() / "nowhere");
         }},
        {"valid but larger than 64 KiB", [&](const fs::path& file, const fs::path&) {
             // Content that would parse as valid is still rejected once the file exceeds 64 KiB.
             writeText(file, validFile + std::string(64 * 1024, ' '));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path dataDir = dir.path / "data", file = dataDir / "device.json", outside = dir.path / "outside";
        fs::create_directory(dataDir);
        writeText(outside, validFile);
        // Plants the unusable entry at device.json while outside keeps a valid file that must stay
        // untouched.
        c.make(file, outside);

        const std::string id = SystemInfo::deviceID(dataDir);
        EXPECT_TRUE(std::regex_match(id, uuidForm)) << id;
        EXPECT_NE(id, "9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3");
        // symlink_status does not follow links, so a link left in place would fail here.
        EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
        EXPECT_EQ(readText(file), R"({"device_id":")" + id + R"("})");
        EXPECT_EQ(readText(outside), validFile);
        EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
        // A repeat call returns the same id, proving the replacement file is read back.
        EXPECT_EQ(SystemInfo::deviceID(dataDir), id);
    }
}

TEST(DeviceID, ValidFileKeepsItsOtherKeys) {
    TempDir dir;
    const std::string content = R"({"note":"kept","device_id":"9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3","n":1})";
    writeText(dir.path / "device.json", content);
    EXPECT_EQ(SystemInfo::deviceID(dir.path), "9a1e7c2d-3b4f-4a5b-8c6d-7e8f90a1b2c3");
    // A valid file is not normalised; extra keys and key order survive byte for byte.
    EXPECT_EQ(readText(dir.path / "device.json"), content);
}

TEST(DeviceID, CallersStartingTogetherGetOneID) {
    // Twenty rounds of eight threads race on a folder that does not yet exist, so a lost race
    // would surface as differing ids.
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        std::vector<std::string> ids(8);
        std::vector<std::thread> callers;
        // Each thread writes only its own element of ids, so the threads share no written state.
        for (auto& id : ids) callers.emplace_back([&] { id = SystemInfo::deviceID(dir.path / "Morvaglint"); });
        for (auto& t : callers) t.join();
        for (const auto& id : ids) ASSERT_EQ(id, ids.front());
        EXPECT_EQ(readText(dir.path / "Morvaglint/device.json"), R"({"device_id":")" + ids.front() + R"("})");
    }
}

TEST(DeviceID, FailsOnlyWhenTheFileCannotBeMade) {
    TempDir dir;
    writeText(dir.path / "plain", "not a folder");
    // The parent path is a regular file, so the folder chain cannot be made and a filesystem_error
    // escapes.
    EXPECT_THROW(SystemInfo::deviceID(dir.path / "plain/Morvaglint"), fs::filesystem_error);

    // A folder in the file's place cannot be replaced; it is left as it was.
    fs::create_directories(dir.path / "d/device.json");
    // A directory at device.json surfaces as RecorderIOError, not as filesystem_error.
    EXPECT_THROW(SystemInfo::deviceID(dir.path / "d"), RecorderIOError);
    EXPECT_TRUE(fs::is_directory(dir.path / "d/device.json"));
}
