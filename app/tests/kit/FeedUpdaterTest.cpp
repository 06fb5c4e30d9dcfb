/*
 * Drives FeedUpdater end to end. It runs against a StandInService, which serves a release feed and
 * packages, and a per-user installation tree built in a temporary home at 1.2.0 build 12. The
 * fixture runs the main ManualExecutor on the test thread; settle() pumps it until canCheck() says
 * the cycle under way has ended. DelegateLog records each delegate callback as a string and keeps
 * the install and relaunch continuations, so a test can take those steps later. The tests cover
 * staging then installing a good package, a postponed relaunch, installing at quit, each way a
 * package is rejected, cases with nothing to install, and repeating automatic checks.
 */
#include "app/kit/update/FeedUpdater.h"

#include "StandInService.h"
#include "app/kit/support/FileIO.h"
#include "kit/TestSupport.h"
#include "kit/UpdateTesting.h"
#include "kit/UploadTesting.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using morvaglint::testing::StandInService;
namespace fs = std::filesystem;

namespace {

// Records what the framework tells its delegate; answers the relaunch question with `postpone`.
struct DelegateLog : UpdateFramework::Delegate {
    // One entry per callback, in call order, worded as the tests' expectations spell them.
    std::vector<std::string> calls;
    // Continuations handed over by the framework. Calling them performs the install or the
    // relaunch step.
    std::function<void()> install, relaunch;
    // The last error passed to didAbort, if there was one.
    std::optional<UpdateError> aborted;
    // Returned from shouldPostponeRelaunch. When true, no launch happens until the relaunch
    // continuation is called.
    bool postpone = false;

    void willDownload(const UpdateItem& item) override { calls.push_back("download " + item.displayVersion); }
    bool willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) override {
        calls.push_back("ready " + item.displayVersion + " (" + item.build + ")");
        install = std::move(installNow);
        // Accepts the install at quit. Nothing switches until install is called.
        return true;
    }
    bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> continueRelaunch) override {
        calls.push_back("relaunch? " + item.displayVersion);
        relaunch = std::move(continueRelaunch);
        return postpone;
    }
    void didAbort(const UpdateError& error) override {
        calls.push_back("abort " + std::to_string(error.code));
        aborted = error;
    }
};

// A per-user tree running 1.2.0 (12), a stand-in serving the release feed, and the framework over both.
struct FeedFixture {
    TempDir home;
    StandInService service;
    // The fake clock drives main, so automatic check timers fire only when a test advances it.
    ManualClock clock;
    ManualExecutor main{clock};
    LogCapture logs{home.path()};
    DelegateLog delegate;
    // The installation root, holding the version folders and the "current" link.
    fs::path root;
    // Arguments passed to the launch seam, recorded instead of starting a process.
    std::vector<std::vector<std::string>> launches;
    // Versions given to the announce callback.
    std::vector<std::string> announced;
    // Number of times the quit callback ran.
    int quits = 0;
    std::unique_ptr<FeedUpdater> updater;

    // With no key, the service's public key is fetched. An explicit empty key makes a build that
    // installs nothing.
    explicit FeedFixture(std::optional<std::string> key = std::nullopt) {
        main.runPending(); // the test's thread runs the main executor
        // The tree is built at 1.2.0 build 12. std::get throws if detect did not find a user
        // installation.
        auto found = UserInstallation::detect(makeUserTree(home.path(), "1.2.0-12"), home.path());
        // The root is taken before the installation is moved into the updater.
        root = std::get<UserInstallation>(found).root();
        FeedUpdater::Seams seams{main};
        seams.publicKey = key.value_or(service.control("GET", "update-key")["public_key"].get<std::string>());
        seams.launch = [this](const std::vector<std::string>& args) { launches.push_back(args); };
        // Arguments, in order: the installation, the feed URL, the running version, the transport,
        // the announce callback and the quit callback.
        updater = std::make_unique<FeedUpdater>(
            std::get<UserInstallation>(std::move(found)), service.baseURL(), "1.2.0",
            std::make_shared<CurlTransport>(10),
            [this](const ServerAPI::Release& r) { announced.push_back(r.version); }, [this] { ++quits; },
            std::move(seams));
        updater->setDelegate(&delegate);
    }

    // A package that holds `holds` (default: the version it is published as), build 130.
    nlohmann::json publish(const std::string& version = "1.3.0", std::optional<std::string> holds = {}) {
        // build-info.json may name a different version than the one published, so a test can make
        // a package whose contents disagree with its release.
        const std::string info = R"({"version": ")" + holds.value_or(version) + R"(", "build": "130"})";
        // Returns the release object from the service's reply, which a test can alter and then
        // post back.
        return service.control("POST", "package",
                               {{"version", version},
                                {"build", "130"},
                                {"files",
                                 {{{"path", "bin/Morvaglint"}, {"content", "new"}, {"mode", 0755}},
                                  {{"path", "share/morvaglint/build-info.json"}, {"content", info}}}}})["release"];
    }
    // Runs the main executor until the cycle under way has ended (10 s of real time at most).
    bool settle() {
        // The bound is in real time because results reach main as posted tasks, and those are only
        // picked up by pumping every 2 ms. A false return lets callers fail with ASSERT instead of
        // hanging.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        main.runPending();
        while (!updater->canCheck()) {
            if (std::chrono::steady_clock::now() > end) return false;
            main.runPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::vector<std::string> folders() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root))
            names.push_back(e.path().filename().string());
        // Sorted, so comparisons do not depend on directory order.
        std::ranges::sort(names);
        return names;
    }
};

} // namespace

TEST(FeedUpdater, AGoodPackageIsStagedThenInstalledAndRelaunchedOnce) {
    FeedFixture f;
    f.publish();
    // start runs a first check at once. The 6-hour interval does not come into play here, since
    // the fake clock never advances.
    f.updater->start(std::chrono::seconds(21600));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.delegate.calls, (std::vector<std::string>{"download 1.3.0", "ready 1.3.0 (130)"}));
    EXPECT_EQ(f.folders(), (std::vector<std::string>{"1.2.0-12", "1.3.0-130", "current"}));
    EXPECT_EQ(fs::read_symlink(f.root / "current"), "1.2.0-12") << "nothing switches before the install step";

    // The install step switches "current" to the new folder, launches the new binary with
    // --relaunched, and quits once.
    f.delegate.install();
    EXPECT_EQ(fs::read_symlink(f.root / "current"), "1.3.0-130");
    EXPECT_EQ(FileIO::readFile(f.root / "current/bin/Morvaglint"), "new");
    EXPECT_EQ(f.launches, (std::vector<std::vector<std::string>>{
                              {(f.root / "current/bin/Morvaglint").string(), "--relaunched"}}));
    EXPECT_EQ(f.quits, 1);
    // Calling install or relaunch a second time adds no launch and no quit.
    f.delegate.install();
    f.delegate.relaunch();
    EXPECT_EQ(f.launches.size(), 1u) << "one relaunch";
    EXPECT_EQ(f.quits, 1);
    EXPECT_FALSE(f.updater->canCheck()) << "installed: nothing more to check for";
}

TEST(FeedUpdater, APostponedRelaunchWaitsForItsStep) {
    FeedFixture f;
    f.publish();
    f.delegate.postpone = true;
    f.updater->checkNow();
    ASSERT_TRUE(f.settle());
    // With postpone set, install switches but launches nothing until relaunch is called.
    f.delegate.install();
    EXPECT_TRUE(f.launches.empty());
    f.delegate.relaunch();
    EXPECT_EQ(f.launches.size(), 1u);
    EXPECT_EQ(f.quits, 1);
}

TEST(FeedUpdater, InstallingAtQuitSwitchesWithoutARelaunch) {
    FeedFixture f;
    f.publish();
    f.updater->checkNow();
    ASSERT_TRUE(f.settle());
    // Installing at quit switches the link without launching or calling quit.
    f.updater->installOnQuit();
    EXPECT_EQ(fs::read_symlink(f.root / "current"), "1.3.0-130");
    EXPECT_TRUE(f.launches.empty());
    EXPECT_EQ(f.quits, 0);
}

TEST(FeedUpdater, ABadPackageInstallsNothingAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(FeedFixture&, nlohmann::json&)> spoil;
        std::string why;
    };
    // Each case damages either the published release or the service. The updater must download,
    // abort with code 1, leave no staged folder, and let installOnQuit keep 1.2.0.
    const std::vector<Case> cases = {
        {"a bad signature",
         [](FeedFixture&, nlohmann::json& release) {
             // A valid signature, but over different bytes.
             release["package"]["signature"] = SigningKey().sign("something else");
         },
         "1.3.0 (130): the package's signature does not verify"},
        {"a wrong hash",
         [](FeedFixture&, nlohmann::json& release) { release["package"]["sha256"] = std::string(64, '0'); },
         "1.3.0 (130): the package's SHA-256 does not match the release"},
        {"a download torn by the server",
         [](FeedFixture& f, nlohmann::json&) {
             // The service cuts every reply under /packages/ after 40 bytes.
             f.service.control("POST", "faults",
                               {{"path", "^/packages/"}, {"action", "truncate"}, {"keep_bytes", 40}});
         },
         "1.3.0 (130): the download failed: "},
        {"a download that ends early",
         [](FeedFixture&, nlohmann::json& release) {
             // Announcing 100 more bytes than are served makes the download end early.
             release["package"]["size"] = release["package"]["size"].get<int64_t>() + 100;
         },
         "1.3.0 (130): the download is truncated: "},
        {"a download longer than announced",
         [](FeedFixture&, nlohmann::json& release) {
             // Announcing 10 fewer bytes than are served makes the reply longer than expected.
             release["package"]["size"] = release["package"]["size"].get<int64_t>() - 10;
         },
         "1.3.0 (130): the download failed: the reply is longer than "},
        {"an older package published as a newer version",
         [](FeedFixture& f, nlohmann::json& release) {
             // A second package published as 1.3.0, but whose build-info says 1.0.0, is swapped
             // into this release.
             const auto older = f.publish("1.3.0", "1.0.0");
             release["package"] = older["package"];
         },
         "1.3.0 (130): the package holds 1.0.0 (130), not 1.3.0 (130)"},
        {"a package missing on the server",
         [](FeedFixture&, nlohmann::json& release) {
             // One extra character in the URL makes the server answer 404.
             release["package"]["url"] = release["package"]["url"].get<std::string>() + "x";
         },
         "1.3.0 (130): the download failed: HTTP 404"},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so no staged folder or fault leaks from one case into the
        // next.
        FeedFixture f;
        auto release = f.publish();
        c.spoil(f, release);
        // Reposts the damaged release so the feed serves it.
        f.service.control("POST", "release", {{"platform", "linux"}, {"release", release}});
        f.updater->checkNow();
        ASSERT_TRUE(f.settle()) << c.name;
        EXPECT_EQ(f.delegate.calls, (std::vector<std::string>{"download 1.3.0", "abort 1"})) << c.name;
        ASSERT_TRUE(f.delegate.aborted) << c.name;
        // Only the prefix is compared, because the rest of the description carries transport
        // detail.
        EXPECT_EQ(f.delegate.aborted->description.substr(0, c.why.size()), c.why)
            << c.name << ": " << f.delegate.aborted->description;
        EXPECT_EQ(f.folders(), (std::vector<std::string>{"1.2.0-12", "current"})) << c.name;
        f.updater->installOnQuit();
        EXPECT_EQ(fs::read_symlink(f.root / "current"), "1.2.0-12") << c.name;
    }
}

TEST(FeedUpdater, NothingNewerOrNothingToInstall) {
    {
        FeedFixture f;
        f.updater->checkNow(); // no release published
        ASSERT_TRUE(f.settle());
        f.publish("1.2.0");
        f.updater->checkNow();
        ASSERT_TRUE(f.settle());
        // Both a missing release and one at the running version abort with 1001, each time.
        EXPECT_EQ(f.delegate.calls, (std::vector<std::string>{"abort 1001", "abort 1001"}));
    }
    {
        FeedFixture f;
        // A release with no package entry at all.
        f.service.control("POST", "release",
                          {{"platform", "linux"}, {"release", {{"version", "1.3.0"}, {"build", "130"}}}});
        f.updater->checkNow();
        ASSERT_TRUE(f.settle());
        EXPECT_TRUE(f.delegate.calls.empty()) << "a release without a package is only announced";
        EXPECT_EQ(f.announced, (std::vector<std::string>{"1.3.0"}));
        EXPECT_EQ(
            f.logs.matching("update: "),
            (std::vector<std::string>{"update: 1.3.0 is announced only: the release carries no package"}));
    }
    {
        FeedFixture f("");
        f.publish();
        f.updater->checkNow();
        ASSERT_TRUE(f.settle());
        EXPECT_TRUE(f.delegate.calls.empty()) << "a build without a key installs nothing";
        EXPECT_EQ(f.announced, (std::vector<std::string>{"1.3.0"}));
        EXPECT_EQ(f.folders(), (std::vector<std::string>{"1.2.0-12", "current"}));
    }
    {
        FeedFixture f;
        // The service closes the connection on the feed request.
        f.service.control("POST", "faults", {{"path", "latest"}, {"action", "close"}});
        f.updater->checkNow();
        ASSERT_TRUE(f.settle());
        ASSERT_TRUE(f.delegate.aborted);
        EXPECT_EQ(f.delegate.aborted->code, UpdateError::failed);
        // rfind at position 0 checks that the description starts with this text.
        EXPECT_EQ(f.delegate.aborted->description.rfind("cannot read the release feed: ", 0), 0u);
    }
}

TEST(FeedUpdater, AutomaticChecksRepeatAndLeaveAWaitingUpdateAlone) {
    FeedFixture f;
    // The first check runs at once; later ones follow every 100 s on the fake clock.
    f.updater->start(std::chrono::seconds(100));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.delegate.calls, (std::vector<std::string>{"abort 1001"}));
    f.publish();
    // At 99 s the second check is not yet due, so the call count stays at 1.
    f.main.advance(std::chrono::seconds(99));
    EXPECT_EQ(f.delegate.calls.size(), 1u);
    f.main.advance(std::chrono::seconds(1));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.delegate.calls.back(), "ready 1.3.0 (130)");
    const size_t seen = f.delegate.calls.size();
    // Three more intervals pass, but with an update already staged no further download is started.
    f.main.advance(std::chrono::seconds(300));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.delegate.calls.size(), seen) << "no download again while one waits";
}
