/*
 * Turns the daemon's JSON replies and recovery reports into the text lines the command line
 * prints. Fields go through plain or textOr, which give a placeholder when a key is missing or of
 * the wrong type, so a malformed reply still yields lines. Nested lists and maps are printed only
 * when every element has the expected type and are skipped whole otherwise. A reply whose ok is
 * not true prints as a single error line.
 */
#include "recorder/cli/ReplyText.h"

#include "recorder/core/Format.h"
#include "recorder/devices/audio/AudioHardware.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace morvaglint::recorder::ReplyText {

namespace {

// Anything but an ok equal to true, a missing ok included, counts as a refusal.
bool succeeded(const Json& reply) { return jsonBool(reply, "ok") == true; }

std::string refusal(const Json& reply) { return "error: " + plain(reply, "error", "?") + "\n"; }

std::string textOr(const Json& object, const char* key, const std::string& fallback) {
    return jsonString(object, key).value_or(fallback);
}

// Missing bounds count as 0, and the printed length is always to minus from.
std::string gapLine(const Json& gap) {
    const double from = jsonNumber(gap, "from").value_or(0);
    const double to = jsonNumber(gap, "to").value_or(0);
    return "  gap " + textOr(gap, "track", "") + " " + fixed(from, 2) + "\u2013" + fixed(to, 2) + " s (" +
           fixed(to - from, 2) + " s) " + textOr(gap, "reason", "") + " " + textOr(gap, "detail", "") + "\n";
}

} // namespace

std::string plain(const Json& object, const char* key, const std::string& fallback) {
    // A non-object and a missing key both give the fallback.
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    const Json& value = *it;
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_float()) {
        // The daemon writes meters and times as doubles ("-120.0"); a person reads "-120".
        const double x = value.get<double>();
        // Only whole, finite values under 2^53 in magnitude print as integers, because beyond that
        // a double no longer holds every integer exactly; -120.0 becomes "-120", while 2.5 falls
        // through to dump().
        if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 0x1p53)
            return std::to_string(static_cast<int64_t>(x));
    }
    // Integers, and floats with a fraction, print as their JSON number text.
    if (value.is_number()) return value.dump();
    return fallback;
}

std::string start(const Json& reply) {
    if (!succeeded(reply)) return refusal(reply);
    return "recording " + plain(reply, "recording_id", "?") + "\n  dir " + plain(reply, "dir", "?") + "\n";
}

std::string stop(const Json& reply) {
    if (!succeeded(reply)) return refusal(reply);
    std::string out = "stopped: " + plain(reply, "duration_s", "?") + " s, " + plain(reply, "chunks", "?") +
                      " chunks\n  manifest " + plain(reply, "manifest", "?") + "\n";
    auto gaps = reply.find("gaps");
    // Gaps print only when every element is an object; one malformed entry drops the whole list
    // rather than printing part of it.
    if (gaps != reply.end() && gaps->is_array() &&
        std::all_of(gaps->begin(), gaps->end(), [](const Json& g) { return g.is_object(); })) {
        for (const Json& gap : *gaps) out += gapLine(gap);
    }
    return out;
}

std::string result(const Json& reply) { return succeeded(reply) ? "ok\n" : refusal(reply); }

std::string status(const Json& reply) {
    std::string out = "state " + plain(reply, "state", "?") + "  mic permission " + plain(reply, "mic_permission", "?") + "\n";
    // The recording line and the per-track lines appear only when the reply names a recording_id.
    if (reply.is_object() && reply.contains("recording_id")) {
        out += "recording " + plain(reply, "recording_id", "?") + "  elapsed " + plain(reply, "elapsed_s", "?") +
               " s  chunks " + plain(reply, "chunks", "0") + "  gaps " + plain(reply, "gaps", "0") +
               "  sleep prevented " + plain(reply, "sleep_prevented", "false") + "\n";
        auto tracks = reply.find("tracks");
        if (tracks != reply.end() && tracks->is_object() &&
            std::all_of(tracks->begin(), tracks->end(), [](const Json& t) { return t.is_object(); })) {
            // The map is ordered by name already: "local_mic" before "remote_audio".
            for (const auto& [name, track] : tracks->items()) {
                // The device prints only when it is a string, else "-"; the levels and chunk
                // figures go through plain, so -120.0 dB prints as -120.
                out += "  " + name + ": " + plain(track, "state", "?") + "  " + textOr(track, "device", "-") +
                       "  level " + plain(track, "level_db", "?") + " dB  peak " + plain(track, "peak_db", "?") +
                       " dB  chunk #" + plain(track, "chunk_seq", "?") + " " + plain(track, "chunk_s", "0") + " s";
                // The down reason is appended only when down_reason is a string.
                if (auto reason = jsonString(track, "down_reason"))
                    out += "  down: " + *reason + " " + textOr(track, "down_detail", "");
                out += "\n";
            }
        }
    }
    // The find is done only on an object; for anything else users is end() and the whole list is
    // skipped.
    auto users = reply.is_object() ? reply.find("mic_users") : reply.end();
    if (reply.is_object() && users != reply.end() && users->is_array() &&
        std::all_of(users->begin(), users->end(), [](const Json& u) { return u.is_object(); })) {
        for (const Json& user : *users) {
            out += "  mic in use by ";
            // A user is named by bundle_id when that is a string, otherwise by pid.
            if (auto bundle = jsonString(user, "bundle_id"))
                out += *bundle;
            else
                out += "pid " + plain(user, "pid", "?");
            if (auto responsible = jsonString(user, "responsible_bundle_id")) out += " (for " + *responsible + ")";
            out += "\n";
        }
    }
    return out;
}

std::string recover(const Json& reports) {
    // A non-array reply and an empty array both give the single line "nothing to recover".
    if (!reports.is_array() || reports.empty()) return "nothing to recover\n";
    std::string out;
    for (const Json& report : reports) {
        out += textOr(report, "summary", "") + "\n";
        auto notes = report.find("notes");
        // Notes are printed only when every one is a string; otherwise the report shows only its
        // summary line.
        if (notes == report.end() || !notes->is_array() ||
            !std::all_of(notes->begin(), notes->end(), [](const Json& n) { return n.is_string(); }))
            continue;
        for (const Json& note : *notes) out += "  " + note.get<std::string>() + "\n";
    }
    return out;
}

std::optional<std::string> noSoundServer(const Json& status) {
    auto tracks = status.find("tracks");
    if (tracks == status.end() || !tracks->is_object()) return std::nullopt;
    // Tracks are visited in name order, and the first match wins.
    for (const auto& [name, track] : tracks->items()) {
        const std::string detail = textOr(track, "down_detail", "");
        const size_t at = detail.find(unreachablePrefix);
        // Both conditions are needed: a track that is down for another reason, or one carrying the
        // prefix while not down, is skipped. The reason is the detail text after the prefix,
        // wherever the prefix sits in it.
        if (jsonString(track, "state") != "down" || at == std::string::npos) continue;
        return "no sound server is reachable (" + detail.substr(at + unreachablePrefix.size()) +
               "): nothing is captured yet; the recorder keeps trying and records as soon as one answers";
    }
    return std::nullopt;
}

} // namespace morvaglint::recorder::ReplyText
