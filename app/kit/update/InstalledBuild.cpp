/*
 * Reads an installation's build-info file and finds, from the resolved executable, the launcher
 * and build-info path to use later. read keeps only a JSON object with a text "build"; of goes
 * through the per-user `current` link when there is one, so a later switch of that link is seen.
 */
#include "app/kit/update/InstalledBuild.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Json.h"
#include "app/kit/update/UserInstallation.h"

namespace morvaglint::app {

std::optional<InstalledBuild> InstalledBuild::read(const std::filesystem::path& file) {
    // Two short members; a larger file, a link or a FIFO at the name is no build of ours.
    constexpr size_t limit = 64 * 1024;
    auto read = FileIO::readOwnFile(file, limit);
    if (!read.ok()) return std::nullopt;
    auto json = parseJson(read.bytes);
    if (!json || !json->is_object()) return std::nullopt;
    auto build = json->find("build");
    if (build == json->end() || !build->is_string()) return std::nullopt;
    auto version = json->find("version");
    return InstalledBuild{version != json->end() && version->is_string() ? version->get<std::string>() : "?",
                          build->get<std::string>()};
}

InstallationPaths InstallationPaths::of(const std::filesystem::path& executable) {
    if (auto root = UserInstallation::versionedRoot(executable)) {
        const std::filesystem::path current = *root / "current";
        return {current / "bin" / executable.filename(), current / InstalledBuild::relativePath};
    }
    // Outside that layout the prefix is two levels up: /usr/bin/morvaglint gives
    // /usr/share/morvaglint/build-info.json.
    return {executable, executable.parent_path().parent_path() / InstalledBuild::relativePath};
}

} // namespace morvaglint::app
