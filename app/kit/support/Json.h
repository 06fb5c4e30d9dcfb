#pragma once
// The application's JSON: nlohmann's map-based json (sorted keys) with tolerant readers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvaglint::app {

using Json = nlohmann::json;

struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::string description() const { return what(); }
};

// Compact, one line; throws JsonError for a non-finite number (never written as null).
std::string dumpCompact(const Json& value);
// Invalid UTF-8 sequences replaced by U+FFFD, so the text can always be written as JSON.
std::string lossyUTF8(std::string_view bytes);
// One JSON text, whole; nothing when it does not parse.
std::optional<Json> parseJson(std::string_view text);

// The member of an object, or null when `object` is no object or lacks the key.
const Json* member(const Json& object, std::string_view key);
// Tolerant readers: a missing key or a value of another type gives nothing.
std::optional<std::string> jsonString(const Json& object, std::string_view key);
std::optional<bool> jsonBool(const Json& object, std::string_view key);
// A JSON number with an integral value within 64 bits (3.0 reads as 3, 3.5 as nothing).
std::optional<int64_t> jsonInteger(const Json& object, std::string_view key);
std::optional<int64_t> jsonInteger(const Json* value);
// A JSON number as a double; anything else (a Boolean included) and null give nothing.
std::optional<double> jsonNumber(const Json& object, std::string_view key);
std::optional<double> jsonNumber(const Json* value);

} // namespace morvaglint::app
