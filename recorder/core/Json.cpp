#include "recorder/core/Json.h"

#include <cmath>

namespace morvaglint::recorder {

namespace {

void checkFinite(const Json& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
        throw JsonError("JSON cannot hold a non-finite number");
    if (v.is_structured())
        for (const auto& item : v) checkFinite(item);
}

std::string dump(const Json& value, int indent) {
    checkFinite(value);
    try {
        return value.dump(indent);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(e.what());
    }
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

std::string dumpCompact(const Json& value) { return dump(value, -1); }

std::string dumpPretty(const Json& value) { return dump(value, 2) + "\n"; }

std::optional<std::string> jsonString(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> jsonNumber(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<long long> jsonInteger(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<long long>();
}

std::optional<bool> jsonBool(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

} // namespace morvaglint::recorder
