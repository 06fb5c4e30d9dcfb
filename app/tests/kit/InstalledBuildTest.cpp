/*
 * Checks how the installed build description is read and where it is found. InstalledBuild::read
 * turns a small JSON file into a version and a build. InstallationPaths::of derives the launcher
 * and build-info paths from the running program's path. For a versioned user tree it goes through
 * the current link, and for a plain prefix it uses the share folder beside bin.
 */
#include "app/kit/update/InstalledBuild.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/update/UserInstallation.h"
#include "kit/TestSupport.h"
#include "kit/UpdateTesting.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
namespace fs = std::filesystem;

TEST(InstalledBuild, ReadsWhatTheInstallationWrote) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> text; // none: no file
        std::optional<InstalledBuild> want;
    };
    // A version that is missing or not a string becomes "?". The build, however, must be a string,
    // or the whole read gives nothing, as it also does for bad JSON, a non-object or a missing
    // file.
    const Case cases[] = {
        {"both", R"({"version": "1.2.0", "build": "41"})", InstalledBuild{"1.2.0", "41"}},
        {"no version", R"({"build": "41"})", InstalledBuild{"?", "41"}},
        {"a version that is no text", R"({"version": 1, "build": "41"})", InstalledBuild{"?", "41"}},
        {"no build", R"({"version": "1.2.0"})", std::nullopt},
        {"a build that is a number", R"({"version": "1.2.0", "build": 41})", std::nullopt},
        {"not JSON", "version=1.2.0", std::nullopt},
        {"not an object", R"(["1.2.0", "41"])", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case writes its own numbered file, so the no-file case cannot pick up an earlier
        // case's text.
        const fs::path file = dir / ("build-info-" + std::to_string(n++) + ".json");
        if (c.text) FileIO::atomicWrite(*c.text, file);
        EXPECT_EQ(InstalledBuild::read(file), c.want) << c.name;
    }
}

TEST(InstalledBuild, PathsGoThroughTheStableLinkOfAVersionedTree) {
    TempDir home;
    const fs::path running = makeUserTree(home.path(), "1.2.0-41");
    const fs::path root = home / "lib/morvaglint";
    const InstallationPaths versioned = InstallationPaths::of(running);
    EXPECT_EQ(versioned.launcher, root / "current/bin/Morvaglint");
    EXPECT_EQ(versioned.buildInfo, root / "current/share/morvaglint/build-info.json");
    EXPECT_EQ(UserInstallation::versionedRoot(running), root);

    // After the switch the same paths name the new version's files.
    fs::create_directories(root / "1.3.0-42/share/morvaglint");
    FileIO::atomicWrite(R"({"version": "1.3.0", "build": "42"})", root / "1.3.0-42/share/morvaglint/build-info.json");
    // The link's relative target 1.3.0-42 resolves inside root. Paths computed before the swap now
    // reach the new build because they name current, not a version folder.
    fs::remove(root / "current");
    fs::create_directory_symlink("1.3.0-42", root / "current");
    EXPECT_EQ(InstalledBuild::read(versioned.buildInfo), (InstalledBuild{"1.3.0", "42"}));

    // A plain prefix: the program itself and the prefix's file.
    const InstallationPaths plain = InstallationPaths::of("/usr/bin/Morvaglint");
    // For /usr/bin/Morvaglint the build info lies under the prefix's share folder, and no
    // versioned root exists.
    EXPECT_EQ(plain.launcher, "/usr/bin/Morvaglint");
    EXPECT_EQ(plain.buildInfo, "/usr/share/morvaglint/build-info.json");
    EXPECT_EQ(UserInstallation::versionedRoot("/usr/bin/Morvaglint"), std::nullopt);
}
