/*
 * Runs one sound check at a time on a work queue and keeps the last verdict. Calls and `changed`
 * happen on the main executor. `start` flags running and clears the old result, then hands the run
 * to the work queue; `finished` gets its outcome back through `owner_`.
 */
#include "app/kit/recorder/SoundCheck.h"

#include <chrono>
#include <string>

namespace morvaglint::app {

namespace {

// How long a child asked to stop gets before it is killed.
constexpr std::chrono::milliseconds soundCheckGrace{2000};

SelfTestRunner::Result runSoundCheckChild(const std::filesystem::path& helper, const std::filesystem::path& dataDir,
                                          int seconds, std::stop_token stop) {
    return SelfTestRunner::runBlocking(helper, dataDir, seconds, SelfTestRunner::timeLimit(seconds),
                                       soundCheckGrace, stop);
}

} // namespace

// A missing `run` seam falls back to the real child process, limited to `timeLimit(seconds)` with
// a 2 s grace.
SoundCheck::SoundCheck(Seams seams)
    : main_(seams.main), run_(seams.run ? std::move(seams.run) : Run(runSoundCheckChild)), work_(seams.work) {}

SoundCheck::~SoundCheck() {
    // Stopping first lets a running check end early, so the queue reset below does not wait out
    // the full test.
    stop_.request_stop();
    ownWork_.reset();
}

bool SoundCheck::running() const {
    sequence_.check();
    return running_;
}

const std::optional<SelfTestRunner::Result>& SoundCheck::result() const {
    sequence_.check();
    return result_;
}

void SoundCheck::setResult(std::optional<SelfTestRunner::Result> result) {
    sequence_.check();
    result_ = std::move(result);
    changed_.emit();
}

void SoundCheck::start(const Request& request) {
    sequence_.check();
    // A second start during a check, or any start during an update, is ignored and emits nothing.
    if (running_ || request.installingUpdate) return;
    if (request.recording) {
        // Exit code 1 with no verdicts, and the fixed line as its only text.
        result_ = SelfTestRunner::Result{1, std::nullopt, std::nullopt, {std::string(recordingResultLine)}};
        changed_.emit();
        return;
    }
    running_ = true;
    result_.reset();
    changed_.emit();

    if (!work_) {
        // The queue is made only with the first real check and is then reused.
        ownWork_ = std::make_unique<SerialQueue>("app.morvaglint.self-test", "mv-self-test");
        work_ = ownWork_.get();
    }
    // The job captures copies of `run_`, the paths and the stop token, never `this`.
    asyncCall(*work_, [run = run_, helper = request.helper, dataDir = request.dataDir, stop = stop_.get_token()] {
        return run(helper, dataDir, seconds, stop);
    }).then(owner_, [](SoundCheck& self, Result<SelfTestRunner::Result> done) { self.finished(std::move(done)); });
}

void SoundCheck::finished(Result<SelfTestRunner::Result> done) {
    sequence_.check();
    // The runner never fails; a seam that threw is a check without a verdict.
    result_ = done.ok() ? *done.value() : SelfTestRunner::Result{1, std::nullopt, std::nullopt, {done.errorText()}};
    running_ = false;
    changed_.emit();
}

} // namespace morvaglint::app
