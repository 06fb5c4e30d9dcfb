#pragma once
// Small records the lesson control publishes to the views: the recording call detection started, the
// call applications never to propose (and their stored list), the open not-a-lesson alert, and the
// device's sign-in state.
#include "app/kit/support/Clock.h"
#include "app/kit/support/ISO.h"
#include "app/kit/support/Json.h"
#include "app/kit/support/UserDefaults.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morvaglint::app {

struct AutoRecording {
    std::string appName;
    WallTime startedAt;           // when the automatic start was issued
    bool confirmedByUser = false; // «Записать» pressed, not the countdown or a new call
    bool bannerDismissed = false; // the user said it is a lesson; only ever goes to true
    bool operator==(const AutoRecording&) const = default;
};

struct IgnoredApp {
    std::string host; // lower-cased when added
    std::string name;

    const std::string& id() const { return host; }
    bool operator==(const IgnoredApp&) const = default;

    Json toJSON() const;
    // Both members required, both strings.
    static std::optional<IgnoredApp> fromJSON(const Json& json);
};

namespace IgnoredApps {

// The user default holding the list: a JSON string whose text is the compact JSON array of the entries.
inline constexpr std::string_view defaultsKey = "ignoredCallApps";

std::string encode(const std::vector<IgnoredApp>& apps);
// The whole list, or nothing when the text or any one element is unreadable.
std::optional<std::vector<IgnoredApp>> decode(std::string_view text);

// Absent, not a string, or undecodable: nothing.
std::optional<std::vector<IgnoredApp>> load(const UserDefaults& defaults);
void save(UserDefaults& defaults, const std::vector<IgnoredApp>& apps);

// What call detection compares with: the hosts, lower-cased.
std::set<std::string> hosts(const std::vector<IgnoredApp>& apps);

} // namespace IgnoredApps

struct NotLessonAlert {
    std::string recordingID;
    std::optional<std::string> appName;
    std::optional<std::string> reason; // the service's, as given
    SteadyTime shownAt;
    std::optional<SteadyTime> autoStopAt; // none for an unsure verdict
    bool operator==(const NotLessonAlert&) const = default;
};

struct LinkState {
    struct Unlinked {
        std::optional<std::string> message;
        bool operator==(const Unlinked&) const = default;
    };
    struct Waiting {
        std::string code;
        std::string url;
        SteadyTime expires;
        std::optional<std::string> note; // a connection problem while polling
        bool operator==(const Waiting&) const = default;
    };
    struct Linked {
        std::optional<std::string> user;
        std::optional<std::string> email;
        std::optional<std::string> workspace;
        bool operator==(const Linked&) const = default;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    struct Requesting {
        bool operator==(const Requesting&) const = default;
    };
    using Value = std::variant<Unlinked, Waiting, Linked, Unknown, Requesting>;

    Value value = Unknown{};

    LinkState() = default;
    template <class Case>
    requires std::is_constructible_v<Value, Case> LinkState(Case c) : value(std::move(c)) {}

    bool isLinked() const { return std::holds_alternative<Linked>(value); }
    // For a linked device: the e-mail, else the user name.
    std::optional<std::string> who() const;
    bool operator==(const LinkState&) const = default;
};

} // namespace morvaglint::app
