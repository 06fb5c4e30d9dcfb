/*
 * Wraps nlohmann::json with the recorder's dumping and reading rules. Dumps first walk the whole
 * value and refuse any non-finite float, and the library's errors come back as JsonError. The
 * typed readers give nothing for a non-object, a missing key or a value of another type.
 * SyntaxCheck is a one-pass recogniser over raw bytes that mirrors the parser's grammar: a string
 * used as a stack of open brackets, plus a Want state for the next expected token, lets
 * mayBeJSONObject reject a line before the parser is ever run.
 */
#include "recorder/core/Json.h"

#include "recorder/core/UTF8.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace morvaglint::recorder {

namespace {

// Recurses into arrays and objects, since a NaN nested anywhere would otherwise reach dump(); only
// floats are checked, because integers are always finite.
void checkFinite(const Json& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
        throw JsonError("JSON cannot hold a non-finite number");
    if (v.is_structured())
        for (const auto& item : v) checkFinite(item);
}

std::string dump(const Json& value, int indent) {
    checkFinite(value);
    try {
        // Library errors, such as invalid UTF-8 in a string, are rethrown as JsonError so callers
        // catch one type.
        return value.dump(indent);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(e.what());
    }
}

// Also null for a non-object, so the readers below take any Json without checking its type first.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The parser's grammar, strings checked as it checks them (UTF-8, escapes, paired surrogates), numbers
// refused where it refuses them (beyond a double's range). As in the parser, a NUL byte outside a string ends
// the input.
class SyntaxCheck {
public:
    explicit SyntaxCheck(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    bool object() {
        // A byte order mark is taken only at the very start, and whole.
        if (p_ != end_ && *p_ == 0xEF) {
            if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
            p_ += 3;
        }
        skipBlanks();
        if (peek() != '{') return false;
        std::string open; // the brackets not yet closed
        // value starts the one top-level value; valueOrClose and keyOrClose follow an opening
        // bracket, where an immediate close makes an empty container; plain key and value follow a
        // comma and accept no close, so a trailing comma is refused.
        enum class Want { value, valueOrClose, key, keyOrClose, colon, commaOrClose } want = Want::value;
        while (true) {
            skipBlanks();
            const int c = peek();
            switch (want) {
            case Want::valueOrClose:
            case Want::value:
                // An empty array: the ']' is then treated like a finished value and must be
                // followed by a comma or a close.
                if (want == Want::valueOrClose && c == ']') {
                    ++p_;
                    open.pop_back();
                } else if (c == '{' || c == '[') {
                    ++p_;
                    open.push_back(static_cast<char>(c));
                    // continue skips the commaOrClose below, because the new container's first
                    // token comes next.
                    want = c == '{' ? Want::keyOrClose : Want::valueOrClose;
                    continue;
                } else if (!scalar()) {
                    return false;
                }
                want = Want::commaOrClose;
                break;
            case Want::keyOrClose:
            case Want::key:
                if (want == Want::keyOrClose && c == '}') {
                    ++p_;
                    open.pop_back();
                    want = Want::commaOrClose;
                } else if (c == '"' && string()) {
                    want = Want::colon;
                } else {
                    return false;
                }
                break;
            case Want::colon:
                if (c != ':') return false;
                ++p_;
                want = Want::value;
                break;
            case Want::commaOrClose:
                // Once every bracket is closed, only the end of input or a NUL (both 0 from peek)
                // may follow, so "{} x" is refused.
                if (open.empty()) return c == 0;
                if (c == ',') {
                    // After a comma an object needs a key and an array a value, so "[1,]" fails on
                    // the ']'.
                    want = open.back() == '{' ? Want::key : Want::value;
                } else if (c == (open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                } else {
                    return false;
                }
                ++p_;
                break;
            }
        }
    }

private:
    // The next byte; 0 at the end, as the parser reads a NUL.
    int peek() const { return p_ < end_ ? *p_ : 0; }
    bool take(unsigned char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool takeRange(unsigned char low, unsigned char high) {
        if (p_ == end_ || *p_ < low || *p_ > high) return false;
        ++p_;
        return true;
    }
    void skipBlanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    bool scalar() {
        switch (peek()) {
        case '"': return string();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    // Four hexadecimal digits, or -1.
    int hex4() {
        // A short tail is refused before reading, so the loop never runs past end_.
        if (end_ - p_ < 4) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = *p_++;
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    bool escape() {
        if (p_ == end_) return false;
        const unsigned char c = *p_++;
        if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) != std::string_view::npos) return true;
        if (c != 'u') return false;
        const int first = hex4();
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
        if (first < 0xD800 || first > 0xDBFF) return true;
        if (!take('\\') || !take('u')) return false;
        const int second = hex4();
        return second >= 0xDC00 && second <= 0xDFFF;
    }

    bool string() {
        ++p_; // the opening quote
        while (p_ < end_) {
            const unsigned char c = *p_++;
            if (c == '"') return true;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else if (c >= 0x80) {
                const size_t length =
                    validUTF8Sequence(std::string_view(reinterpret_cast<const char*>(p_ - 1), end_ - p_ + 1));
                if (length == 0) return false;
                p_ += length - 1;
            }
        }
        // Input ended before the closing quote.
        return false;
    }

    bool digits() {
        if (!takeRange('0', '9')) return false;
        while (takeRange('0', '9')) {
        }
        return true;
    }

    bool number() {
        const unsigned char* start = p_;
        take('-');
        // A leading zero is taken alone, so for "01" this stops after the "0" and the "1" then
        // fails as an unexpected token.
        if (!take('0') && !digits()) return false;
        if (take('.') && !digits()) return false;
        bool exponent = false;
        if (take('e') || take('E')) {
            exponent = true;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        // Only an exponent or some hundred digits reach beyond a double.
        if (!exponent && p_ - start < 300) return true;
        const std::string text(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
        return std::isfinite(std::strtod(text.c_str(), nullptr));
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

} // namespace

bool mayBeJSONObject(std::string_view text) { return SyntaxCheck(text).object(); }

// An indent of -1 gives nlohmann's single-line output with no added whitespace.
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
    // Integers are accepted too and converted, so 3 reads as 3.0.
    return v->get<double>();
}

std::optional<long long> jsonInteger(const Json& object, const char* key) {
    const Json* v = member(object, key);
    // A float such as 3.0 gives nothing; only values stored as JSON integers pass.
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<long long>();
}

std::optional<bool> jsonBool(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

} // namespace morvaglint::recorder
