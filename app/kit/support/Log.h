#pragma once
// The application's one log, <stateDir>/app.log: "<ISO time> <message>" per line.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::app {

// Thread: any; file work is serialized under `lock_`, the standard-error copy is written outside it.
class AppLog {
public:
    static constexpr std::uintmax_t rotationSize = 2'000'000;

    // The process's log, made on first use.
    static AppLog& shared();

    // Points the log at dir/app.log, first moving a file over rotationSize bytes to app.log.1.
    void configure(const std::filesystem::path& dir);
    // Never fails; before configure nothing reaches a file.
    void log(std::string_view message);

    void setEcho(bool on) { echo_ = on; }
    bool echo() const { return echo_; }
    std::optional<std::filesystem::path> url() const;

private:
    mutable std::mutex lock_;
    std::optional<std::filesystem::path> url_;
    std::string refusal_; // why the file was last not written to, told once
    std::atomic<bool> echo_{false};
};

// AppLog::shared().log(message): the one logging call of the application.
void log(std::string_view message);

} // namespace morvaglint::app
