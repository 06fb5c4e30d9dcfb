#pragma once
// What an installation on disk says it holds: <prefix>/share/morvaglint/build-info.json, written at install
// time as {"version": ..., "build": ...}. A running program reads it again to notice that a newer build has
// replaced it (a package upgrade, or the updater switching a per-user installation's `current` link).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::app {

struct InstalledBuild {
    static constexpr std::string_view relativePath = "share/morvaglint/build-info.json";

    std::string version; // "?" when the file names none
    std::string build;

    // Nothing when the file is missing, unreadable, not a JSON object or has no text "build".
    static std::optional<InstalledBuild> read(const std::filesystem::path& file);
    bool operator==(const InstalledBuild&) const = default;
};

// Where the running program finds its installation again, fixed at start-up: after an upgrade the
// process's own executable names the old, deleted file, and in a per-user installation the version folder
// it runs from is never the one a newer build lands in.
struct InstallationPaths {
    // The program a relaunch starts (and a login starts): through `current` in a per-user installation,
    // else the executable itself.
    std::filesystem::path launcher;
    // The build-info file of the installation `launcher` belongs to.
    std::filesystem::path buildInfo;

    // `executable`: the running program with links resolved.
    static InstallationPaths of(const std::filesystem::path& executable);
};

} // namespace morvaglint::app
