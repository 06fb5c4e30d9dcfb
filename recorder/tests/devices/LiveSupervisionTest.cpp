/*
 * Checks how LiveRecorder supervises a running recording: late ticks, silent sources, low disk,
 * device changes, timestamp storms, system sleep and wake, and a chunk folder replaced by a link.
 * Tests build a fresh LiveRig per scenario, start a recording, and between advances of virtual
 * time change the simulated hardware, power or free space. Results are read back from journal
 * notes, track_stop lines, collected events and the recorder's status JSON. The helpers below
 * reduce events and notes to short strings or JSON so expectations can be written as literals.
 */
#include "LiveRig.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

// The payload of a rebuild note once notes() has stripped ev, what and t.
Json rebuildNote(TrackID track, const std::string& reason, const std::string& detail) {
    return Json{{"track", rawValue(track)}, {"reason", reason}, {"detail", detail}};
}

// Warning messages in arrival order, so a test can slice off those added by a single check.
std::vector<std::string> warnings(const LiveRig& rig) {
    std::vector<std::string> texts;
    for (const auto& w : rig.eventsOf<LiveRecorder::Event::Warning>()) texts.push_back(w.message);
    return texts;
}

// Power states as raw strings, such as will_sleep followed by did_wake.
std::vector<std::string> powerEvents(const LiveRig& rig) {
    std::vector<std::string> states;
    for (const auto& p : rig.eventsOf<LiveRecorder::Event::Power>()) states.emplace_back(rawValue(p.state));
    return states;
}

} // namespace

TEST(LiveSupervision, ATickMoreThanFiveSecondsLateIsASuspension) {
    struct Case {
        double suspend;              // between two ticks 0.5 s apart
        std::vector<Json> expected;  // "suspended" notes
    };
    // With ticks 0.5 s apart, a 4.5 s suspend makes a 5.0 s gap, which is not more than five and
    // so no suspension; 4.6 s and 5.0 s make gaps of 5.1 s and 5.5 s, noted as 5 and 6 seconds.
    for (const Case& c : {Case{4.5, {}}, Case{4.6, {Json{{"seconds", 5}}}}, Case{5.0, {Json{{"seconds", 6}}}}}) {
        LiveRig rig;
        int statusCalls = 0;
        rig.recorder->setOnStatus([&](const Json&) { ++statusCalls; });
        // Interval 0 lets every tick report status, so statusCalls counts ticks: 2 s of 0.5 s
        // ticks gives 4.
        rig.recorder->setStatusEventInterval(0);
        rig.start();
        rig.scheduler.advance(2);
        EXPECT_EQ(statusCalls, 4);
        rig.clock.suspend(c.suspend);
        rig.scheduler.advance(0.5);
        EXPECT_EQ(rig.notes("suspended"), c.expected) << c.suspend;
        EXPECT_EQ(statusCalls, c.expected.empty() ? 5 : 4) << c.suspend;  // the suspended tick does nothing else
        rig.scheduler.advance(0.5);
        // The tick after the suspended one reports status again.
        EXPECT_EQ(statusCalls, c.expected.empty() ? 6 : 5) << c.suspend;
    }
}

TEST(LiveSupervision, AfterASuspensionStallsCountAfreshAndBlameSleep) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advance(2);
    rig.hw.setSignal(rig.mic, SimSignal::silence());
    rig.clock.suspend(4.6);
    rig.scheduler.advance(0.5);  // the suspended tick, lesson time 7.1
    ASSERT_EQ(rig.notes("suspended").size(), 1u);
    rig.scheduler.advance(2);  // 2.0 s of fresh silence: not yet
    EXPECT_TRUE(rig.notes("rebuild").empty());
    rig.scheduler.advance(0.5);
    // The stall count restarted at the suspended tick, so at clock time 9.6 the silence reads 2.5
    // s rather than the 7.6 s since it began at 2, and the reason given is sleep.
    EXPECT_EQ(rig.notes("rebuild"), std::vector<Json>{rebuildNote(TrackID::localMic, "sleep", "no audio for 2.5 s")});
}

TEST(LiveSupervision, SilentSourcesAreRebuiltAfterTwoSecondsRunningOrThreeStarting) {
    LiveRig rig;
    rig.hw.setFramesPerCycle(rig.mic, 24000);  // batches on the tick grid, so silence is measured exactly
    rig.start();
    rig.scheduler.advanceTo(10);
    rig.hw.setSignal(rig.mic, SimSignal::silence());
    rig.scheduler.advanceTo(12);  // silent for exactly 2.0 s
    EXPECT_TRUE(rig.notes("rebuild").empty());
    // The check at 12.5 finds 2.5 s of silence, over the two-second limit for a running source,
    // and rebuilds it.
    rig.scheduler.advanceTo(12.5);
    rig.scheduler.advanceTo(15.5);  // the new source, silent for exactly 3.0 s
    // A starting source is allowed three seconds, so exactly 3.0 s at 15.5 adds nothing.
    EXPECT_EQ(rig.notes("rebuild").size(), 1u);
    rig.scheduler.advanceTo(16);
    // By 16 the new source, started at 12.5, has been silent 3.5 s, giving the second rebuild.
    EXPECT_EQ(rig.notes("rebuild"),
              (std::vector<Json>{rebuildNote(TrackID::localMic, "stream_error", "no audio for 2.5 s"),
                                 rebuildNote(TrackID::localMic, "stream_error", "no audio for 3.5 s")}));
    const auto stopped = rig.streamEvents(TrackID::localMic, StreamState::stopped);
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[0].details, Json({{"reason", "stream_error"}, {"detail", "no audio for 2.5 s"}}));
    // The first start plus one per rebuild.
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::started).size(), 3u);
    // Only the silent microphone track was touched.
    EXPECT_TRUE(rig.streamEvents(TrackID::remoteAudio, StreamState::stopped).empty());

    // Sound again: the outage heals, measured from its first notice.
    rig.hw.setSignal(rig.mic, SimSignal::zeros());
    rig.scheduler.advanceTo(17);
    const auto rebuilt = rig.streamEvents(TrackID::localMic, StreamState::rebuilt);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].details["cause"], "no audio for 2.5 s");
    // The outage first noticed at 12.5 is reported healed 4.0 s later, at 16.5, and its cause
    // stays the first rebuild's detail.
    EXPECT_DOUBLE_EQ(rebuilt[0].details["seconds"].get<double>(), 4.0);
    const Json healed{{"track", "local_mic"}, {"seconds", 4.0}, {"cause", "no audio for 2.5 s"}};
    EXPECT_EQ(rig.notes("rebuilt"), std::vector<Json>{healed});
}

TEST(LiveSupervision, StallsWithinFifteenSecondsOfAWakeAreBlamedOnSleep) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advanceTo(10);
    rig.hw.setSignal(rig.mic, SimSignal::silence());
    rig.recorder->simulateSleep(5);
    // Stalls after the wake at 15 come at 18.5, 22, 25.5, 29 and 32.5; the first four fall before
    // the hint ends at 30, the last after it.
    rig.scheduler.advanceTo(33);
    std::vector<std::string> reasons;
    for (const Json& n : rig.notes("rebuild")) reasons.push_back(n["reason"]);
    // New sources after the wake at 15 stall every 3.5 s; the hint lasts until 30.
    EXPECT_EQ(reasons, (std::vector<std::string>{"sleep", "sleep", "sleep", "sleep", "stream_error"}));
}

TEST(LiveSupervision, TheDiskGuardSuspendsWarnsAndResumesWithHysteresis) {
    LiveRig rig;
    rig.freeBytes = 100'000'000;
    rig.start();
    struct Step {
        std::optional<int64_t> free;  // seen by the check at the next 10 s mark
        std::vector<std::string> warnings;
        bool diskLow;
    };
    // The steps show the hysteresis: 49,999,999 bytes, shown as 49 MB, suspends and warns;
    // recording resumes only above 100,000,000; after free space rises past 500,000,000 the
    // low-space warning fires again at 200 MB; an unknown size changes nothing; 50,000,000 warns
    // without suspending.
    const std::vector<Step> steps{
        {49'999'999, {"disk almost full (49 MB): recording suspended", "low disk space: 49 MB free"}, true},
        {100'000'000, {}, true},
        {100'000'001, {}, false},
        {200'000'000, {}, false},
        {500'000'000, {}, false},
        {500'000'001, {}, false},
        {200'000'000, {"low disk space: 200 MB free"}, false},
        {std::nullopt, {}, false},
        {50'000'000, {"low disk space: 50 MB free"}, false},
    };
    double checkAt = 0.5;  // the first tick checks at once, then every 10 s
    for (const Step& step : steps) {
        rig.freeBytes = step.free;
        const auto before = warnings(rig);
        rig.scheduler.advanceTo(checkAt);
        const auto after = warnings(rig);
        // Only warnings raised by this one check are compared.
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()),
                  step.warnings)
            << checkAt;
        EXPECT_EQ(rig.recorder->status()["disk_low"], step.diskLow) << checkAt;
        checkAt += 10;
    }
    // One disk_low note per low-space warning, with the same truncated megabytes.
    EXPECT_EQ(rig.notes("disk_low"), (std::vector<Json>{Json{{"free_mb", 49}}, Json{{"free_mb", 200}},
                                                         Json{{"free_mb", 50}}}));
    // Both tracks went down at the first check, stayed down through the retry at 10.5 and came back at 20.5.
    for (TrackID track : allTrackIDs) {
        const auto stops = rig.trackStops(track);
        // Exactly one disk_full stop, though the track stayed down through the retry.
        EXPECT_EQ(std::count(stops.begin(), stops.end(), "disk_full|less than 50 MB free"), 1);
        // The first start and the recovery at 20.5.
        EXPECT_EQ(rig.streamEvents(track, StreamState::started).size(), 2u);
    }
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["state"], "recording");
}

TEST(LiveSupervision, DeviceChangesWithinTheDebounceMakeOneRebuild) {
    LiveRig rig;
    const ObjectID hdmi = rig.addSpeakers("HDMI");
    const ObjectID usb = rig.addSpeakers("USB Speakers");
    rig.start();
    rig.scheduler.advance(2);
    // Three default-output changes 0.1 s apart all land within one 0.3 s debounce.
    for (ObjectID output : {hdmi, usb, rig.speakers}) {
        rig.hw.setDefault(DefaultDevice::output, output);
        rig.scheduler.advance(0.1);
    }
    // The single rebuild note names the last change, back to the original speakers.
    EXPECT_EQ(rig.notes("rebuild"), std::vector<Json>{rebuildNote(TrackID::remoteAudio, "device_change",
                                                                  "default output changed to Speakers")});
    // Each change is still journaled as its own device_event.
    EXPECT_EQ(rig.notes("device_event"), std::vector<Json>(3, Json{{"change", "defaultOutput"}}));
    rig.scheduler.advance(0.1);
    const auto rebuilt = rig.streamEvents(TrackID::remoteAudio, StreamState::rebuilt);
    ASSERT_EQ(rebuilt.size(), 1u);
    // The rebuilt event keeps the burst's first change as its cause and reports the device now in
    // use.
    EXPECT_EQ(rebuilt[0].details["cause"], "default output changed to HDMI");
    EXPECT_EQ(rebuilt[0].details["device"], "system audio (output: Speakers)");
    // The microphone track is left alone by an output change.
    EXPECT_TRUE(rig.streamEvents(TrackID::localMic, StreamState::stopped).empty());

    // A later change waits its own 0.3 s.
    rig.hw.setDefault(DefaultDevice::output, usb);
    rig.scheduler.advance(0.29);
    EXPECT_EQ(rig.notes("rebuild").size(), 1u);
    // 0.31 s after the change the debounce has passed and the second rebuild is noted.
    rig.scheduler.advance(0.02);
    EXPECT_EQ(rig.notes("rebuild").size(), 2u);
}

TEST(LiveSupervision, DeviceChangesNameWhatChanged) {
    {  // The default microphone unplugged: gone, listed no more, no default input; the last word wins.
        LiveRig rig;
        rig.start();
        rig.scheduler.advance(1);
        // Removing the default microphone raises three changes: the device gone, the device list
        // and the default input.
        rig.hw.removeDevice(rig.mic);
        rig.scheduler.advance(1);
        std::vector<Json> changes;
        for (const Json& n : rig.notes("device_event")) changes.push_back(n["change"]);
        EXPECT_EQ(changes, (std::vector<Json>{"deviceGone(" + std::to_string(rig.mic) + ")", "deviceList",
                                              "defaultInput"}));
        // Two stops, yet one rebuild note: the first stop names the burst's final change, the
        // second the missing default input.
        EXPECT_EQ(rig.trackStops(TrackID::localMic),
                  (std::vector<std::string>{"device_change|default input changed to none",
                                            "device_change|no default input on the sound server"}));
        EXPECT_EQ(rig.notes("rebuild").size(), 1u);
    }
    {  // A format change of the watched device.
        LiveRig rig;
        rig.start();
        rig.scheduler.advance(1);
        // A nominal-rate change of the microphone yields one formatChanged event and a rebuild.
        rig.hw.changeNominalRate(rig.mic);
        rig.scheduler.advance(1);
        EXPECT_EQ(rig.notes("rebuild"), std::vector<Json>{rebuildNote(TrackID::localMic, "device_change",
                                                                      "input device format changed")});
        const Json change{{"change", "formatChanged(" + std::to_string(rig.mic) + ")"}};
        EXPECT_EQ(rig.notes("device_event"), std::vector<Json>{change});
    }
}

TEST(LiveSupervision, ADeviceChangeWhilePausedIsReportedAsRebuiltAfterResume) {
    LiveRig rig;
    const ObjectID headset = rig.addMic("Headset");
    rig.start();
    rig.scheduler.advance(1);
    rig.recorder->pause();
    rig.hw.setDefault(DefaultDevice::input, headset);
    rig.scheduler.advance(1);
    // While paused the change is journaled but nothing is rebuilt.
    EXPECT_TRUE(rig.notes("rebuild").empty());
    EXPECT_EQ(rig.notes("device_event").size(), 1u);
    rig.recorder->resume();
    // On resume the track opens on the new default and is reported as rebuilt with the cause seen
    // while paused.
    rig.scheduler.advance(0.5);
    const auto rebuilt = rig.streamEvents(TrackID::localMic, StreamState::rebuilt);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].details["cause"], "default input changed to Headset");
    EXPECT_EQ(rebuilt[0].details["device"], "Headset");
}

TEST(LiveSupervision, ATimestampStormReopensTheStream) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advance(1);
    for (int i = 0; i < 3; ++i) {
        // Three jumps 1 s apart fall inside one 10 s window.
        rig.hw.jumpTimestamps(rig.mic, 0.5);
        rig.scheduler.advance(1);
    }
    const std::string detail = "3 timestamp jumps in 10 s — stream re-opened with its current format";
    // The storm gives one rebuild, one TimingStorm session event and a stopped stream event with
    // the same detail, and the track keeps recording.
    EXPECT_EQ(rig.notes("rebuild"), std::vector<Json>{rebuildNote(TrackID::localMic, "stream_error", detail)});
    const auto storms = rig.eventsOf<SessionEvent>();
    EXPECT_EQ(std::count_if(storms.begin(), storms.end(),
                            [](const SessionEvent& e) { return e.as<SessionEvent::TimingStorm>() != nullptr; }),
              1);
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::stopped).at(0).details["detail"], detail);
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["state"], "recording");
}

TEST(LiveSupervision, SleepStopsBothTracksAndWakeRebuildsThem) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advance(3);
    // A 20 s sleep starting at 3 wakes at 23.
    rig.recorder->simulateSleep(20);
    EXPECT_EQ(powerEvents(rig), std::vector<std::string>{"will_sleep"});
    rig.scheduler.advance(19.9);
    // At 22.9 the system is still asleep: ioProcs is 0 and each track has exactly one sleep stop.
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    for (TrackID track : allTrackIDs) {
        EXPECT_EQ(rig.trackStops(track), std::vector<std::string>{"sleep|system sleep"});
        EXPECT_TRUE(rig.streamEvents(track, StreamState::stopped).empty());  // no rebuild while asleep
    }
    // The extra 0.2 s crosses the wake at 23.
    rig.scheduler.advance(0.2);
    EXPECT_EQ(powerEvents(rig), (std::vector<std::string>{"will_sleep", "did_wake"}));
    EXPECT_EQ(rig.notes("power"), (std::vector<Json>{Json{{"state", "will_sleep"}}, Json{{"state", "did_wake"}}}));
    for (TrackID track : allTrackIDs) {
        const auto rebuilt = rig.streamEvents(track, StreamState::rebuilt);
        ASSERT_EQ(rebuilt.size(), 1u);
        EXPECT_EQ(rebuilt[0].details["cause"], "wake");
        EXPECT_EQ(rig.trackStatus(track)["state"], "recording");
    }
}

// A wake scheduled by an earlier simulated sleep must not fire once the system has woken otherwise: no
// second "did_wake", and stalls long after the real wake are not blamed on sleep.
TEST(LiveSupervision, AnEarlierScheduledWakeDoesNothingAfterAnotherWake) {
    struct Case {
        const char* name;
        std::function<void(LiveRig&)> wakeAtFive;
        std::vector<std::string> power;
    };
    // The first case sleeps again at 5 for 1 s, waking at 6; the second wakes the system directly
    // at 5.
    const Case cases[] = {
        {"a shorter simulated sleep", [](LiveRig& rig) { rig.recorder->simulateSleep(1); },
         {"will_sleep", "will_sleep", "did_wake"}},
        {"the system's own wake", [](LiveRig& rig) { rig.power.wake(); }, {"will_sleep", "did_wake"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveRig rig;
        rig.start();
        rig.scheduler.advanceTo(3);
        rig.recorder->simulateSleep(20);
        rig.scheduler.advanceTo(5);
        c.wakeAtFive(rig);
        rig.scheduler.advanceTo(24);
        rig.hw.setSignal(rig.mic, SimSignal::silence());
        rig.scheduler.advanceTo(29);  // past the first request's wake at 23, within the hint it would bring
        // The first request's wake at 23 adds no did_wake, and the silence from 24 is a stream
        // error because the 15 s hint from the wake at 5 or 6 ended by 21.
        EXPECT_EQ(powerEvents(rig), c.power);
        std::vector<std::string> reasons;
        for (const Json& n : rig.notes("rebuild")) reasons.push_back(n["reason"]);
        EXPECT_EQ(reasons, std::vector<std::string>{"stream_error"});
        EXPECT_EQ(rig.trackStatus(TrackID::remoteAudio)["state"], "recording");
    }
}

TEST(LiveSupervision, TheMachineSleepsOnlyOnceTheTracksAreDown) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advance(2);
    std::size_t acknowledgedAtWillSleep = 99;
    rig.recorder->setOnEvent([&](const LiveRecorder::Event& e) {
        // Records how many acknowledgements the power hardware had when the will_sleep event
        // arrived.
        if (e.as<LiveRecorder::Event::Power>()) acknowledgedAtWillSleep = rig.power.acknowledgements().size();
        // Keeps the helpers working, since this callback replaces the rig's own.
        rig.events.push_back(e);
    });
    rig.power.sleep();
    // Lets the recorder stop the tracks and acknowledge the sleep.
    rig.scheduler.runUntilIdle();
    // No acknowledgement yet when will_sleep was reported; exactly one once the queues have run.
    EXPECT_EQ(acknowledgedAtWillSleep, 0u);
    ASSERT_EQ(rig.power.acknowledgements().size(), 1u);
    EXPECT_EQ(rig.trackStops(TrackID::localMic), std::vector<std::string>{"sleep|system sleep"});
    rig.power.wake();
    rig.scheduler.advance(1);
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["state"], "recording");
}

TEST(LiveSupervision, SleepWhilePausedOnlyMarksTheOutage) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advance(1);
    rig.recorder->pause();
    const auto stopsBefore = rig.trackStops(TrackID::localMic);
    rig.recorder->simulateSleep(5);
    rig.scheduler.advance(6);
    // Paused tracks are already stopped, so the sleep adds no track_stop.
    EXPECT_EQ(rig.trackStops(TrackID::localMic), stopsBefore);
    EXPECT_EQ(powerEvents(rig), (std::vector<std::string>{"will_sleep", "did_wake"}));
    // Nothing is opened after the wake either, since the recording is still paused.
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    EXPECT_EQ(rig.recorder->status()["state"], "paused");
    rig.recorder->resume();
    rig.scheduler.advance(0.5);
    // The first resume after the wake reports the rebuild with cause wake.
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::rebuilt).at(0).details["cause"], "wake");

    // Resumed while asleep: the tracks wait for the wake.
    rig.recorder->pause();
    rig.recorder->simulateSleep(5);
    rig.scheduler.advance(1);
    rig.recorder->resume();
    // Resumed 1 s into a 5 s sleep: nothing opens 4.9 s into the sleep, and both IO procs are up
    // at 5.1 s.
    rig.scheduler.advance(3.9);
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    rig.scheduler.advance(0.2);
    EXPECT_EQ(rig.hw.live().ioProcs, 2);
}

TEST(LiveSupervision, NothingHappensWhileIdle) {
    LiveRig rig;
    const ObjectID headset = rig.addMic("Headset");
    rig.hw.setDefault(DefaultDevice::input, headset);
    rig.power.sleep();
    rig.scheduler.advance(1);
    rig.power.wake();
    rig.scheduler.advance(1);
    // Before start the recorder reacts to no device or power change and registers nothing with
    // power.
    EXPECT_TRUE(rig.events.empty());
    EXPECT_EQ(rig.power.registrations(), 0);

    rig.start();
    rig.scheduler.advance(1);
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["state"], "recording");
    // The changes made while idle are not journaled after start either.
    EXPECT_TRUE(rig.notes("device_event").empty());
    EXPECT_TRUE(rig.notes("power").empty());
}

TEST(LiveSupervision, ARecordingStoppedWhileAsleepLeavesTheNextOneRecording) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advance(3);
    rig.recorder->simulateSleep(20);
    rig.scheduler.advance(5);
    // Stopped at 8, during the sleep that wakes at 23.
    EXPECT_EQ(rig.recorder->stop("user").chunks, 2);

    rig.start();
    rig.scheduler.advance(30);  // past the first recording's wake
    for (TrackID track : allTrackIDs) {
        EXPECT_EQ(rig.trackStatus(track)["state"], "recording");
        EXPECT_TRUE(rig.trackStops(track).empty());
    }
    // The first recording's pending wake leaves no power note in the second, whose tracks keep
    // recording.
    EXPECT_TRUE(rig.notes("power").empty());
    EXPECT_EQ(rig.recorder->status()["chunks"], 2);
}

TEST(LiveSupervision, SleepAlsoTakesDownTracksWaitingForARetry) {
    LiveRig rig;
    // No default input, so the microphone track starts down and waits for a retry.
    rig.hw.setDefault(DefaultDevice::input, 0);
    rig.start();
    rig.scheduler.advance(2);
    rig.recorder->simulateSleep(10);
    // Sleep replaces the down reason of a track that was already down.
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["down_reason"], "sleep");
    rig.scheduler.advance(5);  // no retries while asleep
    EXPECT_EQ(rig.trackStops(TrackID::localMic),
              (std::vector<std::string>{"device_change|no default input on the sound server", "sleep|system sleep"}));
    // After the wake at 12 the retry finds no default input again and stops once more.
    rig.scheduler.advance(6);
    EXPECT_EQ(rig.trackStops(TrackID::localMic),
              (std::vector<std::string>{"device_change|no default input on the sound server", "sleep|system sleep",
                                        "device_change|no default input on the sound server"}));
}

TEST(LiveSupervision, AChunkFolderSwappedForALinkSendsNothingOutAndTheGapNamesTheFailedCommit) {
    namespace fs = std::filesystem;
    LiveRig rig;
    rig.start();
    rig.scheduler.advanceTo(25);
    const fs::path chunks = rig.started->dir / "chunks";
    const fs::path moved = rig.temp.path / "moved-chunks";
    const fs::path outside = rig.temp.path / "outside";
    fs::create_directories(outside);
    // The real folder is moved aside and a link to outside takes its name.
    fs::rename(chunks, moved);
    fs::create_directory_symlink(outside, chunks);
    rig.scheduler.advanceTo(40);
    // Nothing reached the link's target.
    EXPECT_TRUE(fs::is_empty(outside));

    // O_NOFOLLOW with O_DIRECTORY: the link is refused as not a folder.
    const std::string cause = "commit local_mic-000000.ogg: Not a directory";
    const auto rebuilds = rig.notes("rebuild");
    EXPECT_TRUE(std::find(rebuilds.begin(), rebuilds.end(),
                          Json{{"track", "local_mic"}, {"reason", "stream_error"}, {"detail", cause}}) != rebuilds.end())
        << Json(rebuilds).dump();

    // The folder back: the kept chunk is committed with all of its audio, and the hole after it names the cause.
    fs::remove(chunks);
    fs::rename(moved, chunks);
    rig.scheduler.advanceTo(50);
    EXPECT_TRUE(fs::is_empty(outside));
    std::optional<Json> chunk;
    std::optional<Json> gap;
    for (const Json& line : rig.journal()) {
        if (line.value("track", "") != "local_mic") continue;
        if (line.value("ev", "") == "chunk" && line.value("seq", -1) == 0) chunk = line;
        // Keeps the last local_mic gap that starts after 1 s.
        if (line.value("ev", "") == "gap" && line.value("from", 0.0) > 1) gap = line;
    }
    ASSERT_TRUE(chunk);
    // The committed chunk spans its full 30 s.
    EXPECT_NEAR(chunk->at("t_end").get<double>() - chunk->at("t_start").get<double>(), 30, 0.1);
    EXPECT_TRUE(fs::exists(chunks / "local_mic-000000.ogg"));
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->at("reason"), "stream_error");
    EXPECT_EQ(gap->at("detail"), cause);
    // The gap starts exactly where the kept chunk ends.
    EXPECT_NEAR(gap->at("from").get<double>(), chunk->at("t_end").get<double>(), 1e-6);
}
