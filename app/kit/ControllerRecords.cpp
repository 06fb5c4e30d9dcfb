/*
 * Records that the lesson control shares with its views, with the JSON and user-default storage of
 * the ignored call applications. IgnoredApps turns a whole list into one compact JSON array string
 * and back. Decoding is all or nothing. hosts() gives the lower-cased host set that
 * CallDetector::isIgnored checks.
 */
#include "app/kit/ControllerRecords.h"

#include "app/kit/lesson/CallDetector.h"

namespace morvaglint::app {

namespace {

constexpr std::string_view hostKey = "host";
constexpr std::string_view nameKey = "name";

} // namespace

Json IgnoredApp::toJSON() const {
    return Json{{hostKey, host}, {nameKey, name}};
}

std::optional<IgnoredApp> IgnoredApp::fromJSON(const Json& json) {
    auto host = jsonString(json, hostKey);
    auto name = jsonString(json, nameKey);
    // If either lookup fails, the element is rejected rather than filled with an empty host or
    // name.
    if (!host || !name) return std::nullopt;
    return IgnoredApp{std::move(*host), std::move(*name)};
}

namespace IgnoredApps {

std::string encode(const std::vector<IgnoredApp>& apps) {
    Json array = Json::array();
    for (const auto& app : apps)
        array.push_back(app.toJSON());
    return dumpCompact(array);
}

std::optional<std::vector<IgnoredApp>> decode(std::string_view text) {
    auto json = parseJson(text);
    if (!json || !json->is_array()) return std::nullopt;
    std::vector<IgnoredApp> apps;
    for (const auto& element : *json) {
        auto app = IgnoredApp::fromJSON(element);
        // A single unreadable element discards the whole list, so a partly damaged default loads
        // as nothing.
        if (!app) return std::nullopt;
        apps.push_back(std::move(*app));
    }
    return apps;
}

std::optional<std::vector<IgnoredApp>> load(const UserDefaults& defaults) {
    auto text = defaults.string(defaultsKey);
    if (!text) return std::nullopt;
    return decode(*text);
}

void save(UserDefaults& defaults, const std::vector<IgnoredApp>& apps) {
    defaults.set(defaultsKey, encode(apps));
}

std::set<std::string> hosts(const std::vector<IgnoredApp>& apps) {
    std::set<std::string> out;
    for (const auto& app : apps)
        out.insert(CallDetector::lowered(app.host));
    return out;
}

} // namespace IgnoredApps

std::optional<std::string> LinkState::who() const {
    const auto* linked = std::get_if<Linked>(&value);
    if (!linked) return std::nullopt;
    // The e-mail wins over the user name; a linked device with neither gives nothing, the same as
    // an unlinked one.
    return linked->email ? linked->email : linked->user;
}

} // namespace morvaglint::app
