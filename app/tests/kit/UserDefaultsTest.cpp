/*
 * Checks the JSON-file-backed user defaults store from outside. A value written by one instance
 * reads back with the same JSON type in a fresh instance. A file that is not a JSON object reads
 * as empty and is replaced by the next write. The standard path is chosen from an environment map
 * following the XDG rules.
 */
#include "app/kit/support/UserDefaults.h"

#include "app/kit/support/FileIO.h"
#include "kit/TestSupport.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using morvaglint::app::test::TempDir;

TEST(FileUserDefaults, ValuesKeepTheirTypesAcrossARestart) {
    TempDir dir;
    auto file = dir / "cfg/Morvaglint/defaults.json";
    {
        // The inner scope ends this instance before a second one opens the same file, so the
        // checks below see only what the first left on disk.
        FileUserDefaults defaults(file);
        defaults.set("autoStart", false);
        defaults.set("onboardingDone", "true");
        defaults.set("serverURL", "https://svc.example.org/x");
        defaults.set("ignoredCallApps", Json::array({"us.zoom.xos"}));
        defaults.set("role", "teacher");
        defaults.remove("role");
    }
    FileUserDefaults again(file);
    EXPECT_EQ(again.boolean("autoStart"), false);
    // Typed getters give nullopt when the stored JSON type differs: false is not read as a string,
    // and the string "true" below is not read as a boolean.
    EXPECT_EQ(again.string("autoStart"), std::nullopt);
    EXPECT_EQ(again.boolean("onboardingDone"), std::nullopt);
    EXPECT_EQ(again.string("onboardingDone"), "true");
    EXPECT_EQ(again.string("serverURL"), "https://svc.example.org/x");
    EXPECT_EQ(again.value("ignoredCallApps"), Json::array({"us.zoom.xos"}));
    EXPECT_EQ(again.value("role"), std::nullopt);
    EXPECT_NE(FileIO::readFile(file)->find("https://svc.example.org/x"), std::string::npos);
}

TEST(FileUserDefaults, AMalformedFileReadsAsEmptyAndIsRewrittenOnChange) {
    // Broken syntax, an array and a bare string are all documents that are not objects; each must
    // read as having no keys and be overwritten by a file holding only the new key.
    for (const char* content : {"{broken", "[1,2]", "\"text\""}) {
        TempDir dir;
        FileIO::atomicWrite(content, dir / "defaults.json");
        FileUserDefaults defaults(dir / "defaults.json");
        EXPECT_EQ(defaults.value("serverURL"), std::nullopt) << content;
        defaults.set("language", "es");
        EXPECT_EQ(parseJson(*FileIO::readFile(dir / "defaults.json")), Json({{"language", "es"}})) << content;
    }
}

TEST(FileUserDefaults, StandardPathFollowsXDG) {
    EXPECT_EQ(FileUserDefaults::standardPath({{"HOME", "/home/u"}}), "/home/u/.config/Morvaglint/defaults.json");
    EXPECT_EQ(FileUserDefaults::standardPath({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}}),
              "/c/Morvaglint/defaults.json");
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to HOME/.config.
    EXPECT_EQ(FileUserDefaults::standardPath({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}}),
              "/home/u/.config/Morvaglint/defaults.json");
}
