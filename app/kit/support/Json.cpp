/*
 * Wraps nlohmann::json so that its exceptions stay inside this code. Parsing reports failure as
 * nothing, writing rejects non-finite numbers and turns library errors into JsonError, and each
 * reader looks up a key and type-checks it before get, giving nothing otherwise. lossyUTF8
 * prepares arbitrary bytes for writing by replacing each invalid UTF-8 sequence.
 */
#include "app/kit/support/Json.h"

#include <cmath>
#include <limits>

namespace morvaglint::app {

namespace {

// Recurses through arrays and objects, since dump would write a NaN nested anywhere as null.
void checkFinite(const Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        throw JsonError("JSON cannot hold a non-finite number");
    if (value.is_structured())
        for (const auto& item : value) checkFinite(item);
}

} // namespace

std::string dumpCompact(const Json& value) {
    checkFinite(value);
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(e.what());
    }
}

std::string lossyUTF8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The lead byte gives the length: 0xxxxxxx one byte, 110xxxxx two, 1110xxxx three,
        // 11110xxx four; a stray continuation byte or 0xF8 and above gives 0 and counts as
        // invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
        if (ok && len > 1) {
            // Sequences are decoded in order to reject overlong forms, values past U+10FFFF and
            // surrogates; C0 80 decodes to 0, below the two-byte minimum 0x80.
            uint32_t cp = c & (0xff >> (len + 1));
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3f);
            static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= minimum[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // Only the first byte of a bad sequence is replaced and the scan resumes at the next
            // byte, so C0 80 becomes two replacement characters.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::optional<Json> parseJson(std::string_view text) {
    // With exceptions off, parse returns a discarded value on any error, trailing text after the
    // value included.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> jsonString(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> jsonBool(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<int64_t> jsonInteger(const Json* v) {
    if (!v) return std::nullopt;
    // nlohmann also counts unsigned numbers as integers, so they are split off and range-checked:
    // 2^63 and above give nothing.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        // 2^63 itself is out of range; every double below it with no fraction converts exactly.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<int64_t> jsonInteger(const Json& object, std::string_view key) {
    return jsonInteger(member(object, key));
}

std::optional<double> jsonNumber(const Json* value) {
    // is_number covers integers too, and an integer above 2^53 may lose precision as a double.
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<double> jsonNumber(const Json& object, std::string_view key) {
    return jsonNumber(member(object, key));
}

} // namespace morvaglint::app
