#pragma once
// The recording card: a running or paused recording with its time, one level meter per track and their
// warnings, pause, resume, stop and discard, the notice of an automatic start and the chunks in the
// cloud. Main thread.
#include "app/kit/lesson/LessonMachine.h"
#include "app/kit/ControllerRecords.h"
#include "app/kit/upload/UploadItem.h"
#include "app/ui/views/Controls.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverParts.h"

#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app {
class AppController;
}

namespace morvaglint::app::ui {

// The queue's item of the recording the lesson state follows, when the queue has it.
const UploadItem* followedUpload(const LessonMachine& machine, const std::vector<UploadItem>& uploads);

class RecordingCard : public Card {
public:
    struct Warning {
        std::string text;
        Theme::Color color;
    };
    struct Reading {
        double db;
        bool ok;
        bool operator==(const Reading&) const = default;
    };

    // What the card shows besides the time and whether it is paused, which its phase gives.
    struct Model {
        std::optional<RecorderStatus> recorder;
        std::optional<AutoRecording> automatic;
        std::string role;
        bool canStop = false;
        bool canPause = false;
        bool canResume = false;
        std::optional<UploadItem> upload; // the followed one
        bool linked = false;
        static Model of(const AppController& controller);
        static Model of(const LessonMachine& machine, const std::vector<UploadItem>& uploads, const LinkState& link,
                        std::optional<AutoRecording> automatic, std::string role);
    };

    explicit RecordingCard(const ViewActions& actions, QWidget* parent = nullptr);

    void apply(const Model& model, double elapsed, bool paused);
    // Back to the discard button, without acting (the card has just been shown).
    void reset() { discard_->reset(); }

    // The text of a track that stopped writing; `mic` for the microphone track.
    static std::string trackProblem(const RecorderStatus::Track& track, bool mic);
    static Reading reading(const RecorderStatus::Track* track, bool paused);
    static std::optional<Warning> micWarning(const RecorderStatus::Track* track, bool paused);
    static std::optional<Warning> callWarning(const RecorderStatus::Track* track, bool paused);
    static std::optional<std::string> chunkLine(const UploadItem* item, bool linked);

    TextLabel* status() const { return status_; }
    TextLabel* role() const { return role_; }
    Dot* dot() const { return dot_; }
    ElapsedLabel* elapsed() const { return elapsed_; }
    LevelMeter* micMeter() const { return micMeter_; }
    LevelMeter* callMeter() const { return callMeter_; }
    TextLabel* micWarningLabel() const { return micWarning_; }
    TextLabel* callWarningLabel() const { return callWarning_; }
    TextLabel* pausedNoteLabel() const { return pausedNote_; }
    StyledButton* resumeButton() const { return resume_; }
    StyledButton* pauseButton() const { return pause_; }
    // "Стоп" as the secondary button (paused) and as the primary one (recording).
    StyledButton* stopSecondary() const { return stopSecondary_; }
    StyledButton* stopPrimary() const { return stopPrimary_; }
    DiscardButton* discard() const { return discard_; }
    TextLabel* autoNotice() const { return autoNotice_; }
    TextLabel* chunks() const { return chunks_; }

private:
    ViewActions actions_;
    std::optional<bool> shownPaused_;
    Dot* dot_;
    TextLabel* status_;
    TextLabel* role_;
    ElapsedLabel* elapsed_;
    TextLabel* pausedNote_;
    LevelMeter* micMeter_;
    TextLabel* micWarning_;
    LevelMeter* callMeter_;
    TextLabel* callWarning_;
    StyledButton* resume_;
    StyledButton* stopSecondary_;
    StyledButton* pause_;
    StyledButton* stopPrimary_;
    DiscardButton* discard_;
    TextLabel* autoNotice_;
    TextLabel* chunks_;
};

} // namespace morvaglint::app::ui
