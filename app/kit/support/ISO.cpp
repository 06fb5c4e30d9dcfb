/*
 * Converts between system_clock time points and ISO 8601 text in UTC. format splits a time into
 * whole seconds and milliseconds, breaks the seconds down with gmtime_r, and prints them with or
 * without the fraction. date parses text at fixed positions with small helpers, checks every
 * field's range, then combines timegm with the zone offset and the fraction, keeping milliseconds
 * as format does.
 */
#include "app/kit/support/ISO.h"

#include <cstdio>
#include <ctime>

namespace morvaglint::app::ISO {

namespace {

// Reads exactly n decimal digits at pos; it fails without touching out when the text is too short
// or any character is not a digit, so a sign is refused.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool expect(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// Leap years follow the Gregorian rule, e.g. year 1900 gives 28 days for month 2 and year 2000
// gives 29; month must lie between 1 and 12.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

std::string format(WallTime time, bool withFraction) {
    using namespace std::chrono;
    // floor rounds times before the epoch downward, yet the remainder can still be negative: -1500
    // ms gives seconds -1 and millis -500, corrected below to -2 and 500.
    const auto ms = floor<milliseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<time_t>(ms / 1000);
    long long millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (withFraction) {
        // %03lld pads the fraction, so 5 ms prints as ".005".
        std::snprintf(buf + n, sizeof buf - n, ".%03lldZ", millis);
    } else {
        std::snprintf(buf + n, sizeof buf - n, "Z");
    }
    return buf;
}

} // namespace

std::string string(WallTime time) { return format(time, true); }

std::string wholeSeconds(WallTime time) { return format(time, false); }

std::optional<WallTime> date(std::string_view s) {
    int year, month, day, hour, minute, second;
    // Fields sit at fixed positions: four year digits, then two digits each, separated by '-', 'T'
    // and ':', so "9:05" or a missing field fails.
    if (!digits(s, 0, 4, year) || !expect(s, 4, '-') || !digits(s, 5, 2, month) || !expect(s, 7, '-') ||
        !digits(s, 8, 2, day) || !expect(s, 10, 'T') || !digits(s, 11, 2, hour) || !expect(s, 13, ':') ||
        !digits(s, 14, 2, minute) || !expect(s, 16, ':') || !digits(s, 17, 2, second))
        return std::nullopt;
    // A second of 60 is refused, and the day is checked against its month, e.g. day 29 of month 2
    // only in a leap year.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    size_t pos = 19;
    long long nanos = 0;
    if (expect(s, pos, '.')) {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        size_t n = pos - start;
        if (n < 1 || n > 9) return std::nullopt;
        // The fraction is padded on the right to nine digits, e.g. ".5" gives 500000000 ns; digits
        // beyond the millisecond are dropped at the end.
        for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
    }
    int offsetMinutes = 0;
    if (expect(s, pos, 'Z')) {
        ++pos;
    } else if (expect(s, pos, '+') || expect(s, pos, '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        // Only the form ±hh:mm is accepted, so "+0200" fails on the missing colon.
        if (!digits(s, pos + 1, 2, oh) || !expect(s, pos + 3, ':') || !digits(s, pos + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone, such as a trailing space, rejects the text.
    if (pos != s.size()) return std::nullopt;

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, and the offset is then subtracted, e.g. 12:00+02:00 becomes
    // 10:00 UTC.
    const time_t utc = timegm(&tm) - static_cast<time_t>(offsetMinutes) * 60;
    using namespace std::chrono;
    // Kept to the millisecond, like the formatter.
    return WallTime(duration_cast<WallTime::duration>(seconds(utc) + milliseconds(nanos / 1'000'000)));
}

} // namespace morvaglint::app::ISO
