#pragma once
// The content of the floating banner: the one most urgent question of call detection or of the service's
// lesson check, as a card 380 wide at the top of a transparent 396 x 250 area, with the same answers as
// the popover's cards. The countdowns only show the time left: what happens at zero is the controller's.
// Main thread.
#include "app/ui/views/Controls.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverParts.h"
#include "app/ui/views/ProposalCards.h"

#include <QWidget>

#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::app::ui {

class BannerView : public QWidget {
public:
    // The cards in priority order; their raw values are the names.
    enum class Kind { notLesson, newCall, stopCall, startCall, autoRecording };

    static constexpr int width = 396, height = 250;
    static constexpr int cardWidth = 380, cardTop = 2;

    static std::string_view rawValue(Kind kind);
    // Exactly the five names; anything else is none.
    static std::optional<Kind> parse(std::string_view text);
    // The card that is due: the first question that is open, in priority order; the automatic-recording
    // notice only until the user has said it is a lesson.
    static std::optional<Kind> kindFor(const OpenQuestions& questions);

    // `clock` must read the controller's time: the questions are dated on its steady clock.
    BannerView(const ViewActions& actions, const Clock& clock = CountdownText::systemClock(), QWidget* parent = nullptr);

    // Shows the card that is due now; the host calls it after every change of the controller.
    void apply(const OpenQuestions& questions);

    QSize sizeHint() const override { return {width, height}; }

    std::optional<Kind> shown() const { return shown_; }
    bool confirming() const { return confirming_; }
    // Where the card is drawn, in the view's coordinates; the rest of the view is transparent.
    QRect cardRect() const;

    // The parts a test presses and reads.
    struct Heading {
        SymbolView* symbol;
        TextLabel* title;
    };
    struct Confirm {
        QWidget* box;
        StyledButton* remove; // «Удалить»
        StyledButton* no;
    };
    struct NotLesson {
        QWidget* page;
        Heading heading;
        TextLabel* explanation;
        CountdownText* countdown;
        QWidget* answers;
        StyledButton* stopAndDelete;
        StyledButton* isLesson;
        Confirm confirm;
    };
    struct NewCall {
        QWidget* page;
        Heading heading;
        TextLabel* question;
        CountdownText* countdown;
        StyledButton* accept;
        StyledButton* keep;
    };
    struct StopCall {
        QWidget* page;
        Heading heading;
        TextLabel* released;
        CountdownText* countdown;
        StyledButton* finish;
        StyledButton* keep;
    };
    struct StartCall {
        QWidget* page;
        Heading heading;
        CountdownText* countdown;
        StyledButton* record;
        StyledButton* decline;
        StyledButton* ignore;
    };
    struct AutoRecording {
        QWidget* page;
        Dot* dot;
        TextLabel* title;
        ElapsedLabel* line;
        QWidget* answers;
        StyledButton* cancel;
        StyledButton* keep;
        Confirm confirm;
    };
    const NotLesson& notLesson() const { return notLesson_; }
    const NewCall& newCall() const { return newCall_; }
    const StopCall& stopCall() const { return stopCall_; }
    const StartCall& startCall() const { return startCall_; }
    const AutoRecording& autoRecording() const { return autoRecording_; }

private:
    class Chrome;

    void setConfirming(bool confirming);
    void refreshElapsed();
    // Fits the card to its content's height for the current card.
    void fitCard();

    ViewActions actions_;
    const Clock& clock_;
    Chrome* card_;
    NotLesson notLesson_;
    NewCall newCall_;
    StopCall stopCall_;
    StartCall startCall_;
    AutoRecording autoRecording_;
    std::optional<Kind> shown_;
    std::optional<::morvaglint::app::AutoRecording> recording_; // what the elapsed line counts from
    // The delete confirmation, and the card it was opened for: a confirmation never outlives its card,
    // so one opened for one recording never greets another.
    bool confirming_ = false;
    std::string confirmingFor_;
    std::string subject_; // the card shown now and what it is about
};

} // namespace morvaglint::app::ui
