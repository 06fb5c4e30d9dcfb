/*
 * Exercises the factory that picks a token store and the three stores it can give: the keychain
 * store keyed by the server's host and port, the file store and the in-memory store. Keychain
 * tests run against FakeSecrets, an in-memory SecretBackend. Its flags make calls unreachable,
 * refused, silently dropped or cancelled, and its touched set records every account the store
 * used. Tests built on the default server check that the legacy :8443 item is read, moved to the
 * plain host account, and erased by clear. File tests work inside a TempDir and check trimming,
 * mode bits and reported failures.
 */
#include "app/kit/service/TokenStore.h"

#include "app/kit/support/FileIO.h"
#include "kit/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <set>

using namespace morvaglint::app;
using morvaglint::app::test::TempDir;

namespace {

// Host part of the default server URL. The default server's keychain account is this host, and its
// legacy account is this host with :8443 appended, as the account test checks.
const std::string defaultHost = URLComponents::parse(AppConfig::defaultServer())->host;
// Service name given to every KeychainTokenStore here; makeTokenStore is checked to choose the
// same one.
constexpr const char* service = "app.morvaglint.device-token";

// Secrets in memory, with the failures a real secret service can show.
struct FakeSecrets : SecretBackend {
    // One stored secret with the label the store gave it, so tests can check the label as well as
    // the value.
    struct Item { std::string label, secret; };
    // Keyed by (service, account), so a second store to the same pair replaces the first; that is
    // why two saves leave one item.
    std::map<std::pair<std::string, std::string>, Item> items;
    std::set<std::string> touched; // every account asked for, stored or erased
    bool unreachable = false;      // every call fails, as without a session bus
    // Only store throws the locked-collection error; lookup and erase keep working, so a failed
    // migration can still read the legacy item.
    bool failStore = false;
    bool dropWrites = false;       // store reports success but keeps nothing
    bool cancelled = false;        // every call fails as abandoned
    std::function<void()> stored;  // called once a store has kept its item

    // The account is recorded before any failure is raised, so touched also lists accounts of
    // failed calls; cancellation is checked before unreachability.
    std::optional<std::string> lookup(const std::string& s, const std::string& a) override {
        touched.insert(a);
        if (cancelled) throw KeychainError(KeychainError::abandoned, "abandoned");
        if (unreachable) throw KeychainError(2, "Cannot autolaunch D-Bus without X11 $DISPLAY");
        auto it = items.find({s, a});
        return it == items.end() ? std::nullopt : std::optional(it->second.secret);
    }
    // Failures are checked in the order cancelled, unreachable, failStore. dropWrites only skips
    // the write, so a dropped store still returns normally and still fires the hook.
    void store(const std::string& s, const std::string& a, const std::string& label, const std::string& v) override {
        touched.insert(a);
        if (cancelled) throw KeychainError(KeychainError::abandoned, "abandoned");
        if (unreachable) throw KeychainError(2, "Cannot autolaunch D-Bus without X11 $DISPLAY");
        if (failStore) throw KeychainError(2, "The collection is locked");
        if (!dropWrites) items[{s, a}] = {label, v};
        // std::exchange empties the hook before calling it, so it runs on the first successful
        // store only, and a hook that acts on the store cannot fire itself a second time.
        if (stored) std::exchange(stored, nullptr)();
    }
    // Erasing a key that is not there does nothing, so clear on an empty keyring returns normally.
    void erase(const std::string& s, const std::string& a) override {
        touched.insert(a);
        if (cancelled) throw KeychainError(KeychainError::abandoned, "abandoned");
        if (unreachable) throw KeychainError(2, "Cannot autolaunch D-Bus without X11 $DISPLAY");
        items.erase({s, a});
    }
    // Stays set: once cancelled, every later lookup, store and erase throws the abandoned error.
    void cancel() override { cancelled = true; }
};

// The 07777 mask keeps the permission, set-id and sticky bits and drops the file-type bits, so the
// result compares directly with 0600.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Configs built here differ only in the server URL, which is the value the keychain account is
// derived from.
AppConfig config(std::string server) { return AppConfig("/data", "/rec", std::move(server), "0.1.0", "dev"); }

} // namespace

// An empty MORVAGLINT_TOKEN_FILE still selects the keychain store, whose account keeps the written
// port 444. A non-empty value selects a FileTokenStore.
TEST(makeTokenStore, ChoosesTheFileOnlyForANonEmptyVariable) {
    auto keychain = makeTokenStore(config("https://svc.example.org:444"), {{"MORVAGLINT_TOKEN_FILE", ""}});
    auto* k = dynamic_cast<KeychainTokenStore*>(keychain.get());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->account(), "svc.example.org:444");
    EXPECT_EQ(k->service(), service);

    // A leading ~ expands from HOME: ~/t/token with HOME=/home/u becomes /home/u/t/token.
    auto file = makeTokenStore(config("https://x"), {{"HOME", "/home/u"}, {"MORVAGLINT_TOKEN_FILE", "~/t/token"}});
    auto* f = dynamic_cast<FileTokenStore*>(file.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->url(), "/home/u/t/token");
}

// The account is the host, plus the port only when the URL names one; scheme and path are dropped,
// and a string that does not parse is used as it stands. Only the default server URL has a legacy
// account; the same host on an explicit port 80 has none.
TEST(KeychainTokenStore, AccountIsHostAndPortAndOnlyTheDefaultHostHasALegacyAccount) {
    struct Case { std::string server, account; std::optional<std::string> legacy; };
    const Case cases[] = {
        {"https://svc.example.org", "svc.example.org", std::nullopt},
        {"https://svc.example.org:8443/api", "svc.example.org:8443", std::nullopt},
        {"http://127.0.0.1:5000/prefix", "127.0.0.1:5000", std::nullopt},
        {"not a url", "not a url", std::nullopt},
        {std::string(AppConfig::defaultServer()), defaultHost, defaultHost + ":8443"},
        {"http://" + defaultHost + ":80", defaultHost + ":80", std::nullopt},
    };
    for (const auto& c : cases) {
        KeychainTokenStore store(c.server, service, std::make_shared<FakeSecrets>());
        EXPECT_EQ(store.account(), c.account) << c.server;
        EXPECT_EQ(store.legacyAccount(), c.legacy) << c.server;
    }
}

// Two saves to one account leave a single item holding the later token, labelled with the account;
// clear erases it and load goes back to nullopt.
TEST(KeychainTokenStore, SavesWithLabelLoadsAndClears) {
    auto secrets = std::make_shared<FakeSecrets>();
    KeychainTokenStore store("https://svc.example.org:444", service, secrets);
    EXPECT_EQ(store.load(), std::nullopt);
    store.save("tok-1");
    store.save("tok-2");
    EXPECT_EQ(store.load(), "tok-2");
    const auto& item = secrets->items.at({service, "svc.example.org:444"});
    EXPECT_EQ(item.label, "Morvaglint device token (svc.example.org:444)");
    EXPECT_EQ(secrets->items.size(), 1u);
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(secrets->items.empty());
}

// The first load returns the legacy token and leaves it stored under the plain host account only,
// and the second load still returns it. clear removes both accounts, even a legacy item put back
// after the migration.
TEST(KeychainTokenStore, MigratesTheLegacyItemOfTheDefaultService) {
    auto secrets = std::make_shared<FakeSecrets>();
    secrets->items[{service, defaultHost + ":8443"}] = {"old", "legacy-token"};
    KeychainTokenStore store(AppConfig::defaultServer(), service, secrets);
    EXPECT_EQ(store.load(), "legacy-token");
    EXPECT_EQ(secrets->items.count({service, defaultHost}), 1u);
    EXPECT_EQ(secrets->items.count({service, defaultHost + ":8443"}), 0u);
    EXPECT_EQ(store.load(), "legacy-token");

    secrets->items[{service, defaultHost + ":8443"}] = {"old", "again"};
    store.clear();
    EXPECT_TRUE(secrets->items.empty());
}

// Whether the store is refused outright or reports success but keeps nothing, the legacy item
// stays in place and load still returns its token, so a failed migration never loses the only
// copy.
TEST(KeychainTokenStore, AFailedMigrationKeepsTheLegacyItemAndStillGivesItsToken) {
    for (bool drop : {false, true}) {
        auto secrets = std::make_shared<FakeSecrets>();
        secrets->items[{service, defaultHost + ":8443"}] = {"old", "legacy-token"};
        secrets->failStore = !drop;
        secrets->dropWrites = drop;
        KeychainTokenStore store(AppConfig::defaultServer(), service, secrets);
        EXPECT_EQ(store.load(), "legacy-token");
        EXPECT_EQ(secrets->items.count({service, defaultHost + ":8443"}), 1u);
    }
}

// After load, save and clear, touched holds only the plain account, so no call used the :8443
// account for a host other than the default one, and the item stored under it survives.
TEST(KeychainTokenStore, OtherHostsNeverTouchALegacyAccount) {
    auto secrets = std::make_shared<FakeSecrets>();
    secrets->items[{service, "svc.example.org:8443"}] = {"x", "other"};
    KeychainTokenStore store("https://svc.example.org", service, secrets);
    EXPECT_EQ(store.load(), std::nullopt);
    store.save("t");
    store.clear();
    EXPECT_EQ(secrets->touched, std::set<std::string>{"svc.example.org"});
    EXPECT_EQ(secrets->items.count({service, "svc.example.org:8443"}), 1u);
}

// Each backend failure reaches the caller as a KeychainError carrying the backend's status, with
// "Keyring: " put before its text. A store that reports success but keeps nothing gets status -36
// and its own text. Every case then ends with load giving nullopt and clear returning normally.
TEST(KeychainTokenStore, FailuresOfSaveAreKeychainErrorsAndNeverPlainText) {
    struct Case { const char* name; bool unreachable, failStore, dropWrites; int32_t status; std::string text; };
    const Case cases[] = {
        {"no service", true, false, false, 2, "Keyring: Cannot autolaunch D-Bus without X11 $DISPLAY"},
        {"refused", false, true, false, 2, "Keyring: The collection is locked"},
        {"not kept", false, false, true, -36, "Keyring: the token did not read back"},
    };
    for (const auto& c : cases) {
        TempDir home;
        auto secrets = std::make_shared<FakeSecrets>();
        secrets->unreachable = c.unreachable;
        secrets->failStore = c.failStore;
        secrets->dropWrites = c.dropWrites;
        KeychainTokenStore store("https://svc.example.org", service, secrets);
        try {
            store.save("secret-token");
            ADD_FAILURE() << c.name << ": saved";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e.status, c.status) << c.name;
            EXPECT_EQ(e.description(), c.text) << c.name;
        }
        EXPECT_EQ(store.load(), std::nullopt) << c.name;
        store.clear();
    }
    // A status given without text is described by its number alone.
    EXPECT_EQ(KeychainError(-25300).description(), "Keyring: status -25300");
}

// The quit abandons the store while a save may be under way: the save reports it as abandoned, whether the
// keyring's write or only its read-back was cut short, never as a token that did not read back.
TEST(KeychainTokenStore, AnAbandonedStoreTellsItsSaveWasAbandoned) {
    // Abandoning before save makes the write itself fail. Abandoning from the stored hook lets the
    // write land and cuts off only the read-back. Both paths must throw the abandoned status.
    for (bool afterTheWrite : {false, true}) {
        SCOPED_TRACE(afterTheWrite ? "abandoned before the read-back" : "abandoned before the write");
        auto secrets = std::make_shared<FakeSecrets>();
        KeychainTokenStore store("https://svc.example.org", service, secrets);
        if (afterTheWrite)
            secrets->stored = [&] { store.abandon(); };
        else
            store.abandon();
        try {
            store.save("t");
            ADD_FAILURE() << "saved";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e.status, KeychainError::abandoned);
        }
        // The backend now fails every call, yet load gives nullopt and clear returns normally, so
        // those two calls absorb the abandoned error.
        EXPECT_EQ(store.load(), std::nullopt);
        store.clear();
    }
}

// Spaces and CR/LF are trimmed on both sides. A whitespace-only or empty file gives "", which
// differs from nullopt for a missing file, and content with a 0xff byte also gives nullopt.
TEST(FileTokenStore, LoadTrimsAndTellsBlankFromMissing) {
    struct Case { std::optional<std::string> content; std::optional<std::string> token; };
    const Case cases[] = {
        {"tok\n", "tok"}, {"  tok \r\n", "tok"}, {" \n", ""}, {"", ""}, {std::nullopt, std::nullopt},
        {std::string("t\xff"), std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) FileIO::atomicWrite(*c.content, dir / "token");
        EXPECT_EQ(FileTokenStore(dir / "token").load(), c.token) << c.content.value_or("(none)");
    }
}

// With umask 0 and the existing file at 0644, neither the umask nor the old file would give 0600,
// so the final mode shows that save sets the mode itself.
TEST(FileTokenStore, SavesExactBytesWithMode0600WhateverTheUmaskAndClears) {
    TempDir dir;
    const mode_t old = ::umask(0);
    FileIO::atomicWrite("old", dir / "t/token");
    ::chmod((dir / "t/token").c_str(), 0644);
    FileTokenStore store(dir / "t/token");
    store.save("dev_tok_123");
    ::umask(old);
    EXPECT_EQ(FileIO::readFile(dir / "t/token"), "dev_tok_123");
    EXPECT_EQ(modeOf(dir / "t/token"), 0600u);
    EXPECT_EQ(store.load(), "dev_tok_123");
    store.clear();
    EXPECT_FALSE(std::filesystem::exists(dir / "t/token"));
    // A second clear, with no file left, must not throw.
    store.clear();

    // save creates the missing parent folders new/folder itself.
    FileTokenStore nested(dir / "new/folder/token");
    nested.save("x");
    EXPECT_EQ(nested.load(), "x");
}

// A regular file standing where a parent folder should be makes save throw FileIOError instead of
// failing silently.
TEST(FileTokenStore, AFailedSaveIsReported) {
    TempDir dir;
    FileIO::atomicWrite("plain file", dir / "blocked");
    EXPECT_THROW(FileTokenStore(dir / "blocked/token").save("t"), FileIOError);
}

// A preset value is returned until clear; after that, save replaces it.
TEST(MemoryTokenStore, KeepsWhatItIsGiven) {
    MemoryTokenStore store("preset");
    EXPECT_EQ(store.load(), "preset");
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    store.save("n");
    EXPECT_EQ(store.load(), "n");
}
