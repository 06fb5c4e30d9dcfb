/*
 * Makes the number texts and roundings used across the program. formatDouble prints the shortest
 * round-trip text with to_chars, in fixed form within [1e-4, 2^53) and scientific form outside it.
 * round1 rounds by printing one decimal and parsing it back.
 */
#include "recorder/core/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace morvaglint::recorder {

std::string formatDouble(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    const double mag = std::fabs(x);
    // Zero stays in fixed form. From 2^53, for example, 1e16 prints as "1e+16".
    const bool exponent = mag != 0 && (mag < 1e-4 || mag >= 0x1p53);
    auto res = std::to_chars(buf, buf + sizeof buf, x,
                             exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, res.ptr);
    // Fixed form prints a whole number bare, so 30 becomes "30.0".
    if (!exponent && text.find('.') == std::string::npos) text += ".0";
    return text;
}

double secs(double x) { return std::round(x * 1e6) / 1e6; }

double round1(double x) {
    if (!std::isfinite(x)) return -120;
    char buf[64];
    // Printing and re-parsing gives the double nearest the one-decimal text, so the result prints
    // back as that text.
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return std::strtod(buf, nullptr);
}

std::string fixed(double x, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

} // namespace morvaglint::recorder
