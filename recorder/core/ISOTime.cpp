/*
 * Converts wall-clock times to and from ISO 8601 UTC text with millisecond precision. string
 * always prints three fraction digits and a Z. date takes a fixed-width date and time, an optional
 * fraction of 1 to 9 digits of which only the first three count, and either Z or a ±hh:mm offset,
 * with nothing after. The fields then go through timegm, and a gmtime_r round trip rejects days
 * the month lacks.
 */
#include "recorder/core/ISOTime.h"

#include <cstdio>
#include <ctime>

namespace morvaglint::recorder::ISOTime {

namespace {

// Requires exactly n ASCII digits at pos and returns false past the end. out is set only on
// success.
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

} // namespace

std::string string(WallTime time) {
    using namespace std::chrono;
    // floor rounds times before the epoch down: -1 ms gives seconds -1 and 999 ms, printed as
    // 1969-12-31T23:59:59.999Z.
    const auto ms = floor<milliseconds>(time.time_since_epoch()).count();
    long long secsPart = ms / 1000;
    long long msPart = ms % 1000;
    if (msPart < 0) {
        msPart += 1000;
        secsPart -= 1;
    }
    const time_t t = static_cast<time_t>(secsPart);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, msPart);
    return buf;
}

std::optional<WallTime> date(std::string_view s) {
    int year, month, day, hour, minute, second;
    // digits checks its own bounds, so the year can be read before the length check.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    // A second of 60 is accepted for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    size_t pos = 19;
    long long millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Extra digits are read but ignored: ".5" gives 500 ms, ".123456" gives 123 ms.
            if (n < 3) millis = millis * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0 || n > 9) return std::nullopt;
        for (size_t i = n; i < 3; ++i) millis *= 10;
    }
    long long offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '+' ? 1 : -1;
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted later, so 12:00+02:00 becomes 10:00Z.
        offset = sign * (oh * 3600LL + om * 60LL);
        // Skips sign, two hour digits, colon and two minute digits; the checks above guarantee
        // they exist.
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    const time_t t = timegm(&parts);
    // timegm normalizes; a day past the month's end would silently move, so refuse it.
    tm check{};
    gmtime_r(&t, &check);
    // With second 60, timegm rolls into the next minute and can change the day, so the check is
    // skipped. Otherwise a day such as February 30 moves into March and is rejected.
    if (second < 60 && (check.tm_mday != day || check.tm_mon != month - 1)) return std::nullopt;
    using namespace std::chrono;
    // Whole seconds, shifted to UTC, plus the parsed milliseconds.
    return WallTime(duration_cast<WallTime::duration>(seconds(static_cast<long long>(t) - offset) +
                                                      milliseconds(millis)));
}

} // namespace morvaglint::recorder::ISOTime
