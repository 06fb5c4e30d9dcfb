/*
 * Splits the recorder's command-line words into a command, options that take values, and flags,
 * then resolves the data directory from "--data-dir", the environment or the platform default, in
 * that order.
 */
#include "recorder/cli/Args.h"

#include "recorder/core/SystemInfo.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace morvaglint::recorder {

namespace fs = std::filesystem;

namespace {

bool isValueOption(std::string_view word) {
    return std::find(std::begin(Args::valueOptions), std::end(Args::valueOptions), word) !=
           std::end(Args::valueOptions);
}

// Only a lone "~" or a "~/" prefix is replaced, and only when home is set: "~/rec" with home "/h"
// gives "/h/rec", while "~user" stays as written.
fs::path expandTilde(const std::string& value, const char* home) {
    if (home && (value == "~" || value.rfind("~/", 0) == 0)) return std::string(home) + value.substr(1);
    return value;
}

} // namespace

Args::Args(int argc, const char* const* argv)
    : Args(argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{}) {}

Args::Args(const std::vector<std::string>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (isValueOption(word)) {
            // A value option given as the last word gets an empty value; a repeated option keeps
            // its last value.
            opts[word] = i + 1 < words.size() ? words[++i] : "";
        } else if (word.rfind("--", 0) == 0) {
            flags.insert(word);
        } else if (command.empty()) {
            command = word;
        }
    }
}

std::optional<std::string> Args::option(const std::string& name) const {
    auto it = opts.find(name);
    if (it == opts.end()) return std::nullopt;
    return it->second;
}

fs::path Args::dataDir() const {
    const char* environmentValue = std::getenv("MORVAGLINT_DATA_DIR");
    // With neither source set, the default needs no arguments; otherwise the three-argument rule
    // runs, where xdgDataHome is never reached because a value is always given.
    if (!opts.count("--data-dir") && !environmentValue) return SystemInfo::defaultDataDir();
    return dataDir(environmentValue, std::getenv("HOME"), nullptr);
}

fs::path Args::dataDir(const char* environmentValue, const char* home, const char* xdgDataHome) const {
    std::optional<std::string> given = option("--data-dir");
    if (!given && environmentValue) given = environmentValue;
    if (!given) return SystemInfo::defaultDataDirFrom(xdgDataHome, home);
    // An empty value is the working directory; replies and logs carry absolute paths only.
    if (given->empty()) return fs::current_path();
    return fs::absolute(expandTilde(*given, home));
}

} // namespace morvaglint::recorder
