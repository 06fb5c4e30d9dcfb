#pragma once
// The recorder's one wall-clock text: "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::recorder {

using WallTime = std::chrono::system_clock::time_point;

namespace ISOTime {
// Truncates to the millisecond, so a time never formats as second 60.
std::string string(WallTime time);
// Accepts fractional seconds (1-9 digits, kept to the millisecond) or none; zone "Z" or ±HH:MM.
std::optional<WallTime> date(std::string_view text);
} // namespace ISOTime

} // namespace morvaglint::recorder
