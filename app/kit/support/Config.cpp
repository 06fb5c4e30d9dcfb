/*
 * Resolves the application's configuration from an environment map, stored user defaults and the
 * build's own facts. AppConfig::load picks the data directory, the recorder path and the server
 * URL, and a non-empty environment variable wins over stored or built-in values. The server URL
 * goes through normalizeServer, which trims it and uses URLComponents to drop a redundant port,
 * and it is checked by parse before use. URLComponents::parse splits a URL only as far as string()
 * needs to put it back together.
 */
#include "app/kit/support/Config.h"

#include "app/kit/BuildInfo.h"
#include "app/kit/support/FileIO.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <system_error>

namespace morvaglint::app {

namespace {

constexpr std::string_view dataDirVar = "MORVAGLINT_DATA_DIR";
constexpr std::string_view recorderVar = "MORVAGLINT_RECORDER";
constexpr std::string_view serverVar = "MORVAGLINT_SERVER_URL";

// An unset variable and one set to the empty string count alike, so MORVAGLINT_DATA_DIR= gives the
// default directory.
std::optional<std::string> nonEmpty(const Environment& env, std::string_view name) {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters no URL may hold unescaped: blanks, controls, non-ASCII and the RFC 3986 exclusions.
bool validURLText(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Rejects space and every byte below it, DEL, and every byte above DEL, so non-ASCII text
        // must already be percent-escaped.
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::string_view("<>\"{}|\\^`").find(static_cast<char>(c)) != std::string_view::npos) return false;
        // A percent sign needs two hex digits after it: "%2F" passes, while a trailing "%4" or
        // "%zz" fails.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return false;
    }
    return true;
}

} // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    if (text.empty() || !validURLText(text)) return std::nullopt;
    auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    URLComponents url;
    url.scheme = std::string(text.substr(0, colon));
    for (char c : url.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;

    std::string_view afterScheme = text.substr(colon + 3);
    // The authority ends at the first "/", "?" or "#"; everything from there on is kept verbatim
    // in rest, so string() reproduces it.
    size_t authorityEnd = afterScheme.find_first_of("/?#");
    std::string_view authority = afterScheme.substr(0, authorityEnd);
    url.rest = authorityEnd == std::string_view::npos ? "" : std::string(afterScheme.substr(authorityEnd));

    // Splits at the last "@", so in "a@b@host" the userinfo is "a@b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view hostPort = authority;
    std::string_view portText;
    bool hasPort = false;
    if (hostPort.starts_with('[')) {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(hostPort.substr(0, close + 1));
        std::string_view tail = hostPort.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') return std::nullopt;
            hasPort = true;
            portText = tail.substr(1);
        }
    } else {
        auto c = hostPort.find(':');
        url.host = std::string(hostPort.substr(0, c));
        if (c != std::string_view::npos) {
            hasPort = true;
            portText = hostPort.substr(c + 1);
        }
    }
    if (url.host.empty() || (url.host.find_first_of("[]") != std::string::npos && url.host.front() != '['))
        return std::nullopt;
    if (hasPort) {
        int port = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // The whole port text must parse as one integer from 0 to 65535, so "host:" and "host:80x"
        // fail.
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 ||
            port > 65535)
            return std::nullopt;
        url.port = port;
    }
    return url;
}

std::string URLComponents::string() const {
    std::string out = scheme + "://";
    if (userinfo) out += *userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
    return out + rest;
}

AppBundle AppBundle::main() {
    AppBundle bundle;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The installed path is computed even when /proc/self/exe cannot be read, and it is also the
    // last resort, so helper is never empty, even when no recorder file exists.
    auto installed = (exe.parent_path().parent_path() / "libexec" / "morvaglint" / "morvaglint-recorder");
    if (!ec && std::filesystem::exists(installed, ec))
        bundle.helper = installed;
    else if (std::filesystem::exists(BuildInfo::buildTreeRecorder, ec))
        bundle.helper = BuildInfo::buildTreeRecorder;
    else
        bundle.helper = installed;
    bundle.shortVersion = BuildInfo::version;
    bundle.version = BuildInfo::build;
    return bundle;
}

AppConfig::AppConfig(std::filesystem::path dataDir, std::filesystem::path helperURL, std::string serverURL,
                     std::string appVersion, std::string appBuild)
    : dataDir(dataDir), stateDir(dataDir / "app"), helperURL(std::move(helperURL)), serverURL(std::move(serverURL)),
      appVersion(std::move(appVersion)), appBuild(std::move(appBuild)) {}

std::string_view AppConfig::defaultServer() { return BuildInfo::defaultServer; }

std::filesystem::path AppConfig::defaultDataDir(const Environment& env) {
    std::filesystem::path base;
    // Relative values are invalid by the XDG rules and ignored.
    if (auto xdg = nonEmpty(env, "XDG_DATA_HOME"); xdg && xdg->front() == '/')
        base = *xdg;
    else
        base = homeDirectory(env) / ".local" / "share";
    return base / "Morvaglint";
}

std::string AppConfig::normalizeServer(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    auto url = URLComponents::parse(text);
    auto defaultURL = URLComponents::parse(defaultServer());
    // Only an explicit port 8443 on the default server's host over https is removed; string()
    // rebuilds the rest unchanged. Any other port or host comes back as the trimmed text.
    if (url && defaultURL && url->scheme == "https" && url->host == defaultURL->host && url->port == 8443) {
        url->port.reset();
        return url->string();
    }
    // Text that does not parse comes back trimmed but otherwise unchanged; load then replaces it.
    return std::string(text);
}

std::filesystem::path AppConfig::dataDirectory(const Environment& env) {
    if (auto dir = nonEmpty(env, dataDirVar)) return FileIO::absolutePath(*dir, homeDirectory(env));
    return defaultDataDir(env);
}

AppConfig AppConfig::load(const AppBundle& bundle, const Environment& env, UserDefaults& defaults) {
    const auto home = homeDirectory(env);
    std::filesystem::path dataDir = dataDirectory(env);

    std::filesystem::path helper = bundle.helper;
    if (auto path = nonEmpty(env, recorderVar)) helper = FileIO::absolutePath(*path, home);

    // Order of precedence for the server: a non-empty MORVAGLINT_SERVER_URL, then a non-empty
    // stored value, then the built-in default.
    const auto stored = defaults.string(serverDefaultsKey);
    std::string chosen(defaultServer());
    if (auto fromEnv = nonEmpty(env, serverVar))
        chosen = *fromEnv;
    else if (stored && !stored->empty())
        chosen = *stored;
    std::string resolved = normalizeServer(chosen);
    // A choice that still fails to parse after normalizing is replaced by the default server.
    if (!URLComponents::parse(resolved)) resolved = std::string(defaultServer());
    if (!env.contains(serverVar) && stored && resolved != chosen) defaults.set(serverDefaultsKey, resolved);

    return AppConfig(std::move(dataDir), std::move(helper), std::move(resolved),
                     bundle.shortVersion.value_or("0.1.0"), bundle.version.value_or("dev"));
}

} // namespace morvaglint::app
