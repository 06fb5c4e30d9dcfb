/*
 * Builds the stack of question cards about a call (not a lesson, a new call, starting or stopping
 * a recording) and fills them from an OpenQuestions snapshot. The constructor makes all four cards
 * once, wires each answer to one member of actions_, and hides them. apply() reveals a card only
 * while its question is open and updates its texts and countdowns. Countdowns start from wall
 * times that wallTimeOf() derives from the controller's steady timestamps.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/ProposalCards.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>

#include <functional>
#include <tuple>
#include <utility>

namespace morvaglint::app::ui {

namespace {

constexpr int cardsSpacing = 12;


// Each helper appends to the card, so the order of the calls in the constructor is the on-screen
// order inside a card.
TextLabel* title(Card* card, const QString& text) {
    auto* label = new TextLabel(text, Fonts::text(14, Weight::semibold), Theme::ink, card);
    card->addWidget(label);
    return label;
}

TextLabel* explanation(Card* card) {
    auto* label = new TextLabel(QString(), Fonts::text(12), Theme::mut, card);
    card->addWidget(label);
    return label;
}

CountdownText* countdown(Card* card, const Clock& clock) {
    auto* line = wrappingCountdown(clock, card);
    card->addWidget(line);
    return line;
}

// The card is the connection's context object, so the connection ends when the card is destroyed.
StyledButton* button(Card* card, QBoxLayout* row, StyledButton::Style style, const QString& text,
                     std::function<void()> action) {
    auto* made = new StyledButton(style, text, card);
    row->addWidget(made);
    QObject::connect(made, &QAbstractButton::clicked, card, std::move(action));
    return made;
}

// The row of a card's two answers: the primary one, then the secondary one.
std::pair<StyledButton*, StyledButton*> answers(Card* card, const QString& primary, std::function<void()> onPrimary,
                                                const QString& secondary, std::function<void()> onSecondary) {
    // Both buttons share one new row, added to the card's content after everything added so far.
    auto* buttons = row();
    auto* first = button(card, buttons, StyledButton::Style::primary, primary, std::move(onPrimary));
    auto* second = button(card, buttons, StyledButton::Style::secondary, secondary, std::move(onSecondary));
    card->content()->addLayout(buttons);
    return {first, second};
}

} // namespace

// Height-for-width lets the layout give a wrapped countdown the height its text needs at the
// column's width.
CountdownText* wrappingCountdown(const Clock& clock, QWidget* parent) {
    auto* line = new CountdownText({}, clock, parent);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    line->setSizePolicy(policy);
    return line;
}

// Converts a steady timestamp to wall time by subtracting its age from now. For example, uptime
// 500 s, at 470 s and now 12:00:30 give 12:00:00. An empty at gives an empty result, and the age
// is cast to the wall clock's duration type.
std::optional<WallTime> wallTimeOf(const Clock& clock, std::optional<SteadyTime> at) {
    if (!at) return std::nullopt;
    return clock.now() - std::chrono::duration_cast<WallTime::duration>(clock.uptime() - *at);
}

// The title depends only on whether an automatic stop is scheduled.
QString ProposalCards::notLessonTitle(const NotLessonAlert& alert) {
    return alert.autoStopAt ? QStringLiteral("Похоже, это не урок") : QStringLiteral("Это точно урок?");
}

// Without a reason, a fixed sentence is returned. With a reason, it follows a colon after passing
// through withFirstLower, and a period ends the sentence.
std::string ProposalCards::notLessonExplanation(const std::optional<std::string>& reason) {
    if (!reason) return "По первым минутам не похоже на урок языка.";
    return "По первым минутам: " + withFirstLower(*reason) + ".";
}

ProposalCards::ProposalCards(const ViewActions& actions, const Clock& clock, QWidget* parent)
    : QWidget(parent), actions_(actions), clock_(clock) {
    auto* stack = column(cardsSpacing);
    setLayout(stack);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    using Style = StyledButton::Style;

    {
        // The title stays empty here; apply() sets it because it depends on the alert.
        Card* card = notLesson_.card = new Card(this);
        notLesson_.title = title(card, QString());
        notLesson_.explanation = explanation(card);
        notLesson_.countdown = countdown(card, clock_);
        auto* buttons = row();
        notLesson_.isLesson = button(card, buttons, Style::primary, QStringLiteral("Это урок"),
                                     [this] { actions_.answers.notLessonIsLesson(); });
        card->content()->addLayout(buttons);
        // Only the confirmed signal reaches the action, after the discardQuestion confirmation.
        notLesson_.discard = new DiscardButton(QStringLiteral("Остановить и удалить"), userText(discardQuestion), card);
        card->addWidget(notLesson_.discard);
        QObject::connect(notLesson_.discard, &DiscardButton::confirmed, this, [this] { actions_.answers.notLessonDiscard(); });
    }
    {
        Card* card = newCall_.card = new Card(this);
        title(card, QStringLiteral("Начался новый звонок"));
        newCall_.countdown = countdown(card, clock_);
        newCall_.question = explanation(card);
        std::tie(newCall_.accept, newCall_.keep) =
            answers(card, QStringLiteral("Новый урок"), [this] { actions_.answers.acceptNewCall(); },
                    QStringLiteral("Продолжить этот"), [this] { actions_.answers.keepThisCall(); });
    }
    {
        Card* card = start_.card = new Card(this);
        title(card, QStringLiteral("Это урок?"));
        start_.countdown = countdown(card, clock_);
        std::tie(start_.record, start_.decline) =
            answers(card, QStringLiteral("Записать"), [this] { actions_.answers.acceptProposal(); },
                    QStringLiteral("Не урок"), [this] { actions_.answers.declineProposal(); });
        start_.ignore = new StyledButton(Style::link, QString(), card);
        card->addWidget(start_.ignore);
        QObject::connect(start_.ignore, &QAbstractButton::clicked, this, [this] { actions_.answers.declineAndIgnore(); });
    }
    {
        Card* card = stop_.card = new Card(this);
        title(card, QStringLiteral("Звонок закончился?"));
        stop_.countdown = countdown(card, clock_);
        // Finishing passes the sessionEnded reason to stopLesson, while the discard below passes
        // no reason.
        std::tie(stop_.finish, stop_.keep) =
            answers(card, QStringLiteral("Закончить"), [this] { actions_.lesson.stopLesson(std::string(RecorderEndedBy::sessionEnded)); },
                    QStringLiteral("Продолжить"), [this] { actions_.answers.keepRecording(); });
        stop_.discard = new DiscardButton(QStringLiteral("Отменить и не сохранять"), userText(discardQuestion), card);
        card->addWidget(stop_.discard);
        QObject::connect(stop_.discard, &DiscardButton::confirmed, this, [this] { actions_.lesson.discardLesson(std::nullopt); });
    }
    // Adding the cards in this order fixes their vertical order; all start hidden until apply()
    // reveals them.
    for (Card* card : {notLesson_.card, newCall_.card, start_.card, stop_.card}) {
        stack->addWidget(card);
        card->hide();
    }
}

// Copies every open question and its timing from the controller. The stop countdown comes from the
// detector rather than from a controller method.
OpenQuestions OpenQuestions::of(const AppController& controller) {
    return OpenQuestions{
        .notLesson = controller.notLesson(),
        .newCall = controller.newCallProposal(),
        .newCallAt = controller.newCallProposalAt(),
        .newCallCountdown = controller.newCallCountdown(),
        .start = controller.startProposal(),
        .startAt = controller.startProposalAt(),
        .startCountdown = controller.startCountdown(),
        .stop = controller.stopProposal(),
        .stopAt = controller.stopProposalAt(),
        .stopCountdown = controller.detector().stopCountdown,
        .autoRecording = controller.autoRecording(),
    };
}

void ProposalCards::apply(const OpenQuestions& questions) {
    const auto& alert = questions.notLesson;
    // The discard button is reset whenever reveal() returns true for this card.
    if (reveal(notLesson_.card, bool(alert))) notLesson_.discard->reset();
    if (alert) {
        notLesson_.title->setShownText(notLessonTitle(*alert));
        notLesson_.explanation->setShownText(qs(notLessonExplanation(alert->reason)));
        notLesson_.countdown->setVisible(bool(alert->autoStopAt));
        // The countdown runs from shownAt to autoStopAt: shown at 100 s with a stop at 160 s, it
        // counts 60 seconds, starting at the wall time of shownAt.
        if (alert->autoStopAt)
            notLesson_.countdown->setCountdown({"Остановлю запись", wallTimeOf(clock_, alert->shownAt),
                                                Seconds(*alert->autoStopAt - alert->shownAt).count(),
                                                " — она сохранится, решите потом."});
    }

    const auto& newCall = questions.newCall;
    reveal(newCall_.card, bool(newCall));
    if (newCall) {
        // With a countdown, the card shows the timed line; otherwise it shows the plain question.
        // Exactly one of the two is visible.
        auto seconds = questions.newCallCountdown;
        newCall_.countdown->setVisible(bool(seconds));
        newCall_.question->setVisible(!seconds);
        if (seconds)
            newCall_.countdown->setCountdown({*newCall + " снова взял микрофон. Начну новый урок",
                                              wallTimeOf(clock_, questions.newCallAt), seconds->count(),
                                              ", если не нажать «Продолжить этот»."});
        else
            newCall_.question->setShownText(qs(*newCall + " снова взял микрофон после перерыва. Это новый урок?"));
    }

    const auto& start = questions.start;
    reveal(start_.card, bool(start));
    if (start) {
        // startCountdown is not optional, so an open start question always shows a countdown.
        start_.countdown->setCountdown({*start + " взял микрофон. Запись начнётся",
                                        wallTimeOf(clock_, questions.startAt), questions.startCountdown.count(),
                                        ", если не нажать «Не урок»."});
        start_.ignore->setText(qs("Не урок · не спрашивать для " + *start));
        // The link's text changed, so its size hint is refreshed for the layout.
        start_.ignore->updateGeometry();
    }

    const auto& stop = questions.stop;
    // The same reset rule as the not-a-lesson card applies to this discard button.
    if (reveal(stop_.card, bool(stop))) stop_.discard->reset();
    if (stop)
        stop_.countdown->setCountdown({*stop + " отпустил микрофон. Закончу запись",
                                       wallTimeOf(clock_, questions.stopAt),
                                       questions.stopCountdown.count(), ", если не нажать «Продолжить»."});
    // One relayout, after all four cards have changed visibility.
    relayout(this);
}

} // namespace morvaglint::app::ui
