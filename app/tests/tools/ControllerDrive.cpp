// controller-drive: the application's controller without a user interface, polling the recorder daemon of a
// data folder for a while, for benchmarks. Prints one JSON line at the end: statuses seen, the recorder's
// phase, and this process's CPU seconds.
#include "app/kit/AppController.h"
#include "app/kit/service/HTTPTransport.h"
#include "app/kit/support/Log.h"

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <atomic>

using namespace morvaglint::app;

namespace {

// Printed for any flag outside the four known ones, for a flag with no value, and when either
// required path is missing.
constexpr const char* usage = "usage: controller-drive --data-dir DIR --recorder PATH [--seconds N] [--server URL]";

// The daemon's client, counting the statuses it answered.
class CountingRecorder : public RecorderControl {
public:
    explicit CountingRecorder(std::shared_ptr<RecorderControl> inner) : inner_(std::move(inner)) {}
    // Passes every request through unchanged and counts only replies whose ok field is true, so a
    // reply without that field, with it false, or a failed exchange adds nothing to the printed
    // statuses.
    Json request(const Json& request, std::chrono::milliseconds timeout) override {
        Json reply = inner_->request(request, timeout);
        if (jsonBool(reply, RecorderKey::ok) == true) ++answered;
        return reply;
    }
    void ensureDaemon() override { inner_->ensureDaemon(); }
    // Atomic, so the count can be read with load() in main once the run loop has returned.
    std::atomic<int64_t> answered{0};

private:
    std::shared_ptr<RecorderControl> inner_;
};

// User plus system CPU time of this process, each timeval turned into seconds; for example 1 s and
// 250000 µs of user time with 0.5 s of system time gives 1.75.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
    std::string dataDir, recorderPath, server = "http://127.0.0.1:9";
    double seconds = 60;
    // Flags are read as flag-value pairs; a trailing flag with no value ends the loop early and
    // leaves argc even, which the check after the loop rejects. For example "controller-drive
    // --seconds" gives argc 2, so the loop never runs and the usage is printed.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--data-dir")
            dataDir = value;
        else if (arg == "--recorder")
            recorderPath = value;
        else if (arg == "--server")
            server = value;
        else if (arg == "--seconds")
            seconds = std::stod(value);
        else {
            std::cerr << usage << std::endl;
            // 64 is the conventional usage-error exit status.
            return 64;
        }
    }
    if (dataDir.empty() || recorderPath.empty() || argc % 2 == 0) {
        std::cerr << usage << std::endl;
        return 64;
    }

    RunLoop main;
    MemoryUserDefaults defaults;
    auto recorder = std::make_shared<CountingRecorder>(std::make_shared<RecorderClient>(dataDir, recorderPath));
    std::unique_ptr<AppController> controller;
    std::string state = "none";
    // The controller is built and its services started by the first task on the run loop, so all
    // of this runs only once main.run() begins.
    main.post([&] {
        AppController::Seams seams{main, defaults};
        controller = std::make_unique<AppController>(AppConfig(dataDir, recorderPath, server, "0.1.0", "bench"),
                                                     recorder, std::make_shared<MemoryTokenStore>(),
                                                     std::make_shared<CurlTransport>(60), std::move(seams));
        // Keeps the last recorder state seen on each change; it stays "none" if the controller
        // never had a recorder status.
        controller->changed().connect([&] {
            if (controller->machine().recorder) state = rawValue(controller->machine().recorder->state);
        });
        controller->startServices();
    });
    // The fractional seconds become nanoseconds, for example 1.5 becomes 1500000000 ns. Services
    // stop and the controller is destroyed before the loop stops, so nothing uses it after run()
    // returns.
    main.postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)), [&] {
        controller->stopServices();
        controller.reset();
        main.stop();
    });
    main.run();
    std::printf("{\"event\":\"exit\",\"statuses\":%lld,\"state\":\"%s\",\"cpu_s\":%.3f}\n",
                static_cast<long long>(recorder->answered.load()), state.c_str(), cpuSeconds());
    return 0;
}
