#pragma once
// Sound checks the test ends when it wants. They run on the state's own queue and end early, without a
// verdict, when the state stops them. Thread: any.
#include "app/ui/views/UIState.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

namespace morvaglint::app::ui::test {

class ScriptedSelfTest {
public:
    UIState::SelfTest seam() {
        return [this](const std::filesystem::path& helper, const std::filesystem::path&, int seconds,
                      std::stop_token stop) {
            std::unique_lock guard(lock_);
            helpers_.push_back(helper);
            seconds_.push_back(seconds);
            changed_.notify_all();
            changed_.wait(guard, stop, [this] { return !verdicts_.empty(); });
            if (verdicts_.empty()) {
                ++stopped_;
                return SelfTestRunner::Result{};
            }
            auto verdict = verdicts_.front();
            verdicts_.pop_front();
            return verdict;
        };
    }
    // Ends the check under way (or the next one) with `verdict`.
    void finish(SelfTestRunner::Result verdict) {
        std::lock_guard guard(lock_);
        verdicts_.push_back(std::move(verdict));
        changed_.notify_all();
    }
    // Waits up to 5 s, the event loop running, until `n` checks have started.
    bool started(size_t n) {
        QDeadlineTimer deadline(5000);
        while (count() < n && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::unique_lock guard(lock_);
            changed_.wait_for(guard, std::chrono::milliseconds(20), [&] { return helpers_.size() >= n; });
        }
        return count() >= n;
    }
    size_t count() {
        std::lock_guard guard(lock_);
        return helpers_.size();
    }
    std::vector<std::filesystem::path> helpers() {
        std::lock_guard guard(lock_);
        return helpers_;
    }
    std::vector<int> seconds() {
        std::lock_guard guard(lock_);
        return seconds_;
    }
    // Checks that ended because the state stopped them.
    int stopped() {
        std::lock_guard guard(lock_);
        return stopped_;
    }

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::vector<std::filesystem::path> helpers_;
    std::vector<int> seconds_;
    std::deque<SelfTestRunner::Result> verdicts_;
    int stopped_ = 0;
};

} // namespace morvaglint::app::ui::test
