/*
 * Tests for AppConfig::load, which builds the data and state directories, the recorder path, the
 * server URL and the version strings from an AppBundle, an environment map and in-memory user
 * defaults. The tests also check which stored "serverURL" values load writes back. Further tests
 * cover AppConfig::normalizeServer, URLComponents::parse and its exact round trip, and
 * AppBundle::main run from the build tree.
 */
#include "app/kit/support/Config.h"

#include "kit/TestSupport.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;

namespace {

// The default server's host, used to build URLs with an explicit :8443 port that normalize back to
// the default server.
const std::string defaultHost = URLComponents::parse(AppConfig::defaultServer())->host;
const std::string defaultServer(AppConfig::defaultServer());

// The version "2.3.4" and build "77" are what the versions test expects to find.
AppBundle bundle() { return AppBundle{"/opt/m/libexec/morvaglint/morvaglint-recorder", "2.3.4", "77"}; }

} // namespace

TEST(AppConfig, ResolvesDataDirectoryAndRecorder) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    struct Case { Environment env; std::filesystem::path dataDir, helper; };
    // These cases show the fallbacks. An empty MORVAGLINT_DATA_DIR or MORVAGLINT_RECORDER counts
    // as unset. A relative XDG_DATA_HOME is ignored, so HOME/.local/share is used. A leading "~/"
    // expands against HOME, and a relative data directory resolves against the current directory,
    // for example "data" becomes cwd/data.
    const Case cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/Morvaglint", bundle().helper},
        {{{"HOME", "/home/u"}, {"MORVAGLINT_DATA_DIR", ""}}, "/home/u/.local/share/Morvaglint", bundle().helper},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/share"}}, "/x/share/Morvaglint", bundle().helper},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}}, "/home/u/.local/share/Morvaglint", bundle().helper},
        {{{"HOME", "/home/u"}, {"MORVAGLINT_DATA_DIR", "~/lessons"}}, "/home/u/lessons", bundle().helper},
        {{{"HOME", "/home/u"}, {"MORVAGLINT_DATA_DIR", "data"}}, cwd / "data", bundle().helper},
        {{{"HOME", "/home/u"}, {"MORVAGLINT_RECORDER", "~/bin/rec"}}, "/home/u/.local/share/Morvaglint",
         "/home/u/bin/rec"},
        {{{"HOME", "/home/u"}, {"MORVAGLINT_RECORDER", ""}}, "/home/u/.local/share/Morvaglint", bundle().helper},
    };
    for (const auto& c : cases) {
        MemoryUserDefaults defaults;
        auto config = AppConfig::load(bundle(), c.env, defaults);
        EXPECT_EQ(config.dataDir, c.dataDir);
        // The state directory is always the "app" subdirectory of the resolved data directory.
        EXPECT_EQ(config.stateDir, c.dataDir / "app");
        EXPECT_EQ(config.helperURL, c.helper);
    }
}

TEST(AppConfig, ResolvesServiceAndRewritesTheStoredDefaultOnlyWhenItNeedsIt) {
    struct Case {
        const char* name;
        std::optional<std::string> env;    // MORVAGLINT_SERVER_URL
        std::optional<Json> stored;        // "serverURL" before
        std::string serverURL;
        std::optional<Json> storedAfter;
    };
    // A non-empty MORVAGLINT_SERVER_URL wins but never touches the stored value. An unusable one
    // ("::::") falls back to the default server, not to the stored URL. A stored URL that only
    // needs normalizing, or is junk, or names the default host on port 8443, is rewritten. Empty
    // or non-string stored values are ignored but left in place.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, defaultServer, std::nullopt},
        {"env trimmed", "  https://svc.example.org//\n", Json("https://other.example/"), "https://svc.example.org",
         Json("https://other.example/")},
        {"env empty keeps stored", "", Json("https://other.example/"), "https://other.example",
         Json("https://other.example/")},
        {"stored slash", std::nullopt, Json("https://svc.example.org/"), "https://svc.example.org",
         Json("https://svc.example.org")},
        {"stored fine", std::nullopt, Json("http://127.0.0.1:8080/p"), "http://127.0.0.1:8080/p",
         Json("http://127.0.0.1:8080/p")},
        {"stored junk", std::nullopt, Json("not a url"), defaultServer, Json(defaultServer)},
        {"stored empty", std::nullopt, Json(""), defaultServer, Json("")},
        {"stored not text", std::nullopt, Json(true), defaultServer, Json(true)},
        {"env junk", "::::", Json("https://svc.example.org"), defaultServer, Json("https://svc.example.org")},
        {"default port", std::nullopt, Json("https://" + defaultHost + ":8443/"), defaultServer, Json(defaultServer)},
    };
    for (const auto& c : cases) {
        Environment env{{"HOME", "/home/u"}};
        if (c.env) env["MORVAGLINT_SERVER_URL"] = *c.env;
        MemoryUserDefaults defaults;
        if (c.stored) defaults.set("serverURL", *c.stored);
        auto config = AppConfig::load(bundle(), env, defaults);
        EXPECT_EQ(config.serverURL, c.serverURL) << c.name;
        // std::nullopt here means load never wrote the key.
        EXPECT_EQ(defaults.value("serverURL"), c.storedAfter) << c.name;
    }
}

TEST(AppConfig, VersionsComeFromTheBundleWithFallbacks) {
    MemoryUserDefaults defaults;
    auto withVersions = AppConfig::load(bundle(), {{"HOME", "/h"}}, defaults);
    EXPECT_EQ(withVersions.appVersion, "2.3.4");
    EXPECT_EQ(withVersions.appBuild, "77");
    // The same defaults object is reused. Missing bundle versions fall back to "0.1.0" and "dev".
    auto without = AppConfig::load(AppBundle{"/x", std::nullopt, std::nullopt}, {{"HOME", "/h"}}, defaults);
    EXPECT_EQ(without.appVersion, "0.1.0");
    EXPECT_EQ(without.appBuild, "dev");
}

TEST(AppConfig, LoadCreatesNothingOnDisk) {
    morvaglint::app::test::TempDir dir;
    MemoryUserDefaults defaults;
    AppConfig::load(bundle(), {{"HOME", dir.path().string()}, {"MORVAGLINT_DATA_DIR", (dir / "d").string()}},
                    defaults);
    // The temporary HOME stays empty, so load only computes paths and never creates the data
    // directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AppConfig, NormalizeServer) {
    struct Case { std::string in, out; };
    // Whitespace and trailing slashes are trimmed, so "///" becomes empty. Port 8443 is dropped
    // only for the lowercase "https" scheme on the default host, with any path kept. Upper-case
    // "HTTPS", plain http, another port or another host are returned unchanged.
    const Case cases[] = {
        {" \thttps://svc.example.org/api//\n", "https://svc.example.org/api"},
        {"///", ""},
        {"https://" + defaultHost + ":8443", defaultServer},
        {"https://" + defaultHost + ":8443/v2/", defaultServer + "/v2"},
        {"http://" + defaultHost + ":8443", "http://" + defaultHost + ":8443"},
        {"https://" + defaultHost + ":9443", "https://" + defaultHost + ":9443"},
        {"https://svc.example.org:8443", "https://svc.example.org:8443"},
        {"HTTPS://" + defaultHost + ":8443", "HTTPS://" + defaultHost + ":8443"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppConfig::normalizeServer(c.in), c.out) << c.in;
}

TEST(URLComponents, ParsesAbsoluteURLsWithAHostOnly) {
    struct Case { const char* text; bool ok; const char* host; std::optional<int> port; const char* rest; };
    // Only absolute URLs with a scheme and a non-empty host parse. Userinfo is left out of host,
    // and an IPv6 host keeps its brackets. A port above 65535 or with non-digits fails, as do a
    // raw space, a bad percent escape, or a scheme that begins with a digit.
    const Case cases[] = {
        {"https://svc.example.org", true, "svc.example.org", std::nullopt, ""},
        {"http://127.0.0.1:5000/prefix?q=1#f", true, "127.0.0.1", 5000, "/prefix?q=1#f"},
        {"http://user:pw@host:1/", true, "host", 1, "/"},
        {"http://[::1]:8080/x", true, "[::1]", 8080, "/x"},
        {"https://h/%20ok", true, "h", std::nullopt, "/%20ok"},
        {"not a url", false, "", std::nullopt, ""},
        {"svc.example.org", false, "", std::nullopt, ""},
        {"https://", false, "", std::nullopt, ""},
        {"https://:80", false, "", std::nullopt, ""},
        {"https://h:99999", false, "", std::nullopt, ""},
        {"https://h:8x", false, "", std::nullopt, ""},
        {"https://h/a b", false, "", std::nullopt, ""},
        {"https://h/%zz", false, "", std::nullopt, ""},
        {"1http://h", false, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto url = URLComponents::parse(c.text);
        ASSERT_EQ(url.has_value(), c.ok) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->rest, c.rest) << c.text;
        // string() must give back the exact input, including userinfo, query and fragment.
        EXPECT_EQ(url->string(), c.text);
    }
}

// Run from the build tree, main() finds an absolute path to a recorder binary and reports version
// "0.1.0".
TEST(AppBundle, FindsTheBuildTreeRecorderWhenNotInstalled) {
    auto bundle = AppBundle::main();
    EXPECT_EQ(bundle.helper.filename(), "morvaglint-recorder");
    EXPECT_TRUE(bundle.helper.is_absolute());
    EXPECT_EQ(bundle.shortVersion, "0.1.0");
}
