#pragma once
// Ends the test program when a call that must return at once blocks instead, so a regression fails the
// suite rather than hanging it. One guard at a time.
#include <chrono>
#include <csignal>
#include <unistd.h>

namespace morvaglint::recorder::fixtures {

class HangGuard {
public:
    explicit HangGuard(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::signal(SIGALRM, &HangGuard::expired);
        ::alarm(static_cast<unsigned>(limit.count()));
    }
    ~HangGuard() {
        ::alarm(0);
        std::signal(SIGALRM, SIG_DFL);
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    static void expired(int) {
        static const char text[] = "\nHangGuard: a call that must return at once blocked\n";
        if (::write(2, text, sizeof text - 1) < 0) {
        }
        ::_exit(1);
    }
};

} // namespace morvaglint::recorder::fixtures
