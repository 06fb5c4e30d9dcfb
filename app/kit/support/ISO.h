#pragma once
// The application's wall-clock text: ISO 8601 in UTC, "YYYY-MM-DDThh:mm:ss.sssZ".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::app {

using WallTime = std::chrono::system_clock::time_point;

namespace ISO {
// With milliseconds (truncated), UTC, "Z".
std::string string(WallTime time);
// To the whole second (truncated), UTC, "Z": "YYYY-MM-DDThh:mm:ssZ".
std::string wholeSeconds(WallTime time);
// With 1-9 fraction digits or none; zone "Z" or ±hh:mm; nothing for a date without a time.
std::optional<WallTime> date(std::string_view text);
} // namespace ISO

} // namespace morvaglint::app
