/*
 * Turns session results and live-recorder events into the JSON objects that the daemon sends to
 * clients. `stopJSON` shapes the reply to a stop, and `eventJSON` shapes each pushed event. Both
 * `std::visit` calls in `eventJSON` end in a `static_assert` rather than a plain `else`, so adding
 * a new event alternative stops the build until it is given a JSON form. Each object carries an
 * "event" name, and track, reason and state enums are written as their raw values.
 */
#include "recorder/cli/EventJSON.h"

#include "recorder/core/Format.h"

#include <cstdlib>
#include <type_traits>

namespace morvaglint::recorder {

Json stopJSON(const SessionCore::FinishResult& result) {
    Json gaps = Json::array();
    for (const GapRecord& gap : result.gaps) gaps.push_back(toJSON(gap));
    return Json{{"manifest", result.manifestURL.string()},
                {"duration_s", std::strtod(fixed(result.duration, 3).c_str(), nullptr)},
                {"chunks", result.chunks},
                {"gaps", gaps}};
}

Json eventJSON(const LiveRecorder::Event& event) {
    using Event = LiveRecorder::Event;
    return std::visit(
        [](const auto& e) -> Json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SessionEvent>) {
                return std::visit(
                    [](const auto& s) -> Json {
                        using S = std::decay_t<decltype(s)>;
                        if constexpr (std::is_same_v<S, SessionEvent::SegmentStarted>) {
                            return Json{{"event", "segment"},
                                        {"track", rawValue(s.track)},
                                        {"t", s.at},
                                        {"device", s.device ? Json(*s.device) : Json(nullptr)}};
                        } else if constexpr (std::is_same_v<S, SessionEvent::TrackStopped>) {
                            return Json{{"event", "track_stopped"},
                                        {"track", rawValue(s.track)},
                                        {"t", s.at},
                                        {"reason", rawValue(s.reason)}};
                        } else if constexpr (std::is_same_v<S, SessionEvent::Chunk>) {
                            // Subscribers get no checksum: the journal and the manifest keep it.
                            Json chunk = toJSON(s.record);
                            chunk.erase("sha256");
                            chunk["event"] = "chunk";
                            return chunk;
                        } else if constexpr (std::is_same_v<S, SessionEvent::Gap>) {
                            Json gap = toJSON(s.record);
                            gap["event"] = "gap";
                            return gap;
                        } else if constexpr (std::is_same_v<S, SessionEvent::Warning>) {
                            return Json{{"event", "warning"}, {"message", s.text}};
                        } else {
                            // Whatever session event is left at this point must be TimingStorm;
                            // any other type fails to compile here.
                            static_assert(std::is_same_v<S, SessionEvent::TimingStorm>);
                            return Json{{"event", "timing_storm"}, {"track", rawValue(s.track)}, {"jumps", s.jumps}};
                        }
                    },
                    e.value);
            } else if constexpr (std::is_same_v<T, Event::Stream>) {
                // Details that are not an object are replaced by an empty one. The three keys are
                // written after the copy, so they override any keys of the same name in the
                // details.
                Json object = e.details.is_object() ? e.details : Json::object();
                object["event"] = "stream";
                object["track"] = rawValue(e.track);
                object["state"] = rawValue(e.state);
                return object;
            } else if constexpr (std::is_same_v<T, Event::Power>) {
                return Json{{"event", "power"}, {"what", rawValue(e.state)}};
            } else {
                // The one remaining recorder event must be a Warning; the assert makes any new
                // alternative a compile error.
                static_assert(std::is_same_v<T, Event::Warning>);
                return Json{{"event", "warning"}, {"message", e.message}};
            }
        },
        event.value);
}

} // namespace morvaglint::recorder
