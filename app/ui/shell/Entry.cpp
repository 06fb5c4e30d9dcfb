#include "app/ui/shell/Entry.h"

#include "app/kit/BuildInfo.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace morvaglint::app::ui {

namespace {

// The toolkit's options that take the next argument as their value, and those that stand alone; each
// is accepted with one dash or two, and the value ones also as "-option=value".
constexpr std::array<std::string_view, 13> toolkitValueOptions = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "session",  "display",            "geometry",      "style",  "stylesheet",      "qmljsdebugger"};
constexpr std::array<std::string_view, 5> toolkitFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// The option's name without its dashes and any "=value"; empty when `argument` is no option.
std::string_view optionName(std::string_view argument) {
    if (argument.size() < 2 || argument[0] != '-') return {};
    argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
    return argument.substr(0, argument.find('='));
}

bool contains(auto& list, std::string_view name) { return std::find(list.begin(), list.end(), name) != list.end(); }

// The first `flag` after the program path.
std::vector<std::string>::const_iterator find(const std::vector<std::string>& arguments, const std::string& flag) {
    return std::find(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end(), flag);
}

// The value after the first `flag`, when the flag is not the last argument.
const std::string* valueOf(const std::vector<std::string>& arguments, const std::string& flag) {
    auto found = find(arguments, flag);
    if (found == arguments.end() || found + 1 == arguments.end()) return nullptr;
    return &*(found + 1);
}

// The first argument that is a flag neither of ours nor of the toolkit; none when every one is known.
// The value of a flag that takes one is never itself looked at.
const std::string* unknownFlag(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--render-icon" || argument == "--render-previews") {
            ++i;
            continue;
        }
        if (argument == "--relaunched" || argument == "--help" || argument == "-h" || argument == "--version")
            continue;
        const std::string_view name = optionName(argument);
        if (name.empty()) continue; // a plain word: nothing reads it
        if (contains(toolkitValueOptions, name)) {
            if (argument.find('=') == std::string::npos) ++i;
            continue;
        }
        if (contains(toolkitFlags, name) && argument.find('=') == std::string::npos) continue;
        return &argument;
    }
    return nullptr;
}

} // namespace

Entry Entry::choose(const std::vector<std::string>& arguments) {
    if (find(arguments, "--scenario") != arguments.end()) return {Mode::scenario, {}};
    if (const std::string* unknown = unknownFlag(arguments)) return {Mode::refused, *unknown};
    if (find(arguments, "--help") != arguments.end() || find(arguments, "-h") != arguments.end())
        return {Mode::help, {}};
    if (find(arguments, "--version") != arguments.end()) return {Mode::version, {}};
    if (const std::string* path = valueOf(arguments, "--render-icon")) return {Mode::renderIcon, *path};
    if (const std::string* dir = valueOf(arguments, "--render-previews")) return {Mode::renderPreviews, *dir};
    return {Mode::interactive, {}, find(arguments, "--relaunched") != arguments.end()};
}

std::string Entry::versionLine() {
    return std::string("Morvaglint ") + BuildInfo::version + " (build " + BuildInfo::build + ")";
}

std::string Entry::usage() {
    return versionLine() + R"( — records online lessons and sends them to the lesson-notes service

usage: Morvaglint                           the tray application, one per data directory
       Morvaglint --scenario <name> [--seconds N] [--timeout N] [--lessons N] [--role R] [--language L]
                                            an end-to-end scenario without a window: one JSON object
                                            per line; exit 0 passed, 1 failed, 2 no recorder status,
                                            64 no such scenario, 75 another Morvaglint runs here
       Morvaglint --render-icon <path>      write the 1024 x 1024 application icon as PNG
       Morvaglint --render-previews <dir>   write the pictures of the views as PNG files
       Morvaglint --help | --version

scenarios: status, link, unlink, record, start-only, attach, upload, autostart-discard, discard-after,
           autostart, call-sessions

environment:
  MORVAGLINT_DATA_DIR     the data directory (default: ${XDG_DATA_HOME:-~/.local/share}/Morvaglint)
  MORVAGLINT_SERVER_URL   the service's base URL (default: the service built in)
  MORVAGLINT_TOKEN_FILE   keep the device token in this file instead of the desktop's keyring
  MORVAGLINT_RECORDER     the morvaglint-recorder executable to start)";
}

} // namespace morvaglint::app::ui
