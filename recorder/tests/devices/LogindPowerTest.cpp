// The logind power backend against a stand-in logind on a private bus (scripts/fake-logind).
#include "recorder/devices/PowerMonitor.h"
#include "recorder/devices/SleepAssertion.h"
#include "recorder/devices/dispatch/SerialQueue.h"
#include "recorder/devices/power/LogindPower.h"

#include "TempDir.h"
#include "devices/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

// Runs scripts/fake-logind as a child process with a fresh temporary directory, takes the bus
// address from the child's first line, then drives it with text commands and reads one JSON report
// per line.
class FakeLogind {
public:
    // Waits at most 20 seconds for that first line. A missing line, or one without the prefix,
    // throws, so no test runs against a bus that never came up.
    FakeLogind()
        : process_({(sourceDir() / "scripts/fake-logind").string(), dir_.path.string()},
                   ChildProcess::Options{{}, true, true}) {
        auto line = process_.readLine(std::chrono::seconds(20));
        const std::string prefix = "DBUS_SYSTEM_BUS_ADDRESS=";
        if (!line || !line->starts_with(prefix)) throw std::runtime_error("the fake logind did not start");
        // Keeps what follows the prefix: a line DBUS_SYSTEM_BUS_ADDRESS=X yields X.
        address_ = line->substr(prefix.size());
    }
    ~FakeLogind() { process_.closeInput(); }

    const std::string& address() const { return address_; }
    void send(const std::string& command) { process_.send(command); }
    // Its next report.
    nlohmann::json next() {
        auto line = process_.readLine();
        // A silent child throws here, and a line that is not JSON makes parse throw.
        if (!line) throw std::runtime_error("the fake logind said nothing");
        return nlohmann::json::parse(*line);
    }
    // Reads whatever report comes next, so any earlier report, such as an inhibit, must already
    // have been taken with next().
    std::vector<int> held() {
        send("held");
        return next()["ids"].get<std::vector<int>>();
    }

private:
    // Declared before process_, so the directory already exists when the constructor passes its
    // path to the script.
    morvaglint::recorder::fixtures::TempDir dir_;
    ChildProcess process_;
    std::string address_;
};

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink captures this, so the Lines must outlive the backend. Each test declares log before
    // power, so log is destroyed later.
    LogindPower::Log sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

TEST(LogindPower, WillSleepRunsTheHandlerBeforeTheDelayLockIsReleased) {
    FakeLogind logind;
    Lines log;
    LogindPower power(logind.address(), log.sink());
    SerialQueue queue("app.morvaglint.power");
    std::promise<std::vector<int>> heldDuringHandler;
    std::promise<void> woke;
    // A second set_value on either promise would throw, so willSleep and any other event are each
    // expected once.
    PowerMonitor monitor(power, queue, [&](PowerMonitor::Event event) {
        if (event == PowerMonitor::Event::willSleep) heldDuringHandler.set_value(logind.held());
        else woke.set_value();
    });
    monitor.start();
    ASSERT_TRUE(monitor.started());
    auto inhibit = logind.next();
    EXPECT_EQ(inhibit["event"], "inhibit");
    EXPECT_EQ(inhibit["what"], "sleep");
    EXPECT_EQ(inhibit["mode"], "delay");
    EXPECT_EQ(inhibit["who"], "Morvaglint");
    const int first = inhibit["id"];

    logind.send("sleep");
    // The held list read inside the handler is just the first id, and its release report only
    // follows it, so the delay lock lasts through the whole handler.
    EXPECT_EQ(heldDuringHandler.get_future().get(), std::vector{first});
    EXPECT_EQ(logind.next(), (nlohmann::json{{"event", "released"}, {"id", first}}));

    // After the wake the next sleep gets a delay lock of its own.
    logind.send("wake");
    woke.get_future().wait();
    auto again = logind.next();
    EXPECT_EQ(again["event"], "inhibit");
    EXPECT_EQ(again["mode"], "delay");
    const int second = again["id"];
    EXPECT_NE(second, first);

    monitor.stop();
    EXPECT_EQ(logind.next(), (nlohmann::json{{"event", "released"}, {"id", second}}));
    EXPECT_EQ(log.size(), 0u);
}

TEST(LogindPower, TheIdleAssertionIsAnIdleBlockLock) {
    FakeLogind logind;
    Lines log;
    LogindPower power(logind.address(), log.sink());
    {
        SleepAssertion assertion(power, SleepAssertion::recordingReason);
        EXPECT_TRUE(assertion.held());
        auto inhibit = logind.next();
        EXPECT_EQ(inhibit["what"], "idle");
        EXPECT_EQ(inhibit["mode"], "block");
        EXPECT_EQ(inhibit["why"], "Morvaglint is recording a lesson");
        EXPECT_EQ(logind.held(), std::vector<int>{inhibit["id"]});
        // Released inside the block, so nothing is left to release when the assertion is
        // destroyed.
        assertion.release();
        EXPECT_EQ(logind.next()["event"], "released");
        EXPECT_TRUE(logind.held().empty());
    }
    // A refused lock is not held, and says why once.
    logind.send("refuse on");
    SleepAssertion refused(power, SleepAssertion::recordingReason);
    EXPECT_FALSE(refused.held());
    // With refusals on, the assertion fails and writes one line. The monitor's delay lock then
    // fails too and writes the second.
    EXPECT_EQ(log.size(), 1u);
    SerialQueue queue("app.morvaglint.power");
    PowerMonitor monitor(power, queue, [](PowerMonitor::Event) {});
    monitor.start();
    EXPECT_FALSE(monitor.started());
    EXPECT_EQ(log.size(), 2u);
}

TEST(LogindPower, WithoutABusNothingBlocksAndNothingIsHeld) {
    Lines log;
    LogindPower power("unix:path=/nonexistent/morvaglint/system_bus_socket", log.sink());
    SerialQueue queue("app.morvaglint.power");
    PowerMonitor monitor(power, queue, [](PowerMonitor::Event) {});
    monitor.start();
    EXPECT_FALSE(monitor.started());
    SleepAssertion assertion(power, SleepAssertion::recordingReason);
    EXPECT_FALSE(assertion.held());
    assertion.release();
    monitor.stop();
    // The count is exact: the four calls on an unreachable bus write two lines in all.
    EXPECT_EQ(log.size(), 2u);
}

} // namespace
