#pragma once
// The engine's JSON conventions: sorted keys, "/" unescaped, non-finite numbers refused.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvaglint::recorder {

using Json = nlohmann::json;

struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::string description() const { return what(); }
};

// Compact, one line, no trailing newline (journal lines, socket messages).
std::string dumpCompact(const Json& value);
// Two-space indented with one final newline (manifests, --json output).
std::string dumpPretty(const Json& value);

// Tolerant readers: a missing key or a value of another type gives nothing.
std::optional<std::string> jsonString(const Json& object, const char* key);
std::optional<double> jsonNumber(const Json& object, const char* key);
std::optional<long long> jsonInteger(const Json& object, const char* key);
std::optional<bool> jsonBool(const Json& object, const char* key);

// Whether the text may hold a JSON object as Json::parse reads it, told without building anything: false
// only for text the parser refuses or reads as no object, so that a line of a file from elsewhere pays for
// the parser's costly refusal only when it is close to an object. Single pass, no allocation but a stack of
// open brackets.
bool mayBeJSONObject(std::string_view text);

// A text that may be absent: the text, or null.
inline Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

} // namespace morvaglint::recorder
