#pragma once
// Runs the recorder's sound self-test as a child process and reads its verdicts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app::SelfTestRunner {

struct Result {
    int32_t exitCode = 0; // 127 when the child could not start; the signal number when one ended it
    std::optional<bool> micOK;
    std::optional<bool> remoteOK;
    std::vector<std::string> lines;

    bool passed() const { return exitCode == 0; }
    bool permissionProblem() const { return exitCode == 2; }
    bool operator==(const Result&) const = default;
};

// The child gets this long before it is stopped: the test's own length plus a margin.
std::chrono::milliseconds timeLimit(int seconds);

// Verdicts from the "PASS  " / "FAIL  " lines at column 0; the non-blank lines kept as printed.
Result parse(std::string_view output, int32_t exitCode);

// Blocks until the child has ended. Once `limit` has passed or `stop` is requested, its process group gets
// SIGTERM and, `grace` later, SIGKILL (which also ends a grandchild still holding the output). Never fails.
// Thread: any worker, never the main thread.
Result runBlocking(const std::filesystem::path& helper, const std::filesystem::path& dataDir, int seconds,
                   std::chrono::milliseconds limit,
                   std::chrono::milliseconds grace = std::chrono::milliseconds(2000), std::stop_token stop = {});

} // namespace morvaglint::app::SelfTestRunner
