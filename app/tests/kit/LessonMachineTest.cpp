/*
 * Tests LessonMachine as a pure state machine. Events go in through handle, which returns the
 * effects to carry out, such as enqueueing a recording or kicking the uploads. The shown phase is
 * derived from the held recorder status, the pending command and the followed upload. Helpers
 * build statuses and upload items, and feed builds a machine from a list of events. A table
 * applies every event to a fresh machine in every phase; smaller tests then pin down the
 * chunk-count kicks, the pending commands, the error lifetimes and the mapping from upload to
 * phase.
 */
#include "app/kit/lesson/LessonMachine.h"

#include <functional>
#include <gtest/gtest.h>

using namespace morvaglint::app;
using M = LessonMachine;
using Pending = LessonMachine::Pending;

namespace {

// A state string the parser does not know, such as "stalled", becomes RecorderState::unknown
// rather than failing.
RecorderStatus status(std::string state, std::optional<std::string> id = std::nullopt, int64_t chunks = 0,
                      std::optional<std::string> dir = std::nullopt, double elapsed = 0) {
    RecorderStatus s;
    s.state = parseRecorderState(state).value_or(RecorderState::unknown);
    s.recordingID = std::move(id);
    s.chunks = chunks;
    s.dir = std::move(dir);
    s.elapsed = elapsed;
    return s;
}

// The helper takes the phase first, but the aggregate is built in the order id, lastError, url,
// phase.
LessonUpload item(std::string id, LessonUpload::Phase phase,
                  std::optional<std::string> lastError = std::nullopt,
                  std::optional<std::string> url = std::nullopt) {
    return LessonUpload{std::move(id), std::move(lastError), std::move(url), std::move(phase)};
}

// Effects returned along the way are dropped; only the final machine is kept.
LessonMachine feed(std::initializer_list<M::Event> events) {
    LessonMachine m;
    for (const auto& e : events)
        m.handle(e);
    return m;
}

// Shared expected effect lists. Order matters, because effects are compared as vectors.
const std::vector<M::Effect> none;
const std::vector<M::Effect> kick = {M::KickUploads{}};
const std::vector<M::Effect> enqueueAndKickB = {M::Enqueue{"B", "/d/B"}, M::KickUploads{}};
const std::vector<M::Effect> enqueueN = {M::Enqueue{"N", "/d/N"}};

} // namespace

// Every phase against every event: the phase after it, what is pending, and the effects. The recording
// status of the columns is a new recording "B" (5 chunks, 30 s) that no fixture follows yet.
TEST(LessonMachine, EveryPhaseAgainstEveryEvent) {
    // Each column is one event. It is applied to a fresh machine from the row's fixture, never on
    // top of another column's result.
    const std::vector<std::pair<std::string, M::Event>> columns = {
        {"polled idle", M::Polled{status("idle")}},
        {"polled recording B", M::Polled{status("recording", "B", 5, "/d/B", 30)}},
        {"polled paused B", M::Polled{status("paused", "B", 5, "/d/B", 30)}},
        {"polled other state", M::Polled{status("stalled")}},
        {"unreachable", M::Unreachable{"gone"}},
        {"started N", M::Started{"N", "/d/N"}},
        {"stop failed", M::StopFailed{"no"}},
        {"stopped A", M::Stopped{"A"}},
        {"uploads changed",
         M::UploadsChanged{{item("B", LessonUpload::Processing{"queued"}),
                            item("A", LessonUpload::Ready{}, std::nullopt, "https://l/A")}}},
        {"start requested", M::StartRequested{}},
        {"stop requested", M::StopRequested{}},
        {"pause requested", M::PauseRequested{}},
        {"pause/resume done", M::PauseResumeDone{}},
        {"dismiss error", M::DismissError{}},
    };
    // The expected phase, pending command and effects after that one event.
    struct Cell {
        M::Phase phase;
        Pending pending;
        std::vector<M::Effect> effects;
    };
    // The fixture is a function, so every cell gets a machine of its own.
    struct Row {
        std::string name;
        std::function<LessonMachine()> fixture;
        std::vector<Cell> cells;
    };
    // Upload A is at 1 of 2, which shows as Uploading{1, 2, false} because it has no lastError.
    const auto upA = item("A", LessonUpload::Uploading{1, 2});
    const M::Phase uploadingA = M::Uploading{1, 2, false};
    const M::Phase recB = M::Recording{30}, pausedB = M::Paused{30};
    const M::Phase down = M::RecorderDown{"gone"};
    const auto P0 = Pending::none, PS = Pending::starting, PT = Pending::stopping, PP = Pending::pausing;

    // Some cells that are easy to misread: in "stopping", a recording status for B keeps Stopping
    // and stopping pending, yet still enqueues B. In "starting", an unreachable recorder keeps the
    // start pending, while in "stopping" it drops to RecorderDown and clears the pending stop. In
    // "starting", Started N goes to Idle and clears the pending start, since a status has not yet
    // shown the recording. Stopped A always kicks the uploads.
    const std::vector<Row> rows = {
        {"connecting",
         [] { return LessonMachine(); },
         {{M::Idle{}, P0, none},
          {recB, P0, enqueueAndKickB},
          {pausedB, P0, enqueueAndKickB},
          {M::Idle{}, P0, none},
          {down, P0, none},
          {M::Connecting{}, P0, enqueueN},
          {M::Connecting{}, P0, none},
          {M::Connecting{}, P0, kick},
          {M::Connecting{}, P0, none},
          {M::Starting{}, PS, none},
          {M::Stopping{}, PT, none},
          {M::Connecting{}, PP, none},
          {M::Connecting{}, P0, none},
          {M::Connecting{}, P0, none}}},
        {"recorderDown",
         [] { return feed({M::Unreachable{"boom"}}); },
         {{M::Idle{}, P0, none},
          {recB, P0, enqueueAndKickB},
          {pausedB, P0, enqueueAndKickB},
          {M::Idle{}, P0, none},
          {down, P0, none},
          {M::RecorderDown{"boom"}, P0, enqueueN},
          {M::RecorderDown{"boom"}, P0, none},
          {M::RecorderDown{"boom"}, P0, kick},
          {M::RecorderDown{"boom"}, P0, none},
          {M::Starting{}, PS, none},
          {M::Stopping{}, PT, none},
          {M::RecorderDown{"boom"}, PP, none},
          {M::RecorderDown{"boom"}, P0, none},
          {M::RecorderDown{"boom"}, P0, none}}},
        {"upload phase",
         [&] {
             // The idle status lets the upload phase show, so upload A at 1 of 2 is the phase.
             return feed({M::Polled{status("idle")}, M::UploadsChanged{{upA}}});
         },
         {{uploadingA, P0, none},
          {recB, P0, enqueueAndKickB},
          {pausedB, P0, enqueueAndKickB},
          {uploadingA, P0, none},
          {down, P0, none},
          {M::Idle{}, P0, enqueueN},
          {uploadingA, P0, none},
          {uploadingA, P0, kick},
          {M::Ready{"https://l/A"}, P0, none},
          {M::Starting{}, PS, none},
          {M::Stopping{}, PT, none},
          {uploadingA, PP, none},
          {uploadingA, P0, none},
          {uploadingA, P0, none}}},
        {"starting",
         [] {
             // An idle status first, so the start request is accepted and pending becomes
             // starting.
             return feed({M::Polled{status("idle")}, M::StartRequested{}});
         },
         {{M::Starting{}, PS, none},
          {recB, P0, enqueueAndKickB},
          {pausedB, P0, enqueueAndKickB},
          {M::Starting{}, PS, none},
          {M::Starting{}, PS, none},
          {M::Idle{}, P0, enqueueN},
          {M::Idle{}, P0, none},
          {M::Idle{}, P0, kick},
          {M::Starting{}, PS, none},
          {M::Starting{}, PS, none},
          {M::Stopping{}, PT, none},
          {M::Idle{}, PP, none},
          {M::Idle{}, P0, none},
          {M::Starting{}, PS, none}}},
        {"stopping",
         [&] {
             // A recording of 12 s for A with its upload followed, then a stop request.
             // Recording{12} is where a failed stop or a start report leaves it.
             return feed({M::Polled{status("recording", "A", 2, "/d/A", 12)}, M::UploadsChanged{{upA}},
                          M::StopRequested{}});
         },
         {{uploadingA, P0, none},
          {M::Stopping{}, PT, enqueueAndKickB},
          {M::Stopping{}, PT, enqueueAndKickB},
          {M::Stopping{}, PT, none},
          {down, P0, none},
          {M::Recording{12}, P0, enqueueN},
          {M::Recording{12}, P0, none},
          {uploadingA, P0, kick},
          {M::Stopping{}, PT, none},
          {M::Starting{}, PS, none},
          {M::Stopping{}, PT, none},
          {M::Recording{12}, PP, none},
          {M::Recording{12}, P0, none},
          {M::Stopping{}, PT, none}}},
        {"recording",
         [&] {
             // With a recording status held, the phase stays Recording even while A's upload is in
             // the list.
             return feed({M::Polled{status("recording", "A", 2, "/d/A", 12)}, M::UploadsChanged{{upA}}});
         },
         {{uploadingA, P0, none},
          {recB, P0, enqueueAndKickB},
          {pausedB, P0, enqueueAndKickB},
          {uploadingA, P0, none},
          {down, P0, none},
          {M::Recording{12}, P0, enqueueN},
          {M::Recording{12}, P0, none},
          {uploadingA, P0, kick},
          {M::Recording{12}, P0, none},
          {M::Starting{}, PS, none},
          {M::Stopping{}, PT, none},
          {M::Recording{12}, PP, none},
          {M::Recording{12}, P0, none},
          {M::Recording{12}, P0, none}}},
        {"paused",
         [&] {
             // Like "recording", but paused, so the phase shows as Paused{12}.
             return feed({M::Polled{status("paused", "A", 2, "/d/A", 12)}, M::UploadsChanged{{upA}}});
         },
         {{uploadingA, P0, none},
          {recB, P0, enqueueAndKickB},
          {pausedB, P0, enqueueAndKickB},
          {uploadingA, P0, none},
          {down, P0, none},
          {M::Paused{12}, P0, enqueueN},
          {M::Paused{12}, P0, none},
          {uploadingA, P0, kick},
          {M::Paused{12}, P0, none},
          {M::Starting{}, PS, none},
          {M::Stopping{}, PT, none},
          {M::Paused{12}, PP, none},
          {M::Paused{12}, P0, none},
          {M::Paused{12}, P0, none}}},
    };
    for (const auto& row : rows) {
        // Guards the table's shape, so a missing cell fails by name instead of reading out of
        // range.
        ASSERT_EQ(row.cells.size(), columns.size()) << row.name;
        for (size_t i = 0; i < columns.size(); ++i) {
            // Names the row and column in any failure message, for example "starting ×
            // unreachable".
            SCOPED_TRACE(row.name + " × " + columns[i].first);
            LessonMachine m = row.fixture();
            auto effects = m.handle(columns[i].second);
            EXPECT_EQ(m.phase(), row.cells[i].phase);
            EXPECT_EQ(m.pending, row.cells[i].pending);
            EXPECT_EQ(effects, row.cells[i].effects);
        }
    }
}

// Without any status the machine cannot start. An idle status moves it to Idle and clears the
// recorder error.
TEST(LessonMachine, ANewMachineConnectsAndCannotStartBeforeTheFirstStatus) {
    LessonMachine m;
    EXPECT_EQ(m.phase(), M::Phase(M::Connecting{}));
    EXPECT_FALSE(m.canStart());
    m.handle(M::Unreachable{"the recorder is not running (refused)"});
    EXPECT_EQ(m.phase(), M::Phase(M::RecorderDown{"the recorder is not running (refused)"}));
    EXPECT_FALSE(m.canStart());
    m.handle(M::Polled{status("idle")});
    EXPECT_EQ(m.phase(), M::Phase(M::Idle{}));
    EXPECT_EQ(m.recorderError, std::nullopt);
    EXPECT_TRUE(m.canStart());
}

// Neither idle statuses nor an unreachable recorder cancel a requested start; only its outcome
// does.
TEST(LessonMachine, AStartSurvivesIdleStatusesAndAnUnreachableRecorder) {
    auto m = feed({M::Polled{status("idle")}, M::StartRequested{}, M::Polled{status("idle")},
                   M::Unreachable{"x"}, M::Polled{status("idle")}});
    EXPECT_EQ(m.pending, Pending::starting);
    EXPECT_EQ(m.phase(), M::Phase(M::Starting{}));
}

// Worked case: A with 0 chunks enqueues and kicks; the same count again gives nothing; 1 chunk
// kicks.
TEST(LessonMachine, ARecordingIsEnqueuedOnceAndEveryNewChunkCountKicks) {
    auto m = feed({M::Polled{status("idle")}});
    EXPECT_EQ(m.handle(M::Polled{status("recording", "A", 0, "D")}),
              (std::vector<M::Effect>{M::Enqueue{"A", "D"}, M::KickUploads{}}));
    EXPECT_EQ(m.handle(M::Polled{status("recording", "A", 0, "D")}), none);
    EXPECT_EQ(m.handle(M::Polled{status("recording", "A", 1, "D")}), kick);
    // An idle status forgets the count, so the same count kicks again.
    m.handle(M::Polled{status("idle")});
    EXPECT_EQ(m.handle(M::Polled{status("recording", "A", 1, "D")}), kick);
    // Enqueued again when the id differs from the followed one, even after `started` enqueued it.
    m.handle(M::Started{"C", "/d/C"});
    // Only Enqueue here, with no kick, because the kept chunk count is still 1.
    EXPECT_EQ(m.handle(M::Polled{status("recording", "A", 1, "D")}),
              (std::vector<M::Effect>{M::Enqueue{"A", "D"}}));
}

// A status with no folder still enqueues, with an empty dir string.
TEST(LessonMachine, ARecordingStatusWithoutFolderEnqueuesAnEmptyDir) {
    LessonMachine m;
    EXPECT_EQ(m.handle(M::Polled{status("recording", "A", 3)}),
              (std::vector<M::Effect>{M::Enqueue{"A", ""}, M::KickUploads{}}));
}

TEST(LessonMachine, ARecordingStatusWithoutIdChangesOnlyTheHeldStatus) {
    auto m = feed({M::Unreachable{"x"}, M::StartRequested{}});
    // The followed id and upload are set directly, so the check can show that an id-less status
    // leaves them alone.
    m.currentRecordingID = "A";
    m.upload = item("A", LessonUpload::Waiting{});
    auto before = m;
    auto s = status("recording", std::nullopt, 4, "/d/x", 9);
    EXPECT_EQ(m.handle(M::Polled{s}), none);
    before.recorder = s;
    before.recorderError.reset();
    // Only the held recorder status changes and the recorder error is cleared; the followed id,
    // upload and pending start stay.
    EXPECT_EQ(m, before);
    // Shown as recording all the same, and it counts as one for the commands.
    m.handle(M::PauseResumeDone{});
    EXPECT_EQ(m.phase(), M::Phase(M::Recording{9}));
    EXPECT_TRUE(m.canStop());
}

TEST(LessonMachine, PauseAndResumeWaitForTheStateTheyAskedFor) {
    struct Case {
        M::Event request;
        std::string shown;
        Pending after;
    };
    // A pending pause or resume lasts until a status shows the state it asked for. A stop lasts
    // until idle, so "paused" keeps it pending. A stop requested and then followed by an idle
    // status ends at none.
    const std::vector<Case> cases = {
        {M::ResumeRequested{}, "paused", Pending::resuming},
        {M::ResumeRequested{}, "recording", Pending::none},
        {M::PauseRequested{}, "recording", Pending::pausing},
        {M::PauseRequested{}, "paused", Pending::none},
        {M::StopRequested{}, "recording", Pending::stopping},
        {M::StopRequested{}, "paused", Pending::stopping},
        {M::StopRequested{}, "idle", Pending::none},
    };
    for (const auto& c : cases) {
        auto m =
            feed({M::Polled{status("recording", "A", 1)}, c.request, M::Polled{status(c.shown, "A", 1)}});
        EXPECT_EQ(m.pending, c.after) << c.shown;
    }
}

// Stopped marks the held status idle at once and keeps its elapsed time and id. It returns only a
// kick.
TEST(LessonMachine, StoppedEndsTheRecordingAtOnce) {
    auto m = feed({M::Polled{status("recording", "A", 3, "/d/A", 40)}, M::StopRequested{}});
    EXPECT_EQ(m.handle(M::Stopped{"A"}), kick);
    EXPECT_FALSE(m.isRecording());
    EXPECT_EQ(m.recorder->state, RecorderState::idle);
    EXPECT_EQ(m.recorder->elapsed, 40);
    EXPECT_EQ(m.recorder->recordingID, "A");

    // With no status held, Stopped only clears the pending start and follows the stopped id.
    auto bare = feed({M::StartRequested{}});
    auto expected = bare;
    EXPECT_EQ(bare.handle(M::Stopped{"Z"}), kick);
    expected.pending = Pending::none;
    expected.currentRecordingID = "Z";
    EXPECT_EQ(bare, expected);
}

TEST(LessonMachine, UploadChangesFollowTheCurrentRecording) {
    LessonMachine m;
    // An empty list neither sets an upload nor picks a recording to follow.
    m.handle(M::UploadsChanged{{}});
    EXPECT_EQ(m.upload, std::nullopt);
    EXPECT_EQ(m.currentRecordingID, std::nullopt);

    // With no followed id, the first item in the list, B, becomes the followed recording.
    m.handle(M::UploadsChanged{{item("B", LessonUpload::Waiting{}), item("A", LessonUpload::Ready{})}});
    EXPECT_EQ(m.currentRecordingID, "B");
    EXPECT_EQ(m.upload, item("B", LessonUpload::Waiting{}));

    // When the followed recording is missing from the list, the upload is cleared but the id is
    // kept.
    m.handle(M::UploadsChanged{{item("A", LessonUpload::Ready{})}});
    EXPECT_EQ(m.upload, std::nullopt);
    EXPECT_EQ(m.currentRecordingID, "B");
}

TEST(LessonMachine, TheUploadPhaseShownOnceNothingIsRecorded) {
    struct Case {
        LessonUpload upload;
        M::Phase shown;
    };
    // Mapping from upload to shown phase. Waiting shows as Uploading{0, 0}, and any lastError sets
    // the third flag. NeedsDecision shows as Failed with a fixed message, Skipped shows as Idle,
    // and the Discarded flag is inverted unless a message is given.
    const std::vector<Case> cases = {
        {item("A", LessonUpload::Uploading{3, 7}), M::Uploading{3, 7, false}},
        {item("A", LessonUpload::Uploading{3, 7}, "нет связи с сервером (x)"), M::Uploading{3, 7, true}},
        {item("A", LessonUpload::Waiting{}), M::Uploading{0, 0, false}},
        {item("A", LessonUpload::Waiting{}, "busy"), M::Uploading{0, 0, true}},
        {item("A", LessonUpload::Processing{"processing"}), M::Processing{"processing"}},
        {item("A", LessonUpload::Ready{}, std::nullopt, "https://l/1"), M::Ready{"https://l/1"}},
        {item("A", LessonUpload::Ready{}), M::Ready{std::nullopt}},
        {item("A", LessonUpload::Failed{"сервер не смог обработать урок"}),
         M::Failed{"сервер не смог обработать урок"}},
        {item("A", LessonUpload::NeedsDecision{}),
         M::Failed{"сервер ждёт решения по уроку — откройте кабинет"}},
        {item("A", LessonUpload::Skipped{"no chunks"}), M::Idle{}},
        {item("A", LessonUpload::Discarded{false}), M::Discarded{true}},
        {item("A", LessonUpload::Discarded{true}), M::Discarded{false}},
        {item("A", LessonUpload::Discarded{false, "сервер ответил 403"}), M::Discarded{false, "сервер ответил 403"}},
        {item("A", LessonUpload::NotALesson{"music"}), M::NotALesson{"music"}},
        {item("A", LessonUpload::NotALesson{}), M::NotALesson{std::nullopt}},
    };
    for (const auto& c : cases) {
        auto m = feed({M::Polled{status("idle")}, M::UploadsChanged{{c.upload}}});
        EXPECT_EQ(m.phase(), c.shown);
    }
}

TEST(LessonMachine, CommandsAllowedByState) {
    struct Case {
        std::string name;
        LessonMachine machine;
        bool isRecording, canStart, canStop, canPause, canResume;
    };
    // A pending pause blocks every command. An unreachable recorder turns off isRecording even
    // though the last status showed a recording. An unknown state allows a start, as idle does.
    const std::vector<Case> cases = {
        {"new", LessonMachine(), false, false, false, false, false},
        {"idle", feed({M::Polled{status("idle")}}), false, true, false, false, false},
        {"unknown state", feed({M::Polled{status("stalled")}}), false, true, false, false, false},
        {"recording", feed({M::Polled{status("recording", "A")}}), true, false, true, true, false},
        {"paused", feed({M::Polled{status("paused", "A")}}), true, false, true, false, true},
        {"recording, pausing", feed({M::Polled{status("recording", "A")}, M::PauseRequested{}}), true, false,
         false, false, false},
        {"idle, starting", feed({M::Polled{status("idle")}, M::StartRequested{}}), false, false, false, false,
         false},
        {"unreachable", feed({M::Polled{status("recording", "A")}, M::Unreachable{"x"}}), false, false, false,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.machine.isRecording(), c.isRecording);
        EXPECT_EQ(c.machine.canStart(), c.canStart);
        EXPECT_EQ(c.machine.canStop(), c.canStop);
        EXPECT_EQ(c.machine.canPause(), c.canPause);
        EXPECT_EQ(c.machine.canResume(), c.canResume);
    }
}

TEST(LessonMachine, ActionErrorsStayUntilTheNextStartOrStopOrADismissal) {
    // Each kind of failure is checked the same way. The pause requested first shows that a failure
    // also clears the pending command.
    for (const M::Event& failure :
         {M::Event(M::StartFailed{"e"}), M::Event(M::StopFailed{"e"}), M::Event(M::PauseResumeFailed{"e"})}) {
        auto m = feed({M::Polled{status("recording", "A")}, M::PauseRequested{}, failure});
        EXPECT_EQ(m.pending, Pending::none);
        EXPECT_EQ(m.actionError, "e");
        // Neither pause nor resume requests, nor their completion, clear the action error.
        m.handle(M::PauseRequested{});
        m.handle(M::ResumeRequested{});
        m.handle(M::PauseResumeDone{});
        EXPECT_EQ(m.actionError, "e");
        // Copies of the machine show that a start request or a stop request each clear the error,
        // apart from the dismissal below.
        auto started = m;
        started.handle(M::StartRequested{});
        EXPECT_EQ(started.actionError, std::nullopt);
        auto stopped = m;
        stopped.handle(M::StopRequested{});
        EXPECT_EQ(stopped.actionError, std::nullopt);
        m.handle(M::DismissError{});
        EXPECT_EQ(m.actionError, std::nullopt);
    }
}

// After an outage the machine keeps following the same recording and upload.
TEST(LessonMachine, AnUnreachableRecorderKeepsWhatItFollows) {
    auto m =
        feed({M::Polled{status("recording", "A", 2)}, M::UploadsChanged{{item("A", LessonUpload::Waiting{})}},
              M::Unreachable{"no answer from the recorder"}});
    EXPECT_EQ(m.currentRecordingID, "A");
    EXPECT_EQ(m.upload, item("A", LessonUpload::Waiting{}));
    // The chunk count is kept too: the same count after the outage does not kick.
    EXPECT_EQ(m.handle(M::Polled{status("recording", "A", 2)}), none);
}
