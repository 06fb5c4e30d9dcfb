/*
 * Reads host facts from system files, the environment and system calls, and hands the raw text to
 * the pure functions (systemText, modelFrom, osVersionFrom, defaultDataDirFrom) that trim, parse
 * and choose, so those can be given chosen input. deviceID reads the id file through
 * readRegularFile, which refuses links and anything but a regular file, and makes a new UUID only
 * when that read gives no valid id. A missing file is created exclusively, and a file a competitor
 * made first is adopted; an unusable one is replaced by atomicWrite. Nothing is kept between
 * calls.
 */
#include "recorder/core/SystemInfo.h"

#include "recorder/core/Json.h"
#include "recorder/core/Random.h"
#include "recorder/core/Storage.h"
#include "recorder/core/UTF8.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

namespace morvaglint::recorder {

namespace {

// System files are small; anything longer is not a name.
constexpr std::streamsize maxSystemFile = 64 * 1024;

// One read of at most maxSystemFile bytes, so a longer file is cut rather than refused; a short
// read sets only eof and fail, so just bad() counts as an error and gcount gives the length read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<size_t>(maxSystemFile), '\0');
    in.read(bytes.data(), maxSystemFile);
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// "12", "22.04", "6.1.0-18-amd64" -> their leading numbers, at most three.
std::vector<uint64_t> leadingNumbers(std::string_view text) {
    std::vector<uint64_t> numbers;
    while (numbers.size() < 3) {
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end == text.data()) break;
        numbers.push_back(value);
        text.remove_prefix(static_cast<size_t>(end - text.data()));
        // Goes on only when a dot is followed by at least one more character: "22." stops after
        // 22, and "6.1.0-18-amd64" gives 6, 1, 0 and stops at the dash.
        if (text.size() < 2 || text[0] != '.') break;
        text.remove_prefix(1);
    }
    return numbers;
}

std::optional<std::string> osReleaseValue(std::string_view osRelease, std::string_view key) {
    while (!osRelease.empty()) {
        const size_t eol = osRelease.find('\n');
        std::string_view line = osRelease.substr(0, eol);
        osRelease = eol == std::string_view::npos ? std::string_view() : osRelease.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only a line of exactly key, '=', value matches, and the first match wins;
        // "VERSION_ID_X=1" or "VERSION_ID=" are skipped.
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
        std::string_view value = line.substr(key.size() + 1);
        // Strips one pair of matching quotes: "\"22.04\"" gives 22.04, while a lone or mismatched
        // quote stays in the value.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

// The id's file holds one small object; anything larger is not ours.
constexpr size_t maxDeviceFile = 64 * 1024;

// The valid id of the device file; `exists` tells a missing file from an unusable one (a link, a FIFO or
// anything else that is no regular file, one too large or unreadable, or one without a valid id).
std::optional<std::string> readDeviceID(const std::filesystem::path& file, bool& exists) {
    // Only ENOENT from the reader counts as missing; bad JSON or an invalid id leave exists true,
    // so deviceID replaces the file instead of creating it exclusively.
    exists = true;
    Bytes bytes;
    try {
        bytes = readRegularFile(file, maxDeviceFile);
    } catch (const RecorderIOError& error) {
        exists = error.errorNumber() != ENOENT;
        return std::nullopt;
    }
    // No callback and no exceptions, so malformed text yields a value that is_object rejects.
    const Json object = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto id = jsonString(object, "device_id");
    if (!id || !SystemInfo::isValidDeviceID(*id)) return std::nullopt;
    return id;
}

std::string kernelRelease() {
    struct utsname names {};
    // An empty release gives no numbers to osVersionFrom and nothing from systemText.
    if (uname(&names) != 0) return {};
    return names.release;
}

} // namespace

std::optional<std::string> SystemInfo::systemText(std::string_view bytes) {
    // "  Foo\n\0junk" keeps "  Foo\n" and trims it to "Foo".
    bytes = bytes.substr(0, bytes.find('\0'));
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!bytes.empty() && blank(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && blank(bytes.back())) bytes.remove_suffix(1);
    if (bytes.empty()) return std::nullopt;
    return lossyUTF8(bytes);
}

std::string SystemInfo::modelFrom(const std::optional<std::string>& productName,
                                  const std::optional<std::string>& dtModel) {
    if (productName) return *productName;
    if (dtModel) return *dtModel;
    return "PC";
}

std::string SystemInfo::osVersionFrom(const std::optional<std::string>& osRelease, std::string_view kernelRelease) {
    std::vector<uint64_t> numbers;
    if (osRelease)
        if (auto id = osReleaseValue(*osRelease, "VERSION_ID")) numbers = leadingNumbers(*id);
    if (numbers.empty()) numbers = leadingNumbers(kernelRelease);
    // Pads or cuts to three: "12" gives 12.0.0, and no numbers at all give 0.0.0.
    numbers.resize(3, 0);
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

std::filesystem::path SystemInfo::defaultDataDirFrom(const char* xdgDataHome, const char* home) {
    // Relative XDG paths are invalid and ignored.
    if (xdgDataHome && xdgDataHome[0] == '/') return std::filesystem::path(xdgDataHome) / "Morvaglint";
    // A missing or empty home falls back to "/".
    return std::filesystem::path(home && *home ? home : "/") / ".local/share/Morvaglint";
}

bool SystemInfo::isValidDeviceID(std::string_view id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Dashes at 8, 13, 18 and 23, lower-case hex elsewhere; upper-case digits are refused.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string SystemInfo::deviceID(const std::filesystem::path& dataDir) {
    const std::filesystem::path file = dataDir / deviceFileName;
    bool exists = false;
    if (auto id = readDeviceID(file, exists)) return *id;

    const std::string id = newLowercaseUUID();
    // Throws std::filesystem::filesystem_error when the folder cannot be made.
    std::filesystem::create_directories(dataDir);
    const std::string bytes = dumpCompact(Json{{"device_id", id}});
    if (!exists) {
        // Both programs may find the file missing at once: the first creation wins and the other adopts it.
        try {
            atomicWriteExclusive(asBytes(bytes), file);
            return id;
        } catch (const RecorderIOError& e) {
            // Any other failure is thrown again as "create device.json: ..." with the same errno.
            if (e.errorNumber() != EEXIST) throw RecorderIOError(std::string("create ") + deviceFileName, e.errorNumber());
        }
        // Another program created the file first; its id is adopted when valid, else exists is
        // refreshed and the file is replaced below.
        if (auto winner = readDeviceID(file, exists)) return *winner;
    }
    // Reached when the file was unusable: the name is replaced by rename, never what a link points
    // to.
    atomicWrite(bytes, file);
    return id;
}

std::string SystemInfo::model() {
    auto read = [](const char* path) -> std::optional<std::string> {
        auto bytes = readSmallFile(path);
        return bytes ? systemText(*bytes) : std::nullopt;
    };
    return modelFrom(read("/sys/class/dmi/id/product_name"), read("/proc/device-tree/model"));
}

std::string SystemInfo::osVersion() {
    auto osRelease = readSmallFile("/etc/os-release");
    if (!osRelease) osRelease = readSmallFile("/usr/lib/os-release");
    return osVersionFrom(osRelease, kernelRelease());
}

std::optional<std::string> SystemInfo::osBuild() { return systemText(kernelRelease()); }

std::filesystem::path SystemInfo::defaultDataDir() {
    const char* home = std::getenv("HOME");
    std::string fromPasswd;
    if (!home || !*home) {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        // On any lookup failure fromPasswd stays empty, so home becomes "" and the root fallback
        // applies.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            fromPasswd = found->pw_dir;
        // home points into fromPasswd, which lives until the call below.
        home = fromPasswd.c_str();
    }
    return defaultDataDirFrom(std::getenv("XDG_DATA_HOME"), home);
}

std::optional<int64_t> SystemInfo::freeBytes(const std::filesystem::path& path) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) return std::nullopt;
    const auto limit = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
    const unsigned long long blocks = fs.f_bavail, size = fs.f_frsize;
    // Saturates instead of overflowing: with 4096-byte fragments, more than INT64_MAX / 4096 free
    // blocks give INT64_MAX; a zero fragment size gives 0.
    if (size != 0 && blocks > limit / size) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(blocks * size);
}

} // namespace morvaglint::recorder
