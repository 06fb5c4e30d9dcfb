#include "app/kit/service/TokenStore.h"

#include "kit/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;

namespace {

constexpr const char* insideMarker = "MORVAGLINT_TEST_PRIVATE_KEYRING";
constexpr const char* service = "app.morvaglint.device-token";

// Runs on the private session bus with an unlocked keyring of its own.
void roundTripInside() {
    auto backend = std::make_shared<SecretServiceBackend>();
    KeychainTokenStore store("https://svc.example.org:444", service, backend);
    ASSERT_EQ(store.load(), std::nullopt);
    store.save("tok-1");
    store.save("tok-2");
    EXPECT_EQ(store.load(), "tok-2");

    // An independent reader sees the item under our attributes and label.
    if (auto tool = findProgram("secret-tool")) {
        auto lookup = runProcess({tool->string(), "lookup", "service", service, "account", "svc.example.org:444"});
        EXPECT_EQ(lookup.status, 0) << lookup.output;
        EXPECT_EQ(lookup.output, "tok-2");
        auto search = runProcess({tool->string(), "search", "service", service});
        EXPECT_NE(search.output.find("label = Morvaglint device token (svc.example.org:444)"), std::string::npos)
            << search.output;
        EXPECT_EQ(search.output.find("[/2]"), std::string::npos) << "one item per account: " << search.output;
    }

    // Another service's account stays apart.
    KeychainTokenStore other("https://svc.example.org", service, backend);
    EXPECT_EQ(other.load(), std::nullopt);

    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);

    // The legacy account of the default service migrates through the real store.
    const std::string host = URLComponents::parse(AppConfig::defaultServer())->host;
    backend->store(service, host + ":8443", "old", "legacy");
    KeychainTokenStore defaultStore(AppConfig::defaultServer(), service, backend);
    EXPECT_EQ(defaultStore.load(), "legacy");
    EXPECT_EQ(backend->lookup(service, host), "legacy");
    EXPECT_EQ(backend->lookup(service, host + ":8443"), std::nullopt);
    defaultStore.clear();
    EXPECT_EQ(backend->lookup(service, host), std::nullopt);
}

} // namespace

TEST(SecretServiceBackend, RoundTripOnAPrivateSessionBus) {
    if (std::getenv(insideMarker)) {
        roundTripInside();
        return;
    }
    auto session = findProgram("dbus-run-session");
    auto keyring = findProgram("gnome-keyring-daemon");
    if (!session || !keyring) GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";

    TempDir home;
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A keyring needs a password to be created without a prompt; this one lives only in `home`.
    const std::string script = "printf pw | '" + keyring->string() +
                               "' --unlock --components=secrets >/dev/null || exit 97\n"
                               "exec \"$0\" --gtest_filter=SecretServiceBackend.RoundTripOnAPrivateSessionBus";
    // Only the keyring started here answers on the bus: nothing of the machine's can be started on it.
    auto result = runProcess({session->string(), "--config-file=" MORVAGLINT_TEST_SOURCE_DIR "/testing/private-bus.conf",
                              "--", "/bin/sh", "-c", script, self},
                             {{insideMarker, "1"},
                              {"HOME", home.path().string()},
                              {"XDG_DATA_HOME", (home / "share").string()},
                              {"XDG_RUNTIME_DIR", (home / "run").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", ""},
                              {"DISPLAY", ""}});
    ASSERT_NE(result.status, 97) << "the keyring did not start:\n" << result.output;
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(SecretServiceBackend, WithoutASessionBusLoadGivesNothingAndSaveFails) {
    if (std::getenv(insideMarker)) GTEST_SKIP() << "runs outside the private bus only";
    TempDir home;
    // Nothing else in this process talks to a bus, so pointing it at a missing one is safe here.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    KeychainTokenStore store("https://svc.example.org", service);
    EXPECT_EQ(store.load(), std::nullopt);
    try {
        store.save("t");
        FAIL() << "saved without a secret service";
    } catch (const KeychainError& e) {
        EXPECT_TRUE(e.description().starts_with("Keyring: ")) << e.description();
        EXPECT_GT(e.description().size(), 12u) << e.description();
    }
    store.clear();
}
