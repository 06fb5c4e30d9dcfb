#pragma once
// The lesson area of the popover: one card for the current phase of the lesson (a busy line, the
// recorder problem, the start card, the recording card), or the card of the finished lesson followed by
// a compact start card for the next one. Main thread.
#include "app/kit/lesson/LessonMachine.h"
#include "app/kit/upload/UploadItem.h"
#include "app/ui/views/Controls.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverParts.h"
#include "app/ui/views/RecordingCard.h"
#include "app/ui/views/StartCard.h"

#include <QTimeZone>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app {
class AppController;
}

namespace morvaglint::app::ui {

class LessonCard : public QWidget {
public:
    // The cards the area can show, in the order they stand.
    enum class Shown {
        status,
        recorderDown,
        start,
        recording,
        uploading,
        processing,
        ready,
        failed,
        discarded,
        notALesson,
        nextStart,
    };

    // What the area shows: the lesson's phase, the recording it follows and the cards within it.
    struct Model {
        LessonMachine::Phase phase = LessonMachine::Idle{};
        std::optional<std::string> recordingID;
        std::optional<UploadItem> upload; // the queue's item of that recording, when it has one
        RecordingCard::Model recording;
        StartCard::Model start;
        static Model of(const AppController& controller);
        static Model of(const LessonMachine& machine, const std::vector<UploadItem>& uploads, const LinkState& link,
                        const std::optional<AutoRecording>& automatic, const std::string& role,
                        const std::string& language);
    };

    explicit LessonCard(const ViewActions& actions, QWidget* parent = nullptr);

    void apply(const Model& model);

    // "Урок <d MMMM, HH:mm> · <N> мин" in `zone`; without a start time "урок" stands for the date,
    // without a length (or one too large to count) there is no minutes part.
    static std::string lessonTitle(const UploadItem& item, const QTimeZone& zone = QTimeZone::systemTimeZone());
    // The failure for which the service can process the recording with the chunks it has.
    static bool offersProcessIncomplete(const std::string& failure);

    std::vector<Shown> shown() const;

    TextLabel* statusText() const { return statusText_; }
    TextLabel* downMessage() const { return downMessage_; }
    StartCard* startCard() const { return start_; }
    RecordingCard* recordingCard() const { return recording_; }
    StartCard* nextStartCard() const { return nextStart_; }
    TextLabel* uploadProgress() const { return uploadProgress_; }
    ProgressBar* uploadBar() const { return uploadBar_; }
    TextLabel* uploadNote() const { return uploadNote_; }
    StyledButton* openLesson() const { return openLesson_; }
    TextLabel* failure() const { return failure_; }
    StyledButton* retry() const { return retry_; }
    StyledButton* processAsIs() const { return processAsIs_; }
    TextLabel* discardedNote() const { return discardedNote_; }
    TextLabel* notALessonText() const { return notALessonText_; }
    StyledButton* confirmLesson() const { return confirm_; }
    // The discard button of a finished card: uploading, processing or not a lesson.
    DiscardButton* discardOf(Shown card) const;
    // The title line of a finished card (none for the discarded card).
    TextLabel* titleOf(Shown card) const;

private:
    struct Finished {
        Card* card = nullptr;
        TextLabel* title = nullptr;
        DiscardButton* discard = nullptr;
    };

    Finished makeFinished(Shown kind, bool titled, bool discards);
    QWidget* cardOf(Shown kind) const;

    ViewActions actions_;
    std::optional<std::string> recordingID_;
    std::optional<std::string> lessonURL_;

    Card* status_;
    TextLabel* statusText_;
    Card* down_;
    TextLabel* downMessage_;
    StartCard* start_;
    RecordingCard* recording_;
    std::map<Shown, Finished> finished_;
    StartCard* nextStart_;

    TextLabel* uploadProgress_;
    ProgressBar* uploadBar_;
    TextLabel* uploadNote_;
    StyledButton* openLesson_;
    TextLabel* failure_;
    StyledButton* retry_;
    StyledButton* processAsIs_;
    TextLabel* discardedNote_;
    TextLabel* notALessonText_;
    StyledButton* confirm_;
};

} // namespace morvaglint::app::ui
