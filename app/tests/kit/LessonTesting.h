#pragma once
// Test helpers of the lesson commands and call proposals: a scripted recorder daemon that keeps its own
// recording state, and one journal, in call order, of what the controller did to the user interface,
// to the analytics sink and to the daemon.
#include "kit/ControllerTesting.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app::test {

inline Json micUserOf(const std::string& bundleID, int64_t pid = 10) {
    return Json{{"pid", pid}, {"bundle_id", bundleID}};
}

// Entries "env: …", "analytics: <event> <properties as JSON>" and "request: <JSON>".
using Journal = std::vector<std::string>;

struct JournalEnvironment : AppEnvironment {
    Journal& journal;
    explicit JournalEnvironment(Journal& journal) : journal(journal) {}
    // Shortest form: 10, 0.5; "-" for none.
    static std::string number(std::optional<Seconds> s) {
        if (!s) return "-";
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, s->count()).ptr;
        return std::string(text, end);
    }
    void add(const std::string& call) { journal.push_back("env: " + call); }
    void open(const std::string& url) override { add("open " + url); }
    void lessonReady(const UploadItem& item) override { add("lessonReady " + item.recordingID); }
    void proposeStart(const std::string& appName, Seconds countdown) override {
        add("proposeStart " + appName + " " + number(countdown));
    }
    void proposeStop(const std::string& appName, Seconds countdown) override {
        add("proposeStop " + appName + " " + number(countdown));
    }
    void clearProposals() override { add("clearProposals"); }
    void autoRecordingStarted(const std::string& appName, bool confirmed) override {
        add("autoRecordingStarted " + appName + (confirmed ? " confirmed" : ""));
    }
    void notify(const std::string& title, const std::string&) override { add("notify " + title); }
    void notLessonSuspected(const std::optional<std::string>& appName, const std::optional<std::string>& reason,
                            std::optional<Seconds> autoStopIn) override {
        add("notLessonSuspected " + appName.value_or("-") + " " + reason.value_or("-") + " " + number(autoStopIn));
    }
    void notLessonStopped(const std::optional<std::string>& appName) override {
        add("notLessonStopped " + appName.value_or("-"));
    }
    void proposeNewCall(const std::string& appName, std::optional<Seconds> countdown) override {
        add("proposeNewCall " + appName + " " + number(countdown));
    }
};

struct JournalAnalytics : AnalyticsSink {
    Journal& journal;
    explicit JournalAnalytics(Journal& journal) : journal(journal) {}
    void track(std::string_view name, const AnalyticsProperties& props) override {
        Json object = Json::object();
        for (const auto& [key, value] : props) object[key] = value.json();
        journal.push_back("analytics: " + std::string(name) + " " + object.dump());
    }
};

// The daemon as the controller sees it: "status" shows its state; "start", "stop", "pause" and
// "resume" change it as the real one does, unless `reply` answers a command first. Every request but
// "status" goes into the journal.
struct ScriptedDaemon {
    Journal& journal;
    std::string state = "idle";
    std::optional<std::string> id;
    Json mics = Json::array();
    int nextRecording = 1;
    std::string dirBase = "/recordings"; // where its recording folders are said to be
    // A reply of the test's own for a command; none: the daemon's.
    std::function<std::optional<Json>(const Json& request)> reply;

    explicit ScriptedDaemon(Journal& journal) : journal(journal) {}

    Json answer(const Json& request) {
        const std::string cmd = request.value("cmd", "");
        if (cmd == "status") {
            Json status{{"ok", true}, {"state", state}, {"mic_users", mics}};
            if (id) {
                status["recording_id"] = *id;
                status["dir"] = dirBase + "/" + *id;
                status["chunks"] = 2;
                status["elapsed_s"] = 10.0;
            }
            return status;
        }
        journal.push_back("request: " + request.dump());
        if (reply)
            if (auto scripted = reply(request)) return *scripted;
        if (cmd == "start") {
            if (state != "idle") return Json{{"ok", false}, {"error", "a recording is already running"}};
            id = recordingID(nextRecording++);
            state = "recording";
            return Json{{"ok", true}, {"recording_id", *id}, {"dir", dirBase + "/" + *id}};
        }
        if (state == "idle") return Json{{"ok", false}, {"error", "not recording"}};
        if (cmd == "stop") {
            state = "idle";
            id.reset();
            return Json{{"ok", true}, {"chunks", 3}, {"duration_s", 180.5}, {"manifest", "/m.json"}};
        }
        if (cmd == "pause") state = "paused";
        if (cmd == "resume") state = "recording";
        return Json{{"ok", true}};
    }
};

// A controller on virtual time whose seconds count from its first status (t = 0, one status a second).
struct LessonFixture : ControllerFixture {
    Journal journal;
    JournalEnvironment journalEnv{journal};
    std::shared_ptr<JournalAnalytics> analytics = std::make_shared<JournalAnalytics>(journal);
    std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>(journal);
    std::unique_ptr<LogCapture> log;
    SteadyTime t0{};
    WallTime wall0{};

    LessonFixture() {
        recorder->setAnswer([daemon = daemon](const Json& request) { return daemon->answer(request); });
        daemon->dirBase = (data / "recordings").string();
    }

    AppController& start(std::function<void(AppController&)> before = {}) {
        log = std::make_unique<LogCapture>(data / "app");
        auto& c = make();
        c.setEnv(&journalEnv);
        c.setAnalytics(analytics);
        if (before) before(c);
        t0 = clock.uptime();
        wall0 = clock.now();
        c.startServices();
        main.runPending();
        return c;
    }
    AppController& c() { return *controller; }

    // Runs the statuses and everything else up to `seconds` after the first status.
    void at(double seconds) {
        const auto due = t0 + std::chrono::duration_cast<SteadyTime::duration>(Seconds(seconds));
        main.advance(due - clock.uptime());
        main.runPending();
    }
    std::string iso(double seconds) const {
        return ISO::string(wall0 + std::chrono::duration_cast<WallTime::duration>(Seconds(seconds)));
    }
    void holdMic(std::vector<std::string> bundleIDs) {
        daemon->mics = Json::array();
        for (size_t i = 0; i < bundleIDs.size(); ++i) daemon->mics.push_back(micUserOf(bundleIDs[i], 10 + int64_t(i)));
    }

    // The journal's entries from `from` on, and the journal then emptied.
    Journal take() { return std::exchange(journal, {}); }
    // The controller's own log lines about lessons and calls.
    std::vector<std::string> lessonLines() const {
        std::vector<std::string> out;
        for (const auto& line : log->lines()) {
            for (std::string_view area : {"mic: ", "detector: ", "start: ", "start failed: ", "stop: ", "discard: ",
                                          "new call: ", "probe: "}) {
                if (line.starts_with(area)) {
                    out.push_back(line);
                    break;
                }
            }
        }
        return out;
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& entry : journal)
            if (entry.starts_with("request: ")) out.push_back(entry);
        return out;
    }
};

inline std::string requestLine(const Json& request) { return "request: " + request.dump(); }
inline std::string analyticsLine(const std::string& event, const Json& props) {
    return "analytics: " + event + " " + props.dump();
}

} // namespace morvaglint::app::test
