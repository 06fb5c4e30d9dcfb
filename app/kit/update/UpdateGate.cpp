/*
 * Holds the gate's state, all on the main executor. polled and unreachable keep the start of the
 * current quiet stretch, which beginInstallation measures against the quiet period after asking
 * lessonAtRest. checkIfDue throttles the own release query, sends it to the service executor and
 * brings its answer back through owner_ to releaseFound. Every change to available_, status_ or
 * installing_ goes through publish, which emits changed. Versions compare by the numbers of their
 * dot-separated parts.
 */
#include "app/kit/update/UpdateGate.h"

#include "app/kit/support/Log.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace morvaglint::app {

namespace {

// One part of a version: its leading run of characters that are numbers in Unicode, read as an ASCII
// decimal; 0 when the run is empty, holds another kind of number, or overflows.
int64_t versionNumber(std::string_view part) {
    int64_t value = 0;
    bool asciiSoFar = true;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(part.size());
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(part.data(), offset, length, c);
        // Malformed UTF-8 (a negative c) or a character without a numeric type ends the run:
        // "12rc3" reads 12, "rc1" reads 0.
        if (c < 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) break;
        if (!asciiSoFar) continue;
        if (c < '0' || c > '9') {
            asciiSoFar = false;
            continue;
        }
        const int digit = c - '0';
        // Tests value * 10 + digit against INT64_MAX before computing it; an overflow then makes
        // the whole part 0.
        if (value > (INT64_MAX - digit) / 10) {
            asciiSoFar = false;
            continue;
        }
        value = value * 10 + digit;
    }
    return asciiSoFar ? value : 0;
}

std::vector<int64_t> versionNumbers(std::string_view version) {
    std::vector<int64_t> numbers;
    size_t start = 0;
    while (start <= version.size()) {
        size_t dot = version.find('.', start);
        if (dot == std::string_view::npos) dot = version.size();
        // Empty parts are skipped, so "1..2" gives {1, 2} and "" gives none; after the last part
        // start is size + 1, which ends the loop.
        if (dot > start) numbers.push_back(versionNumber(version.substr(start, dot - start)));
        start = dot + 1;
    }
    return numbers;
}

} // namespace

UpdateGate::UpdateGate(Seams seams, Effects effects)
    : serviceQ_(seams.serviceQ), sequence_(seams.main), api_(std::move(seams.api)),
      runningVersion_(std::move(seams.runningVersion)), lessonAtRest_(std::move(seams.lessonAtRest)),
      effects_(std::move(effects)), owner_(seams.main, *this) {}

void UpdateGate::polled(bool quiet, SteadyTime now) {
    sequence_.check();
    if (!quiet)
        idleSince_.reset();
    else if (!idleSince_)
        idleSince_ = now;
}

void UpdateGate::checkIfDue(SteadyTime now, std::stop_token stop) {
    sequence_.check();
    if (managesUpdates_) return;
    if (lastCheck_ && secondsBetween(*lastCheck_, now).count() < checkEvery_) return;
    // Stamped before the request, so calls within the interval start no second request while one
    // is pending.
    lastCheck_ = now;
    asyncCall(serviceQ_, [api = api_, stop] { return api->latestRelease(releasePlatform, stop); })
        .then(owner_, [](UpdateGate& self, Result<std::optional<ServerAPI::Release>> release) {
            // A failure is tried again after the full interval.
            if (release.ok() && *release.value()) self.releaseFound(**release.value());
        });
}

void UpdateGate::releaseFound(const ServerAPI::Release& release) {
    sequence_.check();
    if (!isNewer(release.version, runningVersion_)) return;
    // Announced only when the version differs from the one already available; publishing still
    // replaces the stored release and emits changed.
    if (!available_ || available_->version != release.version) {
        log("update: " + release.version + " is published (running " + runningVersion_ + ")");
        if (effects_.announced) effects_.announced(release);
    }
    publish(available_, release);
}

void UpdateGate::setStatus(std::optional<std::string> text) {
    sequence_.check();
    publish(status_, std::move(text));
}

bool UpdateGate::beginInstallation(SteadyTime now, double quietPeriod) {
    sequence_.check();
    if (installing_) return false;
    if (!lessonAtRest_ || !lessonAtRest_(now)) return false;
    // Measured from the first quiet status: quiet for 20 s with a quietPeriod of 30 keeps the gate
    // shut.
    if (!idleSince_ || !(secondsBetween(*idleSince_, now).count() >= quietPeriod)) return false;
    publish(installing_, true);
    return true;
}

void UpdateGate::cancelInstallation() {
    sequence_.check();
    publish(installing_, false);
}

bool UpdateGate::isNewer(std::string_view candidate, std::string_view current) {
    const auto a = versionNumbers(candidate);
    const auto b = versionNumbers(current);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const int64_t x = i < a.size() ? a[i] : 0;
        const int64_t y = i < b.size() ? b[i] : 0;
        // The first differing part decides and missing parts count as 0: "1.10" beats "1.9", while
        // "1.2" and "1.2.0" are equal, so not newer.
        if (x != y) return x > y;
    }
    return false;
}

} // namespace morvaglint::app
