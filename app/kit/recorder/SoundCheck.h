#pragma once
// The setup page's 15-second sound check: one run of the recorder's self-test at a time, and the verdict of
// the last one.
#include "app/kit/recorder/SelfTestRunner.h"
#include "app/kit/support/Async.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/support/Signal.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace morvaglint::app {

// Thread: the main executor for every call and for `changed`, which follows every change of running() or
// result(); the check itself runs on the work executor and its verdict comes back on the main one.
class SoundCheck {
public:
    static constexpr int seconds = 15;
    static constexpr std::string_view recordingResultLine = "Сейчас идёт запись — проверка звука после неё.";

    // The check as a child process: helper, data directory, seconds. It ends early once `stop` is requested
    // (the unit is going).
    using Run = std::function<SelfTestRunner::Result(const std::filesystem::path& helper,
                                                     const std::filesystem::path& dataDir, int seconds,
                                                     std::stop_token stop)>;
    struct Seams {
        Executor& main;
        Run run = {}; // default: SelfTestRunner::runBlocking within its time limit
        // Default: "app.morvaglint.self-test", a queue of its own made with the first check. One given here
        // must outlive the unit.
        Executor* work = nullptr;
    };

    // What a check needs to know of the application when it is asked for.
    struct Request {
        std::filesystem::path helper;
        std::filesystem::path dataDir;
        bool recording = false;        // the microphone is in use: the result says so at once
        bool installingUpdate = false; // no check then
    };

    explicit SoundCheck(Seams seams);
    // Stops a check under way and, on a queue of its own, waits for it to end.
    ~SoundCheck();
    SoundCheck(const SoundCheck&) = delete;
    SoundCheck& operator=(const SoundCheck&) = delete;

    bool running() const;
    const std::optional<SelfTestRunner::Result>& result() const;
    Signal<>& changed() { return changed_; }

    // Refused while a check runs or an update installs; during a recording the result says so at once.
    // A check clears the last verdict while it runs.
    void start(const Request& request);
    // A stored verdict, as the pictures of the setup page show one.
    void setResult(std::optional<SelfTestRunner::Result> result);

private:
    void finished(Result<SelfTestRunner::Result> done);

    Executor& main_;
    SequenceChecker sequence_{main_};
    Run run_;
    Executor* work_;
    bool running_ = false;                         // guarded by sequence_
    std::optional<SelfTestRunner::Result> result_; // guarded by sequence_
    Signal<> changed_;
    // The queue goes first, after its check was told to stop; a verdict arriving later is dropped.
    Owner<SoundCheck> owner_{main_, *this};
    std::stop_source stop_;
    std::unique_ptr<SerialQueue> ownWork_;
};

} // namespace morvaglint::app
