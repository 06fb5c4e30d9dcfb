/*
 * Tests for the records the controller keeps. IgnoredApps stores its list in user defaults under
 * "ignoredCallApps" as the compact JSON text of an array, and a single bad element makes the whole
 * list unreadable. Hosts are lower-cased only when handed to CallDetector. LinkState answers
 * isLinked and who per state, and NotLessonAlert and AutoRecording compare on every field.
 */
#include "app/kit/ControllerRecords.h"

#include "app/kit/lesson/CallDetector.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;

TEST(IgnoredApps, TheStoredListRoundTripsInOrder) {
    MemoryUserDefaults defaults;
    // Nothing stored reads as std::nullopt, which is distinct from the empty list saved below.
    EXPECT_EQ(IgnoredApps::load(defaults), std::nullopt);
    const std::vector<IgnoredApp> apps = {{"org.telegram.desktop", "Telegram"},
                                          {"us.zoom.xos", "Zoom"},
                                          {"ru.yandex.desktop.telemost", "Телемост"}};
    IgnoredApps::save(defaults, apps);
    EXPECT_EQ(IgnoredApps::load(defaults), apps);
    // Stored as the compact JSON text of the array, a string value.
    auto stored = defaults.string("ignoredCallApps");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Json::parse(*stored), Json::parse(R"([{"host":"org.telegram.desktop","name":"Telegram"},
        {"host":"us.zoom.xos","name":"Zoom"},{"host":"ru.yandex.desktop.telemost","name":"Телемост"}])"));
    // No newline shows the array is written in compact form.
    EXPECT_EQ(stored->find('\n'), std::string::npos);

    // Saving an empty list stores an empty array that reads back as an empty vector, not as
    // absence.
    IgnoredApps::save(defaults, {});
    EXPECT_EQ(IgnoredApps::load(defaults), std::vector<IgnoredApp>{});
}

TEST(IgnoredApps, OneBadElementMakesTheWholeListUnreadable) {
    // The rejected inputs are: a missing "name", a non-string "host", a bare string element, an
    // object instead of an array, truncated text and empty text. load treats each one like decode.
    const char* unreadable[] = {
        R"([{"host":"us.zoom.xos","name":"Zoom"},{"host":"org.telegram.desktop"}])",
        R"([{"host":"us.zoom.xos","name":"Zoom"},{"host":7,"name":"x"}])",
        R"([{"host":"us.zoom.xos","name":"Zoom"},"org.telegram.desktop"])",
        R"({"host":"us.zoom.xos","name":"Zoom"})",
        R"([{"host":"us.zoom.xos","name":"Zoom"})",
        "",
    };
    for (const char* text : unreadable) {
        EXPECT_EQ(IgnoredApps::decode(text), std::nullopt) << text;
        MemoryUserDefaults defaults;
        defaults.set("ignoredCallApps", text);
        EXPECT_EQ(IgnoredApps::load(defaults), std::nullopt) << text;
    }
    // Extra members are no harm; a value of another kind is not the list.
    EXPECT_EQ(IgnoredApps::decode(R"([{"host":"a.b","name":"N","extra":1}])"),
              (std::vector<IgnoredApp>{{"a.b", "N"}}));
    MemoryUserDefaults defaults;
    // A JSON array stored directly, rather than as its text, is not read as the list.
    defaults.set("ignoredCallApps", Json::parse(R"([{"host":"a.b","name":"N"}])"));
    EXPECT_EQ(IgnoredApps::load(defaults), std::nullopt);
}

TEST(IgnoredApps, TheDetectorComparesLowerCasedHostsWhileTheListKeepsThemAsStored) {
    MemoryUserDefaults defaults;
    defaults.set("ignoredCallApps", R"([{"host":"US.Zoom.xos","name":"Zoom"}])");
    auto apps = IgnoredApps::load(defaults);
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->front().host, "US.Zoom.xos");
    EXPECT_EQ(apps->front().id(), "US.Zoom.xos");
    // hosts() lower-cases each host for the set, while host and id() keep the stored spelling.
    auto hosts = IgnoredApps::hosts(*apps);
    EXPECT_EQ(hosts, std::set<std::string>{"us.zoom.xos"});
    EXPECT_TRUE(CallDetector::isIgnored(CallDetector::App("us.zoom.xos", std::nullopt, "Zoom"), hosts));
}

TEST(LinkState, WhoAndIsLinked) {
    struct Case {
        LinkState state;
        bool linked;
        std::optional<std::string> who;
    };
    const auto expires = SteadyTime{} + std::chrono::seconds(600);
    // who() prefers the email, then the name, and is empty when neither is set. Only Linked counts
    // as linked, even with no fields filled in.
    const std::vector<Case> cases = {
        {LinkState::Linked{"Ana", "ana@example.org", "School"}, true, "ana@example.org"},
        {LinkState::Linked{"Ana", std::nullopt, "School"}, true, "Ana"},
        {LinkState::Linked{}, true, std::nullopt},
        {LinkState::Unlinked{"Код истёк. Нажмите «Войти» ещё раз."}, false, std::nullopt},
        {LinkState::Waiting{"W3HT-8ZNB", "https://x/link/?code=W3HT-8ZNB", expires, std::nullopt}, false,
         std::nullopt},
        {LinkState(), false, std::nullopt},
        {LinkState::Requesting{}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.isLinked(), c.linked);
        EXPECT_EQ(c.state.who(), c.who);
    }
    // A default LinkState is Unknown. Unlinked states compare their messages, so an empty message
    // and "x" differ.
    EXPECT_EQ(LinkState(), LinkState(LinkState::Unknown{}));
    EXPECT_NE(LinkState(LinkState::Unlinked{}), LinkState(LinkState::Unlinked{"x"}));
}

TEST(ControllerRecords, AlertsAndMarkersCompareByEveryField) {
    const auto shown = SteadyTime{} + std::chrono::hours(2);
    NotLessonAlert a{"rec-1", "Zoom", "music", shown, shown + std::chrono::seconds(120)};
    NotLessonAlert b = a;
    EXPECT_EQ(a, b);
    // Clearing only autoStopAt already breaks equality.
    b.autoStopAt.reset();
    EXPECT_NE(a, b);
    AutoRecording r{"Zoom", WallTime{} + std::chrono::hours(3), false};
    EXPECT_FALSE(r.bannerDismissed);
    AutoRecording dismissed = r;
    dismissed.bannerDismissed = true;
    EXPECT_NE(r, dismissed);
}
