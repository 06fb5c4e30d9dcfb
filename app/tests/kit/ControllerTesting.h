#pragma once
// Test helpers of the controller: a scripted recorder, a recorded process activity, a network path the
// test sets, an environment that records its calls, a scripted pump, and a controller on virtual time.
#include "app/kit/AppController.h"
#include "app/kit/AppEnvironment.h"
#include "app/kit/service/Analytics.h"
#include "app/kit/service/NetworkMonitor.h"
#include "app/kit/support/ProcessActivity.h"
#include "kit/ServiceTesting.h"
#include "kit/UploadTesting.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvaglint::app::test {

// A state put on show in a controller as the views would find it: each unit shows its part without its
// effects, the proposals as they stand a few seconds after they were made.
struct Shown {
    LessonMachine machine = {};
    LinkState link = {};
    std::vector<UploadItem> uploads = {};
    std::optional<std::string> startProposal = {};
    std::optional<std::string> stopProposal = {};
    std::optional<std::string> serverProblem = {};
    std::optional<AutoRecording> autoRecording = {};
    std::optional<std::string> newCall = {};
    std::optional<NotLessonAlert> notLesson = {};
    std::optional<std::vector<IgnoredApp>> ignored = {};
};

inline void showState(AppController& controller, Shown shown) {
    auto units = controller.units();
    units.lesson.showMachine(std::move(shown.machine));
    units.account.preview(std::move(shown.link));
    units.uploads.show(std::move(shown.uploads));
    units.prompts.show({.startProposal = std::move(shown.startProposal),
                        .stopProposal = std::move(shown.stopProposal),
                        .autoRecording = std::move(shown.autoRecording),
                        .newCall = std::move(shown.newCall),
                        .notLesson = std::move(shown.notLesson),
                        .ignored = std::move(shown.ignored)});
    controller.showServerProblem(std::move(shown.serverProblem));
    controller.changed().emit();
}

// Answers every request with `answer` (a status reply unless changed); may throw RecorderError.
// Thread: any.
struct ScriptedRecorder : RecorderControl {
    std::mutex lock;
    std::function<Json(const Json&)> answer = [](const Json&) { return Json{{"ok", true}, {"state", "idle"}}; };
    std::vector<std::string> commands;
    int ensureCalls = 0;
    std::optional<std::string> ensureError;

    Json request(const Json& request, std::chrono::milliseconds) override {
        std::function<Json(const Json&)> reply;
        {
            std::lock_guard guard(lock);
            commands.push_back(request.value("cmd", ""));
            reply = answer;
        }
        return reply(request);
    }
    void ensureDaemon() override {
        std::lock_guard guard(lock);
        ++ensureCalls;
        if (ensureError) throw RecorderError(*ensureError);
    }
    void setAnswer(std::function<Json(const Json&)> reply) {
        std::lock_guard guard(lock);
        answer = std::move(reply);
    }
    void setStatus(Json status) {
        status["ok"] = true;
        setAnswer([status](const Json&) { return status; });
    }
    void fail(std::string error) {
        setAnswer([error](const Json&) -> Json { throw RecorderError(error); });
    }
    size_t requests() {
        std::lock_guard guard(lock);
        return commands.size();
    }
    int ensured() {
        std::lock_guard guard(lock);
        return ensureCalls;
    }
};

struct ActivityLog : ProcessActivity {
    std::vector<std::string> events;
    void begin(const std::string& reason) override { events.push_back("begin " + reason); }
    void end() override { events.push_back("end"); }
};

// The controller owns the monitor; the test keeps this to report paths through it.
struct NetworkPathScript {
    NetworkMonitor::Handler handler;
    bool cancelled = false;

    std::unique_ptr<NetworkMonitor> make(std::shared_ptr<NetworkPathScript> self) {
        struct Monitor : NetworkMonitor {
            std::shared_ptr<NetworkPathScript> script;
            void start(Handler handler) override { script->handler = std::move(handler); }
            void cancel() override { script->cancelled = true; }
        };
        auto monitor = std::make_unique<Monitor>();
        monitor->script = std::move(self);
        return monitor;
    }
};

struct EnvironmentLog : AppEnvironment {
    std::vector<std::string> calls;
    void open(const std::string& url) override { calls.push_back("open " + url); }
    void lessonReady(const UploadItem& item) override { calls.push_back("lessonReady " + item.recordingID); }
    void proposeStart(const std::string& appName, Seconds) override { calls.push_back("proposeStart " + appName); }
    void proposeStop(const std::string& appName, Seconds) override { calls.push_back("proposeStop " + appName); }
    void clearProposals() override { calls.push_back("clearProposals"); }
    void autoRecordingStarted(const std::string& appName, bool) override { calls.push_back("autoRecording " + appName); }
    void notify(const std::string& title, const std::string&) override { calls.push_back("notify " + title); }
    void updateAvailable(const std::string& version, const std::string& url) override {
        calls.push_back("updateAvailable " + version + " " + url);
    }
};

// Queue runs the test hands out one by one, and the waits the loop asked for. Thread: any.
class ScriptedPump {
public:
    struct Wait {
        UploadPump::Duration duration;
        bool kicked; // the flag was set when the wait began
        bool operator==(const Wait&) const = default;
    };

    void push(PumpOutcome outcome) {
        std::lock_guard guard(lock_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }
    // Blocks until an outcome is pushed or `abort`; an aborted run is idle.
    PumpOutcome run(std::stop_token abort) {
        std::unique_lock guard(lock_);
        ++runs_;
        changed_.notify_all();
        changed_.wait(guard, abort, [this] { return !outcomes_.empty(); });
        if (outcomes_.empty()) return PumpOutcome::idle();
        auto outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        return outcome;
    }
    void wait(UploadPump::Duration duration, Flag& kick, std::stop_token) {
        std::lock_guard guard(lock_);
        waits_.push_back({duration, kick.takeIfSet()});
        changed_.notify_all();
    }
    // Waits (up to 10 s of real time) until the loop has asked for `n` waits; returns them.
    std::vector<Wait> waits(size_t n) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return waits_.size() >= n; });
        return waits_;
    }
    size_t runsSoFar() {
        std::lock_guard guard(lock_);
        return runs_;
    }
    // Waits (up to 10 s of real time) until the loop has started `n` runs.
    bool runs(size_t n) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return runs_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<PumpOutcome> outcomes_;
    std::vector<Wait> waits_;
    size_t runs_ = 0;
};

// A controller whose executors are one manual executor on a manual clock; the pump loop runs on its
// real thread but takes its runs (and, unless realWait, its waits) from `pump`.
struct ControllerFixture {
    TempDir data;
    ManualClock clock;
    ManualExecutor main{clock};
    MemoryUserDefaults defaults;
    std::shared_ptr<ScriptedRecorder> recorder = std::make_shared<ScriptedRecorder>();
    std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ActivityLog> activity = std::make_shared<ActivityLog>();
    std::shared_ptr<NetworkPathScript> network = std::make_shared<NetworkPathScript>();
    std::shared_ptr<ScriptedPump> pump = std::make_shared<ScriptedPump>();
    EnvironmentLog env;
    bool realWait = false;
    Executor* serviceQ = nullptr; // default: the main executor
    std::unique_ptr<AppController> controller;

    ControllerFixture() {
        main.runPending(); // the test's thread is the main executor's from now on
        transport->setHandler([](const HTTPRequest&) { return HTTPResponse{404, "{}"}; });
    }
    ~ControllerFixture() { controller.reset(); }

    AppConfig config() const {
        return AppConfig(data.path(), data / "bin/morvaglint-recorder", "http://service.test", "1.2.0", "12");
    }

    AppController& make() {
        AppController::Seams seams{main, defaults};
        seams.clock = &clock;
        seams.recorderQ = seams.uploadsQ = seams.serviceQ = &main;
        if (serviceQ) seams.serviceQ = serviceQ;
        seams.activity = activity;
        seams.networkMonitor = [network = network] { return network->make(network); };
        seams.pumpRun = [pump = pump](std::stop_token abort) { return pump->run(abort); };
        if (!realWait)
            seams.pumpWait = [pump = pump](UploadPump::Duration d, Flag& kick, std::stop_token stop) {
                pump->wait(d, kick, stop);
            };
        controller = std::make_unique<AppController>(config(), recorder, tokens, transport, std::move(seams));
        controller->setEnv(&env);
        if (!serviceQ) main.runPending(); // the stored token is read
        return *controller;
    }

    AppController& started() {
        make().startServices();
        main.runPending();
        return *controller;
    }

    // Runs the main executor until `condition` holds, for posts from the pump thread (10 s of real time).
    bool mainUntil(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            main.runPending();
            std::this_thread::yield();
        }
        return true;
    }

    std::vector<std::string> serviceRequests() const {
        std::vector<std::string> out;
        for (const auto& request : transport->requests()) out.push_back(request.method + " " + request.url);
        return out;
    }
};

} // namespace morvaglint::app::test
