#pragma once
// The application's configuration: data directory, recorder executable, service URL, versions.
#include "app/kit/support/UserDefaults.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::app {

// What the installed application knows about itself.
struct AppBundle {
    std::filesystem::path helper;             // the recorder executable shipped with the application
    std::optional<std::string> shortVersion;  // marketing version
    std::optional<std::string> version;       // build number

    // Installed as <prefix>/bin/Morvaglint beside <prefix>/libexec/morvaglint/morvaglint-recorder;
    // from a build tree, that tree's recorder. Versions come from the build.
    static AppBundle main();
};

// The parts of an absolute URL the application looks at: scheme "://" [userinfo "@"] host [":" port] rest.
struct URLComponents {
    std::string scheme;
    std::optional<std::string> userinfo;
    std::string host; // bracketed for IPv6
    std::optional<int> port;
    std::string rest; // path, query and fragment, as written

    // Nothing unless the text is an absolute URL with a host, free of blanks and control characters.
    static std::optional<URLComponents> parse(std::string_view text);
    std::string string() const;
};

struct AppConfig {
    std::filesystem::path dataDir;
    std::filesystem::path stateDir; // dataDir / "app"
    std::filesystem::path helperURL;
    std::string serverURL;
    std::string appVersion;
    std::string appBuild;

    AppConfig(std::filesystem::path dataDir, std::filesystem::path helperURL, std::string serverURL,
              std::string appVersion, std::string appBuild);

    static std::string_view defaultServer();
    static constexpr std::string_view serverDefaultsKey = "serverURL";

    // Never fails; may rewrite the stored "serverURL" to its resolved form; creates nothing on disk.
    static AppConfig load(const AppBundle& bundle, const Environment& env, UserDefaults& defaults);
    // Trimmed, trailing slashes dropped, the default host's port 8443 over https removed.
    static std::string normalizeServer(std::string_view text);
    // ${XDG_DATA_HOME:-$HOME/.local/share}/Morvaglint
    static std::filesystem::path defaultDataDir(const Environment& env);
    // The data directory `load` picks: MORVAGLINT_DATA_DIR (made absolute) when set, else the default.
    static std::filesystem::path dataDirectory(const Environment& env);
};

} // namespace morvaglint::app
