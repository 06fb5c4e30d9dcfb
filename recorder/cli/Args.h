#pragma once
// The recorder's parsed command line and its data-directory rule.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// A value; any thread.
struct Args {
    // These take the next word as their value, whatever it looks like.
    static constexpr const char* valueOptions[] = {"--role", "--language", "--data-dir", "--ended-by", "--seconds", "--hold"};

    std::string command; // the first plain word; empty when there is none
    std::map<std::string, std::string> opts; // keyed by the option word, dashes included
    std::set<std::string> flags; // every other word beginning with "--"

    Args() = default;
    // The program path first. Never fails.
    Args(int argc, const char* const* argv);
    explicit Args(const std::vector<std::string>& words);

    std::optional<std::string> option(const std::string& name) const;
    bool flag(const std::string& name) const { return flags.count(name) > 0; }

    // "--data-dir", else MORVAGLINT_DATA_DIR (each counts even when empty), else the default data directory;
    // a leading "~" is the home directory, and the result is absolute.
    std::filesystem::path dataDir() const;
    // The rule apart from the process: the environment's value and the home directory, when set.
    std::filesystem::path dataDir(const char* environmentValue, const char* home, const char* xdgDataHome) const;
};

} // namespace morvaglint::recorder
