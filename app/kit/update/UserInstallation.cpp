/*
 * Manages a per-user installation laid out as <root>/<version folder>/bin/<program>, with the link
 * <root>/current naming the active version folder. layoutOf recognizes that layout from the
 * resolved executable and requires `current` to name the folder it runs from; detect adds that the
 * root lies inside the user's home and is writable. stage unpacks an archive into a hidden,
 * uniquely named folder, checks the program and build-info there and renames it into place;
 * switchTo then points `current` at it with one rename, so stage comes first.
 */
#include "app/kit/update/UserInstallation.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/update/UpdatePackage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace morvaglint::app {

namespace fs = std::filesystem;

namespace {

// Compares whole components, so /home/ab is not inside /home/a; the folder itself does not count
// as inside.
bool inside(const fs::path& path, const fs::path& folder) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end() && path != folder;
}

// A random suffix for a name nobody else uses.
std::string uniqueSuffix() {
    return randomUUID().substr(0, 8);
}

void syncFolder(const fs::path& folder) {
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get()); // a failed folder sync is not an error of the change
}

} // namespace

std::variant<fs::path, std::string> UserInstallation::layoutOf(const fs::path& executable) {
    // For root/1.4.0-512/bin/morvaglint the version folder is root/1.4.0-512 and the root is root.
    const fs::path version = executable.parent_path().parent_path();
    const fs::path root = version.parent_path();
    std::error_code ec;
    const fs::path link = root / "current";
    if (executable.parent_path().filename() != "bin" || !fs::is_symlink(fs::symlink_status(link, ec)))
        return executable.string() + " is not in a per-user installation with versioned folders";
    // The link is resolved and must land on the running version folder: running from 1.4.0 while
    // `current` names 1.5.0 gives the second reason.
    if (fs::weakly_canonical(link, ec) != version || ec)
        return executable.string() + " is not the version " + link.string() + " names";
    return root;
}

std::optional<fs::path> UserInstallation::versionedRoot(const fs::path& executable) {
    auto layout = layoutOf(executable);
    if (auto* root = std::get_if<fs::path>(&layout)) return *root;
    return std::nullopt;
}

std::variant<UserInstallation, std::string> UserInstallation::detect(const fs::path& executable,
                                                                     const fs::path& home) {
    auto layout = layoutOf(executable);
    if (auto* why = std::get_if<std::string>(&layout)) return *why;
    const fs::path root = std::get<fs::path>(layout);
    std::error_code ec;
    // The home is resolved too, so a home reached through a link still compares with the resolved
    // root; an empty home is refused below.
    const fs::path realHome = fs::weakly_canonical(home, ec);
    if (ec || home.empty() || !inside(root, realHome))
        return "installed under " + root.string() + ", outside the user's home";
    // Write access to the root is what stage and switchTo need to create and rename entries there.
    if (::access(root.c_str(), W_OK) != 0)
        return "cannot change " + root.string() + ": " + std::strerror(errno);
    return UserInstallation(root);
}

std::optional<std::string> UserInstallation::currentFolder() const {
    std::error_code ec;
    const fs::path target = fs::read_symlink(root_ / "current", ec);
    if (ec) return std::nullopt;
    // Only the last component counts, so "1.4.0-512" and "/abs/path/1.4.0-512" both give
    // "1.4.0-512".
    return target.filename().string();
}

std::optional<std::string> UserInstallation::folderName(std::string_view version, std::string_view build) {
    // For example version "1.4.0" with build "512" gives "1.4.0-512"; an empty build gives
    // "1.4.0".
    const std::string name =
        build.empty() ? std::string(version) : std::string(version) + "-" + std::string(build);
    // A leading '.' keeps clear of the hidden .incoming- and .current- names and of "." and "..";
    // a leading '-' is refused as well.
    if (version.empty() || name.size() > 100 || name.front() == '.' || name.front() == '-')
        return std::nullopt;
    for (char c : name) {
        const bool safe = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          c == '.' || c == '-' || c == '_' || c == '+';
        if (!safe) return std::nullopt;
    }
    if (name == "current") return std::nullopt;
    return name;
}

void UserInstallation::stage(std::string_view archive, const std::string& folder,
                             const InstalledBuild& release) const {
    const fs::path target = root_ / folder;
    if (currentFolder() == folder) return; // already unpacked and switched to; never touch what may run
    // Unpacking under a hidden, unique name means the version folder only ever appears complete,
    // through the rename below.
    const fs::path incoming = root_ / (".incoming-" + folder + "-" + uniqueSuffix());
    std::error_code ec;
    if (!fs::create_directory(incoming, ec))
        throw UpdateFailure("cannot make " + incoming.string() + ": " + ec.message());
    try {
        UpdatePackage::unpack(archive, incoming);
        // A signed package that would not start is still not installed.
        const fs::path program = incoming / "bin" / "Morvaglint";
        if (!fs::is_regular_file(fs::symlink_status(program, ec)) || ::access(program.c_str(), X_OK) != 0)
            throw UpdateFailure("the package has no program bin/Morvaglint");
        const fs::path infoFile = incoming / InstalledBuild::relativePath;
        const auto info = fs::is_regular_file(fs::symlink_status(infoFile, ec))
                              ? InstalledBuild::read(infoFile)
                              : std::nullopt;
        if (!info)
            throw UpdateFailure("the package has no build-info " + std::string(InstalledBuild::relativePath));
        // The version must match the release; the build only when the release names one.
        if (info->version != release.version || (!release.build.empty() && info->build != release.build))
            throw UpdateFailure("the package holds " + info->version + " (" + info->build + "), not " +
                                release.version + " (" + release.build + ")");
        fs::remove_all(target, ec); // a leftover of an earlier attempt; links inside are not followed
        if (ec) throw UpdateFailure("cannot remove the old " + target.string() + ": " + ec.message());
        // Both names sit in root_, so the rename moves the whole tree in one step.
        if (::rename(incoming.c_str(), target.c_str()) != 0)
            throw UpdateFailure("cannot move the unpacked package to " + target.string() + ": " +
                                std::strerror(errno));
    } catch (...) {
        // Any failure, one from unpack included, removes the partial tree before rethrowing.
        fs::remove_all(incoming, ec);
        throw;
    }
    syncFolder(root_);
}

void UserInstallation::switchTo(const std::string& folder) const {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root_ / folder, ec)))
        throw UpdateFailure("the unpacked version " + (root_ / folder).string() + " is missing");
    const fs::path fresh = root_ / (".current-" + uniqueSuffix());
    // The link holds the bare folder name, so `current` resolves inside root_ wherever root_ is.
    if (::symlink(folder.c_str(), fresh.c_str()) != 0)
        throw UpdateFailure("cannot make the link " + fresh.string() + ": " + std::strerror(errno));
    // rename(2) replaces the old link in one step: a start at any moment finds one version or the other.
    if (::rename(fresh.c_str(), (root_ / "current").c_str()) != 0) {
        // errno is kept before unlink can change it.
        const int code = errno;
        ::unlink(fresh.c_str());
        throw UpdateFailure("cannot switch " + (root_ / "current").string() + ": " + std::strerror(code));
    }
    syncFolder(root_);
}

} // namespace morvaglint::app
