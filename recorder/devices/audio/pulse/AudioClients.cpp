/*
 * Turns the sound server's stream list into one entry per client process and names each process.
 * audioClients groups streams by the pid that pidOf reads from their properties, or by client
 * connection when there is no pid. It orders the groups by their lowest client index and sets the
 * input and output flags from uncorked streams. It then picks a name: a reverse-DNS application.id
 * from any stream wins, and otherwise appIdentity works through the first stream's properties, the
 * process's cgroup file and its executable, which ProcFileSystem reads from /proc. Every name
 * passes through cleanText.
 */
#include "recorder/devices/audio/pulse/AudioClients.h"

#include "recorder/devices/audio/pulse/CleanText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace morvaglint::recorder {

namespace {

// A missing key and an empty value both give nullopt, so callers move on to their next source of
// the same fact.
std::optional<std::string> optionalProp(const PulseProps& props, std::string_view key) {
    auto it = props.find(key);
    if (it == props.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// from_chars must consume the whole text and the value must be at least 1: "42" gives 42, while
// "", "0", "-3", "12x" and anything beyond int32_t give nullopt.
std::optional<int32_t> positiveInt(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value < 1) return std::nullopt;
    return value;
}

// Under PulseAudio a sandboxed client may report a pid from its own pid namespace; PipeWire's pulse
// server adds the pid it saw on the socket.
std::optional<int32_t> pidOf(const PulseProps& props) {
    // application.process.id is read only when pipewire.sec.pid is absent, empty or not a positive
    // integer.
    if (auto pid = positiveInt(optionalProp(props, "pipewire.sec.pid"))) return pid;
    return positiveInt(optionalProp(props, "application.process.id"));
}

// "/usr/bin/foo" gives "foo", and a text without a slash comes back whole; a trailing slash gives
// an empty name, which the callers reject.
std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// systemd escapes "-" inside unit name parts as "\x2d".
std::string unescapeUnit(std::string_view part) {
    // Only the exact four characters "\x2d" are decoded, and other escapes stay as they are; i +=
    // 3 plus the loop's ++i steps past all four, so "org.example\x2dapp" becomes
    // "org.example-app".
    std::string out;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part.substr(i, 4) == "\\x2d") {
            out += '-';
            i += 3;
        } else {
            out += part[i];
        }
    }
    return out;
}

// isxdigit accepts decimal digits too, so both "1234" and "a3f" pass; an empty suffix fails, which
// rejects a name ending in "-.scope".
bool allDigitsOrHex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "app[-<launcher>]-<id>-<n>.scope" or "app[-<launcher>]-<id>[@<instance>].service".
std::optional<std::string> appIDFromUnit(std::string_view unit) {
    if (!unit.starts_with("app-")) return std::nullopt;
    std::string_view rest;
    if (unit.ends_with(".scope")) {
        // Drops "app-" (4 characters) and ".scope" (6): "app-gnome-org.example.Foo-1234.scope"
        // leaves "gnome-org.example.Foo-1234", the hex counter after the last dash goes, and the
        // launcher cut below leaves "org.example.Foo".
        rest = unit.substr(4, unit.size() - 4 - 6);
        auto dash = rest.rfind('-');
        if (dash == std::string_view::npos || !allDigitsOrHex(rest.substr(dash + 1))) return std::nullopt;
        rest = rest.substr(0, dash);
    } else if (unit.ends_with(".service")) {
        rest = unit.substr(4, unit.size() - 4 - 8);
        if (auto at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(0, at);
    } else {
        return std::nullopt;
    }
    // Real dashes of the id are escaped, so a dash left here ends the launcher's name.
    if (auto dash = rest.find('-'); dash != std::string_view::npos) rest = rest.substr(dash + 1);
    // Catches units such as "app-gnome-.service", where nothing follows the launcher's dash.
    if (rest.empty()) return std::nullopt;
    return unescapeUnit(rest);
}

// Reads the whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::optional<std::string> ProcFileSystem::cgroup(int32_t pid) {
    return readFile("/proc/" + std::to_string(pid) + "/cgroup");
}

std::optional<std::string> ProcFileSystem::executable(int32_t pid) {
    // readlink writes no terminating NUL, so the string is built from the returned length n.
    std::string path = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0) return std::nullopt;
    std::string out(target, static_cast<size_t>(n));
    // The kernel appends " (deleted)" to the link target when the binary was removed or replaced;
    // stripping it keeps the base name usable.
    constexpr std::string_view deleted = " (deleted)";
    if (out.ends_with(deleted)) out.resize(out.size() - deleted.size());
    return out;
}

// Needs at least two non-empty labels of letters, digits, '-' or '_', with a letter first:
// "org.example.App" passes, while "foo", "org..x", "a.b." and "1org.x" fail.
bool looksReverseDNS(std::string_view id) {
    int labels = 0;
    size_t start = 0;
    while (start <= id.size()) {
        size_t dot = id.find('.', start);
        std::string_view label = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        bool ok = !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
        if (!ok) return false;
        if (labels == 0 && !std::isalpha(static_cast<unsigned char>(label[0]))) return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2;
}

// Lines without two colons are skipped. Each path is walked from its last component outward, and
// the first unit that yields an id, in file order, is returned.
std::optional<std::string> appIDFromCgroup(std::string_view text) {
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // "<hierarchy>:<controllers>:<path>"; the innermost matching unit of the path wins.
        size_t first = line.find(':');
        size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view path = line.substr(second + 1);
        while (!path.empty()) {
            size_t slash = path.rfind('/');
            std::string_view unit = slash == std::string_view::npos ? path : path.substr(slash + 1);
            if (auto id = appIDFromUnit(unit)) return id;
            if (slash == std::string_view::npos) break;
            path = path.substr(0, slash);
        }
    }
    return std::nullopt;
}

// Each step is tried only when the one before gave nothing, and a pid of 0 or less skips both
// /proc steps.
std::optional<std::string> appIdentity(const PulseProps& props, int32_t pid, ProcessFacts& facts) {
    if (auto id = optionalProp(props, "application.id"); id && looksReverseDNS(*id)) return cleanText(*id);
    if (pid > 0) {
        if (auto text = facts.cgroup(pid)) {
            if (auto id = appIDFromCgroup(*text)) return cleanText(*id);
        }
    }
    if (auto binary = optionalProp(props, "application.process.binary")) {
        if (auto name = baseName(*binary); !name.empty()) return cleanText(name);
    }
    if (pid > 0) {
        if (auto exe = facts.executable(pid)) {
            if (auto name = baseName(*exe); !name.empty()) return cleanText(name);
        }
    }
    return std::nullopt;
}

// The search for a group is linear for each stream. A stream whose client has no pid joins only a
// pid-0 group of the same client, never a group that has a pid.
std::vector<PulseClient> audioClients(std::span<const PulseStream> streams, ProcessFacts& facts) {
    struct Group {
        uint32_t firstClient;
        int32_t pid;
        std::vector<const PulseStream*> members;
    };
    std::vector<Group> groups;
    for (const auto& stream : streams) {
        if (!stream.client) continue;
        auto pid = pidOf(stream.props);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return pid ? g.pid == *pid : g.pid == 0 && g.firstClient == *stream.client;
        });
        if (group == groups.end()) {
            groups.push_back({*stream.client, pid.value_or(0), {}});
            group = groups.end() - 1;
        }
        // One process may open several connections, so firstClient drops to the lowest client
        // index among its streams.
        group->firstClient = std::min(group->firstClient, *stream.client);
        group->members.push_back(&stream);
    }
    // The sort is stable, so groups with equal keys keep the order their first streams had in the
    // input.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.firstClient < b.firstClient; });

    std::vector<PulseClient> out;
    for (const auto& group : groups) {
        PulseClient process;
        process.pid = group.pid;
        process.firstClient = group.firstClient;
        for (const auto* stream : group.members) {
            // Corked streams set neither flag, and recordings from a monitor do not count as
            // input.
            if (stream->corked) continue;
            if (stream->recording && !stream->onMonitor) process.runningInput = true;
            if (!stream->recording) process.runningOutput = true;
        }
        // A reverse-DNS id on any stream beats the guesses made from the first stream's process.
        for (const auto* stream : group.members) {
            if (auto id = optionalProp(stream->props, "application.id"); id && looksReverseDNS(*id)) {
                process.bundleID = cleanText(*id);
                break;
            }
        }
        // The fallback uses only the first member's properties and the group's pid.
        if (!process.bundleID) process.bundleID = appIdentity(group.members.front()->props, group.pid, facts);
        out.push_back(std::move(process));
    }
    return out;
}

} // namespace morvaglint::recorder
