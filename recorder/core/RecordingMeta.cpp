/*
 * Converts recording metadata, its codec and its signals to and from the JSON of the journal's
 * start event. Serialization writes the codec fields flat beside the metadata keys. Reading fills
 * absent codec fields, os_family, mode and chunk_s with defaults, drops unreadable entries of
 * tracks and signals, and throws LedgerError for a missing or unreadable required key.
 */
#include "recorder/core/RecordingMeta.h"

namespace morvaglint::recorder {

namespace {

// When jsonString yields nothing, this throws LedgerError naming the key, for example "start
// event: no model".
std::string required(const Json& object, const char* key) {
    auto v = jsonString(object, key);
    if (!v) throw LedgerError(std::string("start event: no ") + key);
    return *v;
}

} // namespace

Json CodecSpec::json(TrackID track) const {
    // Writes the codec fields, tagged with the given track's raw name as id.
    return Json{{"id", rawValue(track)}, {"codec", codec},       {"container", container},
                {"sample_rate", sampleRate}, {"channels", channels}, {"bitrate_kbps", bitrateKbps}};
}

Json Signal::json() const {
    return Json{{"kind", kind}, {"at", ISOTime::string(at)}, {"app", optionalText(app)}, {"detail", optionalText(detail)}};
}

std::optional<Signal> Signal::from(const Json& object) {
    auto kind = jsonString(object, "kind");
    auto atText = jsonString(object, "at");
    if (!kind || !atText) return std::nullopt;
    // The at field must be text that ISOTime::date accepts. app and detail may be absent and then
    // stay empty.
    auto at = ISOTime::date(*atText);
    if (!at) return std::nullopt;
    return Signal{*kind, *at, jsonString(object, "app"), jsonString(object, "detail")};
}

Json RecordingMeta::json() const {
    Json trackNames = Json::array();
    for (TrackID t : tracks) trackNames.push_back(rawValue(t));
    Json signalObjects = Json::array();
    for (const Signal& s : signals) signalObjects.push_back(s.json());
    // Codec fields sit at this object's top level, not nested, and from() reads them back from
    // that same level.
    return Json{{"recording_id", recordingID},
                {"device_id", deviceID},
                {"model", model},
                {"os_family", osFamily},
                {"os_version", osVersion},
                {"os_build", optionalText(osBuild)},
                {"app_version", appVersion},
                {"app_build", optionalText(appBuild)},
                {"role", role},
                {"language", language},
                {"started_at", ISOTime::string(startedAt)},
                {"tracks", trackNames},
                {"codec", codec.codec},
                {"container", codec.container},
                {"sample_rate", codec.sampleRate},
                {"channels", codec.channels},
                {"bitrate_kbps", codec.bitrateKbps},
                {"mode", mode},
                {"signals", signalObjects},
                {"chunk_s", chunkSeconds},
                {"recorder_version", recorderVersion}};
}

RecordingMeta RecordingMeta::from(const Json& o) {
    RecordingMeta m;
    // An absent codec key takes the same value as CodecSpec's own default.
    m.codec.codec = jsonString(o, "codec").value_or("opus");
    m.codec.container = jsonString(o, "container").value_or("ogg");
    m.codec.sampleRate = static_cast<int>(jsonInteger(o, "sample_rate").value_or(48000));
    m.codec.channels = static_cast<int>(jsonInteger(o, "channels").value_or(1));
    m.codec.bitrateKbps = static_cast<int>(jsonInteger(o, "bitrate_kbps").value_or(32));

    auto started = jsonString(o, "started_at");
    // started_at is checked before the other required keys, so an event missing both reports
    // started_at.
    if (!started) throw LedgerError("start event: no started_at");
    auto startedAt = ISOTime::date(*started);
    if (!startedAt) throw LedgerError("start event: bad started_at");
    m.startedAt = *startedAt;

    if (auto it = o.find("tracks"); it != o.end() && it->is_array()) {
        bool allStrings = true;
        // One non-string entry discards the whole tracks array. Among strings, names that
        // parseTrackID rejects are dropped one by one.
        for (const auto& v : *it) allStrings = allStrings && v.is_string();
        if (allStrings)
            for (const auto& v : *it)
                if (auto t = parseTrackID(v.get<std::string>())) m.tracks.push_back(*t);
    }
    if (auto it = o.find("signals"); it != o.end() && it->is_array()) {
        bool allObjects = true;
        for (const auto& v : *it) allObjects = allObjects && v.is_object();
        // The same rule holds for signals: one non-object entry discards the array, and objects
        // that Signal::from rejects are dropped.
        if (allObjects)
            for (const auto& v : *it)
                if (auto s = Signal::from(v)) m.signals.push_back(*s);
    }

    m.recordingID = required(o, "recording_id");
    m.deviceID = required(o, "device_id");
    m.model = required(o, "model");
    // An absent os_family reads as "macos", not osFamilyName.
    m.osFamily = jsonString(o, "os_family").value_or("macos");
    m.osVersion = required(o, "os_version");
    m.osBuild = jsonString(o, "os_build");
    m.appVersion = required(o, "app_version");
    m.appBuild = jsonString(o, "app_build");
    m.role = required(o, "role");
    m.language = required(o, "language");
    m.mode = jsonString(o, "mode").value_or("manual");
    // chunk_s is read as any number, so fractional seconds are kept; it defaults to 30.
    m.chunkSeconds = jsonNumber(o, "chunk_s").value_or(30);
    return m;
}

} // namespace morvaglint::recorder
