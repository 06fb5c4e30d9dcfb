// The controller end to end, headless and in real time: the real morvaglint-recorder on a private sound
// server, the stand-in of the service on a loopback port, the application's own HTTP transport. Every
// program started here is stopped by its pid.
#include "StandInService.h"
#include "app/kit/AppController.h"
#include "app/kit/AppEnvironment.h"
#include "app/kit/support/FileIO.h"
#include "devices/ChildProcess.h"
#include "devices/SoundServer.h"
#include "kit/LessonRoad.h"
#include "kit/MainThread.h"
#include "kit/TestSupport.h"

#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>
#include <thread>

using namespace morvaglint::app;
using morvaglint::app::test::automaticStartRoad;
using morvaglint::app::test::MainThread;
using morvaglint::app::test::Road;
using morvaglint::app::test::TempDir;
using morvaglint::recorder::testing::ChildProcess;
using morvaglint::recorder::testing::eventually;
using morvaglint::recorder::testing::SoundServer;
using morvaglint::testing::StandInService;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the controller asked of the user interface, in order. Called on the main thread, read from the test's.
class EnvironmentCalls : public AppEnvironment {
public:
    // Returns a copy taken under the lock, because the main thread may append while the test
    // thread reads.
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // Counts calls that start with `prefix`: "lessonReady " counts every lessonReady call,
    // "lessonReady abc" only those for ids starting with abc. Each bool match adds 1.
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& call : calls())
            n += call.starts_with(prefix);
        return n;
    }

    void open(const std::string& url) override { add("open " + url); }
    void lessonReady(const UploadItem& item) override { add("lessonReady " + item.recordingID); }
    void proposeStart(const std::string& appName, Seconds) override { add("proposeStart " + appName); }
    void proposeStop(const std::string& appName, Seconds) override { add("proposeStop " + appName); }
    void clearProposals() override { add("clearProposals"); }
    void autoRecordingStarted(const std::string& appName, bool byUser) override {
        add("autoRecordingStarted " + appName + (byUser ? " by the user" : ""));
    }
    // The body is dropped; only the title is recorded.
    void notify(const std::string& title, const std::string&) override { add("notify " + title); }
    void deviceLinked(const std::string& as) override { add("deviceLinked " + as); }

private:
    void add(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

// The requests the stand-in received, as "METHOD path status".
std::vector<std::string> requests(const StandInService& service) {
    std::vector<std::string> out;
    for (const auto& entry : service.journal()) {
        // A missing or non-numeric status becomes "none"; a journal entry with method POST, path
        // /api/v1/device/token and status 400 reads "POST /api/v1/device/token 400".
        const auto status = entry.value("status", nlohmann::json());
        out.push_back(entry.value("method", "") + " " + entry.value("path", "") + " " +
                      (status.is_number() ? std::to_string(status.get<int>()) : "none"));
    }
    return out;
}

// Needs an exact match of the whole "METHOD path status" string against some journal entry.
bool received(const StandInService& service, const std::string& request) {
    const auto all = requests(service);
    return std::find(all.begin(), all.end(), request) != all.end();
}

} // namespace

// The controller as the application runs it, against the recorder and the stand-in.
class LessonControlRoad : public ::testing::Test {
protected:
    LessonControlRoad() {
        // Set on the test process before the controller starts, so the daemon it spawns inherits
        // the private sound server.
        for (const auto& [key, value] : sound.clientEnv())
            ::setenv(key.c_str(), value.c_str(), 1);
        // No system bus: the daemon leaves the host's power management alone.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
        service.control("POST", "config", {{"interval", 1}});
    }

    ~LessonControlRoad() override {
        // The controller was built on the main thread, so it is destroyed there too, before the
        // daemon is stopped.
        if (controller) main.call([&] { controller.reset(); });
        stopDaemon();
    }

    void start(std::optional<std::string> token = std::nullopt) {
        // Saved before the controller is built, so it starts with that token.
        if (token) tokens->save(*token);
        // Building and starting happen on the main thread, where the controller's units expect to
        // be called.
        main.call([&] {
            AppController::Seams seams{main.executor(), defaults};
            controller = std::make_unique<AppController>(
                AppConfig(dataDir, MORVAGLINT_RECORDER_PROGRAM, service.baseURL(), "0.1.0", "dev"), recorder,
                tokens, std::make_shared<CurlTransport>(10), std::move(seams));
            controller->setEnv(&env);
            controller->startServices();
        });
    }

    // Waits until `condition` holds on the main thread.
    bool until(const std::function<bool(AppController&)>& condition, std::chrono::seconds limit = 20s) {
        // Each poll evaluates `condition` on the main thread, since the controller's state is read
        // only there.
        return eventually([&] { return main.call([&] { return condition(*controller); }); }, limit);
    }
    template <class F> auto read(F f) {
        return main.call([&] { return f(*controller); });
    }

    // The daemon the controller started, once it answers.
    pid_t daemon() {
        // Cached once positive. If the daemon never answers within 30 s, it stays -1 and every
        // later call waits again.
        if (daemonPID > 0) return daemonPID;
        eventually([&] { return recorder->ping().has_value(); }, 30s);
        const auto ping = recorder->ping();
        const auto pid = ping ? jsonInteger(*ping, "pid") : std::nullopt;
        daemonPID = pid ? static_cast<pid_t>(*pid) : -1;
        return daemonPID;
    }

    void stopDaemon() {
        if (daemon() <= 0) return;
        try {
            // Errors are ignored because the daemon may already be gone; whether it is gone is
            // judged by its pid below.
            recorder->request(Json{{"cmd", "quit"}}, 3s);
        } catch (const RecorderError&) {
        }
        // kill with signal 0 fails once the process no longer exists; one still alive after 10 s
        // is killed.
        if (!eventually([&] { return ::kill(daemonPID, 0) != 0; }, 10s)) ::kill(daemonPID, SIGKILL);
    }

    // Declared first, so it is built before and destroyed after every member that uses it.
    SoundServer sound;
    TempDir dir;
    StandInService service;
    const fs::path dataDir = dir / "data";
    std::shared_ptr<RecorderClient> recorder =
        std::make_shared<RecorderClient>(dataDir, MORVAGLINT_RECORDER_PROGRAM);
    std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
    MemoryUserDefaults defaults;
    EnvironmentCalls env;
    MainThread main;
    std::unique_ptr<AppController> controller;
    pid_t daemonPID = -1;
};

TEST_F(LessonControlRoad, LinkingConfirmedInTheBrowserThenSignOutRevokesTheToken) {
    start();
    main.call([&] { controller->startLinking(); });
    std::optional<LinkState::Waiting> waiting;
    ASSERT_TRUE(until([&](AppController& c) {
        if (const auto* w = std::get_if<LinkState::Waiting>(&c.link().value)) waiting = *w;
        return waiting.has_value();
    })) << "no code";
    EXPECT_EQ(waiting->url, service.baseURL() + "/device?user_code=" + waiting->code);
    // The browser must be opened once, not once per poll.
    EXPECT_TRUE(eventually([&] { return env.count("open " + waiting->url) == 1; }));

    // Not confirmed yet: the controller keeps polling at the service's interval.
    ASSERT_TRUE(eventually([&] { return received(service, "POST /api/v1/device/token 400"); }, 10s));
    service.control("POST", "approve", {{"user_code", waiting->code}});
    ASSERT_TRUE(until([](AppController& c) { return c.link().isLinked(); })) << "not linked";
    EXPECT_EQ(read([](AppController& c) { return c.link(); }),
              LinkState(LinkState::Linked{"Анна Тестова", "anna@example.test", "Тестовая школа"}));
    EXPECT_EQ(env.calls().back(), "deviceLinked anna@example.test");
    const auto token = main.call([&] { return tokens->load(); });
    ASSERT_TRUE(token);
    const auto bearer = std::map<std::string, std::string>{{"Authorization", "Bearer " + *token}};
    // The token the controller stored must be one the service accepts.
    EXPECT_EQ(service.request("GET", "/api/v1/device/self", {}, bearer).status, 200);
    for (const auto& entry : service.journal())
        EXPECT_NE(entry.value("error", nlohmann::json()), "slow_down") << "polled sooner than the interval";

    main.call([&] { controller->unlink(); });
    // Waits for both conditions, since the link can read unlinked while the sign-out request is
    // still in flight.
    ASSERT_TRUE(until([](AppController& c) { return !c.link().isLinked() && !c.signingOut(); }));
    EXPECT_EQ(read([](AppController& c) { return c.link(); }), LinkState(LinkState::Unlinked{}));
    EXPECT_FALSE(read([](AppController& c) { return c.signOutProblem(); }));
    EXPECT_FALSE(main.call([&] { return tokens->load(); }));
    // The sign-out must reach the service, which the 401 below confirms from the service's side.
    EXPECT_TRUE(received(service, "DELETE /api/v1/device/self 200"));
    EXPECT_EQ(service.request("GET", "/api/v1/device/self", {}, bearer).status, 401)
        << "revoked on the service";
}

TEST_F(LessonControlRoad, ATokenRefusedDuringAnUploadUnlinksTheComputer) {
    start(service.token());
    ASSERT_TRUE(until([](AppController& c) { return c.machine().recorder.has_value(); }, 30s)) << "no status";
    ASSERT_TRUE(until([](AppController& c) {
        return c.link() ==
               LinkState(LinkState::Linked{"Анна Тестова", "anna@example.test", "Тестовая школа"});
    })) << "the account refresh";

    // A recording the controller adopts from the status and uploads while it runs.
    const Json started = recorder->request(Json{{"cmd", "start"},
                                                {"mode", "manual"},
                                                {"app_version", "0.1.0"},
                                                {"signals", Json::array({Json{{"kind", "menu_button"}}})}},
                                           20s);
    ASSERT_EQ(jsonBool(started, "ok"), true) << started.dump();
    ASSERT_TRUE(eventually([&] { return received(service, "POST /api/v1/recordings 201"); }, 30s))
        << ::testing::PrintToString(requests(service));

    // Revoked while recording, so the next recordings request the controller makes with that token
    // is refused.
    service.control("POST", "revoke", {{"all", true}});
    const Json stopped = recorder->request(Json{{"cmd", "stop"}}, 20s);
    ASSERT_EQ(jsonBool(stopped, "ok"), true) << stopped.dump();
    // 60 s leaves room for stopping, finalizing and the upload attempt that meets the 401.
    ASSERT_TRUE(until([](AppController& c) { return !c.link().isLinked(); }, 60s))
        << ::testing::PrintToString(requests(service));
    EXPECT_EQ(read([](AppController& c) { return c.link(); }),
              LinkState(LinkState::Unlinked{std::string(AppController::refusedTokenText)}));
    // The API client's in-memory token is gone as well as the link.
    EXPECT_FALSE(read([](AppController& c) { return c.api().token(); }));
    // The stored token is cleared on the service's queue, after the state already says so.
    EXPECT_TRUE(eventually([&] { return !main.call([&] { return tokens->load(); }); }, 10s));
    const auto all = requests(service);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& r) {
        // At least one request under /api/v1/recordings must have been refused with 401.
        return r.find(" /api/v1/recordings") != std::string::npos && r.ends_with(" 401");
    })) << ::testing::PrintToString(all);
}

// The road's timeline in real time: a recording client with a call application's name holds the test
// microphone, the controller proposes, counts down and records by itself; the client leaves, the
// controller proposes to stop and stops; the recording goes to the stand-in and its lesson is reported
// ready once.
class RealTimeRoad : public Road {
public:
    RealTimeRoad(SoundServer& sound, MainThread& main, AppController& controller, EnvironmentCalls& env,
                 fs::path dataDir)
        : sound_(sound), main_(main), controller_(controller), env_(env), dataDir_(std::move(dataDir)) {}

    void callJoins() override {
        // Reads from the virtual microphone with a process binary named zoom, so the controller
        // sees a call application holding the microphone.
        call_ = sound_.start({"parec", "-d", "virtmic", "--raw"},
                             {{"PULSE_PROP", "application.process.binary=zoom"}});
    }
    // Destroying the child process ends it.
    void callLeaves() override { call_.reset(); } // stopped by its pid and reaped

    bool until(const std::function<bool(AppController&)>& condition, Seconds limit) override {
        // Converts the road's Seconds into the milliseconds `eventually` takes.
        return eventually([&] { return main_.call([&] { return condition(controller_); }); },
                          std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    std::vector<std::string> told() override { return env_.calls(); }

    Json detection(const std::string& recordingID) override {
        // A missing file or unparsable text leaves a non-object, giving mode null, no kinds and
        // ended_by null.
        const auto text = FileIO::readFile(dataDir_ / "recordings" / recordingID / "manifest.json");
        // Parsing with exceptions off yields a discarded value, which is not an object, instead of
        // throwing.
        const Json manifest = text ? Json::parse(*text, nullptr, false) : Json();
        const Json detection =
            manifest.is_object() ? manifest.value("detection", Json::object()) : Json::object();
        Json kinds = Json::array();
        for (const auto& signal : detection.value("signals", Json::array()))
            kinds.push_back(signal.value("kind", ""));
        return Json{{"mode", detection.value("mode", Json())},
                    {"kinds", kinds},
                    {"ended_by", detection.value("ended_by", Json())}};
    }

private:
    SoundServer& sound_;
    MainThread& main_;
    AppController& controller_;
    EnvironmentCalls& env_;
    fs::path dataDir_;
    std::unique_ptr<ChildProcess> call_;
};

TEST_F(LessonControlRoad, ACallIsRecordedByItselfUploadedAndItsLessonReportedReadyOnce) {
    start(service.token());
    ASSERT_TRUE(until([](AppController& c) { return c.machine().recorder.has_value(); }, 30s)) << "no status";

    RealTimeRoad road(sound, main, *controller, env, dataDir);
    // Drives the whole timeline and returns the recording's id; an empty id means the road failed.
    const std::string id = automaticStartRoad(road, "Zoom");
    ASSERT_FALSE(id.empty());

    ASSERT_TRUE(eventually([&] { return env.count("lessonReady " + id) > 0; }, 90s))
        << ::testing::PrintToString(requests(service));
    // Leaves 3 s after the first report for a duplicate to appear before counting.
    std::this_thread::sleep_for(3s); // room for a second report, which must not come
    EXPECT_EQ(env.count("lessonReady "), 1u);
    const auto token = main.call([&] { return tokens->load(); });
    ASSERT_TRUE(token);
    const auto reply =
        service.request("GET", "/api/v1/recordings/" + id, {}, {{"Authorization", "Bearer " + *token}});
    const auto state = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(state.value("status", ""), "complete") << reply.body;
    EXPECT_EQ(state.value("final", false), true) << reply.body;
    EXPECT_EQ(state.value("lesson_status", ""), "ready") << reply.body;
}
