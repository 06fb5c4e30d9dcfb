#pragma once
// Whole-file replacement and the few file facts the application needs.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvaglint::app {

// A failed file operation: "<operation> <name>: <system text>".
class FileIOError : public std::runtime_error {
public:
    FileIOError(int code, const std::string& description) : std::runtime_error(description), code(code) {}
    std::string description() const { return what(); }
    int code; // the errno of the failed call
};

namespace FileIO {

// Replaces `target` durably: a temporary file beside it (".<name>.<8 hex>.tmp", created exclusively
// with `mode`, 0666 less the umask when none), written, fsynced, renamed over the target; then the
// folder is synced. Creates missing parents. On failure the target is untouched and no temporary
// file stays. Throws FileIOError.
void atomicWrite(std::string_view data, const std::filesystem::path& target,
                 std::optional<mode_t> mode = std::nullopt);

// Like atomicWrite, but only when `target` does not exist yet: false (nothing written) when it does.
bool atomicCreate(std::string_view data, const std::filesystem::path& target,
                  std::optional<mode_t> mode = std::nullopt);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// $HOME when set and non-empty, else the password database's entry of the current user.
std::filesystem::path homeDirectory();

// "~" and "~/..." name the home directory; a relative path is made absolute against the
// current directory.
std::filesystem::path absolutePath(std::string_view text, const std::filesystem::path& home);

} // namespace FileIO

// A fresh random version-4 UUID in canonical upper-case form.
std::string randomUUID();

} // namespace morvaglint::app
