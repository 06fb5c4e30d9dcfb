#pragma once
// The device id shared with the recorder, and the host facts sent when a device is linked.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app {

namespace DeviceIdentity {
// The id in <dataDir>/device.json ({"device_id":"<lower-case uuid>"}, 52 bytes), created when missing
// (exclusively, so two programs starting at once share one id) and replaced when invalid.
// Throws FileIOError when the file cannot be written.
std::string deviceID(const std::filesystem::path& dataDir);
} // namespace DeviceIdentity

namespace Machine {
// DMI product name, else the device-tree model, else "PC".
std::string model();
// os-release VERSION_ID padded to major.minor.patch, else the kernel's numbers. /usr/lib/os-release
// stands in when /etc/os-release is missing.
std::string osVersion();
// The same from the first of `releaseFiles` that can be read.
std::string osVersion(const std::vector<std::filesystem::path>& releaseFiles);
// A kernel setting under /proc/sys ("kernel.osrelease"), trimmed; nothing when unreadable or empty.
std::optional<std::string> sysctl(std::string_view name);
// The leading numbers of a version text as "a.b.c" ("12" -> "12.0.0", "6.1.0-18-amd64" -> "6.1.0").
std::optional<std::string> versionTriple(std::string_view text);
} // namespace Machine

} // namespace morvaglint::app
