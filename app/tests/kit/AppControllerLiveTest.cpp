// The controller against the real morvaglint-recorder on a private sound server, in real time: it starts
// the daemon itself, reads its statuses, shows the recorder down after the daemon is killed and recovers.
#include "app/kit/AppController.h"

#include "kit/MainThread.h"
#include "kit/ServiceTesting.h"
#include "kit/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

using namespace morvaglint::app;
using namespace morvaglint::app::test;
using namespace std::chrono_literals;

namespace {

// scripts/sound-server serve DIR: ready once it prints the server's address; stops when its input closes.
class SoundServer {
public:
    explicit SoundServer(const std::filesystem::path& dir) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        const std::string script = std::string(MORVAGLINT_TEST_SOURCE_DIR) + "/scripts/sound-server";
        std::string dirText = dir.string();
        char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>("serve"), dirText.data(), nullptr};
        if (::posix_spawn(&pid_, script.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(output[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(output[0]);
        const std::string prefix = "PULSE_SERVER=";
        if (line.starts_with(prefix)) address_ = line.substr(prefix.size());
    }
    ~SoundServer() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string address_;
};

// What the views saw: whether the recorder answered, with the time of each change.
class PhaseLog {
public:
    enum class Seen { waiting, down, idle, other };

    void record(const LessonMachine& machine) {
        Seen seen = Seen::other;
        if (std::holds_alternative<LessonMachine::RecorderDown>(machine.phase()))
            seen = Seen::down;
        else if (!machine.recorder)
            seen = Seen::waiting;
        else if (machine.recorder->state == RecorderState::idle)
            seen = Seen::idle;
        std::lock_guard guard(lock_);
        entries_.emplace_back(std::chrono::steady_clock::now(), seen);
        changed_.notify_all();
    }
    // The first time at or after `since` that `seen` was shown, waiting up to `limit`.
    std::optional<std::chrono::steady_clock::time_point> first(Seen seen, std::chrono::steady_clock::time_point since,
                                                               std::chrono::seconds limit) {
        std::unique_lock guard(lock_);
        std::optional<std::chrono::steady_clock::time_point> found;
        changed_.wait_for(guard, limit, [&] {
            for (const auto& [at, s] : entries_)
                if (at >= since && s == seen) {
                    found = at;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, Seen>> entries_;
};

} // namespace

#ifdef MORVAGLINT_RECORDER_PROGRAM
TEST(AppControllerLive, StartsTheDaemonReadsStatusesAndRecoversFromItsDeath) {
    TempDir dir;
    SoundServer sound(dir / "sound");
    ASSERT_FALSE(sound.address().empty()) << "the test sound server did not start";
    // The daemon the controller starts inherits this process's environment.
    ::setenv("PULSE_SERVER", sound.address().c_str(), 1);
    ::setenv("HOME", (dir / "sound/home").c_str(), 1);

    const auto data = dir / "data";
    const std::filesystem::path helper = MORVAGLINT_RECORDER_PROGRAM;
    auto recorder = std::make_shared<RecorderClient>(data, helper);
    auto transport = std::make_shared<FakeTransport>();
    transport->setHandler([](const HTTPRequest&) { return HTTPResponse{404, "{}"}; });
    MemoryUserDefaults defaults;
    PhaseLog phases;
    MainThread main;
    std::unique_ptr<AppController> controller;
    const auto start = std::chrono::steady_clock::now();
    main.call([&] {
        AppController::Seams seams{main.executor(), defaults};
        controller = std::make_unique<AppController>(AppConfig(data, helper, "http://127.0.0.1:9", "0.1.0", "dev"),
                                                     recorder, std::make_shared<MemoryTokenStore>(), transport,
                                                     std::move(seams));
        controller->changed().connect([&] { phases.record(controller->machine()); });
        controller->startServices();
    });

    // No daemon at first: the controller starts one and then reads its statuses.
    ASSERT_TRUE(phases.first(PhaseLog::Seen::idle, start, 30s)) << "no idle status from the started daemon";
    auto ping = recorder->ping();
    ASSERT_TRUE(ping && ping->contains("pid"));
    const pid_t daemon = ping->at("pid").get<pid_t>();

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    auto down = phases.first(PhaseLog::Seen::down, killed, 10s);
    ASSERT_TRUE(down) << "the killed daemon was never shown as down";
    EXPECT_LT(*down - killed, 3s);

    // The controller starts a daemon again (its throttle allows one every 5 s) and statuses return.
    ASSERT_TRUE(phases.first(PhaseLog::Seen::idle, *down, 30s)) << "no status after the daemon came back";
    auto again = recorder->ping();
    ASSERT_TRUE(again && again->contains("pid"));
    EXPECT_NE(again->at("pid").get<pid_t>(), daemon);

    main.call([&] {
        controller->stopServices();
        controller.reset();
    });
    try {
        recorder->request(Json{{"cmd", "quit"}}, 2s);
    } catch (const RecorderError&) {
    }
}
#endif
