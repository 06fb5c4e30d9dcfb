#pragma once
// The scenario runner: `Morvaglint --scenario <name>` drives a real AppController against the real
// recorder daemon and the service without any window, writes every step as one JSON line on standard
// output and ends with the exit event and an exit code that says whether the scenario passed.
#include "app/kit/AppController.h"
#include "app/kit/AppEnvironment.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app::ui {

// The command line of the runner. Each flag's value is the argument right after its first occurrence,
// whatever it looks like; a flag that is absent or last keeps its default.
struct HeadlessFlags {
    std::string scenario = "status";
    double seconds = 120;
    double timeout = 900;
    int64_t lessons = 1;
    std::optional<std::string> role;
    std::optional<std::string> language;

    // `arguments` includes the program path.
    static HeadlessFlags parse(const std::vector<std::string>& arguments);
    // A finite decimal number ("12", "-0.5", "+1e3"); hexadecimal, infinities and NaN are refused.
    static std::optional<double> decimal(std::string_view text);
    // A base-10 integer with an optional sign.
    static std::optional<int64_t> integer(std::string_view text);
    bool operator==(const HeadlessFlags&) const = default;
};

// The runner's texts for the controller's values: the case name, and the case's values in parentheses
// ("recording(elapsed: 12.5)", "processing(\"queued\")", "ready(url: nil)").
namespace PhaseText {
std::string render(const LessonMachine::Phase& phase);
std::string render(const UploadItem::Phase& phase);
// The expiry of a waiting link is written as the wall time it falls due, read through `clock`.
std::string render(const LinkState& link, const Clock& clock);
// Shortest decimal form that reads back to the same number, ".0" for whole numbers.
std::string number(double value);
// In double quotes, with a quote or a backslash escaped and control characters as escapes.
std::string quoted(std::string_view text);
} // namespace PhaseText

class Headless;

// A text, or JSON null.
Json textOrNull(const std::optional<std::string>& text);

// The runner's AppEnvironment: each call of the controller becomes an event line.
// Thread: the main executor.
class HeadlessEnv : public AppEnvironment {
public:
    explicit HeadlessEnv(Headless& out) : out_(out) {}
    void open(const std::string& url) override;
    void lessonReady(const UploadItem& item) override;
    void proposeStart(const std::string& appName, Seconds countdown) override;
    void proposeStop(const std::string& appName, Seconds countdown) override;
    void clearProposals() override {}
    void autoRecordingStarted(const std::string& appName, bool confirmedByUser) override;
    void notify(const std::string& title, const std::string& body) override;
    void deviceLinked(const std::string& as) override;
    void notLessonSuspected(const std::optional<std::string>& appName,
                            const std::optional<std::string>& reason,
                            std::optional<Seconds> autoStopIn) override;
    void notLessonStopped(const std::optional<std::string>& appName) override;
    void proposeNewCall(const std::string& appName, std::optional<Seconds> countdown) override;
    void updateAvailable(const std::string& version, const std::string& url) override;

private:
    Headless& out_;
};

// One scenario run over one controller: the event writer, the records, the wait helpers and the
// scenarios. Thread: the main executor; every wait pauses the scenario while the main loop goes on.
class Headless {
public:
    // Exit codes beside 0 (passed) and 1 (failed).
    static constexpr int noRecorder = 2;
    static constexpr int unknownScenario = 64;
    // The runner refuses to start beside a running application or runner on the same data directory.
    static constexpr int anotherInstance = 75;

    static constexpr std::chrono::milliseconds waitStep{200};
    static constexpr std::chrono::milliseconds recordStep{250};
    // How long a stop may take before the scenario gives up on it.
    static constexpr double stopLimit = 45;

    // How lines leave and how the scenario waits: standard output and a nested event loop in the
    // process; a buffer and virtual time in tests.
    struct Seams {
        std::function<void(std::string_view line)> write; // one whole line, with its line feed
        const Clock& clock;
        std::function<void(std::chrono::milliseconds)> pause;
    };

    Headless(AppController& controller, Seams seams, int64_t lessons = 1);

    // The mode's entry: flags, lock, stack, the scenario, the exit. Returns the exit status.
    static int main(const std::vector<std::string>& arguments, int argc, char** argv);
    // Whether a scenario of that name exists: a name that does not is refused before anything starts.
    static bool isScenario(std::string_view name) { return scenarioNamed(name) != nullptr; }

    // Adds "t" and writes the event as one compact line with sorted keys; an event that cannot be written
    // (a non-finite number, broken text) is dropped without a word. Not "emit": that is Qt's macro.
    void emitEvent(Json event);
    static Json statusJSON(const AppController& controller);
    static Json itemJSON(const UploadItem* item);

    // The scenario named `name`: its exit code.
    int run(const std::string& name, double seconds, double timeout);

    // The waits the scenarios are built from.
    void recordFor(double seconds);
    int waitUploaded(const std::optional<std::string>& id, double timeout);
    int stopAndUpload(double timeout);
    int waitUploads(double timeout);
    int waitDiscarded(const std::optional<std::string>& id, double timeout, double watchPrompt);
    // Holds when `condition` held at an evaluation: at once, every 200 ms, and once after the limit.
    bool waitUntil(double limit, const std::function<bool()>& condition);
    int callSessions(int64_t lessons, double timeout);

    int64_t lessons() const { return lessons_; }

private:
    void pause(std::chrono::milliseconds duration) { seams_.pause(duration); }
    SteadyTime now() const { return seams_.clock.uptime(); }
    const UploadItem* itemOf(const std::optional<std::string>& id) const;
    // No recording runs and no command waits for its answer.
    bool stoppedAndIdle() const;
    // The status event: the status record and, unless left out, the upload record of the lesson.
    void statusEvent(bool withUpload);
    // The scenarios, all called with "--seconds" and "--timeout".
    using Scenario = int (Headless::*)(double seconds, double timeout);
    static Scenario scenarioNamed(std::string_view name);
    int status(double seconds, double timeout);
    int link(double seconds, double timeout);
    int unlink(double seconds, double timeout);
    int record(double seconds, double timeout);
    int startOnly(double seconds, double timeout);
    int attach(double seconds, double timeout);
    int upload(double seconds, double timeout);
    int autostartDiscard(double seconds, double timeout);
    int discardAfter(double seconds, double timeout);
    int autostart(double seconds, double timeout);
    int callSeries(double seconds, double timeout);
    // record and start-only; nothing is started when the lesson state does not allow it.
    int startManual(double seconds, double timeout, bool leaveRunning);
    // The "cannot start" check, the start and its wait; false after the error event.
    bool startedByHand();
    void autoStartOff() { c_.setAutoStart(false); }

    AppController& c_;
    Seams seams_;
    int64_t lessons_;
};

} // namespace morvaglint::app::ui
