/*
 * Spells the recorder protocol's words and builds and reads its JSON. Each enum maps to its wire
 * word through a rawValue switch, and the state parsers reuse those same words by searching a
 * fixed list of members, so a parse accepts exactly the words rawValue writes for the listed
 * members. Requests are built as Json objects keyed by RecorderKey. Replies go through requireOK
 * before any field is read, so a refusal surfaces as RecorderError with the daemon's "error" text
 * or a fixed fallback, while missing optional fields stay empty.
 */
#include "app/kit/recorder/RecorderProtocol.h"

#include <array>

namespace morvaglint::app {

namespace {

// The members parseRecorderState accepts; unknown is left out, so the word "unknown" parses to
// nothing.
constexpr std::array knownRecorderStates{RecorderState::idle, RecorderState::recording,
                                         RecorderState::paused};
// unknown is left out here as well, so "?" never parses back to a track state.
constexpr std::array knownTrackStates{TrackState::down, TrackState::waiting, TrackState::recording,
                                      TrackState::paused, TrackState::finished};

// The member whose raw word is `raw`.
template <class State, size_t n>
std::optional<State> parseAmong(std::string_view raw, const std::array<State, n>& known) {
    // Compares the raw word with each member's written word in turn: "paused" finds the paused
    // member, and a word such as "stopped" falls through to nullopt.
    for (State state : known)
        if (rawValue(state) == raw) return state;
    return std::nullopt;
}

// The word written as a start signal's "kind"; in this file only StartSignal::toJSON uses it.
std::string_view rawValue(StartSignal::Kind kind) {
    switch (kind) {
    case StartSignal::Kind::menuButton:
        return "menu_button";
    case StartSignal::Kind::appAudioInput:
        return "app_audio_input";
    case StartSignal::Kind::userConfirm:
        return "user_confirm";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it falls
    // back to the menu button's word.
    return "menu_button";
}

// A reply value in a log line: the number as JSON writes it, "?" when missing.
template <class T> std::string asGiven(const std::optional<T>& value) {
    // dump gives JSON's own spelling of the number, so 12 reads "12" and 3.5 reads "3.5".
    return value ? Json(*value).dump() : "?";
}

} // namespace

std::string_view rawValue(RecorderCommand command) {
    switch (command) {
    case RecorderCommand::ping:
        return "ping";
    case RecorderCommand::status:
        return "status";
    case RecorderCommand::start:
        return "start";
    case RecorderCommand::stop:
        return "stop";
    case RecorderCommand::pause:
        return "pause";
    case RecorderCommand::resume:
        return "resume";
    case RecorderCommand::quit:
        return "quit";
    }
    // Reached only by a value outside the enumerators; it falls back to the ping word.
    return "ping";
}

std::string_view rawValue(RecorderState state) {
    switch (state) {
    case RecorderState::idle:
        return "idle";
    case RecorderState::recording:
        return "recording";
    case RecorderState::paused:
        return "paused";
    case RecorderState::unknown:
        return "unknown";
    }
    return "unknown";
}

std::optional<RecorderState> parseRecorderState(std::string_view raw) {
    return parseAmong(raw, knownRecorderStates);
}

// A "state" that is missing, not a string, or a word outside knownRecorderStates all give nothing
// alike.
std::optional<RecorderState> statedState(const Json& statusReply) {
    const auto word = jsonString(statusReply, RecorderKey::state);
    return word ? parseRecorderState(*word) : std::nullopt;
}

std::string_view rawValue(TrackState state) {
    switch (state) {
    case TrackState::down:
        return "down";
    case TrackState::waiting:
        return "waiting";
    case TrackState::recording:
        return "recording";
    case TrackState::paused:
        return "paused";
    case TrackState::finished:
        return "finished";
    case TrackState::unknown:
        return "?";
    }
    return "?";
}

std::optional<TrackState> parseTrackState(std::string_view raw) {
    return parseAmong(raw, knownTrackStates);
}

// For example, pause gives {"cmd":"pause"}.
Json recorderRequest(RecorderCommand command) {
    return Json{{RecorderKey::cmd, rawValue(command)}};
}

void requireOK(const Json& reply, std::string_view otherwise) {
    // Only an "ok" that jsonBool reads as true passes; false or a missing "ok" throws.
    if (jsonBool(reply, RecorderKey::ok) == true) return;
    // The daemon's "error" text wins when present; otherwise the caller's fixed text is used.
    throw RecorderError(jsonString(reply, RecorderKey::error).value_or(std::string(otherwise)));
}

Json StartSignal::toJSON() const {
    Json out{{RecorderKey::kind, rawValue(kind)},
             {RecorderKey::at, ISO::string(at)},
             {RecorderKey::detail, detail}};
    // A missing app leaves the key out rather than writing null.
    if (app) out[RecorderKey::app] = *app;
    return out;
}

Json StartRequest::toJSON() const {
    Json list = Json::array();
    // Signals are copied as given, without checks.
    for (const Json& signal : startSignals)
        list.push_back(signal);
    return Json{{RecorderKey::cmd, rawValue(RecorderCommand::start)},
                {RecorderKey::role, role},
                {RecorderKey::language, language},
                {RecorderKey::mode, mode},
                {RecorderKey::appVersion, appVersion},
                {RecorderKey::appBuild, appBuild},
                {RecorderKey::startSignals, std::move(list)}};
}

StartReply StartReply::fromJSON(const Json& reply) {
    constexpr std::string_view refused = "recorder refused to start";
    requireOK(reply, refused);
    auto id = jsonString(reply, RecorderKey::recordingID);
    // A reply with "ok" true but no string "recording_id" still throws, again preferring the
    // daemon's "error" text.
    if (!id) throw RecorderError(jsonString(reply, RecorderKey::error).value_or(std::string(refused)));
    return StartReply{std::move(*id), jsonString(reply, RecorderKey::dir).value_or("")};
}

Json StopRequest::toJSON() const {
    return Json{{RecorderKey::cmd, rawValue(RecorderCommand::stop)}, {RecorderKey::endedBy, endedBy}};
}

StopReply StopReply::fromJSON(const Json& reply) {
    requireOK(reply, "recorder refused to stop");
    // Absent or mistyped fields stay empty here, and summary then prints "?" for each.
    return StopReply{jsonInteger(reply, RecorderKey::chunks), jsonNumber(reply, RecorderKey::durationS)};
}

std::string StopReply::summary() const {
    return asGiven(chunks) + " chunks, " + asGiven(durationS) + " s";
}

std::optional<PingReply> PingReply::fromJSON(const Json& reply) {
    // Unlike the other replies, a refusal gives nothing instead of throwing.
    if (jsonBool(reply, RecorderKey::ok) != true) return std::nullopt;
    return PingReply{jsonInteger(reply, RecorderKey::pid)};
}

} // namespace morvaglint::app
