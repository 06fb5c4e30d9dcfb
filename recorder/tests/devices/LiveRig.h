/*
 * Builds a LiveRecorder on SimRig's simulated hardware, scheduler and clock, so tests drive it
 * only by changing the simulated world and advancing virtual time. The constructor sets the
 * default devices, hands the recorder a Platform made from the rig's own members, and installs a
 * callback that appends reported events to events. start() keeps the returned Started, whose
 * folder the journal helpers read; the other helpers filter that journal or the collected events.
 */
#pragma once
// A live recorder over the simulated world on virtual time: a desk microphone, speakers, a call app
// playing into them, scripted permission, power and free space, and the recording's journal to read.
#include "recorder/core/Json.h"
#include "recorder/core/Storage.h"
#include "recorder/devices/LiveRecorder.h"
#include "recorder/devices/audio/simulated/SimMicAuthorization.h"
#include "recorder/devices/power/SimPowerHardware.h"
#include "SimRig.h"
#include "TempDir.h"
#include "core/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder::testing {

struct LiveRig : SimRig {
    static constexpr int32_t ownPID = 4242;

    fixtures::TempDir temp;
    // A separate queue for the simulated authorization's answers; it is declared before
    // microphone, which is built from it, because members initialize in declaration order.
    std::unique_ptr<Executor> answers = scheduler.makeQueue("permission answers");
    SimMicAuthorization microphone{*answers};
    SimPowerHardware power;
    // Returned for every path the recorder asks about; tests change it between checks, and nullopt
    // is passed on as is.
    std::optional<int64_t> freeBytes = 10'000'000'000;
    const WallTime wallStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours{9};
    std::map<std::string, Executor*> queues;  // the recorder's, by label
    // Filled in delivery order by the constructor's callback; a test that installs its own
    // callback must still push here for the helpers to see anything.
    std::vector<LiveRecorder::Event> events;
    ObjectID mic = addMic("Desk Mic");
    ObjectID speakers = addSpeakers("Speakers");
    ObjectID callApp = hw.addProcess({5000, "us.zoom.xos", true, true, SimSignal::sine(440, 0.25)});
    std::unique_ptr<LiveRecorder> recorder;
    // Empty until start(); journal() and the helpers built on it dereference it, so they need a
    // started recording.
    std::optional<LiveRecorder::Started> started;

    LiveRig() {
        hw.setDefault(DefaultDevice::input, mic);
        hw.setDefault(DefaultDevice::output, speakers);
        recorder = std::make_unique<LiveRecorder>(temp.path, platform());
        recorder->setOnEvent([this](const LiveRecorder::Event& e) { events.push_back(e); });
    }

    // Fields refer to rig members directly or through lambdas capturing this, so the rig must
    // outlive the recorder; recorder is declared after them and is destroyed first.
    LiveRecorder::Platform platform() {
        return LiveRecorder::Platform{
            .audio = hw,
            .microphone = microphone,
            .power = power,
            .hostClock = clock,
            .makeQueue =
                [this](const std::string& label) {
                    // Ownership goes to the recorder and only the raw pointer is kept; a second
                    // queue with the same label replaces the entry.
                    auto queue = scheduler.makeQueue(label);
                    queues[label] = queue.get();
                    return queue;
                },
            .makeGroup = scheduler.groupFactory(),
            .freeBytes = [this](const std::filesystem::path&) { return freeBytes; },
            .wallClock =
                [this] {
                    // scheduler.now() in seconds is converted to the wall clock's duration and
                    // added to wallStart, e.g. 12.5 virtual seconds gives wallStart plus 12.5 s.
                    return wallStart + std::chrono::duration_cast<WallTime::duration>(
                                           std::chrono::duration<double>(scheduler.now()));
                },
            .ownPID = ownPID,
        };
    }

    const LiveRecorder::Started& start(LiveRecorder::StartOptions options = {}) {
        // Kept so journal() can find the recording's folder; a later start() replaces it.
        started = recorder->start(options);
        return *started;
    }

    // The current recording's journal lines.
    std::vector<Json> journal() const {
        // Re-reads the file on each call, so results include everything written so far.
        Journal::Contents contents = Journal::read(started->dir / journalFileName);
        // Fails the test on unparseable lines or a torn last line, yet still returns the events
        // that did parse.
        EXPECT_TRUE(contents.badLines.empty() && !contents.tornTail);
        return std::move(contents.events);
    }
    // Notes of one kind, without their "ev", "what" and "t".
    std::vector<Json> notes(const std::string& what) const {
        std::vector<Json> found;
        for (Json line : journal()) {
            if (line.value("ev", "") != "note" || line.value("what", "") != what) continue;
            // Leaves only the payload, so a note compares equal to a small literal such as
            // {"seconds": 5}.
            for (const char* key : {"ev", "what", "t"}) line.erase(key);
            found.push_back(line);
        }
        return found;
    }
    // "<reason>|<detail>" of each track_stop of the track, in order.
    std::vector<std::string> trackStops(TrackID track) const {
        std::vector<std::string> found;
        for (const Json& line : journal()) {
            if (line.value("ev", "") == "track_stop" && line.value("track", "") == rawValue(track)) {
                // A missing or non-string detail prints as null; e.g. reason sleep with detail
                // system sleep gives "sleep|system sleep".
                found.push_back(line.value("reason", "") + "|" +
                                (line["detail"].is_string() ? line["detail"].get<std::string>() : "null"));
            }
        }
        return found;
    }

    std::vector<LiveRecorder::Event::Stream> streamEvents(TrackID track, StreamState state) const {
        std::vector<LiveRecorder::Event::Stream> found;
        for (const auto& e : events) {
            if (const auto* s = e.as<LiveRecorder::Event::Stream>(); s && s->track == track && s->state == state) {
                found.push_back(*s);
            }
        }
        return found;
    }
    template <class T>
    std::vector<T> eventsOf() const {
        std::vector<T> found;
        for (const auto& e : events) {
            if (const auto* v = e.as<T>()) found.push_back(*v);
        }
        return found;
    }

    Json trackStatus(TrackID track) { return recorder->status()["tracks"][std::string(rawValue(track))]; }
};

} // namespace morvaglint::recorder::testing
