/*
 * Tests UpdatePackage on archives built by tarGz and signed by SigningKey. It covers base64 and
 * public-key parsing, checking a download against its release record's size, SHA-256 and
 * signature, and unpacking into a folder. failureOf turns a thrown UpdateFailure into its text, so
 * each case compares strings and "" means success. The unpack tests check the files and modes
 * written inside the target, and that a refused archive leaves nothing beside the target.
 */
#include "app/kit/update/UpdatePackage.h"

#include "app/kit/support/FileIO.h"
#include "kit/TestSupport.h"
#include "kit/UpdateTesting.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using Kind = TarEntry::Kind;
namespace fs = std::filesystem;

namespace {

// The failure's text, or "" when `call` succeeds.
std::string failureOf(const std::function<void()>& call) {
    // Only UpdateFailure is caught; any other exception escapes and fails the test.
    try {
        call();
    } catch (const UpdateFailure& failure) {
        return failure.description();
    }
    return "";
}

} // namespace

// decodeBase64 gives an empty result for missing padding, an inner space, a misplaced '=', data
// after the padding or a character outside the alphabet. parsePublicKey rejects an empty key and a
// 31-byte one, one byte short of an Ed25519 key.
TEST(UpdatePackage, Base64AndKeys) {
    EXPECT_EQ(UpdatePackage::decodeBase64("TW9ydg=="), "Morv");
    EXPECT_EQ(UpdatePackage::decodeBase64("TW9yd2E="), "Morwa");
    EXPECT_EQ(UpdatePackage::decodeBase64(""), "");
    for (const char* bad : {"TW9ydg", "TW9y dg==", "TW9y=g==", "TW9ydg==TW9y", "T!9y"})
        EXPECT_FALSE(UpdatePackage::decodeBase64(bad)) << bad;
    SigningKey key;
    EXPECT_EQ(UpdatePackage::parsePublicKey(key.publicKeyBase64()), key.publicKey());
    EXPECT_FALSE(UpdatePackage::parsePublicKey(""));
    EXPECT_FALSE(UpdatePackage::parsePublicKey(SigningKey::base64(std::string(31, 'k'))));
}

// Each case starts from a record that matches the archive and changes either the bytes or one
// field. Replacing one byte at offset 20 keeps the size but breaks the hash. A download cut by 7
// bytes is reported as "N-7 of N bytes" for an N-byte archive.
TEST(UpdatePackage, VerifiesSizeDigestAndSignature) {
    SigningKey key, other;
    const std::string archive = tarGz({{"bin/Morvaglint", Kind::file, "#!/bin/sh\n", 0755}});
    const ServerAPI::Package good = key.package(archive);
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(ServerAPI::Package&)> change;
        std::string failure; // "" when it verifies
    };
    const std::vector<Case> cases = {
        {"good", archive, {}, ""},
        {"truncated",
         archive.substr(0, archive.size() - 7),
         {},
         "the download is truncated: " + std::to_string(archive.size() - 7) + " of " +
             std::to_string(archive.size()) + " bytes"},
        {"longer", archive + "x", {}, "the download is longer than the release says"},
        {"a wrong hash", archive, [](ServerAPI::Package& p) { p.sha256 = std::string(64, 'a'); },
         "the package's SHA-256 does not match the release"},
        {"bytes changed, hash and size kept",
         std::string(archive).replace(20, 1, "\x7f"),
         {},
         "the package's SHA-256 does not match the release"},
        {"signed by another key", archive, [&](ServerAPI::Package& p) { p.signature = other.sign(archive); },
         "the package's signature does not verify"},
        {"a signature of other bytes", archive,
         [&](ServerAPI::Package& p) { p.signature = key.sign(archive + "x"); },
         "the package's signature does not verify"},
        {"a signature that is not base64", archive,
         [](ServerAPI::Package& p) { p.signature = "not base64!"; },
         "the package's signature does not verify"},
        {"a short signature", archive,
         [](ServerAPI::Package& p) { p.signature = SigningKey::base64("short"); },
         "the package's signature does not verify"},
    };
    for (const auto& c : cases) {
        ServerAPI::Package package = good;
        if (c.change) c.change(package);
        const std::string failure =
            failureOf([&] { UpdatePackage::verify(c.bytes, package, key.publicKey()); });
        // Only the expected prefix is compared, so any detail the message adds after it does not
        // matter.
        if (c.failure.empty())
            EXPECT_EQ(failure, "") << c.name;
        else
            EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << failure;
    }
}

// Names with ./ or doubled slashes are normalised, links resolve inside the tree, even through a
// second link, and modes are masked: 04777 lands as 0755 and 0666 as 0644.
TEST(UpdatePackage, UnpacksFilesFoldersAndInnerLinks) {
    TempDir dir;
    const std::string archive = tarGz({
        {"./", Kind::dir, "", 0755},
        {"./bin", Kind::dir, "", 0755},
        {"./bin/Morvaglint", Kind::file, "#!/bin/sh\n", 04777},
        {"libexec/morvaglint/morvaglint-recorder", Kind::file, "binary", 0755},
        {"share/doc//readme", Kind::file, "text", 0666},
        {"share/app", Kind::symlink, "../bin/Morvaglint"},
        {"share/here", Kind::symlink, "./doc/../doc/readme"},
        {"share/again", Kind::symlink, "app"}, // a link may end at another link
    });
    UpdatePackage::unpack(archive, dir.path());
    EXPECT_EQ(FileIO::readFile(dir / "bin/Morvaglint"), "#!/bin/sh\n");
    EXPECT_EQ(FileIO::readFile(dir / "libexec/morvaglint/morvaglint-recorder"), "binary");
    // readFile follows the link, so reading share/app yields the bytes of bin/Morvaglint.
    EXPECT_EQ(FileIO::readFile(dir / "share/app"), "#!/bin/sh\n");
    EXPECT_EQ(FileIO::readFile(dir / "share/here"), "text");
    EXPECT_EQ(FileIO::readFile(dir / "share/again"), "#!/bin/sh\n");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "bin/Morvaglint").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "set-id bits and others' write access are dropped";
    ASSERT_EQ(::stat((dir / "share/doc/readme").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Each case must fail with text containing the given words and leave the outer folder holding only
// the target. Some link pairs stay inside on their own but climb out once one link is followed
// through the other. Each Limits case sets a single small bound that a tiny archive exceeds, e.g.
// two 600-byte files over 1000 bytes.
TEST(UpdatePackage, RefusesEntriesThatLeaveTheFolder) {
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        std::string failure;
        UpdatePackage::Limits limits = {};
    };
    const std::vector<Case> cases = {
        {"an absolute name", {{"/tmp/evil", Kind::file, "x"}}, "points outside its folder"},
        {"a name with ..", {{"bin/../../evil", Kind::file, "x"}}, "points outside its folder"},
        {"a bare ..", {{"..", Kind::dir}}, "points outside its folder"},
        {"a link to an absolute path",
         {{"bin/x", Kind::symlink, "/etc/passwd"}},
         "link \"bin/x\" points outside"},
        {"a link climbing out", {{"bin/x", Kind::symlink, "../../outside"}}, "link \"bin/x\" points outside"},
        {"a link climbing out through ./",
         {{"x", Kind::symlink, "./a/../../b"}},
         "link \"x\" points outside"},
        // Each target alone stays inside; followed through the other link they leave.
        {"a target through an inner link",
         {{"d0/d1/d2/up", Kind::symlink, "../../.."}, {"esc", Kind::symlink, "d0/d1/d2/up/../../.."}},
         "link \"esc\" points outside"},
        {"a link where an earlier target passes",
         {{"esc", Kind::symlink, "d/e/up/../../.."}, {"d/e/up", Kind::symlink, ".."}},
         "link \"d/e/up\" points outside"},
        {"writing through an inner link",
         {{"real", Kind::dir}, {"via", Kind::symlink, "real"}, {"via/file", Kind::file, "x"}},
         "is not a plain folder"},
        {"a file replaced by a link",
         {{"a", Kind::file, "x"}, {"a", Kind::symlink, "b"}},
         "cannot make the link a"},
        {"a file written twice", {{"a", Kind::file, "x"}, {"a", Kind::file, "y"}}, "cannot write a"},
        {"a hard link", {{"a", Kind::file, "x"}, {"b", Kind::hardlink, "a"}}, "\"b\" is a hard link"},
        {"a fifo", {{"p", Kind::fifo}}, "neither a file, a folder nor a link"},
        {"too many bytes",
         {{"a", Kind::file, std::string(600, 'a')}, {"b", Kind::file, std::string(600, 'b')}},
         "unpacks to more than 1000 bytes",
         {.maxBytes = 1000}},
        {"too many entries",
         {{"a", Kind::dir}, {"b", Kind::dir}, {"c", Kind::dir}},
         "more than 2 entries",
         {.maxEntries = 2}},
        {"an over-long name",
         {{std::string(40, 'n'), Kind::file, "x"}},
         "over-long name",
         {.maxPathBytes = 32}},
    };
    for (const auto& c : cases) {
        TempDir outer;
        // Unpacking into a subfolder gives a parent folder to inspect for anything written outside
        // the target.
        const fs::path into = outer / "into";
        fs::create_directory(into);
        const std::string failure =
            failureOf([&] { UpdatePackage::unpack(tarGz(c.entries), into, c.limits); });
        EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
        std::vector<std::string> outside;
        for (const auto& e : fs::directory_iterator(outer.path()))
            if (e.path() != into) outside.push_back(e.path().string());
        EXPECT_TRUE(outside.empty()) << c.name;
    }
    TempDir dir;
    // Bytes that are not an archive at all must fail rather than unpack nothing.
    EXPECT_NE(failureOf([&] { UpdatePackage::unpack("not an archive at all", dir.path()); }), "");
    // Pseudo-random bytes hardly compress, so the gzip stream stays about as long as the data and
    // cutting it in half ends inside the file's content.
    std::string noise(100000, '\0');
    uint32_t state = 1;
    for (char& c : noise)
        c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    const std::string archive = tarGz({{"a", Kind::file, noise}});
    EXPECT_NE(failureOf([&] { UpdatePackage::unpack(archive.substr(0, archive.size() / 2), dir.path()); }),
              "")
        << "a torn archive";
}
