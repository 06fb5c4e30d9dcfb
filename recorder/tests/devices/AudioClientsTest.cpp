// Audio clients as the sound server lists them, grouped into processes and named; no server needed.
#include "recorder/devices/audio/pulse/AudioClients.h"
#include "recorder/devices/audio/pulse/CleanText.h"

#include <gtest/gtest.h>

#include <map>

using namespace morvaglint::recorder;

namespace {

// Stands in for the per-pid process lookups. A pid missing from a map gives no value, like a
// process that cannot be read.
struct FakeProcesses final : ProcessFacts {
    std::map<int32_t, std::string> cgroups;
    std::map<int32_t, std::string> executables;
    std::optional<std::string> cgroup(int32_t pid) override {
        auto it = cgroups.find(pid);
        return it == cgroups.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> executable(int32_t pid) override {
        auto it = executables.find(pid);
        return it == executables.end() ? std::nullopt : std::optional(it->second);
    }
};

PulseStream recording(uint32_t client, PulseProps props, bool corked = false, bool onMonitor = false) {
    // Fields in the order used here: recording flag, client index, corked, on a monitor, and
    // properties.
    return {true, client, corked, onMonitor, std::move(props)};
}
PulseStream playing(uint32_t client, PulseProps props, bool corked = false) {
    return {false, client, corked, false, std::move(props)};
}

TEST(AudioClients, StreamsBecomeOneEntryPerProcessInConnectionOrder) {
    FakeProcesses facts;
    // The streams are listed out of client order, yet the expected entries come out sorted by
    // client index.
    const std::vector<PulseStream> streams = {
        // A module's own stream (a remap on the microphone) belongs to no process.
        {true, std::nullopt, false, false, {{"application.process.id", "1"}}},
        recording(7, {{"application.process.id", "300"}, {"application.process.binary", "zoom"}}),
        playing(3, {{"application.process.id", "200"}, {"application.process.binary", "firefox-esr"}}),
        playing(8, {{"application.process.id", "300"}, {"application.process.binary", "zoom"}}),
        // Recording a monitor is not using the microphone; a corked stream is not running.
        recording(3, {{"application.process.id", "200"}, {"application.process.binary", "firefox-esr"}}, false, true),
        recording(5, {{"application.process.id", "400"}, {"application.process.binary", "parec"}}, true),
        // Clients that tell no pid stay apart.
        recording(9, {{"application.name", "remote"}}),
        recording(10, {{"application.name", "remote"}}),
        // PipeWire's own record of the peer's pid beats the pid a sandboxed client reports.
        recording(11, {{"application.process.id", "2"}, {"pipewire.sec.pid", "500"}, {"application.process.binary", "obs"}}),
    };
    // Each entry holds the pid, the lowest client index, the name and two flags. The first flag is
    // set by a running recording stream that is not on a monitor, and the second by the process's
    // playback here. Pid 0 marks a client without a pid. Process 300's two streams merge under
    // client 7, and the stream without a client gives no entry at all.
    const std::vector<PulseClient> expected = {
        {200, 3, "firefox-esr", false, true},
        {400, 5, "parec", false, false},
        {300, 7, "zoom", true, true},
        {0, 9, std::nullopt, true, false},
        {0, 10, std::nullopt, true, false},
        {500, 11, "obs", true, false},
    };
    EXPECT_EQ(audioClients(streams, facts), expected);
}

TEST(AudioClients, IdentityTakesTheFirstRuleThatApplies) {
    struct Case {
        const char* what;
        PulseProps props;
        std::optional<std::string> cgroup;
        std::optional<std::string> executable;
        std::optional<std::string> expected;
    };
    // The cgroup prefix of a user's app slice; each case appends its unit name.
    const std::string scope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    // Rules in order: a reverse-DNS application.id; then an app unit in the cgroup (the flatpak
    // id, or a systemd app unit with its launcher prefix, escapes, and number or instance suffix
    // removed); then the base name of application.process.binary; then the base name of the
    // executable. Control characters in the result become '?'.
    const std::vector<Case> cases = {
        {"a reverse-DNS application id", {{"application.id", "us.zoom.Zoom"}, {"application.process.binary", "zoom"}},
         scope + "app-flatpak-org.other.App-1.scope", std::nullopt, "us.zoom.Zoom"},
        {"a flatpak scope", {{"application.id", "firefox"}, {"application.process.binary", "firefox"}},
         scope + "app-flatpak-org.mozilla.firefox-81234.scope", std::nullopt, "org.mozilla.firefox"},
        {"a systemd app scope with an escaped dash", {{"application.process.binary", "teams"}},
         scope + "app-gnome-teams\\x2dfor\\x2dlinux-5678.scope", std::nullopt, "teams-for-linux"},
        {"a systemd app service without a launcher", {{"application.process.binary", "konsole"}},
         scope + "app-org.kde.konsole@3f2a.service", std::nullopt, "org.kde.konsole"},
        {"a login session is no application", {{"application.process.binary", "/opt/zoom/zoom"}},
         "0::/user.slice/user-1000.slice/session-2.scope", std::nullopt, "zoom"},
        {"no properties: the executable", {}, std::nullopt, "/usr/lib/firefox-esr/firefox-esr", "firefox-esr"},
        {"nothing known", {}, std::nullopt, std::nullopt, std::nullopt},
        {"terminal escapes from a client", {{"application.id", "\x1b]0;x"}, {"application.process.binary", "a\x1b[31mb"}},
         std::nullopt, std::nullopt, "a?[31mb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcesses facts;
        // Both lookups answer only for pid 42, the pid handed to appIdentity.
        if (c.cgroup) facts.cgroups[42] = *c.cgroup;
        if (c.executable) facts.executables[42] = *c.executable;
        EXPECT_EQ(appIdentity(c.props, 42, facts), c.expected);
    }
}

TEST(AudioClients, ReverseDNSNeedsTwoPlainLabels) {
    for (const char* yes : {"us.zoom.Zoom", "org.telegram.desktop", "com.hnc.Discord", "app.morvaglint.recorder", "a.b"})
        EXPECT_TRUE(looksReverseDNS(yes)) << yes;
    // Rejected forms: a single label, an empty label at either end or between dots, a leading
    // digit, a space, or a slash.
    for (const char* no : {"firefox", "", ".org.x", "org..x", "org.x.", "1org.x", "org.x y", "org/x.y"})
        EXPECT_FALSE(looksReverseDNS(no)) << no;
}

TEST(AudioClients, CgroupTextsWithoutAnAppUnitGiveNothing) {
    // Each text lacks a well-formed app unit: there is no unit, only init.scope, a slice instead
    // of a scope, a non-numeric suffix, or text that is not a cgroup line.
    for (const char* text : {"", "0::/", "0::/init.scope\n", "0::/user.slice/app.slice/app-gnome-x.slice",
                             "0::/app-gnome-firefox-notanumber.scope", "garbage without colons"})
        EXPECT_EQ(appIDFromCgroup(text), std::nullopt) << text;
    // cgroup v1 lists several hierarchies; any line may carry the unit.
    EXPECT_EQ(appIDFromCgroup("12:cpu:/\n1:name=systemd:/user.slice/app-flatpak-com.slack.Slack-99.scope\n0::/\n"),
              "com.slack.Slack");
}

TEST(CleanText, MakesServerTextsSafeForJSONAndTerminals) {
    struct Case {
        std::string raw;
        std::string clean;
    };
    // Control characters such as tab, newline, escape, DEL, C1 controls and NUL become '?'. Each
    // byte of an invalid UTF-8 sequence (stray, truncated, overlong or surrogate) becomes one
    // replacement character, while valid multi-byte text passes through unchanged.
    const std::vector<Case> cases = {
        {"Built-in Audio Analog Stereo", "Built-in Audio Analog Stereo"},
        {"Микрофон «USB»", "Микрофон «USB»"},
        {"tab\there\nnl", "tab?here?nl"},
        {"esc\x1b[2J del\x7f", "esc?[2J del?"},
        {"c1 \xc2\x85 \xc2\x9b", "c1 ? ?"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xe2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xc0\xaf", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xed\xa0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"emoji \xf0\x9f\x8e\xa7", "emoji \xf0\x9f\x8e\xa7"},
        {std::string("nul\0x", 5), "nul?x"},
    };
    // The NUL case is built with an explicit length, so the embedded zero byte stays in the input.
    for (const auto& c : cases) EXPECT_EQ(cleanText(c.raw), c.clean) << c.raw;
}

} // namespace
