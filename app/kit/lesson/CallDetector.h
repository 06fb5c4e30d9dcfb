#pragma once
// Call detection: from the processes holding the microphone, tick by tick, when to propose recording a
// call, when to propose stopping because the call ended, and whether a call that takes the microphone
// again is the same lesson or a new one. A plain value: time is passed in, every countdown is measured
// from a stored time point, so a decision that falls due between ticks is taken at the next one.
#include "app/kit/support/Clock.h"
#include "app/kit/recorder/RecorderStatus.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvaglint::app {

// Thread: the main thread of its owner (a value; it checks nothing itself).
struct CallDetector {
    // A recognised call application.
    struct App {
        std::string bundleID; // the microphone user's id, or "pid <pid>"
        std::string host;     // the application owning the call: the identity every comparison uses
        std::string name;     // display name from the table

        App() = default;
        // No host: the bundle id is the host.
        App(std::string bundleID, std::optional<std::string> host, std::string name);
        bool operator==(const App&) const = default;
    };

    struct Seen {
        App app;
        SteadyTime since; // when this host was first chosen as the candidate
        bool operator==(const Seen&) const = default;
    };

    struct ProposeStart {
        App app;
        Seconds countdown;
        bool operator==(const ProposeStart&) const = default;
    };
    struct Start {
        App app;
        bool confirmedByUser = false;
        bool operator==(const Start&) const = default;
    };
    struct ProposeStop {
        App app;
        Seconds countdown;
        bool operator==(const ProposeStop&) const = default;
    };
    struct Stop {
        App app;
        bool operator==(const Stop&) const = default;
    };
    struct ProposeNewCall {
        App app;
        std::optional<Seconds> countdown; // none: wait for the user
        bool operator==(const ProposeNewCall&) const = default;
    };
    struct NewCall {
        App app;
        bool operator==(const NewCall&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    struct CancelStartProposal {
        bool operator==(const CancelStartProposal&) const = default;
    };
    struct CancelStopProposal {
        bool operator==(const CancelStopProposal&) const = default;
    };
    struct CancelNewCallProposal {
        bool operator==(const CancelNewCallProposal&) const = default;
    };
    using Decision = std::variant<ProposeStart, Start, ProposeStop, Stop, ProposeNewCall, NewCall, None,
                                  CancelStartProposal, CancelStopProposal, CancelNewCallProposal>;

    struct Allowed {
        std::string_view prefix; // compared lower-cased
        std::string_view name;
    };
    // Known call applications and browsers; the index is the rank (Zoom first). The reverse-DNS rows come
    // first; after them the identities Linux gives the same applications: flatpak ids, desktop-file ids
    // of systemd app scopes and binary names, as the recorder reports them.
    static constexpr std::array allowed = {
        Allowed{"us.zoom.", "Zoom"},
        Allowed{"ru.yandex.desktop.telemost", "Телемост"},
        Allowed{"ru.yandex.telemost", "Телемост"},
        Allowed{"com.apple.Safari", "Safari"},
        Allowed{"com.google.Chrome", "Chrome"},
        Allowed{"ru.yandex.desktop.yandex-browser", "Яндекс Браузер"},
        Allowed{"company.thebrowser.", "Arc"},
        Allowed{"org.mozilla.firefox", "Firefox"},
        Allowed{"org.mozilla.nightly", "Firefox"},
        Allowed{"com.microsoft.edgemac", "Edge"},
        Allowed{"com.brave.Browser", "Brave"},
        Allowed{"com.operasoftware.Opera", "Opera"},
        Allowed{"com.vivaldi.Vivaldi", "Vivaldi"},
        Allowed{"ru.keepcoder.Telegram", "Telegram"},
        Allowed{"org.telegram.desktop", "Telegram"},
        Allowed{"com.tdesktop.Telegram", "Telegram"},
        Allowed{"com.hnc.Discord", "Discord"},
        Allowed{"com.microsoft.teams", "Teams"},
        // Linux.
        Allowed{"zoom", "Zoom"},
        Allowed{"telegram", "Telegram"}, // "telegram-desktop", and the upstream build's "Telegram"
        Allowed{"com.discordapp.Discord", "Discord"},
        Allowed{"discord", "Discord"},
        Allowed{"teams-for-linux", "Teams"},
        Allowed{"com.github.IsmaelMartinez.teams_for_linux", "Teams"},
        Allowed{"skypeforlinux", "Skype"},
        Allowed{"com.skype.Client", "Skype"},
        Allowed{"google-chrome", "Chrome"},
        Allowed{"chrome", "Chrome"},
        Allowed{"org.chromium.Chromium", "Chromium"},
        Allowed{"chromium", "Chromium"},
        Allowed{"com.microsoft.Edge", "Edge"},
        Allowed{"microsoft-edge", "Edge"},
        Allowed{"msedge", "Edge"},
        Allowed{"brave", "Brave"},
        Allowed{"vivaldi-bin", "Vivaldi"},
        Allowed{"vivaldi-stable", "Vivaldi"},
        Allowed{"com.opera.Opera", "Opera"},
        Allowed{"opera", "Opera"},
        Allowed{"firefox", "Firefox"},
        Allowed{"ru.yandex.Browser", "Яндекс Браузер"},
        Allowed{"yandex_browser", "Яндекс Браузер"},
        Allowed{"yandex-browser", "Яндекс Браузер"},
    };

    // Tunables.
    bool enabled = false; // automatic proposals on
    Seconds confirmAfter{3};
    Seconds startCountdown{10};
    Seconds goneAfter{30};
    Seconds stopCountdown{60};
    Seconds newCallGap{20};
    Seconds newCallCountdown{15};  // only while enabled
    std::set<std::string> ignored; // lower-cased hosts never proposed

    // State.
    std::optional<Seen> seen;
    std::optional<SteadyTime> startPromptAt;
    // Hosts declined or stopped by the user: none while still holding the microphone, else when it let go.
    std::map<std::string, std::optional<SteadyTime>> declined;
    std::optional<App> recApp;
    bool recAuto = false;
    std::optional<SteadyTime> goneSince;
    std::optional<SteadyTime> stopPromptAt;
    std::optional<SteadyTime> newCallPromptAt;
    std::optional<App> newCallApp;
    bool keepRecording = false;
    std::vector<App> present;
    std::optional<std::string> note; // the last rule that fired, in words

    static std::optional<std::string> name(std::optional<std::string_view> bundleID);
    static size_t rank(std::string_view bundleID); // allowed.size() when no row matches
    static bool isIgnored(const App& app, const std::set<std::string>& ignored);
    // ASCII lower case: how ids meet the table and hosts the ignore list.
    static std::string lowered(std::string_view host);
    static std::optional<App> callApp(const MicApp& mic);
    // One per host (the first wins), ordered by rank.
    static std::vector<App> callApps(std::span<const MicApp> mics);
    static std::optional<App> callApp(const std::vector<std::string>& bundleIDs);

    // One step per recorder status. `state` is the recorder's state, or nothing while the controller has a
    // command in flight.
    Decision tick(std::optional<RecorderState> state, std::span<const MicApp> mics, SteadyTime now);
    Decision tick(std::optional<RecorderState> state, const std::vector<std::string>& micUsers,
                  SteadyTime now);

    // The user's answers and the recording's life.
    std::optional<App> acceptStart();
    void declineStart();
    std::optional<App> declineAndIgnore();
    void recordingStarted(const App& by);
    void userEndedRecording(SteadyTime now);
    std::optional<App> acceptNewCall();
    void keepThisCall();
    void keepCurrentRecording();

    std::optional<SteadyTime> firstSeen() const { return seen ? std::optional(seen->since) : std::nullopt; }
    std::optional<SteadyTime> promptedAt() const { return startPromptAt; }
    const std::optional<App>& recordingApp() const { return recApp; }
    bool startPromptOpen() const { return startPromptAt.has_value(); }
    bool stopPromptOpen() const { return stopPromptAt.has_value(); }
    bool newCallPromptOpen() const { return newCallPromptAt.has_value(); }
    std::optional<Seconds> goneFor(SteadyTime now) const;

    bool operator==(const CallDetector&) const = default;

private:
    void upkeepDeclined(SteadyTime now);
    Decision idleSide(SteadyTime now);
    Decision recordingSide(SteadyTime now);
    const App* presentWithHost(const std::string& host) const;
};

// The coarse label of a call application in analytics events: "zoom", "telemost", "telegram", "discord",
// "teams", "browser" or "other".
namespace CallAppKind {
std::string_view of(const CallDetector::App& app);
}

} // namespace morvaglint::app
