#pragma once
// How the lesson control writes numbers into log lines and analytics events.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace morvaglint::app::ControllerText {

// The "os" of usage events.
inline constexpr std::string_view analyticsOS = "linux";

// Truncated toward zero and held within [low, high]: numbers from the service may be absurd, and a
// double outside the integer's range has no defined conversion. NaN gives `low`.
inline int64_t clampedWhole(double seconds, int64_t low = std::numeric_limits<int64_t>::min(),
                            int64_t high = std::numeric_limits<int64_t>::max()) {
    if (!(seconds > static_cast<double>(low))) return low;
    // 2^63 is the first double above every int64; anything at or past `high` as a double is `high`.
    if (seconds >= static_cast<double>(high)) return high;
    return std::max(low, std::min(high, static_cast<int64_t>(std::trunc(seconds))));
}

inline std::string whole(double seconds) { return std::to_string(clampedWhole(seconds)); }

} // namespace morvaglint::app::ControllerText
