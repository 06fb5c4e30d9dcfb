/*
 * Checks the per-user installation that the updater works on, a root under the home whose
 * `current` link names one version folder. detect takes the running executable and the home and
 * either returns an installation or a refusal text. folderName builds a folder name from a version
 * and build, or refuses it. stage unpacks a package into a sibling folder and refuses packages
 * that lack the program or the matching build-info. switchTo then moves the link in one step, so
 * staging alone never changes what runs.
 */
#include "app/kit/update/UserInstallation.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/update/UpdatePackage.h"
#include "kit/TestSupport.h"
#include "kit/UpdateTesting.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
namespace fs = std::filesystem;

namespace {

// Turns a detect result into its refusal text, or an empty string when an installation was found,
// so a failed check can print why.
std::string reasonOf(const std::variant<UserInstallation, std::string>& found) {
    const auto* why = std::get_if<std::string>(&found);
    return why ? *why : "";
}

} // namespace

TEST(UserInstallation, OnlyATreeInTheHomeMayBeUpdated) {
    TempDir home, elsewhere;
    // The accepted tree lives in this home; the identical tree under the other directory is the
    // one detect must refuse for lying outside the home.
    const fs::path mine = makeUserTree(home.path(), "1.2.0-12");
    const fs::path shared = makeUserTree(elsewhere.path(), "1.2.0-12");
    // A bin directory in the home with no version tree around it; an executable there is the
    // plain-prefix case.
    fs::create_directories(home / "plain/bin");

    auto found = UserInstallation::detect(mine, home.path());
    ASSERT_TRUE(std::holds_alternative<UserInstallation>(found)) << reasonOf(found);
    EXPECT_EQ(std::get<UserInstallation>(found).root(), home / "lib/morvaglint");
    EXPECT_EQ(std::get<UserInstallation>(found).currentFolder(), "1.2.0-12");

    struct Case {
        const char* name;
        fs::path executable;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a system prefix", "/usr/bin/Morvaglint", "/usr/bin/Morvaglint is not in a per-user installation"},
        {"a plain prefix in the home", home / "plain/bin/Morvaglint", "is not in a per-user installation"},
        {"a tree outside the home", shared,
         "installed under " + (elsewhere / "lib/morvaglint").string() + ", outside the user's home"},
        {"a version the link does not name", home / "lib/morvaglint/1.1.0-11/bin/Morvaglint",
         "is not the version"},
    };
    // Makes the older version folder exist beside the linked one; detect must still refuse an
    // executable in it because the link names 1.2.0-12.
    fs::create_directories(home / "lib/morvaglint/1.1.0-11/bin");
    for (const auto& c : cases) {
        // Each case only checks that its fragment appears in the reason. A detect that wrongly
        // succeeds yields an empty reason, so find fails too.
        const std::string reason = reasonOf(UserInstallation::detect(c.executable, home.path()));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
    }
}

TEST(UserInstallation, FolderNames) {
    // A non-empty build is appended after a hyphen, as in 1.3.0 and 130 giving 1.3.0-130. With an
    // empty build the version alone is the name, and + and _ are allowed in it.
    EXPECT_EQ(UserInstallation::folderName("1.3.0", "130"), "1.3.0-130");
    EXPECT_EQ(UserInstallation::folderName("1.3.0+rc_1", ""), "1.3.0+rc_1");
    // Every pair here must be refused: empty or dot-led names, a path separator or parent step,
    // the link's own name current, a space, a leading hyphen, and a version of 101 characters.
    for (auto [version, build] :
         std::vector<std::pair<std::string, std::string>>{{"", "1"},
                                                          {"..", ""},
                                                          {".hidden", "1"},
                                                          {"1/2", "3"},
                                                          {"1", "../x"},
                                                          {"current", ""},
                                                          {"1 2", ""},
                                                          {"-rf", ""},
                                                          {std::string(101, '1'), ""}})
        EXPECT_FALSE(UserInstallation::folderName(version, build)) << version << " " << build;
}

TEST(UserInstallation, StagesBesideTheRunningVersionAndSwitchesInOneStep) {
    TempDir home;
    auto installation = std::get<UserInstallation>(
        UserInstallation::detect(makeUserTree(home.path(), "1.2.0-12"), home.path()));
    const fs::path root = installation.root();
    const InstalledBuild release{"1.3.0", "130"};
    const TarEntry info = buildInfoEntry("1.3.0", "130");
    const std::string archive = tarGz({{"bin/Morvaglint", TarEntry::Kind::file, "new", 0755}, info});

    // A folder already at the target name is replaced, not merged into; the stale entry must be
    // gone after staging.
    fs::create_directories(root / "1.3.0-130/stale"); // a leftover of an earlier attempt
    installation.stage(archive, "1.3.0-130", release);
    EXPECT_FALSE(fs::exists(root / "1.3.0-130/stale"));
    EXPECT_EQ(FileIO::readFile(root / "1.3.0-130/bin/Morvaglint"), "new");
    EXPECT_EQ(installation.currentFolder(), "1.2.0-12") << "staging changes nothing that runs";

    // After the switch the launcher resolves through the link to the staged program's content.
    installation.switchTo("1.3.0-130");
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.0-130") << "a relative link";
    EXPECT_EQ(FileIO::readFile(installation.launcher()), "new");
    // This call returns without an exception, yet the folder the link names keeps its first
    // content.
    installation.stage(tarGz({{"bin/Morvaglint", TarEntry::Kind::file, "other", 0755}, info}), "1.3.0-130",
                       release);
    EXPECT_EQ(FileIO::readFile(installation.launcher()), "new")
        << "the version the link names is never replaced";

    // A hostile package leaves no folder behind, and switching to a missing version changes nothing.
    EXPECT_THROW(installation.stage(tarGz({{"../x", TarEntry::Kind::file, "x"}}), "1.4.0-140", {"1.4.0", "140"}),
                 UpdateFailure);
    EXPECT_THROW(installation.switchTo("1.4.0-140"), UpdateFailure);
    const TarEntry laterInfo = buildInfoEntry("1.5.0", "150");
    // Three packages with no usable program: no bin entry at all, a bin/Morvaglint without execute
    // bits (0644), and one that is a symlink to another file. Each must fail with the same
    // description.
    for (const auto& entries :
         std::vector<std::vector<TarEntry>>{{{"share/readme", TarEntry::Kind::file, "x"}, laterInfo},
                                            {{"bin/Morvaglint", TarEntry::Kind::file, "x", 0644}, laterInfo},
                                            {{"bin/real", TarEntry::Kind::file, "x", 0755},
                                             {"bin/Morvaglint", TarEntry::Kind::symlink, "real"},
                                             laterInfo}}) {
        try {
            installation.stage(tarGz(entries), "1.5.0-150", {"1.5.0", "150"});
            // Reached only if stage returned normally, which counts as a failure for that package.
            ADD_FAILURE() << "a package without its program was staged";
        } catch (const UpdateFailure& failure) {
            EXPECT_EQ(failure.description(), "the package has no program bin/Morvaglint");
        }
    }
    // Listing the root proves no refused attempt left a folder behind: only the old version, the
    // staged one and the link remain.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root))
        names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"1.2.0-12", "1.3.0-130", "current"}));
    EXPECT_EQ(installation.currentFolder(), "1.3.0-130");
}

// The signature covers the archive, not the feed's version: a package is staged only under the version and
// build its own build-info names, so an older signed package cannot come back as a newer one.
TEST(UserInstallation, StagesAPackageOnlyUnderTheVersionItHolds) {
    // The executable program entry, mode 0755, shared by every case, so each failure below comes
    // from the build-info alone.
    const TarEntry program{"bin/Morvaglint", TarEntry::Kind::file, "new", 0755};
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        InstalledBuild release; // what the feed says
        std::string failure;    // "" when it is staged
    };
    // In the second case the feed gives no build, and a package whose build-info names build 900
    // is still accepted. Mismatches report both pairs, as "holds 1.0.0 (100), not 9.0.0 (900)".
    const std::vector<Case> cases = {
        {"the version and build the feed names", {program, buildInfoEntry("9.0.0", "900")}, {"9.0.0", "900"}, ""},
        {"a feed without a build", {program, buildInfoEntry("9.0.0", "900")}, {"9.0.0", ""}, ""},
        {"an older package under a newer version",
         {program, buildInfoEntry("1.0.0", "100")},
         {"9.0.0", "900"},
         "the package holds 1.0.0 (100), not 9.0.0 (900)"},
        {"another build of the version",
         {program, buildInfoEntry("9.0.0", "899")},
         {"9.0.0", "900"},
         "the package holds 9.0.0 (899), not 9.0.0 (900)"},
        {"no build-info", {program}, {"9.0.0", "900"}, "the package has no build-info"},
        {"a build-info without a build",
         {program, {"share/morvaglint/build-info.json", TarEntry::Kind::file, R"({"version": "9.0.0"})"}},
         {"9.0.0", "900"},
         "the package has no build-info"},
        {"a build-info that is a link",
         {program,
          {"share/morvaglint/real.json", TarEntry::Kind::file, R"({"version": "9.0.0", "build": "900"})"},
          {"share/morvaglint/build-info.json", TarEntry::Kind::symlink, "real.json"}},
         {"9.0.0", "900"},
         "the package has no build-info"},
    };
    // Each case gets its own home and fresh tree, so a folder staged by one case cannot affect the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        auto installation = std::get<UserInstallation>(
            UserInstallation::detect(makeUserTree(home.path(), "1.2.0-12"), home.path()));
        // The folder comes from the feed's pair: 9.0.0 and 900 give 9.0.0-900, and 9.0.0 with no
        // build gives 9.0.0. The dereference relies on folderName accepting every pair in the
        // table.
        const std::string folder = *UserInstallation::folderName(c.release.version, c.release.build);
        std::string failure;
        try {
            installation.stage(tarGz(c.entries), folder, c.release);
        } catch (const UpdateFailure& error) {
            failure = error.description();
        }
        // Only the prefix of the description is compared, so detail may follow it. For an empty
        // expectation this line always holds, and the next one then demands that nothing was
        // thrown.
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << failure;
        EXPECT_EQ(failure.empty(), c.failure.empty()) << failure;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(installation.root()))
            names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        // A staged package adds its folder; a refused one must leave the root exactly as it was.
        auto expected = c.failure.empty() ? std::vector<std::string>{"1.2.0-12", folder, "current"}
                                          : std::vector<std::string>{"1.2.0-12", "current"};
        std::ranges::sort(expected);
        EXPECT_EQ(names, expected) << "a refused package leaves no folder";
        // Staging never moves the link, whatever its outcome.
        EXPECT_EQ(installation.currentFolder(), "1.2.0-12");
    }
}
