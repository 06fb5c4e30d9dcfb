#pragma once
// Facts about the host: model, OS version and build, free space, the data directory and the device id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::recorder {

// Stateless and uncached: every call asks the system again. Any thread.
namespace SystemInfo {

inline constexpr const char* deviceFileName = "device.json";

// DMI product name, else the devicetree model, else "PC".
std::string model();
// os-release VERSION_ID padded to three numbers ("12" gives "12.0.0"), else the kernel's numbers.
std::string osVersion();
// The kernel release (uname -r); none when unavailable.
std::optional<std::string> osBuild();

// The id kept in <dataDir>/device.json, shared with the application. A missing, unreadable or invalid
// file (a link, a FIFO or one larger than 64 KiB included) is replaced by a new lower-case UUID: the name
// is replaced, never what a link points to. The first creation is exclusive, so two programs starting
// together agree on one id. A valid file is never rewritten. Throws std::filesystem::filesystem_error
// (folder creation) or RecorderIOError (writing).
std::string deviceID(const std::filesystem::path& dataDir);

// ${XDG_DATA_HOME:-$HOME/.local/share}/Morvaglint; not created here.
std::filesystem::path defaultDataDir();
// Bytes available to unprivileged users on the volume holding path; none when it cannot be asked.
std::optional<int64_t> freeBytes(const std::filesystem::path& path);

// The pieces above, apart from where their input comes from.
// A system text file's value: up to the first NUL, surrounding blanks and line ends trimmed, invalid
// UTF-8 replaced; none when that leaves nothing.
std::optional<std::string> systemText(std::string_view bytes);
std::string modelFrom(const std::optional<std::string>& productName, const std::optional<std::string>& dtModel);
std::string osVersionFrom(const std::optional<std::string>& osRelease, std::string_view kernelRelease);
std::filesystem::path defaultDataDirFrom(const char* xdgDataHome, const char* home);
// True for the canonical lower-case 8-4-4-4-12 form only.
bool isValidDeviceID(std::string_view id);

} // namespace SystemInfo

} // namespace morvaglint::recorder
