#pragma once
// The open questions of call detection and of the service's lesson check, one card each, in the order
// not-a-lesson, new call, start, stop; every present question shows at once. The countdowns only show
// the time left: what happens at zero is the controller's. Main thread.
#include "app/kit/ControllerRecords.h"
#include "app/kit/lesson/CallDetector.h"
#include "app/ui/views/Controls.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverParts.h"

#include <optional>
#include <string>

namespace morvaglint::app {
class AppController;
}

namespace morvaglint::app::ui {

// The open questions of call detection and of the service's lesson check, dated on the controller's
// steady clock, and the automatic recording the banner tells of.
struct OpenQuestions {
    std::optional<NotLessonAlert> notLesson;
    std::optional<std::string> newCall;
    std::optional<SteadyTime> newCallAt;
    std::optional<Seconds> newCallCountdown; // none: the question waits for an answer
    std::optional<std::string> start;
    std::optional<SteadyTime> startAt;
    Seconds startCountdown{};
    std::optional<std::string> stop;
    std::optional<SteadyTime> stopAt;
    Seconds stopCountdown{};
    std::optional<AutoRecording> autoRecording;
    static OpenQuestions of(const AppController& controller);
};

class ProposalCards : public QWidget {
public:
    // `clock` must read the controller's time: the questions are dated on its steady clock.
    ProposalCards(const ViewActions& actions, const Clock& clock, QWidget* parent = nullptr);

    void apply(const OpenQuestions& questions);

    // "По первым минутам: <reason, first letter lower-cased>." or the sentence for no reason.
    static std::string notLessonExplanation(const std::optional<std::string>& reason);
    // "Похоже, это не урок" when the recording will stop by itself, else "Это точно урок?".
    static QString notLessonTitle(const NotLessonAlert& alert);
    // The question before a recording is deleted.
    static constexpr std::string_view discardQuestion = linuxText::discardQuestion;

    struct NotLesson {
        Card* card;
        TextLabel* title;
        TextLabel* explanation;
        CountdownText* countdown;
        StyledButton* isLesson;
        DiscardButton* discard;
    };
    struct NewCall {
        Card* card;
        CountdownText* countdown;
        TextLabel* question;
        StyledButton* accept;
        StyledButton* keep;
    };
    struct Start {
        Card* card;
        CountdownText* countdown;
        StyledButton* record;
        StyledButton* decline;
        StyledButton* ignore;
    };
    struct Stop {
        Card* card;
        CountdownText* countdown;
        StyledButton* finish;
        StyledButton* keep;
        DiscardButton* discard;
    };
    const NotLesson& notLesson() const { return notLesson_; }
    const NewCall& newCall() const { return newCall_; }
    const Start& start() const { return start_; }
    const Stop& stop() const { return stop_; }

private:
    ViewActions actions_;
    const Clock& clock_;
    NotLesson notLesson_;
    NewCall newCall_;
    Start start_;
    Stop stop_;
};

// The wall time of a moment of the controller's steady clock, read on `clock`, the controller's.
std::optional<WallTime> wallTimeOf(const Clock& clock, std::optional<SteadyTime> at);

// A countdown line as wide as its column and as high as its wrapped lines need.
CountdownText* wrappingCountdown(const Clock& clock, QWidget* parent);

} // namespace morvaglint::app::ui
