#pragma once
// A per-user installation the updater may change, laid out as
//   <root>/<version>-<build>/bin/Morvaglint ...   one folder per installed version
//   <root>/current -> <version>-<build>           the version that starts (a relative link)
// e.g. <root> = ~/.local/lib/morvaglint, with ~/.local/bin/Morvaglint a link to current/bin/Morvaglint.
// Anything else (a system prefix, a plain prefix, a build tree) is never changed by the updater.
#include "app/kit/update/InstalledBuild.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morvaglint::app {

// Thread: any; one updater changes a tree at a time.
class UserInstallation {
public:
    // The tree whose current version holds `executable` (the running program, links resolved), when it lies
    // inside `home` and may be written; otherwise why it may not be updated.
    static std::variant<UserInstallation, std::string> detect(const std::filesystem::path& executable,
                                                              const std::filesystem::path& home);
    // The root of the versioned tree whose `current` version holds `executable` (links resolved), wherever it
    // lies and whether or not it may be written; nothing for any other layout.
    static std::optional<std::filesystem::path> versionedRoot(const std::filesystem::path& executable);

    const std::filesystem::path& root() const { return root_; }
    // The program a relaunch starts: through the link, so the newest switched version.
    std::filesystem::path launcher() const { return root_ / "current" / "bin" / "Morvaglint"; }
    // The folder the link names now.
    std::optional<std::string> currentFolder() const;

    // "<version>-<build>" (or the version alone without a build), when it is a safe folder name.
    static std::optional<std::string> folderName(std::string_view version, std::string_view build);

    // Unpacks a verified archive into <root>/<folder>, replacing a leftover folder of that name unless the
    // link names it (then it is kept as it is). The folder appears complete or not at all, and only with an
    // executable bin/Morvaglint and a build-info naming `release`'s version and (when it has one) build:
    // the signature covers the archive, not the feed that names it, so an older package published under a
    // newer version is refused here. Throws UpdateFailure.
    void stage(std::string_view archive, const std::string& folder, const InstalledBuild& release) const;
    // Points the link at <folder> in one step. Throws UpdateFailure.
    void switchTo(const std::string& folder) const;

private:
    // The root, or why `executable` is not in a versioned tree.
    static std::variant<std::filesystem::path, std::string> layoutOf(const std::filesystem::path& executable);
    explicit UserInstallation(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

} // namespace morvaglint::app
