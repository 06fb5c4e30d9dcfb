/*
 * deviceID() returns the lower-case id from `device.json` when the file holds a valid one.
 * Otherwise it creates a fresh id with an exclusive create, and on losing that race it adopts the
 * id the other writer stored. The Machine functions read host facts from sysfs, procfs, os-release
 * and uname and fall back to fixed defaults.
 */
#include "app/kit/service/DeviceIdentity.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Json.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace morvaglint::app {

namespace DeviceIdentity {

namespace {

// The file holds one short member; anything larger is not the device's.
constexpr size_t readLimit = 64 * 1024;

// The valid id a file's text holds; what is not a regular file of ours is replaced, as an unusable one is.
std::optional<std::string> storedID(const std::optional<std::string>& text) {
    // Missing text, invalid JSON, a missing key or an id that is not a lower-case UUID all give
    // none, which makes the caller replace the file.
    if (!text) return std::nullopt;
    auto json = parseJson(*text);
    if (!json) return std::nullopt;
    auto id = jsonString(*json, "device_id");
    if (!id || !isLowerCaseUUID(*id)) return std::nullopt;
    return id;
}

} // namespace

std::string deviceID(const std::filesystem::path& dataDir) {
    const auto file = dataDir / "device.json";
    if (auto id = storedID(FileIO::readOwnFileOrLog(file, readLimit, "device"))) return *id;

    std::string id = randomUUID();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    Json object = Json::object();
    object["device_id"] = id;
    const std::string data = dumpCompact(object);

    std::error_code ec;
    // An existing folder is no error here.
    std::filesystem::create_directories(dataDir, ec);
    if (ec) throw FileIOError(ec.value(), "create folder " + dataDir.string() + ": " + ec.message());
    // The first creation is exclusive: when the recorder wins the race, its id is the one.
    if (FileIO::atomicCreate(data, file)) return id;
    // Read again without a word: what was wrong with the file was told above.
    if (auto again = FileIO::readOwnFile(file, readLimit); again.ok())
        if (auto winner = storedID(std::move(again.bytes))) return *winner;
    // The exclusive create failed and the file there still holds no valid id, so it is overwritten
    // with ours.
    FileIO::atomicWrite(data, file);
    return id;
}

} // namespace DeviceIdentity

namespace Machine {

namespace {

std::string trimmed(std::string text) {
    // The text is cut at the first NUL, since device-tree strings end with one.
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return lossyUTF8(std::string_view(text).substr(start));
}

std::optional<std::string> firstLine(const std::filesystem::path& path) {
    auto text = FileIO::readFile(path);
    if (!text) return std::nullopt;
    auto value = trimmed(*text);
    // A file holding only blanks counts as missing, so model() falls through to its next source.
    if (value.empty()) return std::nullopt;
    return value;
}

} // namespace

std::string model() {
    if (auto name = firstLine("/sys/class/dmi/id/product_name")) return *name;
    if (auto name = firstLine("/proc/device-tree/model")) return *name;
    return "PC";
}

// For "6.1.0-18-amd64" this reads 6, 1 and 0 and ignores the rest, and "12" stops at the end and
// gives "12.0.0". "1.x" fails on its second part, which becomes 0, giving "1.0.0". Text with no
// leading number, or a negative first part, gives none.
std::optional<std::string> versionTriple(std::string_view text) {
    int parts[3] = {0, 0, 0};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc() || parts[i] < 0) {
            if (i == 0) return std::nullopt;
            parts[i] = 0;
            break;
        }
        p = next;
        if (i < 2) {
            // A part not followed by a dot ends the scan, and the remaining parts stay 0.
            if (p == end || *p != '.') break;
            ++p;
        }
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string osVersion() { return osVersion({"/etc/os-release", "/usr/lib/os-release"}); }

std::string osVersion(const std::vector<std::filesystem::path>& releaseFiles) {
    std::optional<std::string> text;
    for (const auto& file : releaseFiles)
        if ((text = FileIO::readFile(file))) break;
    if (text) {
        std::string_view rest(*text);
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!line.starts_with("VERSION_ID=")) continue;
            std::string_view value = line.substr(11);
            // Matching quotes are stripped, so "\"22.04\"" becomes 22.04 and then "22.4.0", since
            // from_chars drops the leading zero.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            // A VERSION_ID with no leading number is skipped and the scan goes on with the later
            // lines.
            if (auto triple = versionTriple(value)) return *triple;
        }
    }
    utsname uts{};
    if (::uname(&uts) == 0)
        if (auto triple = versionTriple(uts.release)) return *triple;
    return "0.0.0";
}

std::optional<std::string> sysctl(std::string_view name) {
    // A leading dot, "..", and any character other than letters, digits, '_', '-' or '.' are
    // refused, so "kernel.osrelease" maps only to /proc/sys/kernel/osrelease and no name can climb
    // out of /proc/sys.
    if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '.') return std::nullopt;
    std::string path = "/proc/sys/";
    for (char c : name) {
        if (c == '.')
            path += '/';
        else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')
            path += c;
        else
            return std::nullopt;
    }
    return firstLine(path);
}

} // namespace Machine

} // namespace morvaglint::app
