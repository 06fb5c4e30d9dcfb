/*
 * Checks the call detector in two layers: the static lookups that map a microphone holder to a
 * known call application, rank it, name it and label it for analytics, and the tick method that
 * turns a recorder state, the current microphone holders and a time into one decision. Scenario
 * tests feed a list of steps to one detector in order through run, so state set by one tick
 * carries into the next. Each step compares the returned decision and, when given, the detector's
 * note. A step's callback can then answer or change settings before the next tick. The remaining
 * tests call the answer methods directly and inspect public fields such as seen, declined, recApp
 * and goneSince.
 */
#include "app/kit/lesson/CallDetector.h"

#include <functional>
#include <gtest/gtest.h>

using namespace morvaglint::app;
using D = CallDetector;
using App = CallDetector::App;

namespace {

// Origin of every test time: at(0) is t0, and every step's time is an offset in seconds from it.
const SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);

SteadyTime at(double seconds) {
    // Fractional seconds are converted to the clock's own duration, so at(2.9) lies 2.9 s after t0
    // at the clock's resolution, just before at(3).
    return t0 + std::chrono::duration_cast<SteadyTime::duration>(Seconds(seconds));
}

// App takes the host, the responsible host when the holder works for another application, and the
// display name; these plain applications have no responsible host.
const App zoom("us.zoom.xos", std::nullopt, "Zoom");
const App telegram("org.telegram.desktop", std::nullopt, "Telegram");
const App chrome("com.google.Chrome", std::nullopt, "Chrome");
// Microphone-holder lists passed to tick: Zoom alone, and nobody holding the microphone.
const std::vector<std::string> zoomMic = {"us.zoom.xos"};
const std::vector<std::string> nobody = {};
// The decision a tick returns when there is nothing to report.
const D::Decision none = D::None{};

// enabled switches automatic proposals; with it off, the scenarios below show proposals without a
// running countdown and no automatic start or new call.
D detector(bool enabled = true) {
    D d;
    d.enabled = enabled;
    return d;
}

// One tick of a scenario: state is the recorder state text given to parseRecorderState, mics the
// holders, expected the decision tick must return at time t.
struct Step {
    double t;
    std::string state;
    std::vector<std::string> mics;
    D::Decision expected;
    std::optional<std::string> note = std::nullopt; // checked when given
    std::function<void(D&)> then = {};              // an answer given after the tick
};

// The detector is held by value, so each scenario works on its own copy and never shares state
// with another.
struct Scenario {
    std::string name;
    D detector;
    std::vector<Step> steps;
};

// The scenario's steps run in order against the same detector, so decisions depend on every
// earlier step; the traces label any failure with the scenario name, the step time and its state.
void run(Scenario scenario) {
    SCOPED_TRACE(scenario.name);
    D& d = scenario.detector;
    for (const auto& step : scenario.steps) {
        SCOPED_TRACE("t=" + std::to_string(step.t) + " " + step.state);
        EXPECT_EQ(d.tick(parseRecorderState(step.state), step.mics, at(step.t)), step.expected);
        if (step.note) {
            EXPECT_EQ(d.note, step.note);
        }
        // The callback runs only after both checks, so it sees the detector as the tick left it
        // and its changes act from the next step on.
        if (step.then) step.then(d);
    }
}

// A detector already told a recording of Zoom is under way, the starting point for stop, reconnect
// and new-call scenarios.
D recordingZoom(bool enabled = true) {
    D d = detector(enabled);
    d.recordingStarted(zoom);
    return d;
}

} // namespace

// callApp maps one microphone holder, given as bundle id, pid and responsible bundle id, to its
// call application or to nullopt.
TEST(CallDetector, RecognisesCallApplications) {
    struct Case {
        std::string what;
        MicApp mic;
        std::optional<App> app;
    };
    // The cases fix the rules: a known holder keeps its own host even when another responsible
    // application is reported; web content takes the browser responsible for it, or Safari when
    // none is given, and is rejected for an unknown one; the web content prefix is matched
    // case-sensitively while table prefixes ignore case; without a bundle id the host becomes
    // "pid" and the pid.
    const std::vector<Case> cases = {
        {"a call application", {"us.zoom.xos", 1, std::nullopt}, zoom},
        {"a browser helper working for its browser",
         {"com.google.Chrome.helper", 2, "com.google.Chrome"},
         App("com.google.Chrome.helper", "com.google.Chrome", "Chrome")},
        {"a helper of another known application keeps its own host",
         {"us.zoom.xos", 3, "com.google.Chrome"},
         zoom},
        {"web content for a known browser",
         {"com.apple.WebKit.GPU", 4, "com.google.Chrome"},
         App("com.apple.WebKit.GPU", "com.google.Chrome", "Chrome")},
        {"web content on its own is Safari",
         {"com.apple.WebKit.GPU", 5, std::nullopt},
         App("com.apple.WebKit.GPU", "com.apple.Safari", "Safari")},
        {"web content for an unknown application",
         {"com.apple.WebKit.GPU", 6, "com.example.reader"},
         std::nullopt},
        {"the web content prefix is case-sensitive", {"com.apple.webkit.GPU", 6, std::nullopt}, std::nullopt},
        {"no bundle id, a known responsible application",
         {std::nullopt, 77, "us.zoom.xos"},
         App("pid 77", "us.zoom.xos", "Zoom")},
        {"no bundle id and no responsible application", {std::nullopt, 78, std::nullopt}, std::nullopt},
        {"an unknown process of a known application",
         {"com.example.plugin", 8, "org.telegram.desktop"},
         App("com.example.plugin", "org.telegram.desktop", "Telegram")},
        {"a table prefix matches whatever the case",
         {"com.hnc.discord", 9, std::nullopt},
         App("com.hnc.discord", std::nullopt, "Discord")},
        {"an unknown application", {"com.example.editor", 10, std::nullopt}, std::nullopt},
        {"an unknown application with an unknown responsible one",
         {"com.example.a", 11, "com.example.b"},
         std::nullopt},
        {"a Linux binary name", {"zoom", 12, std::nullopt}, App("zoom", std::nullopt, "Zoom")},
    };
    // The case description is printed with any mismatch, as the loop has no trace of its own.
    for (const auto& c : cases)
        EXPECT_EQ(D::callApp(c.mic), c.app) << c.what;
}

// The identities the recorder reports for these clients on Linux: a reverse-DNS application.id or flatpak
// id, a systemd app scope's desktop-file id, or the binary's name.
TEST(CallDetector, RecognisesLinuxIdentitiesAfterTheTableRows) {
    // Each Linux identity must resolve with its own id as the host, the expected display name and
    // the analytics kind.
    struct Case {
        std::string id;
        std::string name;
        std::string_view kind;
    };
    const std::vector<Case> cases = {
        {"us.zoom.Zoom", "Zoom", "zoom"},
        {"zoom", "Zoom", "zoom"},
        {"Zoom", "Zoom", "zoom"},
        {"org.telegram.desktop", "Telegram", "telegram"},
        {"telegram-desktop", "Telegram", "telegram"},
        {"Telegram", "Telegram", "telegram"},
        {"com.discordapp.Discord", "Discord", "discord"},
        {"discord", "Discord", "discord"},
        {"Discord", "Discord", "discord"},
        {"teams-for-linux", "Teams", "teams"},
        {"com.github.IsmaelMartinez.teams_for_linux", "Teams", "teams"},
        {"skypeforlinux", "Skype", "other"},
        {"com.skype.Client", "Skype", "other"},
        {"com.google.Chrome", "Chrome", "browser"},
        {"chrome", "Chrome", "browser"},
        {"google-chrome", "Chrome", "browser"},
        {"org.chromium.Chromium", "Chromium", "browser"},
        {"chromium", "Chromium", "browser"},
        {"com.microsoft.Edge", "Edge", "browser"},
        {"msedge", "Edge", "browser"},
        {"microsoft-edge", "Edge", "browser"},
        {"com.brave.Browser", "Brave", "browser"},
        {"brave", "Brave", "browser"},
        {"brave-browser", "Brave", "browser"},
        {"com.vivaldi.Vivaldi", "Vivaldi", "browser"},
        {"vivaldi-bin", "Vivaldi", "browser"},
        {"vivaldi-stable", "Vivaldi", "browser"},
        {"com.opera.Opera", "Opera", "browser"},
        {"opera", "Opera", "browser"},
        {"org.mozilla.firefox", "Firefox", "browser"},
        {"firefox", "Firefox", "browser"},
        {"firefox-esr", "Firefox", "browser"},
        {"ru.yandex.Browser", "Яндекс Браузер", "browser"},
        {"yandex_browser", "Яндекс Браузер", "browser"},
        {"yandex-browser", "Яндекс Браузер", "browser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto app = D::callApp(MicApp(c.id, 100, std::nullopt));
        ASSERT_TRUE(app);
        EXPECT_EQ(app->host, c.id);
        EXPECT_EQ(app->name, c.name);
        EXPECT_EQ(CallAppKind::of(*app), c.kind);
    }
    // Audio tools, an unknown editor and the bare words "teams" and "edge" are not call
    // applications, though longer ids such as "teams-for-linux" and "microsoft-edge" are.
    for (const char* stranger : {"pulseaudio", "obs", "parec", "com.example.editor", "teams", "edge"})
        EXPECT_EQ(D::callApp(MicApp(stranger, 1, std::nullopt)), std::nullopt) << stranger;
}

// rank is a position in the allowed table, so a lower value wins: Zoom is 0, Chrome 4, Discord 16,
// Teams 17, and every Linux-only row comes after 17.
TEST(CallDetector, RanksFollowTheTableWithTheLinuxRowsAfterIt) {
    EXPECT_EQ(D::rank("us.zoom.xos"), 0u);
    EXPECT_EQ(D::rank("com.google.Chrome"), 4u);
    // The lookup ignores case: the upper-cased Discord id still ranks 16.
    EXPECT_EQ(D::rank("COM.HNC.DISCORD"), 16u);
    EXPECT_EQ(D::rank("com.microsoft.teams2"), 17u);
    EXPECT_GT(D::rank("zoom"), 17u);
    EXPECT_GT(D::rank("firefox-esr"), 17u);
    // An unknown host ranks at allowed.size(), one past the last row, so it sorts after every
    // known application.
    EXPECT_EQ(D::rank("com.example.editor"), D::allowed.size());
    EXPECT_EQ(D::name(std::nullopt), std::nullopt);
    EXPECT_EQ(D::name("com.example.editor"), std::nullopt);
    // name matches by prefix: a Telemost helper id still gets the Telemost display name.
    EXPECT_EQ(D::name("ru.yandex.desktop.telemost.helper"), "Телемост");
}

// CallAppKind::of labels an application for analytics by its host alone; the name "x" plays no
// part.
TEST(CallDetector, AnalyticsLabels) {
    struct Case {
        std::string host;
        std::string_view kind;
    };
    const std::vector<Case> cases = {
        {"us.zoom.xos", "zoom"},
        {"ru.yandex.desktop.telemost", "telemost"},
        {"ru.keepcoder.Telegram", "telegram"},
        {"com.hnc.Discord", "discord"},
        {"com.microsoft.teams2", "teams"},
        {"com.apple.Safari", "browser"},
        {"company.thebrowser.Browser", "browser"},
        {"com.example.editor", "other"},
    };
    // The host is printed with a failure because the loop carries no trace.
    for (const auto& c : cases)
        EXPECT_EQ(CallAppKind::of(App(c.host, std::nullopt, "x")), c.kind) << c.host;
}

// callApps keeps one application per responsible host and orders them by rank. Here the Chrome
// helper and Chrome collapse to the helper, web content and Safari collapse to the web content
// entry, and the editor is dropped, giving Zoom (0), Safari, then Chrome (4).
TEST(CallDetector, OneApplicationPerHostInRankOrder) {
    std::vector<MicApp> mics = {
        {"com.google.Chrome.helper", 1, "com.google.Chrome"},
        {"com.google.Chrome", 2, std::nullopt},
        {"com.example.editor", 3, std::nullopt},
        {"us.zoom.xos", 4, std::nullopt},
        {"com.apple.WebKit.GPU", 5, std::nullopt},
        {"com.apple.Safari", 6, std::nullopt},
    };
    EXPECT_EQ(D::callApps(mics),
              (std::vector<App>{zoom, App("com.apple.WebKit.GPU", "com.apple.Safari", "Safari"),
                                App("com.google.Chrome.helper", "com.google.Chrome", "Chrome")}));
    // The list form of callApp returns the best-ranked holder, Zoom over Chrome, and nullopt when
    // none is known.
    EXPECT_EQ(D::callApp(std::vector<std::string>{"com.google.Chrome", "us.zoom.xos"}), zoom);
    EXPECT_EQ(D::callApp(std::vector<std::string>{"com.example.editor"}), std::nullopt);
}

TEST(CallDetector, ThresholdsFireAtTheirBoundaryAndNotBefore) {
    // A recording detector whose stop proposal comes goneAfter seconds after the call lets go, to
    // test a short window.
    auto setGone = [](double goneAfter) {
        D d = recordingZoom();
        d.goneAfter = Seconds(goneAfter);
        return d;
    };
    // Built before the scenarios and copied into one of them, as run takes the scenario by value.
    auto disabledRecording = recordingZoom(false);
    // Zoom must hold the microphone for 3 s to be proposed at 3 with a 10 s countdown; the
    // countdown's end gives Start at 3 + 10 = 13, and at 12.9 nothing is due.
    run({"confirmation, then the start countdown",
         detector(),
         {{0, "idle", zoomMic, none},
          {2.9, "idle", zoomMic, none},
          {3, "idle", zoomMic, D::ProposeStart{zoom, Seconds(10)}},
          {12.9, "idle", zoomMic, none},
          {13, "idle", zoomMic, D::Start{zoom, false}}}});
    // Released at 100; a paused tick still counts the absence; the stop proposal comes after 30 s
    // at 130, and Stop after its 60 s countdown at 190.
    run({"gone, then the stop countdown",
         recordingZoom(),
         {{0, "recording", zoomMic, none},
          {100, "recording", nobody, none, "Zoom (us.zoom.xos) released the microphone"},
          {129.9, "paused", nobody, none},
          {130, "recording", nobody, D::ProposeStop{zoom, Seconds(60)},
           "Zoom has not held the microphone for 30 s — proposing to stop"},
          {189.9, "recording", nobody, none},
          {190, "recording", nobody, D::Stop{zoom},
           "nobody answered «звонок закончился?» for 60 s — stopping"}}});
    // Released at 10 and back at 29.9, a gap of 19.9 s under the 20 s limit: the same call, noted
    // in whole seconds as 19 s.
    run({"back after 19.9 s: a reconnect",
         recordingZoom(),
         {{0, "recording", zoomMic, none},
          {10, "recording", nobody, none},
          {29.9, "recording", zoomMic, none,
           "Zoom took the microphone again after 19 s — the same call (a reconnect)"},
          {100, "recording", zoomMic, none}}});
    // Back at 30 after exactly 20 s: a new call proposed with 15 s, NewCall at 45, and NewCall
    // again at 46 while nobody answers.
    run({"back after 20 s: a new call, whose countdown runs out at 15 s",
         recordingZoom(),
         {{0, "recording", zoomMic, none},
          {10, "recording", nobody, none},
          {30, "recording", zoomMic, D::ProposeNewCall{zoom, Seconds(15)},
           "Zoom took the microphone 20 s after Zoom let it go — a new call?"},
          {44.9, "recording", zoomMic, none},
          {45, "recording", zoomMic, D::NewCall{zoom},
           "nobody answered «новый звонок?» for 15 s — a new lesson for Zoom"},
          {46, "recording", zoomMic, D::NewCall{zoom}}}});
    // With proposals off, the new-call proposal carries no countdown and no NewCall follows, even
    // at 1000.
    run({"without automatic proposals a new call waits for the user",
         disabledRecording,
         {{0, "recording", zoomMic, none},
          {10, "recording", nobody, none},
          {30, "recording", zoomMic, D::ProposeNewCall{zoom, std::nullopt}},
          {45, "recording", zoomMic, none},
          {1000, "recording", zoomMic, none}}});
    // Stop proposals do not depend on enabled: released at 1, proposed at 31 with the same 60 s
    // countdown.
    run({"without automatic proposals the stop proposal still comes",
         recordingZoom(false),
         {{0, "recording", zoomMic, none},
          {1, "recording", nobody, none},
          {31, "recording", nobody, D::ProposeStop{zoom, Seconds(60)}}}});
    // With goneAfter at 5, release at 10 gives the stop proposal at 15; Zoom back at 18, 8 s after
    // letting go, withdraws it.
    run({"a reconnect while the stop proposal is open withdraws it",
         setGone(5),
         {{0, "recording", zoomMic, none},
          {10, "recording", nobody, none},
          {15, "recording", nobody, D::ProposeStop{zoom, Seconds(60)}},
          {18, "recording", zoomMic, D::CancelStopProposal{}}}});
    // A return 35 s after release, with the stop proposal already open, is a new call, not a
    // reconnect.
    run({"back after 35 s with the stop proposal open: a new call",
         recordingZoom(),
         {{0, "recording", zoomMic, none},
          {100, "recording", nobody, none},
          {130, "recording", nobody, D::ProposeStop{zoom, Seconds(60)}},
          {135, "recording", zoomMic, D::ProposeNewCall{zoom, Seconds(15)},
           "Zoom took the microphone 35 s after Zoom let it go — a new call?"}}});
}

// Another call application taking the microphone is a new call however short the gap: Telegram is
// proposed at 11, one second after Zoom let go at 10.
TEST(CallDetector, SwitchingToAnotherCallProposesANewCallWhateverTheGap) {
    const std::vector<std::string> telegramMic = {"org.telegram.desktop"};
    run({"switch",
         recordingZoom(),
         {{0, "recording", zoomMic, none},
          {10, "recording", telegramMic, none, "Zoom (us.zoom.xos) released the microphone"},
          {11, "recording", telegramMic, D::ProposeNewCall{telegram, Seconds(15)},
           "Telegram took the microphone 1 s after Zoom let it go — a new call?"},
          // The new caller goes away: withdrawn, and the recorded call counts as gone from now.
          {12, "recording", nobody, D::CancelNewCallProposal{}},
          {41.9, "recording", nobody, none},
          {42, "recording", nobody, D::ProposeStop{zoom, Seconds(60)}}}});
}

// A nullopt state marks a busy tick: Start falls due at 13 + 10 = 23, but busy ticks return none
// and the Start comes at 31, the first tick with a known state.
TEST(CallDetector, NothingHappensWhileBusyAndDueDecisionsComeAtTheNextKnownState) {
    D d = detector();
    EXPECT_EQ(d.tick(RecorderState::idle, zoomMic, at(10)), none);
    EXPECT_EQ(d.tick(RecorderState::idle, zoomMic, at(13)), D::Decision(D::ProposeStart{zoom, Seconds(10)}));
    for (double t : {14.0, 20.0, 23.0, 30.0})
        EXPECT_EQ(d.tick(std::nullopt, zoomMic, at(t)), none) << t;
    // Busy ticks still follow who holds the microphone and the declined hosts.
    d.declined["org.telegram.desktop"] = std::nullopt;
    EXPECT_EQ(d.tick(std::nullopt, std::vector<std::string>{"us.zoom.xos", "com.google.Chrome"}, at(30.5)), none);
    EXPECT_EQ(d.present, (std::vector<App>{zoom, chrome}));
    EXPECT_EQ(d.declined.at("org.telegram.desktop"), at(30.5));
    EXPECT_EQ(d.tick(RecorderState::idle, zoomMic, at(31)), D::Decision(D::Start{zoom, false}));
}

// Once a holder is being confirmed or proposed it stays the candidate, even when a higher-ranked
// application joins.
TEST(CallDetector, TheCandidateBeingConfirmedStaysChosen) {
    const std::vector<std::string> both = {"com.google.Chrome", "us.zoom.xos"};
    const std::vector<std::string> chromeMic = {"com.google.Chrome"};
    run({"a higher-ranked newcomer does not take over",
         detector(),
         {{0, "idle", chromeMic, none},
          {2, "idle", both, none},
          {3, "idle", both, D::ProposeStart{chrome, Seconds(10)}}}});
    // Zoom is proposed at 3 and leaves at 4: the proposal is withdrawn and Chrome's 3 s
    // confirmation starts from 4, giving its proposal at 7, withdrawn again when Chrome leaves at
    // 8.
    run({"the candidate leaves while proposed: withdrawn, and the other one is confirmed anew",
         detector(),
         {{0, "idle", both, none},
          {3, "idle", both, D::ProposeStart{zoom, Seconds(10)}},
          {4, "idle", chromeMic, D::CancelStartProposal{}},
          {6.9, "idle", chromeMic, none},
          {7, "idle", chromeMic, D::ProposeStart{chrome, Seconds(10)}},
          {8, "idle", nobody, D::CancelStartProposal{}},
          {9, "idle", nobody, none}}});
    // Turning proposals off in the callback withdraws the open proposal at the next tick, and none
    // comes back later.
    run({"automatic proposals switched off withdraw an open one",
         detector(),
         {{0, "idle", zoomMic, none},
          {3, "idle", zoomMic, D::ProposeStart{zoom, Seconds(10)}, std::nullopt,
           [](D& d) { d.enabled = false; }},
          {4, "idle", zoomMic, D::CancelStartProposal{}},
          {100, "idle", zoomMic, none}}});
    // The ignore set holds lower-case hosts, and holders are compared lower-cased, so an
    // upper-cased Zoom id is never proposed.
    run({"ignored hosts are never candidates, whatever their case",
         [] {
             D d = detector();
             d.ignored = {"us.zoom.xos"};
             return d;
         }(),
         {{0, "idle", std::vector<std::string>{"US.ZOOM.XOS"}, none},
          {10, "idle", std::vector<std::string>{"US.ZOOM.XOS"}, none}}});
    // A recording starting closes the start proposal without a cancel decision, yet seen keeps
    // Zoom with its first-seen time of 0.
    run({"a recording closes an open start proposal silently",
         detector(),
         {{0, "idle", zoomMic, none},
          {3, "idle", zoomMic, D::ProposeStart{zoom, Seconds(10)}},
          {4, "recording", zoomMic, none, std::nullopt, [](D& d) {
               EXPECT_FALSE(d.startPromptOpen());
               EXPECT_EQ(d.seen, (D::Seen{zoom, at(0)}));
           }}}});
}

TEST(CallDetector, ADeclinedCallIsForgottenOnlyAfterTheGap) {
    // Zoom held from 0, proposed at 3 and declined, the starting state for the three scenarios
    // below.
    auto declinedZoom = [] {
        D d = detector();
        d.tick(RecorderState::idle, zoomMic, at(0));
        d.tick(RecorderState::idle, zoomMic, at(3));
        d.declineStart();
        return d;
    };
    // Declined Zoom is still silent at 5; released at 10, it is forgotten at 30 after the 20 s
    // gap, and once it holds again from 31 its 3 s confirmation gives a proposal at 34.
    run({"let go for 20 s: forgotten, and its next call is offered",
         declinedZoom(),
         {{5, "idle", zoomMic, none},
          {10, "idle", nobody, none},
          {29.9, "idle", nobody, none},
          {30, "idle", nobody, none,
           "us.zoom.xos: released the microphone for 20 s — its next call will be offered again"},
          {31, "idle", zoomMic, none},
          {34, "idle", zoomMic, D::ProposeStart{zoom, Seconds(10)}}}});
    // Back at 30.5, 20.5 s after release: a new call, forgotten at once, noted in whole seconds as
    // 20 s, and proposed 3 s later at 33.5.
    run({"back after 20.5 s: a new call, forgotten at once and confirmed anew",
         declinedZoom(),
         {{10, "idle", nobody, none},
          {30.5, "idle", zoomMic, none,
           "us.zoom.xos: took the microphone again 20 s after letting it go — a new call"},
          {33.4, "idle", zoomMic, none},
          {33.5, "idle", zoomMic, D::ProposeStart{zoom, Seconds(10)}}}});
    // Back at 25, after 15 s: the same call, so it stays declined and its entry returns to
    // nullopt, meaning it holds the microphone again.
    run({"back within the gap: the same call, still declined",
         declinedZoom(),
         {{10, "idle", nobody, none},
          {25, "idle", zoomMic, none, std::nullopt,
           [](D& d) { EXPECT_EQ(d.declined.at("us.zoom.xos"), std::nullopt); }},
          {100, "idle", zoomMic, none}}});
}

TEST(CallDetector, RecordingByHand) {
    // A recording with no known call holding the microphone has nothing to follow, so no stop is
    // proposed even after 1000 s.
    run({"no call holds the microphone: never stopped",
         detector(),
         {{0, "recording", nobody, none}, {1000, "recording", nobody, none}}});
    // A call appearing during a recording by hand is adopted as the recorded call but not marked
    // automatic; released at 10, it brings the stop proposal at 40.
    run({"a call shows up: followed, and leaving it offers to stop",
         detector(),
         {{0, "recording", nobody, none},
          {5, "recording", zoomMic, none,
           "recording by hand: its call is Zoom (us.zoom.xos) — leaving that call will offer to stop",
           [](D& d) { EXPECT_FALSE(d.recAuto); }},
          {10, "recording", nobody, none},
          {40, "recording", nobody, D::ProposeStop{zoom, Seconds(60)}}}});
}

// The stop proposal comes at 30 and Stop at 30 + 60 = 90; Stop clears recApp but keeps goneSince
// at 0 until an idle tick resets the recording side.
TEST(CallDetector, StopAndIdleTicksResetTheRecordingSide) {
    D d = recordingZoom();
    d.tick(RecorderState::recording, nobody, at(0));
    d.tick(RecorderState::recording, nobody, at(30));
    EXPECT_EQ(d.tick(RecorderState::recording, nobody, at(90)), D::Decision(D::Stop{zoom}));
    EXPECT_EQ(d.recApp, std::nullopt);
    EXPECT_EQ(d.goneSince, at(0));
    d.keepRecording = true;
    d.tick(RecorderState::idle, nobody, at(91));
    EXPECT_EQ(d.goneSince, std::nullopt);
    EXPECT_FALSE(d.keepRecording);
    EXPECT_FALSE(d.stopPromptOpen() || d.newCallPromptOpen());
}

// Keeping the recording closes the stop proposal and ends the absence count, so nothing is
// proposed at 90 or 200, and Telegram holding at 300 brings nothing either.
TEST(CallDetector, KeepingTheRecordingEndsItsProposals) {
    D d = recordingZoom();
    d.tick(RecorderState::recording, nobody, at(0));
    EXPECT_EQ(d.tick(RecorderState::recording, nobody, at(30)), D::Decision(D::ProposeStop{zoom, Seconds(60)}));
    d.keepCurrentRecording();
    EXPECT_FALSE(d.stopPromptOpen());
    EXPECT_EQ(d.goneFor(at(31)), std::nullopt);
    for (double t : {90.0, 200.0})
        EXPECT_EQ(d.tick(RecorderState::recording, nobody, at(t)), none);
    EXPECT_EQ(d.tick(RecorderState::recording, std::vector<std::string>{"org.telegram.desktop"}, at(300)), none);
    // A new recording follows its call again.
    d.recordingStarted(telegram);
    d.tick(RecorderState::recording, nobody, at(400));
    EXPECT_EQ(d.tick(RecorderState::recording, nobody, at(430)), D::Decision(D::ProposeStop{telegram, Seconds(60)}));
}

// With nothing proposed, both answers return nullopt. A mixed-case Zoom id is proposed at 3;
// acceptStart returns it with the host as reported and the name matched regardless of case.
TEST(CallDetector, AnswersToTheProposals) {
    D d = detector();
    EXPECT_EQ(d.acceptStart(), std::nullopt);
    EXPECT_EQ(d.declineAndIgnore(), std::nullopt);
    d.tick(RecorderState::idle, std::vector<std::string>{"US.Zoom.xos"}, at(0));
    d.tick(RecorderState::idle, std::vector<std::string>{"US.Zoom.xos"}, at(3));
    auto accepted = d.acceptStart();
    EXPECT_EQ(accepted, App("US.Zoom.xos", std::nullopt, "Zoom"));
    EXPECT_FALSE(d.startPromptOpen());
    EXPECT_EQ(d.firstSeen(), at(0));

    // Ignoring stores the host lower-cased in ignored, while declined keys it as reported, and
    // seen is cleared.
    auto ignored = d.declineAndIgnore();
    EXPECT_EQ(ignored, accepted);
    EXPECT_EQ(d.ignored, std::set<std::string>{"us.zoom.xos"});
    EXPECT_TRUE(d.declined.contains("US.Zoom.xos"));
    EXPECT_EQ(d.seen, std::nullopt);

    D r = recordingZoom();
    r.tick(RecorderState::recording, zoomMic, at(0));
    r.tick(RecorderState::recording, nobody, at(10));
    r.tick(RecorderState::recording, std::vector<std::string>{"org.telegram.desktop"}, at(11));
    ASSERT_TRUE(r.newCallPromptOpen());
    // A copy lets both answers to the same new-call proposal be tried from one state.
    D kept = r;
    kept.keepThisCall();
    EXPECT_EQ(kept.recApp, telegram);
    EXPECT_FALSE(kept.newCallPromptOpen());
    EXPECT_EQ(kept.note, "the user said the call that came back is the same lesson");
    // Accepting the new call returns the new application and clears the recorded call and its
    // absence time.
    EXPECT_EQ(r.acceptNewCall(), telegram);
    EXPECT_EQ(r.recApp, std::nullopt);
    EXPECT_FALSE(r.newCallPromptOpen());
    EXPECT_EQ(r.goneSince, std::nullopt);
}

// Ending a recording by hand declines every call application holding the microphone, marks each as
// still holding with nullopt, and clears the recorded call.
TEST(CallDetector, EndingARecordingDeclinesItsCalls) {
    D present = recordingZoom();
    present.tick(RecorderState::recording, std::vector<std::string>{"us.zoom.xos", "com.google.Chrome"}, at(0));
    present.userEndedRecording(at(5));
    EXPECT_EQ(present.declined, (std::map<std::string, std::optional<SteadyTime>>{
                                    {"us.zoom.xos", std::nullopt}, {"com.google.Chrome", std::nullopt}}));
    EXPECT_EQ(present.recApp, std::nullopt);
    EXPECT_FALSE(present.recAuto);

    // The recorded call already let go: declined since then, else since the given time.
    D gone = recordingZoom();
    // Released at 7 and ended at 9: the decline counts from 7, when the call let go, and goneSince
    // is cleared.
    gone.tick(RecorderState::recording, nobody, at(7));
    gone.userEndedRecording(at(9));
    EXPECT_EQ(gone.declined.at("us.zoom.xos"), at(7));
    EXPECT_EQ(gone.goneSince, std::nullopt);
    // Never released: the decline counts from the time given to userEndedRecording.
    D never = recordingZoom();
    never.userEndedRecording(at(9));
    EXPECT_EQ(never.declined.at("us.zoom.xos"), at(9));
    // Not proposed again while it keeps the microphone.
    present.tick(RecorderState::idle, std::vector<std::string>{"us.zoom.xos"}, at(6));
    EXPECT_EQ(present.tick(RecorderState::idle, std::vector<std::string>{"us.zoom.xos"}, at(20)), none);
}
