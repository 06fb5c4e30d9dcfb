/*
 * Copies environ into a sorted map and resolves the home directory from it, falling back to the
 * password database and finally to "/".
 */
#include "app/kit/support/Environment.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace morvaglint::app {

Environment processEnvironment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        // Entries without "=" are skipped; emplace keeps the first of any duplicate names.
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

std::filesystem::path homeDirectory(const Environment& env) {
    if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) return it->second;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, hence the 16 KiB buffer.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

} // namespace morvaglint::app
