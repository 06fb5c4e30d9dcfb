/*
 * Tests AutoUpdater, which puts an UpdateFramework under the app controller's rules. Once it is
 * built, it takes over update checks, and a downloaded update is installed only when the
 * controller grants it: no recording, no sound check, and a long enough idle recorder. Most tests
 * use FakeFramework, whose shared Record logs calls and keeps the delegate the wrapper installs,
 * so a test can play the framework's side by calling willDownload, willInstallOnQuit,
 * shouldPostponeRelaunch or didAbort. Time moves only through the fixture's manual executor and
 * clock. The last test runs the real FeedUpdater against a local service that serves a signed
 * package to a per-user tree.
 */
#include "app/ui/shell/AutoUpdater.h"

#include "StandInService.h"
#include "app/kit/update/FeedUpdater.h"
#include "kit/ControllerTesting.h"
#include "kit/UpdateTesting.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;
using morvaglint::app::ui::AutoUpdater;
namespace fs = std::filesystem;

namespace {

// Recorder status payloads fed through the fixture. A recording status blocks installation, and an
// idle status starts the quiet period.
Json idle() {
    return Json{{"state", "idle"}, {"mic_users", Json::array()}};
}
Json recording() {
    return Json{{"state", "recording"}, {"recording_id", recordingID(1)}, {"dir", "/d/1"}};
}

// A framework the test drives: it records the wrapper's calls and hands out the delegate.
struct FakeFramework : UpdateFramework {
    // Shared, so the test can still read calls and the delegate after the framework object has
    // been moved into the wrapper.
    struct Record {
        UpdateFramework::Delegate* delegate = nullptr;
        std::vector<std::string> calls;
        // Starts true; a test turns it off to check that checkNow is then suppressed.
        bool canCheck = true;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();

    void setDelegate(Delegate* delegate) override { record->delegate = delegate; }
    bool canCheck() const override { return record->canCheck; }
    void checkNow() override { record->calls.push_back("checkNow"); }
    void start(std::chrono::seconds interval) override {
        record->calls.push_back("start " + std::to_string(interval.count()));
    }
    void installOnQuit() override { record->calls.push_back("installOnQuit"); }
};

struct WrapperFixture : ControllerFixture {
    LogCapture logs{data / "app"}; // where the controller points the log
    bool soundCheck = false;
    std::shared_ptr<FakeFramework::Record> framework;
    std::unique_ptr<AutoUpdater> updater;
    int installs = 0;

    // started() runs before the wrapper is built, and the record pointer is copied out before the
    // unique_ptr is moved into the wrapper.
    WrapperFixture() {
        started();
        auto fake = std::make_unique<FakeFramework>();
        framework = fake->record;
        updater = std::make_unique<AutoUpdater>(
            *controller, [this] { return soundCheck; }, std::move(fake), main, &clock);
    }
    ~WrapperFixture() { updater.reset(); }

    // Valid once the wrapper has set its delegate through setDelegate.
    UpdateFramework::Delegate& delegate() { return *framework->delegate; }
    // The framework offers a downloaded update whose install step counts its runs.
    void offer() {
        // The test expects the wrapper to accept the offer; installs counts each run of the step
        // it is handed.
        delegate().willDownload({"1.3.0", "130"});
        EXPECT_TRUE(delegate().willInstallOnQuit({"1.3.0", "130"}, [this] { ++installs; }));
    }
};

} // namespace

TEST(AutoUpdater, TakesOverTheControllersChecks) {
    WrapperFixture f;
    EXPECT_TRUE(f.controller->managesUpdates());
    // Building the wrapper starts the framework's scheduled checks with a 21600 s interval, and
    // the controller then reports that it manages updates.
    EXPECT_EQ(f.framework->calls, (std::vector<std::string>{"start 21600"}));
    ASSERT_TRUE(f.controller->checkUpdates());
    // checkUpdates() returns a callable, non-empty once the wrapper has taken over. Calling it
    // checks only while canCheck is true, so these two calls give a single checkNow.
    f.controller->checkUpdates()();
    f.framework->canCheck = false;
    f.controller->checkUpdates()();
    EXPECT_EQ(f.framework->calls, (std::vector<std::string>{"start 21600", "checkNow"}))
        << "a check only when the framework allows one";
}

TEST(AutoUpdater, InstallsOnceAfterTheRecordingWhenQuietFor30Seconds) {
    WrapperFixture f;
    f.recorder->setStatus(recording());
    f.main.advance(1s);
    f.delegate().willDownload({"1.3.0", "130"});
    // The status text follows each delegate event: first downloading, then downloaded and waiting
    // for a gap between lessons.
    EXPECT_EQ(f.controller->updateStatus(), "Скачивается обновление 1.3.0.");
    f.offer();
    EXPECT_EQ(f.controller->updateStatus(), "Обновление 1.3.0 скачано. Установится между уроками.");
    f.main.advance(10min);
    EXPECT_EQ(f.installs, 0) << "never during a recording";

    f.recorder->setStatus(idle());
    // 29 s of idle is not enough. After 3 s more, 32 s in all, the 30 s mark has passed and the
    // step has run exactly once.
    f.main.advance(29s);
    EXPECT_EQ(f.installs, 0) << "not before 30 s of quiet";
    f.main.advance(3s);
    EXPECT_EQ(f.installs, 1);
    EXPECT_TRUE(f.controller->installingUpdate());
    EXPECT_EQ(f.controller->updateStatus(), "Устанавливается обновление. Morvaglint перезапустится.");
    EXPECT_EQ(f.logs.matching("update: "),
              (std::vector<std::string>{"update: installing verified archive while recorder is idle"}));
    f.main.advance(1min);
    // After installing, the controller grants no second run: a later manual check neither repeats
    // the step nor checks, and the update still counts as waiting.
    f.controller->checkUpdates()();
    EXPECT_EQ(f.installs, 1) << "the controller grants one installation";
    EXPECT_TRUE(f.updater->waiting());
}

TEST(AutoUpdater, WaitsForTheSoundCheck) {
    WrapperFixture f;
    // While the sound-check callback returns true, nothing installs even after 2 min. The idle
    // time already gathered still counts, so 3 s after it turns false is enough.
    f.soundCheck = true;
    f.offer();
    f.main.advance(2min);
    EXPECT_EQ(f.installs, 0);
    f.soundCheck = false;
    f.main.advance(3s);
    EXPECT_EQ(f.installs, 1);
}

TEST(AutoUpdater, TheMenuItemInstallsAtOnceWhenQuiet) {
    WrapperFixture g;
    g.offer();
    g.main.advance(29s);
    // Only the clock moves, not the executor, so 30 s of quiet is reached without any timer
    // firing. The install therefore comes from the menu callback itself.
    g.clock.advance(1s); // the item, between two timer firings
    g.controller->checkUpdates()();
    EXPECT_EQ(g.installs, 1);
    // A check while an update waits installs that update instead of calling checkNow.
    EXPECT_EQ(g.framework->calls, (std::vector<std::string>{"start 21600"}))
        << "no check while an update waits";
}

TEST(AutoUpdater, RelaunchQuestion) {
    WrapperFixture f;
    int relaunches = 0;
    // Returning true means the wrapper keeps the relaunch and runs it later, here once 33 s of
    // quiet have passed.
    EXPECT_TRUE(f.delegate().shouldPostponeRelaunch({"1.3.0", "130"}, [&] { ++relaunches; }));
    EXPECT_EQ(f.controller->updateStatus(), "Обновление готово. Установится между уроками.");
    f.main.advance(33s);
    EXPECT_EQ(relaunches, 1) << "the stored relaunch runs when quiet";

    WrapperFixture g;
    // Once the controller has begun installing, the relaunch question is answered false and
    // nothing is kept.
    ASSERT_TRUE(g.controller->beginUpdateInstallation(g.clock.uptime(), 0));
    EXPECT_FALSE(g.delegate().shouldPostponeRelaunch({"1.3.0", "130"}, [&] { ++relaunches; }));
    EXPECT_FALSE(g.updater->waiting()) << "nothing stored while installing";
}

TEST(AutoUpdater, AbortReports) {
    WrapperFixture f;
    f.offer();
    ASSERT_TRUE(f.controller->beginUpdateInstallation(f.clock.uptime(), 0));
    // A noUpdate abort clears the waiting update and the installing flag silently, with no status
    // and no log line.
    f.delegate().didAbort({UpdateError::noUpdate, "no newer version is published"});
    EXPECT_FALSE(f.updater->waiting());
    EXPECT_FALSE(f.controller->installingUpdate());
    EXPECT_EQ(f.controller->updateStatus(), std::nullopt);
    EXPECT_TRUE(f.logs.matching("update: ").empty());

    f.offer();
    // A failed abort instead logs its message after "update: " and shows a retry status. The
    // dropped install step never runs afterwards.
    f.delegate().didAbort({UpdateError::failed, "1.3.0 (130): the package's signature does not verify"});
    EXPECT_FALSE(f.updater->waiting());
    EXPECT_EQ(f.controller->updateStatus(),
              "Обновление не установлено. Повторим автоматически; можно проверить сейчас.");
    EXPECT_EQ(f.logs.matching("update: "),
              (std::vector<std::string>{"update: 1.3.0 (130): the package's signature does not verify"}));
    f.main.advance(1min);
    EXPECT_EQ(f.installs, 0);
}

TEST(AutoUpdater, QuittingInstallsOnlyAGrantedWaitingUpdate) {
    WrapperFixture f;
    // quitting() before any offer, and with an offer not yet granted, leaves the calls unchanged.
    // Only after beginUpdateInstallation does it call installOnQuit.
    f.updater->quitting();
    f.offer();
    f.updater->quitting();
    EXPECT_EQ(f.framework->calls, (std::vector<std::string>{"start 21600"}));
    ASSERT_TRUE(f.controller->beginUpdateInstallation(f.clock.uptime(), 0));
    f.updater->quitting();
    EXPECT_EQ(f.framework->calls, (std::vector<std::string>{"start 21600", "installOnQuit"}));
}

TEST(AutoUpdater, NoWrapperOutsideAPerUserTree) {
    ControllerFixture f;
    auto& controller = f.started();
    LogCapture logs(f.data / "app");
    RunLoop unused;
    // The test program runs from the build tree.
    EXPECT_EQ(ui::makeAutoUpdater(controller, {}, unused, {}), nullptr);
    EXPECT_FALSE(controller.managesUpdates()) << "the controller keeps announcing new versions itself";
    auto lines = logs.matching("update: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("is not in a per-user installation"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("; new versions are announced only"), std::string::npos) << lines[0];
}

// The wrapper over the real framework, the stand-in's signed package and a per-user tree: one installation
// and one relaunch into the new version, only once the recording is over and the recorder quiet.
TEST(AutoUpdater, InstallsTheServedPackageBetweenLessonsAndRelaunches) {
    TempDir home;
    morvaglint::testing::StandInService service;
    WrapperFixture f;
    // The fixture's wrapper is dropped, so the one built later with the real FeedUpdater is the
    // only one driving the controller.
    f.updater.reset();
    const fs::path marker = home / "relaunched";
    // The served bin/Morvaglint is a shell script that appends its arguments to the marker file,
    // so the marker shows whether, and how, the new version was started.
    service.control("POST", "package",
                    {{"version", "1.3.0"},
                     {"build", "130"},
                     {"files",
                      {{{"path", "bin/Morvaglint"},
                        {"content", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + marker.string() + "'\n"},
                        {"mode", 0755}},
                       {{"path", "share/morvaglint/build-info.json"},
                        {"content", R"({"version": "1.3.0", "build": "130"})"}}}}});
    // makeUserTree lays out a per-user tree at version 1.2.0-12 under home. std::get throws if
    // detection did not produce a UserInstallation.
    auto found = UserInstallation::detect(makeUserTree(home.path(), "1.2.0-12"), home.path());
    const fs::path root = std::get<UserInstallation>(found).root();
    FeedUpdater::Seams seams{f.main};
    // The updater is given the service's own public key, so the served package verifies.
    seams.publicKey = service.control("GET", "update-key")["public_key"].get<std::string>();
    int quits = 0;
    auto framework = std::make_unique<FeedUpdater>(
        std::get<UserInstallation>(std::move(found)), service.baseURL(), "1.2.0",
        std::make_shared<CurlTransport>(10),
        [&](const ServerAPI::Release& release) { f.controller->releaseFound(release); }, [&] { ++quits; },
        std::move(seams));
    // The recording is in progress before the wrapper exists, so the update arrives while
    // recording.
    f.recorder->setStatus(recording());
    f.main.advance(1s);
    f.updater = std::make_unique<AutoUpdater>(
        *f.controller, [] { return false; }, std::move(framework), f.main, &f.clock);

    // Pumps the executor until the download has finished and the wrapper holds the update.
    ASSERT_TRUE(f.mainUntil([&] { return f.updater->waiting(); }));
    EXPECT_EQ(f.controller->updateStatus(), "Обновление 1.3.0 скачано. Установится между уроками.");
    f.main.advance(5min);
    // During the recording, the current symlink still names the old version directory.
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0-12") << "never during a recording";

    f.recorder->setStatus(idle());
    f.main.advance(33s);
    // After 33 s of idle, the symlink points to 1.3.0-130 and the quit callback has run once;
    // another minute does not repeat it.
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.0-130");
    EXPECT_EQ(quits, 1);
    f.main.advance(1min);
    EXPECT_EQ(quits, 1);
    // The relaunched program is a separate process, so the test polls for the marker by wall-clock
    // time for up to 10 s.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    // A single "--relaunched" line means the new binary was started exactly once, with that one
    // argument.
    EXPECT_EQ(FileIO::readFile(marker), "--relaunched\n") << "the new version started once";
}
