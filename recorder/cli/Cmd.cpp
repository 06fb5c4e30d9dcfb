#include "recorder/cli/Cmd.h"

#include <type_traits>

namespace morvaglint::recorder::Cmd {

Json reportJSON(const Recovery::Report& report) {
    Json notes = Json::array();
    for (const std::string& note : report.notes) notes.push_back(note);
    Json object{{"recording_id", report.recordingID},
                {"dir", report.dir.string()},
                {"summary", report.summary()},
                {"notes", notes}};
    std::visit(
        [&](const auto& outcome) {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, Recovery::Recovered>) {
                object["outcome"] = "recovered";
                object["manifest"] = outcome.manifest.string();
                object["duration_s"] = outcome.duration;
                object["lost_s"] = outcome.lostSeconds;
                object["salvaged_s"] = outcome.salvagedSeconds;
            } else if constexpr (std::is_same_v<T, Recovery::Abandoned>) {
                object["outcome"] = "abandoned";
            } else if constexpr (std::is_same_v<T, Recovery::Unreadable>) {
                object["outcome"] = "unreadable";
            } else if constexpr (std::is_same_v<T, Recovery::AlreadyFinal>) {
                object["outcome"] = "already_final";
            } else {
                static_assert(std::is_same_v<T, Recovery::Live>);
                object["outcome"] = "live";
            }
        },
        report.outcome);
    return object;
}

} // namespace morvaglint::recorder::Cmd
