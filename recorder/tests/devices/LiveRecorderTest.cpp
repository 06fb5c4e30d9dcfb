/*
 * Exercises the live recorder on the simulated rig under virtual time: start and stop, status, the
 * disk-space and permission gates, retries of sources that fail or have no device, pause and
 * resume, teardown on its own queue, and destruction while recording. LiveRig supplies the
 * simulated hardware, power, microphone authorization and queues. Tests drive time through its
 * scheduler and read back stream events, notes, pending track stops and the journal. One test
 * replaces the capture queue with a real serial queue wrapped in WatchedQueue, to check that
 * status never hands that queue work.
 */
#include "LiveRig.h"

#include "recorder/core/ISOTime.h"
#include "recorder/devices/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

// Collects the top-level keys so the shape of a status can be compared as a set, whatever the
// order.
std::set<std::string> keys(const Json& object) {
    std::set<std::string> found;
    for (const auto& [key, value] : object.items()) found.insert(key);
    return found;
}

// Returns the message of any std::exception the action throws, or "no error" when it returns
// normally; other thrown types are not caught.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Counts the direct entries of dir without recursing.
std::size_t filesIn(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Counts the tasks the thread that made it hands to the queue it wraps.
class WatchedQueue final : public Executor {
public:
    explicit WatchedQueue(std::unique_ptr<Executor> queue) : queue_(std::move(queue)) {}

    int handedByOwner() const { return handedByOwner_; }

    const std::string& label() const override { return queue_->label(); }
    void async(std::function<void()> task) override {
        count();
        queue_->async(std::move(task));
    }
    void sync(const std::function<void()>& task) override {
        count();
        queue_->sync(task);
    }
    void asyncAfter(double seconds, std::function<void()> task) override {
        count();
        queue_->asyncAfter(seconds, std::move(task));
    }
    std::unique_ptr<Timer> repeating(double first, double interval, std::function<void()> handler) override {
        count();
        return queue_->repeating(first, interval, std::move(handler));
    }
    bool isCurrent() const override { return queue_->isCurrent(); }
    using Executor::async;

private:
    // Only tasks handed in from the thread that constructed the wrapper are counted; tasks from
    // any other thread pass through uncounted.
    void count() {
        if (std::this_thread::get_id() == owner_) ++handedByOwner_;
    }

    std::unique_ptr<Executor> queue_;
    // Fixed when the wrapper is constructed, so the owner is whichever thread called makeQueue.
    const std::thread::id owner_ = std::this_thread::get_id();
    std::atomic<int> handedByOwner_ = 0;
};

} // namespace

TEST(LiveRecorder, RecordsBothTracksIntoChunksAndReportsStatus) {
    LiveRig rig;
    // Both processes use the recorder's own bundle ID: one has the recorder's PID and the other
    // PID 6000. Neither may appear among the mic users.
    rig.hw.addProcess({LiveRig::ownPID, "app.morvaglint.recorder", true, false, SimSignal::zeros()});
    rig.hw.addProcess({6000, "app.morvaglint.recorder", true, false, SimSignal::zeros()});
    const auto& started = rig.start();
    EXPECT_TRUE(rig.recorder->isRecording());
    EXPECT_EQ(started.dir, rig.recorder->recordingsDir() / started.recordingID);

    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::started).at(0).details, Json({{"device", "Desk Mic"}}));
    EXPECT_EQ(rig.streamEvents(TrackID::remoteAudio, StreamState::started).at(0).details,
              Json({{"device", "system audio (output: Speakers)"}}));
    EXPECT_EQ(rig.notes("sleep_assertion"), std::vector<Json>{Json({{"held", true}})});
    EXPECT_EQ(rig.power.assertionReasons(), std::vector<std::string>{"Morvaglint is recording a lesson"});

    // After 31 s each track has closed one full chunk, so chunks is 2. Stopping later adds each
    // track's tail, making 4.
    rig.scheduler.advance(31);
    const Json status = rig.recorder->status();
    EXPECT_EQ(keys(status), (std::set<std::string>{"state", "recording_id", "dir", "started_at", "elapsed_s", "tracks",
                                                   "chunks", "gaps", "sleep_prevented", "mic_permission", "mic_users",
                                                   "disk_low"}));
    EXPECT_EQ(status["state"], "recording");
    EXPECT_EQ(status["recording_id"], started.recordingID);
    EXPECT_EQ(status["dir"], started.dir.string());
    EXPECT_EQ(status["started_at"], ISOTime::string(rig.wallStart));
    EXPECT_EQ(status["elapsed_s"], 31.0);
    EXPECT_EQ(status["chunks"], 2);
    EXPECT_EQ(status["sleep_prevented"], true);
    EXPECT_EQ(status["mic_permission"], "authorized");
    EXPECT_EQ(status["disk_low"], false);
    EXPECT_EQ(status["tracks"]["local_mic"]["state"], "recording");
    EXPECT_EQ(status["tracks"]["remote_audio"]["state"], "recording");
    // The call app is listed; our own process and anything calling itself the recorder are not.
    ASSERT_EQ(status["mic_users"].size(), 1u);
    // PID 5000 is the call app provided by the rig.
    EXPECT_EQ(status["mic_users"][0]["pid"], 5000);

    const auto result = rig.recorder->stop("user");
    EXPECT_FALSE(rig.recorder->isRecording());
    EXPECT_EQ(result.chunks, 4);  // a full chunk and the tail of each track
    EXPECT_EQ(result.manifest["final"], true);
    EXPECT_EQ(result.manifest["os"]["family"], "linux");
    // Stopping releases the sleep assertion, every IOProc and every aggregate device, and leaves
    // no misuse recorded.
    EXPECT_EQ(rig.power.heldAssertions(), 0);
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    EXPECT_EQ(rig.hw.live().aggregates, 0);
    EXPECT_TRUE(rig.hw.misuse().empty());

    const Json idle = rig.recorder->status();
    // An idle status carries only these three keys; everything tied to a recording is gone.
    EXPECT_EQ(keys(idle), (std::set<std::string>{"state", "mic_permission", "mic_users"}));
    EXPECT_EQ(idle["state"], "idle");
}

// A commit holds the capture queue for its syncs; status must not wait for it, nor hand it anything to do,
// and must not tell of a recording that has stopped. The queue is held until status has answered, or for a
// minute should status wait for it after all.
TEST(LiveRecorder, StatusWhileTheCaptureQueueIsBusyIsItsLastStatus) {
    LiveRig rig;
    WatchedQueue* capture = nullptr;
    auto platform = rig.platform();
    // Every other label keeps the rig's virtual-time queue. Only the capture queue becomes a real
    // serial queue, so it can be blocked while status runs on the test thread.
    platform.makeQueue = [&, onVirtualTime = platform.makeQueue](const std::string& label) -> std::unique_ptr<Executor> {
        if (label != LiveRecorder::queueLabel) return onVirtualTime(label);
        auto queue = std::make_unique<WatchedQueue>(SerialQueue::factory()(label));
        capture = queue.get();
        return queue;
    };
    LiveRecorder recorder(rig.temp.path / "busy", platform);

    // Blocks the capture queue with a task that waits up to a minute for release. It then asks for
    // status and checks that no task was handed to that queue from this thread in the meantime.
    auto statusWhileBusy = [&] {
        // The block shares what it uses: this frame may be gone by the time the block wakes.
        auto entered = std::make_shared<std::promise<void>>();
        std::promise<void> release;
        auto isIn = entered->get_future();
        capture->async([entered, released = release.get_future().share()] {
            entered->set_value();
            released.wait_for(std::chrono::minutes(1));
        });
        // Waiting until the task has started makes sure the queue is really busy when status is
        // asked.
        isIn.wait();
        const int handed = capture->handedByOwner();
        const Json status = recorder.status();
        EXPECT_EQ(capture->handedByOwner(), handed) << "status entered the capture queue";
        release.set_value();
        return status;
    };

    const auto started = recorder.start({});
    // Taken while the capture queue is free. The busy answer must match it on tracks and mic
    // users, so status while busy gives the last status computed.
    const Json free = recorder.status();
    const Json busy = statusWhileBusy();
    EXPECT_EQ(busy["state"], "recording");
    EXPECT_EQ(busy["recording_id"], started.recordingID);
    EXPECT_EQ(busy["tracks"], free["tracks"]);
    EXPECT_EQ(busy["mic_users"], free["mic_users"]);
    ASSERT_EQ(busy["mic_users"].size(), 1u);
    EXPECT_EQ(busy["mic_users"][0]["pid"], 5000);

    // Virtual time stood still, so no audio came: the stop fails, and the recorder is idle all the same.
    EXPECT_EQ(errorOf([&] { recorder.stop("user"); }).substr(0, 28), "no audio was captured on any");
    // Status asked while the capture queue is busy after the stop must not report the stopped
    // recording.
    const Json idle = statusWhileBusy();
    EXPECT_EQ(keys(idle), (std::set<std::string>{"state", "mic_permission", "mic_users"}));
    EXPECT_EQ(idle["state"], "idle");
}

TEST(LiveRecorder, StartNeedsOneHundredMillionFreeBytes) {
    struct Case {
        std::optional<int64_t> free;
        std::string error;
    };
    // The limit is exactly 100,000,000 bytes, and one byte less is refused. 99,999,999 bytes shows
    // as 99 MB, so the figure is rounded down in units of 10^6 bytes. Unknown free space (nullopt)
    // does not block the start.
    for (const Case& c : {Case{100'000'000, "no error"},
                          Case{99'999'999, "not enough disk space to record (99 MB free)"},
                          Case{0, "not enough disk space to record (0 MB free)"},
                          Case{std::nullopt, "no error"}}) {
        LiveRig rig;
        rig.freeBytes = c.free;
        EXPECT_EQ(errorOf([&] { rig.start(); }), c.error);
        EXPECT_EQ(rig.recorder->isRecording(), c.error == "no error");
        // A refused start leaves only the (empty) recordings folder behind.
        if (c.error != "no error") {
            EXPECT_EQ(filesIn(rig.recorder->recordingsDir()), 0u);
        }
    }
}

TEST(LiveRecorder, AStartWithoutSignalsRecordsOneMadeFromTheMode) {
    struct Case {
        std::string mode;
        std::string kind;
    };
    // Only "manual", spelled exactly, gives a menu_button signal; "Manual" and "auto" both give
    // user_confirm.
    for (const Case& c : {Case{"manual", "menu_button"}, Case{"Manual", "user_confirm"}, Case{"auto", "user_confirm"}}) {
        LiveRig rig;
        rig.scheduler.advance(2);
        LiveRecorder::StartOptions options;
        options.mode = c.mode;
        const auto& started = rig.start(options);
        const Json manifest = Json::parse(readText(started.dir / "manifest.json"));
        // The made-up signal is stamped at the wall start plus the 2 s the scheduler advanced
        // before start.
        EXPECT_EQ(manifest["detection"]["signals"],
                  Json::array({Json{{"kind", c.kind},
                                    {"at", ISOTime::string(rig.wallStart + std::chrono::seconds(2))},
                                    {"app", nullptr},
                                    {"detail", "morvaglint-recorder"}}}))
            << c.mode;
        EXPECT_EQ(manifest["detection"]["mode"], c.mode);
    }

    LiveRig rig;
    LiveRecorder::StartOptions options;
    // When signals are passed in, the recorded list has just that one entry, and no signal is made
    // from the mode.
    options.signals = {Signal{"app_audio_input", rig.wallStart, "us.zoom.xos", std::nullopt}};
    const auto& started = rig.start(options);
    const Json manifest = Json::parse(readText(started.dir / "manifest.json"));
    EXPECT_EQ(manifest["detection"]["signals"].size(), 1u);
    EXPECT_EQ(manifest["detection"]["signals"][0]["kind"], "app_audio_input");
}

TEST(LiveRecorder, RefusesASecondStartAndLeavesTheLiveRecordingAlone) {
    LiveRig rig;
    const std::string id = rig.start().recordingID;
    rig.scheduler.advance(1);
    EXPECT_EQ(errorOf([&] { rig.recorder->start({}); }), "a recording is already running");
    rig.recorder->pause();
    EXPECT_EQ(errorOf([&] { rig.recorder->start({}); }), "a recording is already running");
    EXPECT_EQ(rig.recorder->status()["recording_id"], id);
    // A single entry in the recordings folder shows the refused starts created nothing.
    EXPECT_EQ(filesIn(rig.recorder->recordingsDir()), 1u);
    rig.recorder->resume();
    rig.scheduler.advance(1);
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["state"], "recording");
    EXPECT_EQ(rig.trackStatus(TrackID::remoteAudio)["state"], "recording");
}

TEST(LiveRecorder, OperationsOnAnIdleRecorderFail) {
    LiveRig rig;
    EXPECT_EQ(errorOf([&] { rig.recorder->stop("user"); }), "not recording");
    EXPECT_EQ(errorOf([&] { rig.recorder->pause(); }), "not recording");
    EXPECT_EQ(errorOf([&] { rig.recorder->resume(); }), "not recording");
    // Each operation on an idle recorder throws "not recording".
    EXPECT_EQ(errorOf([&] { rig.recorder->simulateSleep(5); }), "not recording");
}

TEST(LiveRecorder, PauseAndResumeAreIdempotent) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advance(2);
    rig.recorder->resume();  // running: nothing
    rig.recorder->pause();
    rig.scheduler.advance(1);
    rig.recorder->pause();
    EXPECT_EQ(rig.recorder->status()["state"], "paused");
    // Pausing stops the sources, so no IOProc stays live.
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    rig.scheduler.advance(5);  // paused tracks are not retried or declared stalled
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    rig.recorder->resume();
    rig.recorder->resume();
    rig.scheduler.advance(2);
    EXPECT_EQ(rig.recorder->status()["state"], "recording");
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["state"], "recording");

    // Each action was called twice, but the journal holds one pause and one resume. The mic
    // started twice, at start and on resume, and there were no rebuild notes.
    int pauses = 0, resumes = 0;
    for (const Json& line : rig.journal()) {
        pauses += line["ev"] == "pause";
        resumes += line["ev"] == "resume";
    }
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::started).size(), 2u);
    EXPECT_TRUE(rig.notes("rebuild").empty());
}

TEST(LiveRecorder, AFailedFinishLeavesTheRecorderIdleAndReadyForTheNextStart) {
    LiveRig rig;
    rig.start();
    // Nothing was captured yet, so the finish refuses.
    EXPECT_NE(errorOf([&] { rig.recorder->stop("user"); }).find("no audio was captured"), std::string::npos);
    EXPECT_FALSE(rig.recorder->isRecording());
    EXPECT_EQ(rig.power.heldAssertions(), 0);

    const std::string second = rig.start().recordingID;
    rig.scheduler.advance(3);
    EXPECT_EQ(rig.recorder->status()["recording_id"], second);
    // Three seconds of audio give no full chunk, only the tail of each track, so 2 chunks.
    EXPECT_EQ(rig.recorder->stop("user").chunks, 2);
}

TEST(LiveRecorder, MicrophonePermissionDecidesTheLocalTrack) {
    const std::string denied = "permission_denied|microphone access denied: Settings → Privacy → Microphone";
    const std::string waiting = "permission_denied|waiting for microphone permission";
    // Denied, restricted and an unrecognised value (7) all take the denied path. The unrecognised
    // one is reported as "denied".
    for (int status : {MicAuthorization::denied, MicAuthorization::restricted, 7}) {
        LiveRig rig;
        rig.microphone.setStatus(status);
        rig.start();
        rig.scheduler.advance(25);
        // Retried every 10 s, each attempt failing again.
        EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::failed).size(), 3u);
        EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::failed).at(0).details, Json({{"reason", "permission_denied"}}));
        // Pending track stops are stored as "reason|detail", and the denied one is recorded once
        // even though three attempts failed.
        EXPECT_EQ(rig.trackStops(TrackID::localMic), std::vector<std::string>{denied});
        EXPECT_EQ(rig.trackStatus(TrackID::remoteAudio)["state"], "recording");
        EXPECT_EQ(rig.recorder->status()["mic_permission"], status == MicAuthorization::restricted ? "restricted" : "denied");
    }

    {  // Granted: the track starts at once.
        LiveRig rig;
        rig.microphone.setStatus(MicAuthorization::notDetermined);
        // The simulated prompt is answered with a grant after 4 s: still waiting at 3.9 s and
        // started by 4.1 s, after a single request.
        rig.microphone.answer(true, 4);
        rig.start();
        EXPECT_EQ(rig.recorder->status()["mic_permission"], "not_determined");
        rig.scheduler.advance(3.9);
        EXPECT_EQ(rig.trackStatus(TrackID::localMic)["down_detail"], "waiting for microphone permission");
        rig.scheduler.advance(0.2);
        EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::started).size(), 1u);
        rig.scheduler.advance(1);
        EXPECT_EQ(rig.trackStatus(TrackID::localMic)["state"], "recording");
        EXPECT_EQ(rig.microphone.requests(), 1);
    }

    {  // Refused: nothing until the 30 s retry, then the denied path every 10 s.
        LiveRig rig;
        rig.microphone.setStatus(MicAuthorization::notDetermined);
        // The prompt is answered with a refusal after 1 s. The track keeps its waiting stop until
        // the retry turns it into the denied one.
        rig.microphone.answer(false, 1);
        rig.start();
        rig.scheduler.advance(29.9);
        EXPECT_TRUE(rig.streamEvents(TrackID::localMic, StreamState::failed).empty());
        EXPECT_EQ(rig.trackStops(TrackID::localMic), std::vector<std::string>{waiting});
        rig.scheduler.advance(0.2);
        EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::failed).size(), 1u);
        rig.scheduler.advance(10);
        EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::failed).size(), 2u);
        EXPECT_EQ(rig.trackStops(TrackID::localMic), (std::vector<std::string>{waiting, denied}));
    }
}

TEST(LiveRecorder, WithoutAnInputDeviceTheMicIsRetriedEverySecond) {
    LiveRig rig;
    // A default input of 0 means no input device.
    rig.hw.setDefault(DefaultDevice::input, 0);
    rig.hw.refuseListeners(Listenable::defaultInput);  // only the retries can notice the new microphone
    rig.start();
    rig.scheduler.advance(4.2);
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["down_reason"], "device_change");
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["down_detail"], "no default input on the sound server");
    EXPECT_EQ(rig.trackStatus(TrackID::remoteAudio)["state"], "recording");
    EXPECT_TRUE(rig.streamEvents(TrackID::localMic, StreamState::failed).empty());

    const ObjectID headset = rig.addMic("Headset");
    rig.hw.setDefault(DefaultDevice::input, headset);
    // The headset became default at 4.2 s, but no retry runs before 5.0 s; the retry at 5.0 s then
    // finds it.
    rig.scheduler.advanceTo(4.9);
    EXPECT_TRUE(rig.streamEvents(TrackID::localMic, StreamState::started).empty());
    rig.scheduler.advanceTo(5.0);
    ASSERT_EQ(rig.streamEvents(TrackID::localMic, StreamState::started).size(), 1u);
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::started)[0].details["device"], "Headset");
    rig.scheduler.advance(1.0);
    EXPECT_EQ(rig.trackStatus(TrackID::localMic)["state"], "recording");
}

TEST(LiveRecorder, ASourceThatFailsToStartIsRetriedAfterTwoSeconds) {
    LiveRig rig;
    rig.hw.fail(SimStep::createIOProc, 1852797029, rig.mic);  // 'nope'
    rig.start();
    const auto failed = rig.streamEvents(TrackID::localMic, StreamState::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].details, Json({{"error", "create IOProc failed: status 1852797029 'nope'"}}));
    // The pending reason of a track that never ran is its late start.
    EXPECT_EQ(rig.trackStops(TrackID::localMic),
              std::vector<std::string>{"track_late_start|create IOProc failed: status 1852797029 'nope'"});
    // Nothing is retried before 2 s. Status 0 then clears the injected failure, so the retry at 2
    // s starts the mic.
    rig.scheduler.advance(1.9);
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::failed).size(), 1u);
    rig.hw.fail(SimStep::createIOProc, 0, rig.mic);
    rig.scheduler.advance(0.2);
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::started).size(), 1u);
}

TEST(LiveRecorder, BatchesOfAStoppedSourceNeverReachTheRecording) {
    LiveRig rig;
    rig.hw.setSignal(rig.mic, SimSignal::samples({0.25f}));
    const ObjectID headset = rig.addMic("Headset");
    rig.hw.setSignal(headset, SimSignal::samples({0.5f}));
    std::vector<float> tapped;
    // The tap collects every local-mic sample the recording receives, which shows whose batches
    // reach it.
    rig.recorder->setSampleTap([&](TrackID track, const std::vector<float>& samples, double, std::optional<double>) {
        if (track == TrackID::localMic) tapped.insert(tapped.end(), samples.begin(), samples.end());
    });
    rig.start();
    rig.scheduler.advance(1);

    // While the teardown queue is busy the replaced microphone keeps delivering, as a slow device stop would.
    rig.queues.at(LiveRecorder::teardownQueueLabel)->sync([&] {
        rig.hw.setDefault(DefaultDevice::input, headset);
        rig.scheduler.advance(2);
        // Switching the default input starts the headset while the old mic's stop is stuck behind
        // the busy teardown queue, so more than the two usual IOProcs run.
        EXPECT_GT(rig.hw.live().runningIOProcs, 2);
        tapped.clear();
        rig.scheduler.advance(1);
    });
    ASSERT_FALSE(tapped.empty());
    // The old mic still delivers 0.25, yet only the headset's 0.5 reaches the recording.
    EXPECT_TRUE(std::all_of(tapped.begin(), tapped.end(), [](float s) { return s == 0.5f; }));
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::rebuilt).size(), 1u);
    rig.scheduler.runUntilIdle();
    // Once the teardown queue is free, the old mic's IOProc stops and the count returns to two.
    EXPECT_EQ(rig.hw.live().runningIOProcs, 2);
}

TEST(LiveRecorder, TracksSharingADeviceKeepItWatchedUntilBothLetGo) {
    LiveRig rig;
    SimDevice headset;
    headset.name = "Headset";
    headset.uid = "headset-uid";
    headset.hasOutput = true;
    headset.inputStreams = {floatFormat(1)};
    const ObjectID both = rig.hw.addDevice(headset);
    // One device serves as both default input and default output, so both tracks use it.
    rig.hw.setDefault(DefaultDevice::input, both);
    rig.hw.setDefault(DefaultDevice::output, both);
    rig.start();
    rig.scheduler.advance(1);

    rig.hw.setDefault(DefaultDevice::input, rig.mic);  // the microphone leaves the headset
    rig.scheduler.advance(1);
    ASSERT_EQ(rig.streamEvents(TrackID::localMic, StreamState::started).back().details["device"], "Desk Mic");

    rig.hw.changeNominalRate(both);
    rig.scheduler.advance(1);
    const auto stopped = rig.streamEvents(TrackID::remoteAudio, StreamState::stopped);
    ASSERT_EQ(stopped.size(), 1u);
    // remote_audio still uses the headset and stops for the rate change, so the device stayed
    // watched after the mic left it.
    EXPECT_EQ(stopped[0].details, Json({{"reason", "device_change"}, {"detail", "output device format changed"}}));
    EXPECT_EQ(rig.streamEvents(TrackID::localMic, StreamState::stopped).size(), 1u);  // only the default input change
}

TEST(LiveRecorder, AHangingTeardownDelaysStopByThreeSecondsAtMost) {
    LiveRig rig;
    rig.start();
    rig.scheduler.advance(5);
    std::optional<SessionCore::FinishResult> result;
    double took = 0;
    // The teardown queue is held for the whole stop, so no source stop can run.
    rig.queues.at(LiveRecorder::teardownQueueLabel)->sync([&] {
        const double before = rig.scheduler.now();
        result = rig.recorder->stop("user");
        took = rig.scheduler.now() - before;
    });
    // The stop gives up waiting after 3 s of virtual time and still finishes with both tracks'
    // tails.
    EXPECT_DOUBLE_EQ(took, 3.0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->chunks, 2);
    rig.scheduler.runUntilIdle();
    // After the teardown queue is released, the delayed source stops run and no IOProc is left.
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
}

TEST(LiveRecorder, StatusReachesItsOwnerOnlyWhenWanted) {
    LiveRig rig;
    int calls = 0;
    bool wanted = false;
    rig.recorder->setOnStatus([&](const Json& status) {
        ++calls;
        EXPECT_EQ(status["state"], "recording");
    });
    rig.recorder->setWantsStatus([&] { return wanted; });
    rig.start();
    rig.scheduler.advance(3);
    EXPECT_EQ(calls, 0);
    wanted = true;
    // Status goes out only while wantsStatus returns true, and it is asked at each tick: once at
    // 3.5 s, then once a second, so 5 calls after 4 more seconds.
    rig.scheduler.advance(0.5);  // asked again at the next tick
    EXPECT_EQ(calls, 1);
    rig.scheduler.advance(4);
    EXPECT_EQ(calls, 5);
    rig.recorder->setStatusEventInterval(2);
    rig.scheduler.advance(4);
    // With a 2 s interval, 4 s add two calls: 5 + 2 = 7.
    EXPECT_EQ(calls, 7);
}

TEST(LiveRecorder, DestroyedWhileRecordingLeavesTheFolderForRecovery) {
    LiveRig rig;
    const auto started = rig.start();
    rig.scheduler.advance(2);
    // Destroying the recorder mid-recording releases its hardware, listeners, assertions and power
    // registrations.
    rig.recorder.reset();
    rig.scheduler.advance(1);
    EXPECT_EQ(rig.hw.live().ioProcs, 0);
    EXPECT_EQ(rig.hw.live().aggregates, 0);
    EXPECT_EQ(rig.hw.live().listeners, 0);
    EXPECT_EQ(rig.power.heldAssertions(), 0);
    EXPECT_EQ(rig.power.activeRegistrations(), 0);
    // The folder's lock can be taken again and no final journal line was written, so the recording
    // is left unfinished for recovery.
    EXPECT_TRUE(RecordingLock::take(started.dir));
    for (const Json& line : rig.journal()) EXPECT_NE(line["ev"], "final");
}
