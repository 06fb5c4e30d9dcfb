/*
 * Provides typed reads over JSON defaults and two stores for them. MemoryUserDefaults keeps one
 * JSON object under a lock and calls changed after each set and after each remove that erased
 * something. FileUserDefaults loads its file once at construction and overrides changed to rewrite
 * the whole object atomically.
 */
#include "app/kit/support/UserDefaults.h"

#include "app/kit/support/FileIO.h"
#include "app/kit/support/Log.h"

namespace morvaglint::app {

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto v = value(key);
    // A missing key and a value of another JSON type both read as nullopt: the string "true" read
    // with boolean() gives nullopt, not true.
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

MemoryUserDefaults::MemoryUserDefaults(Json values) {
    // A non-object is dropped and the empty object stays, so values_ is always an object that set
    // and erase can index by key.
    if (values.is_object()) values_ = std::move(values);
}

std::optional<Json> MemoryUserDefaults::value(std::string_view key) const {
    std::lock_guard guard(lock_);
    const Json* v = member(values_, key);
    return v ? std::optional<Json>(*v) : std::nullopt;
}

void MemoryUserDefaults::set(std::string_view key, Json value) {
    std::lock_guard guard(lock_);
    values_[std::string(key)] = std::move(value);
    changed(values_);
}

void MemoryUserDefaults::remove(std::string_view key) {
    std::lock_guard guard(lock_);
    // Removing an absent key calls changed not at all, so the file is not rewritten.
    if (values_.erase(std::string(key)) > 0) changed(values_);
}

namespace {

Json readDefaults(const std::filesystem::path& file) {
    if (auto text = FileIO::readOwnFileOrLog(file, FileUserDefaults::readLimit, "defaults"))
        if (auto parsed = parseJson(*text); parsed && parsed->is_object()) return std::move(*parsed);
    return Json::object();
}

} // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path file)
    : MemoryUserDefaults(readDefaults(file)), file_(std::move(file)) {}

void FileUserDefaults::changed(const Json& values) {
    try {
        FileIO::atomicWrite(values.dump(2) + "\n", file_);
    } catch (const std::exception& e) {
        log(std::string("defaults: cannot save ") + file_.string() + ": " + e.what());
    }
}

std::filesystem::path FileUserDefaults::standardPath(const Environment& env) {
    // XDG_CONFIG_HOME=/cfg gives /cfg/Morvaglint/defaults.json; an empty value or cfg gives the
    // home directory's .config/Morvaglint/defaults.json.
    auto it = env.find("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // Relative values are invalid by the XDG rules and ignored.
    if (it != env.end() && !it->second.empty() && it->second.front() == '/')
        base = it->second;
    else
        base = homeDirectory(env) / ".config";
    return base / "Morvaglint" / "defaults.json";
}

} // namespace morvaglint::app
