#pragma once
// The main executor on a thread of its own, for tests that run the controller in real time.
#include "app/kit/support/Executor.h"

#include <future>
#include <thread>

namespace morvaglint::app::test {

class MainThread {
public:
    MainThread() : thread_([this] { loop_.run(); }) {}
    ~MainThread() {
        loop_.stop();
        thread_.join();
    }
    Executor& executor() { return loop_; }
    // Runs `f` on the main thread and waits for its result.
    template <class F> auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        loop_.post([&task] { task(); });
        return result.get();
    }

private:
    RunLoop loop_;
    std::thread thread_;
};

} // namespace morvaglint::app::test
