/*
 * Turns a status reply's JSON into a RecorderStatus, reading each field on its own so that a
 * missing or mistyped field takes a default rather than failing the whole status. The
 * microphone-user list, the recovered list and the tracks map are read all or nothing: a single
 * element that is not an object leaves the whole collection empty. A second constructor builds a
 * status from plain values, accepting either full MicApp entries or bare bundle IDs. MicApp also
 * gets a display label and a std::hash so it can key hashed containers.
 */
#include "app/kit/recorder/RecorderStatus.h"

namespace morvaglint::app {

namespace {

// A missing pid becomes 0; both bundle IDs stay empty when absent.
MicApp micApp(const Json& object) {
    return MicApp(jsonString(object, RecorderKey::bundleID),
                  jsonInteger(object, RecorderKey::pid).value_or(0),
                  jsonString(object, RecorderKey::responsibleBundleID));
}

// The bundle ID when present; otherwise the pid, e.g. "pid 42".
std::string idOrPid(const MicApp& app) {
    return app.bundleID ? *app.bundleID : "pid " + std::to_string(app.pid);
}

RecorderStatus::Track track(const Json& object) {
    RecorderStatus::Track t;
    // A missing state keeps the Track's default, while a word this application does not know
    // becomes TrackState::unknown.
    if (auto word = jsonString(object, RecorderKey::state))
        t.state = parseTrackState(*word).value_or(TrackState::unknown);
    t.device = jsonString(object, RecorderKey::device);
    // Missing levels read as -120 dB and missing digital silence as 0 s.
    t.levelDB = jsonNumber(object, RecorderKey::levelDB).value_or(-120);
    t.peakDB = jsonNumber(object, RecorderKey::peakDB).value_or(-120);
    t.digitalSilenceS = jsonNumber(object, RecorderKey::digitalSilence).value_or(0);
    t.downReason = jsonString(object, RecorderKey::downReason);
    t.downDetail = jsonString(object, RecorderKey::downDetail);
    return t;
}

// Every element must be an object, else the whole list reads as empty.
bool allObjects(const Json* array) {
    // A null pointer (the member is absent) or a non-array is treated like a bad element, so
    // nothing is added.
    if (!array || !array->is_array()) return false;
    for (const auto& item : *array)
        if (!item.is_object()) return false;
    return true;
}

} // namespace

RecorderStatus::RecorderStatus(const Json& json) {
    if (auto word = jsonString(json, RecorderKey::state))
        state = parseRecorderState(*word).value_or(RecorderState::unknown);
    recordingID = jsonString(json, RecorderKey::recordingID);
    dir = jsonString(json, RecorderKey::dir);
    // A missing or non-string "started_at" leaves startedAt untouched.
    if (auto text = jsonString(json, RecorderKey::startedAt)) startedAt = ISO::date(*text);
    elapsed = jsonNumber(json, RecorderKey::elapsed).value_or(0);
    chunks = jsonInteger(json, RecorderKey::chunks).value_or(0);
    gaps = jsonInteger(json, RecorderKey::gaps).value_or(0);
    micPermission = jsonString(json, RecorderKey::micPermission).value_or("unknown");
    if (const Json* users = member(json, RecorderKey::micUsers); allObjects(users))
        for (const auto& user : *users) micApps.push_back(micApp(user));
    diskLow = jsonBool(json, RecorderKey::diskLow).value_or(false);
    // Two passes: the first checks every value, and the second fills the map, so tracks is never
    // half filled. For example, {"local_mic":{...},"remote_audio":3} gives an empty map.
    if (const Json* t = member(json, RecorderKey::tracks); t && t->is_object()) {
        bool valid = true;
        for (const auto& [name, value] : t->items()) valid = valid && value.is_object();
        if (valid)
            for (const auto& [name, value] : t->items()) tracks.emplace(name, track(value));
    }
    // The manifest is read only when "last_stop" is present at all.
    if (const Json* last = member(json, RecorderKey::lastStop))
        lastStopManifest = jsonString(*last, RecorderKey::manifest);
    // Here a report without a string "manifest" is skipped on its own, unlike the list-wide rule
    // for non-objects.
    if (const Json* reports = member(json, RecorderKey::recovered); allObjects(reports))
        for (const auto& report : *reports)
            if (auto manifest = jsonString(report, RecorderKey::manifest)) recovered.push_back(*manifest);
}

RecorderStatus::RecorderStatus(RecorderState state, std::optional<std::string> recordingID,
                               std::optional<std::string> dir, std::optional<WallTime> startedAt,
                               double elapsed, int64_t chunks, int64_t gaps, std::string micPermission,
                               std::vector<std::string> micUsers, std::optional<std::vector<MicApp>> micApps,
                               bool diskLow, std::map<std::string, Track> tracks,
                               std::optional<std::string> lastStopManifest,
                               std::vector<std::string> recovered)
    : state(state), recordingID(std::move(recordingID)), dir(std::move(dir)), startedAt(startedAt),
      elapsed(elapsed), chunks(chunks), gaps(gaps), micPermission(std::move(micPermission)), diskLow(diskLow),
      tracks(std::move(tracks)), lastStopManifest(std::move(lastStopManifest)),
      recovered(std::move(recovered)) {
    // Full micApps take precedence; otherwise each bare bundle ID becomes a MicApp with pid 0 and
    // no responsible bundle.
    if (micApps) {
        this->micApps = std::move(*micApps);
    } else {
        for (auto& bundleID : micUsers) this->micApps.emplace_back(std::move(bundleID), 0, std::nullopt);
    }
}

std::string MicApp::label() const {
    // For example, no bundle ID, pid 42 and responsible "org.example.host" give "pid 42 for
    // org.example.host".
    return responsibleBundleID ? idOrPid(*this) + " for " + *responsibleBundleID : idOrPid(*this);
}

// Derived from micApps, so a status built from bare bundle IDs returns those same IDs here.
std::vector<std::string> RecorderStatus::micUsers() const {
    std::vector<std::string> out;
    for (const auto& app : micApps) out.push_back(idOrPid(app));
    return out;
}

} // namespace morvaglint::app

size_t std::hash<morvaglint::app::MicApp>::operator()(const morvaglint::app::MicApp& app) const noexcept {
    auto text = [](const std::optional<std::string>& s) {
        return s ? std::hash<std::string>{}(*s) * 2 + 1 : size_t{0}; // absent and "" hash apart
    };
    // Folds the fields in order by multiplying by 1000003 and XOR-ing, so swapping bundleID and
    // responsibleBundleID generally changes the hash.
    size_t h = text(app.bundleID);
    h = h * 1000003u ^ std::hash<int64_t>{}(app.pid);
    return h * 1000003u ^ text(app.responsibleBundleID);
}
