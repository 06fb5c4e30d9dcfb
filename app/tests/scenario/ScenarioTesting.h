#pragma once
// Scenario runs through testing/scenario-harness: the real Morvaglint and morvaglint-recorder, the stand-in
// of the service and a private sound server, all started and stopped by the harness. A test reads the
// lines as they come, acts on them (approves a code, lets a call application take the microphone) and
// checks the parsed events.
#include "app/kit/support/FileIO.h"
#include "app/kit/service/HTTPTransport.h"
#include "app/kit/support/Json.h"
#include "devices/ChildProcess.h"
#include "kit/TestSupport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app::test {

using morvaglint::recorder::testing::ChildProcess;
using namespace std::chrono_literals;

// One harness run. Thread: the test's.
class Harness {
public:
    struct Options {
        std::vector<std::string> runs; // each the flags of one run, e.g. "--scenario record --seconds 2"
        bool token = false;
        bool service = true;
        std::vector<std::array<std::string, 3>> controls = {}; // method, path under /_control/, JSON body
        std::string recorder = MORVAGLINT_RECORDER_PROGRAM;
        std::vector<std::string> during = {}; // commands the harness runs beside the runs
    };

    explicit Harness(const Options& options) {
        std::vector<std::string> argv = {std::string(MORVAGLINT_TEST_SOURCE_DIR) +
                                             "/testing/scenario-harness",
                                         "--app",
                                         MORVAGLINT_EXECUTABLE,
                                         "--recorder",
                                         options.recorder,
                                         "--work",
                                         (dir_ / "w").string()};
        for (const auto& run : options.runs)
            argv.insert(argv.end(), {"--run", run});
        if (options.token) argv.push_back("--token");
        if (!options.service) argv.push_back("--no-service");
        for (const auto& [method, path, body] : options.controls)
            argv.insert(argv.end(), {"--control", method, path, body});
        for (const auto& command : options.during)
            argv.insert(argv.end(), {"--during", command});
        process_ = std::make_unique<ChildProcess>(
            argv, ChildProcess::Options{.env = {}, .pipeInput = false, .pipeOutput = true, .errorFile = errorFile()});
        auto ready = next(60s);
        if (!ready || ready->value("harness", "") != "ready") {
            process_->terminate();
            const int status = process_->wait();
            ADD_FAILURE() << "the harness did not start: " << (ready ? ready->dump() : "no line")
                          << "\nits exit status: " << status << "\nits standard error:\n" << errors();
            errorsShown_ = true;
            return;
        }
        ready_ = *ready;
    }

    // The harness's standard error (its notes, the runs' log echo) goes with a failed test's output.
    ~Harness() {
        process_.reset();
        if (::testing::Test::HasFailure() && !errorsShown_)
            std::cerr << "the scenario harness's standard error:\n" << errors() << std::flush;
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // The next line, parsed, or none at the end or after `limit`.
    std::optional<Json> next(std::chrono::milliseconds limit) {
        const auto line = process_->readLine(limit);
        if (!line) return std::nullopt;
        auto json = parseJson(*line);
        EXPECT_TRUE(json && json->is_object()) << "not a JSON object: " << *line;
        if (!json || !json->is_object()) return std::nullopt;
        lines_.push_back(*json);
        return json;
    }

    // Reads until the event `name` (returned), or none at the end or after `limit`.
    std::optional<Json> until(std::string_view name, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto line = next(left);
            if (!line) return std::nullopt;
            if (line->value("event", "") == name) return line;
        }
    }

    // Reads to the harness's end (at most `limit`) and returns its exit status.
    int finish(std::chrono::milliseconds limit = 300s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end &&
               next(std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                                          std::chrono::steady_clock::now())))
            ;
        return process_->wait();
    }

    // Stops the harness half-way, as a signal would: its exit status.
    int interrupt() {
        process_->terminate();
        return process_->wait();
    }

    // The events of run `n` (from 0), each with its "t"; the run's exit status through `status`.
    std::vector<Json> run(size_t n, int* status = nullptr) const {
        std::vector<Json> out;
        size_t index = 0;
        for (const Json& line : lines_) {
            if (line.contains("harness")) {
                if (line["harness"] == "run_exit" && index++ == n && status)
                    *status = line.value("status", -1);
                continue;
            }
            if (index == n) out.push_back(line);
        }
        return out;
    }

    // The stand-in's control API.
    Json control(const std::string& method, const std::string& path,
                 const Json& body = Json::object()) const {
        HTTPRequest request;
        request.method = method;
        request.url = ready_.value("service", "") + "/_control/" + path;
        request.setHeader("Content-Type", "application/json");
        request.body = body.dump();
        const HTTPResponse reply = CurlTransport(10).send(request);
        EXPECT_LT(reply.status, 300) << method << " " << path << ": " << reply.body;
        return parseJson(reply.body).value_or(Json());
    }

    // A call application taking the virtual microphone, as the recorder sees it: a capture client whose
    // application id is `appID`. It lets go when the returned process goes.
    std::unique_ptr<ChildProcess> call(const std::string& appID = "us.zoom.xos") const {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"parec", "-d", "virtmic", "--raw"},
            ChildProcess::Options{.env = {{"PULSE_SERVER", ready_.value("pulse_server", "")},
                                          {"PULSE_PROP", "application.id=" + appID}}});
    }

    std::filesystem::path work() const { return ready_.value("work", ""); }
    std::filesystem::path dataDir() const { return ready_.value("data_dir", ""); }
    std::filesystem::path tokenFile() const { return ready_.value("token_file", ""); }
    // The stand-in's saved state (it keeps it under the work folder).
    Json serviceState() const {
        const auto text = FileIO::readFile(work() / "service" / "state.json");
        return text ? parseJson(*text).value_or(Json()) : Json();
    }

private:
    std::filesystem::path errorFile() const { return dir_ / "harness.err"; }
    std::string errors() const { return FileIO::readFile(errorFile()).value_or("(none)"); }

    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    bool errorsShown_ = false;
    Json ready_ = Json::object();
    std::vector<Json> lines_;
};

// The events' names in order, leaving out `skipped` ones.
inline std::vector<std::string> names(const std::vector<Json>& events,
                                      const std::vector<std::string>& skipped = {}) {
    std::vector<std::string> out;
    for (const Json& event : events) {
        const std::string name = event.value("event", "");
        if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) out.push_back(name);
    }
    return out;
}

// What every run's lines must be: objects with an "event" and a "t" in ISO UTC with milliseconds, the
// last the exit event whose code is the process's status.
inline void expectWellFormed(const std::vector<Json>& events, int status) {
    ASSERT_FALSE(events.empty());
    for (const Json& event : events) {
        EXPECT_TRUE(event.contains("event")) << event.dump();
        const std::string t = event.value("t", "");
        EXPECT_TRUE(t.size() == 24 && t[10] == 'T' && t[19] == '.' && t.back() == 'Z') << event.dump();
    }
    EXPECT_EQ(events.back().value("event", ""), "exit");
    EXPECT_EQ(events.back().value("code", -1), status);
}

// The event `name` among `events` (the first), or an empty object.
inline Json first(const std::vector<Json>& events, const std::string& name) {
    for (const Json& event : events)
        if (event.value("event", "") == name) return event;
    return Json::object();
}

} // namespace morvaglint::app::test
