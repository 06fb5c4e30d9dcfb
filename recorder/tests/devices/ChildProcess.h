#pragma once
// Programs the device tests run beside themselves: the private sound server and bus, players, recorders.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder::testing {

using Environment = std::map<std::string, std::string>;

// A started program, stopped by its pid. Any thread; reads are serialised.
class ChildProcess {
public:
    struct Options {
        Environment env;          // added to (or replacing in) this process's environment
        bool pipeInput = false;   // else /dev/null
        bool pipeOutput = false;  // else /dev/null
        std::filesystem::path errorFile = {};  // its standard error, written anew; else this process's
    };
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();  // terminates a program still running, then reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& line);
    // The next line of its output, or none at the end of it or after the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void closeInput();
    void terminate();
    // Exit status, or 128 + the signal.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::mutex readMutex_;
    std::string buffered_;
    std::optional<int> status_;
};

// Runs a program to its end: its exit status.
int run(const std::vector<std::string>& argv, const Environment& env = {});
// Runs a program to its end: its output, or none when it failed.
std::optional<std::string> output(const std::vector<std::string>& argv, const Environment& env = {});

// The source tree (scripts/), as the test build knows it.
std::filesystem::path sourceDir();

// Polls until the condition holds or the time is up (for effects of other processes, never for timing).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace morvaglint::recorder::testing
