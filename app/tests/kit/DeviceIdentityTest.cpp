/*
 * Tests DeviceIdentity::deviceID and the Machine host helpers against temporary folders and the
 * running kernel. deviceID must create its folder and write device.json holding one lowercase
 * 8-4-4-4-12 hex id. It must keep a valid file untouched, replace any file whose id breaks that
 * form, and give concurrent first callers one id. The Machine tests cover release strings turned
 * into major.minor.patch, OS versions read from the first release file found, and kernel settings
 * read by dotted name.
 */
#include "app/kit/service/DeviceIdentity.h"

#include "app/kit/support/FileIO.h"
#include "kit/TestSupport.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace morvaglint::app;
using morvaglint::app::test::TempDir;

namespace {
// regex_match must cover the whole string, so uppercase digits, surrounding spaces or braces, a
// trailing newline or a missing hyphen all fail this form.
const std::regex idForm("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
}

// The expected size is the 16 characters of {"device_id":""} plus the 36-character id: 52 bytes,
// with no spaces or trailing newline.
TEST(DeviceIdentity, CreatesTheFolderAndA52ByteFileOnceThenKeepsIt) {
    TempDir dir;
    auto data = dir / "deep/data";
    auto id = DeviceIdentity::deviceID(data);
    EXPECT_TRUE(std::regex_match(id, idForm)) << id;
    EXPECT_EQ(FileIO::readFile(data / "device.json"), "{\"device_id\":\"" + id + "\"}");
    EXPECT_EQ(std::filesystem::file_size(data / "device.json"), 52u);
    // An unchanged inode number after the second call shows the file was only read, not replaced
    // by a new one.
    struct stat before{}, after{};
    ::stat((data / "device.json").c_str(), &before);
    EXPECT_EQ(DeviceIdentity::deviceID(data), id);
    ::stat((data / "device.json").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Each content breaks the form in its own way: uppercase hex, a number, an array, empty text,
// broken JSON, a newline, a leading space, braces or a missing hyphen. Every one must be replaced
// by a fresh id in the exact minimal form.
TEST(DeviceIdentity, ReplacesInvalidFiles) {
    const std::string contents[] = {
        R"({"device_id":"0F8C2A52-8E4B-4C1B-9B3A-2D6E1F7A9C40"})",
        R"({"device_id":42})",
        R"(["0f8c2a52-8e4b-4c1b-9b3a-2d6e1f7a9c40"])",
        "",
        "{not json",
        R"({"device_id":"0f8c2a52-8e4b-4c1b-9b3a-2d6e1f7a9c40\n"})",
        R"({"device_id":" 0f8c2a52-8e4b-4c1b-9b3a-2d6e1f7a9c40"})",
        R"({"device_id":"{0f8c2a52-8e4b-4c1b-9b3a-2d6e1f7a9c40}"})",
        R"({"device_id":"0f8c2a528e4b-4c1b-9b3a-2d6e1f7a9c40"})",
    };
    for (const auto& content : contents) {
        TempDir dir;
        FileIO::atomicWrite(content, dir / "device.json");
        auto id = DeviceIdentity::deviceID(dir.path());
        EXPECT_TRUE(std::regex_match(id, idForm)) << content;
        EXPECT_EQ(FileIO::readFile(dir / "device.json"), "{\"device_id\":\"" + id + "\"}") << content;
    }
}

// A valid id is returned as stored, and the file is left byte for byte, extra keys included.
TEST(DeviceIdentity, KeepsAValidFileWithItsExtraKeys) {
    TempDir dir;
    const std::string content = R"({"device_id":"0f8c2a52-8e4b-4c1b-9b3a-2d6e1f7a9c40","note":"kept"})";
    FileIO::atomicWrite(content, dir / "device.json");
    EXPECT_EQ(DeviceIdentity::deviceID(dir.path()), "0f8c2a52-8e4b-4c1b-9b3a-2d6e1f7a9c40");
    EXPECT_EQ(FileIO::readFile(dir / "device.json"), content);
}

// Six threads ask at once over an empty folder, twenty times to make the race likely. All must get
// one id, and the file must hold it.
TEST(DeviceIdentity, CallersRacingOverAMissingFileShareOneID) {
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        std::vector<std::string> ids(6);
        std::vector<std::thread> threads;
        for (auto& id : ids) threads.emplace_back([&] { id = DeviceIdentity::deviceID(dir.path()); });
        for (auto& t : threads) t.join();
        for (const auto& id : ids) ASSERT_EQ(id, ids.front()) << "round " << round;
        EXPECT_EQ(FileIO::readFile(dir / "device.json"), "{\"device_id\":\"" + ids.front() + "\"}");
    }
}

// A plain file named plain stands where a folder is needed, so creating plain/data fails and
// deviceID throws instead of returning an id.
TEST(DeviceIdentity, FailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    FileIO::atomicWrite("file", dir / "plain");
    EXPECT_THROW(DeviceIdentity::deviceID(dir / "plain/data"), FileIOError);
}

// Missing parts become 0, and leading zeros go (04 becomes 4). Only the first three numbers count,
// text after a number ends it, and input with no leading number gives nullopt.
TEST(Machine, VersionTriple) {
    struct Case { const char* in; std::optional<std::string> out; };
    const Case cases[] = {{"12", "12.0.0"},         {"12.4", "12.4.0"},  {"6.1.0-18-amd64", "6.1.0"},
                          {"22.04", "22.4.0"},      {"1.2.3.4", "1.2.3"}, {"24.04 LTS", "24.4.0"},
                          {"bookworm", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(Machine::versionTriple(c.in), c.out) << c.in;
}

// Only the second listed file exists at first, so its VERSION_ID of 12 gives 12.0.0.
TEST(Machine, OSVersionFromTheFirstReleaseFileThere) {
    TempDir dir;
    const auto etc = dir / "etc-os-release", lib = dir / "lib-os-release";
    FileIO::atomicWrite("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", lib);
    EXPECT_EQ(Machine::osVersion({etc, lib}), "12.0.0");
    // A present file is the answer even without a version: the kernel's numbers, as with no file at all.
    FileIO::atomicWrite("NAME=Debian\n", etc);
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    EXPECT_EQ(Machine::osVersion({etc, lib}), Machine::versionTriple(uts.release).value_or("0.0.0"));
    EXPECT_EQ(Machine::osVersion({dir / "none"}), Machine::versionTriple(uts.release).value_or("0.0.0"));
}

TEST(Machine, HostFactsHaveTheirForms) {
    EXPECT_FALSE(Machine::model().empty());
    EXPECT_TRUE(std::regex_match(Machine::osVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << Machine::osVersion();
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    // kernel.osrelease must match uname's release. Unknown names, names containing .. and
    // slash-separated names give nullopt.
    EXPECT_EQ(Machine::sysctl("kernel.osrelease"), std::string(uts.release));
    EXPECT_EQ(Machine::sysctl("kernel.no_such_setting"), std::nullopt);
    EXPECT_EQ(Machine::sysctl("../../etc/passwd"), std::nullopt);
    EXPECT_EQ(Machine::sysctl("kernel/osrelease"), std::nullopt);
}
