/*
 * Validates and repairs UTF-8 one sequence at a time. lossyUTF8 asks validUTF8Sequence for the
 * length of the sequence at the front of what is left, then either copies that whole sequence or
 * writes one replacement character and skips a single byte.
 */
#include "recorder/core/UTF8.h"

#include <cstdint>

namespace morvaglint::recorder {

size_t validUTF8Sequence(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    size_t len = 0;
    uint32_t min = 0, cp = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, min = 0x80, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, min = 0x800, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, min = 0x10000, cp = b0 & 0x07;
    else return 0;
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The decoded value is checked only after all continuation bytes are read. For example, C0 80
    // decodes to cp 0, which is below min 0x80, so the result is 0 and the form is rejected as
    // overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::string lossyUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const size_t n = validUTF8Sequence(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is dropped, so a valid sequence that follows is still found. For
            // example, C0 80 41 gives two replacement characters followed by the byte 41
            // unchanged.
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

} // namespace morvaglint::recorder
