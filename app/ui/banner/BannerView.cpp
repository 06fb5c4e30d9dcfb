/*
 * Builds the banner's card and fills it from the controller's open questions. The card holds five
 * pages, one per kind of question. apply picks the due kind by a fixed priority, fills that page's
 * texts and countdown, and shows only that page. It also builds a subject string naming what is
 * being asked, so that an open delete confirmation lasts over refreshes of the same question but
 * closes when the question changes. fitCard then sizes the card to the visible content, and a
 * shared ticker keeps the auto-recording elapsed time current.
 */
#include "app/ui/banner/BannerView.h"

#include "app/ui/views/ProposalCards.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <utility>

namespace morvaglint::app::ui {

namespace {

constexpr int cardSpacing = 8;
constexpr int cardPadding = 12;
constexpr double strokeOpacity = 0.85;
constexpr double strokeWidth = 1.2;
constexpr int headingSpacing = 10;
constexpr int titleSpacing = 2;
constexpr int symbolSize = 22;
constexpr int dotSize = 12;
constexpr int dotTop = 4;

// rawValue and parse rely on position i holding the name of the Kind whose value is i, so this
// order has to follow the enumeration's order.
constexpr std::array<std::string_view, 5> kindNames = {"notLesson", "newCall", "stopCall", "startCall",
                                                       "autoRecording"};


// Each page is a vertical stack spaced cardSpacing apart; add and the layouts below depend on its
// layout being a box layout.
QWidget* page(QWidget* parent) {
    auto* made = new QWidget(parent);
    made->setLayout(column(cardSpacing));
    return made;
}

// Works only on widgets whose layout is a QBoxLayout, as those made by page, heading and buttonRow
// are; the cast is not checked.
void add(QWidget* into, QWidget* widget) { static_cast<QBoxLayout*>(into->layout())->addWidget(widget); }

// Starts empty; apply sets the text once the question is known.
TextLabel* small(QWidget* parent) { return new TextLabel(QString(), Fonts::text(12), Theme::mut, parent); }

// The symbol in its colour beside the title and, under the title, `content`.
BannerView::Heading heading(QWidget* into, const char* symbol, const QString& title, QWidget* content) {
    auto* box = new QWidget(into);
    auto* line = row(headingSpacing);
    line->setAlignment(Qt::AlignTop);
    box->setLayout(line);
    auto* image = new SymbolView(symbol, symbolSize, Theme::amber, box);
    line->addWidget(image, 0, Qt::AlignTop);
    auto* texts = column(titleSpacing);
    auto* titleLabel = new TextLabel(title, Fonts::text(14, Weight::semibold), Theme::ink, box);
    texts->addWidget(titleLabel);
    // The content is moved into the heading's box so that it sits under the title in the same
    // column; the returned title label lets apply change a title later, as the not-lesson page
    // does.
    content->setParent(box);
    texts->addWidget(content);
    line->addLayout(texts, 1);
    add(into, box);
    return {image, titleLabel};
}

StyledButton* button(QWidget* parent, QBoxLayout* into, StyledButton::Style style, const QString& text,
                     std::function<void()> action, std::string symbol = {}) {
    // The click is connected with `parent` as context, so the action is no longer called once that
    // widget is destroyed.
    auto* made = new StyledButton(style, text, parent, std::move(symbol));
    into->addWidget(made);
    QObject::connect(made, &QAbstractButton::clicked, parent, std::move(action));
    return made;
}

// A row of buttons in its own box, so that it can be swapped for the delete confirmation.
QWidget* buttonRow(QWidget* into, QBoxLayout*& layout) {
    // `layout` is an out parameter: the caller's `line` is reassigned on each call, so buttons
    // added after a call land in that newest row.
    auto* box = new QWidget(into);
    layout = row();
    layout->setAlignment(Qt::AlignVCenter);
    box->setLayout(layout);
    add(into, box);
    return box;
}

} // namespace

// The card: a rounded surface with a dark hairline, as high as its content.
class BannerView::Chrome : public QWidget {
public:
    explicit Chrome(QWidget* parent) : QWidget(parent) {
        auto* stack = column(cardSpacing);
        // The padding keeps the page contents clear of the rounded edge and hairline drawn in
        // paintEvent.
        stack->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
        setLayout(stack);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half the stroke width keeps the whole hairline inside the widget: with a 1.2 stroke the
        // path is inset by 0.6 on each side.
        const double inset = strokeWidth / 2;
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), Theme::cardRadius, Theme::cardRadius);
        painter.fillPath(shape, Theme::surface.on(this));
        QColor stroke = Theme::ink.on(this);
        stroke.setAlphaF(strokeOpacity);
        painter.strokePath(shape, QPen(stroke, strokeWidth));
    }
};

std::string_view BannerView::rawValue(Kind kind) { return kindNames[size_t(kind)]; }

// The inverse of rawValue: "stopCall" is found at index 2 and yields the Kind with value 2; any
// other text yields none.
std::optional<BannerView::Kind> BannerView::parse(std::string_view text) {
    auto found = std::find(kindNames.begin(), kindNames.end(), text);
    if (found == kindNames.end()) return std::nullopt;
    return Kind(found - kindNames.begin());
}

// Questions are checked in a fixed priority, so only the first present one is shown. If both stop
// and start are set, the result is stopCall; an auto-recording whose banner was dismissed yields
// none.
std::optional<BannerView::Kind> BannerView::kindFor(const OpenQuestions& questions) {
    if (questions.notLesson) return Kind::notLesson;
    if (questions.newCall) return Kind::newCall;
    if (questions.stop) return Kind::stopCall;
    if (questions.start) return Kind::startCall;
    if (const auto& recording = questions.autoRecording; recording && !recording->bannerDismissed)
        return Kind::autoRecording;
    return std::nullopt;
}

BannerView::BannerView(const ViewActions& actions, const Clock& clock, QWidget* parent)
    : QWidget(parent), actions_(actions), clock_(clock) {
    setFixedSize(width, height);
    // The area outside the card stays see-through; the card alone draws a surface.
    setAttribute(Qt::WA_TranslucentBackground);
    card_ = new Chrome(this);
    using Style = StyledButton::Style;
    const QString question = userText(ProposalCards::discardQuestion);

    // The confirmation that replaces a delete button's row until «Удалить» or «Нет».
    auto confirmBox = [this, &question](QWidget* into, std::function<void()> remove) {
        Confirm made;
        made.box = new QWidget(into);
        auto* stack = column(cardSpacing);
        made.box->setLayout(stack);
        stack->addWidget(new TextLabel(question, Fonts::text(12, Weight::medium), Theme::err, made.box));
        auto* answers = row();
        made.remove = button(made.box, answers, Style::danger, QStringLiteral("Удалить"),
                             [this, remove = std::move(remove)] {
                                 setConfirming(false);
                                 remove();
                             });
        made.remove->setFilled(true);
        made.no = button(made.box, answers, Style::secondary, QStringLiteral("Нет"), [this] { setConfirming(false); });
        stack->addLayout(answers);
        add(into, made.box);
        return made;
    };
    // Shared by every page: each buttonRow call points it at that page's new row.
    QBoxLayout* line = nullptr;

    {
        NotLesson& c = notLesson_;
        c.page = page(card_);
        c.explanation = small(c.page);
        // The title is left empty here; apply sets it from the alert.
        c.heading = heading(c.page, "exclamationmark.bubble.fill", QString(), c.explanation);
        c.countdown = wrappingCountdown(clock_, c.page);
        add(c.page, c.countdown);
        c.answers = buttonRow(c.page, line);
        c.stopAndDelete = button(c.page, line, Style::danger, QStringLiteral("Остановить и удалить"),
                                 [this] { setConfirming(true); }, "trash");
        c.isLesson = button(c.page, line, Style::primary, QStringLiteral("Это урок"),
                            [this] { actions_.answers.notLessonIsLesson(); });
        c.confirm = confirmBox(c.page, [this] { actions_.answers.notLessonDiscard(); });
    }
    {
        NewCall& c = newCall_;
        c.page = page(card_);
        c.question = small(c.page);
        c.heading = heading(c.page, "phone.arrow.up.right.fill", QStringLiteral("Начался новый звонок"), c.question);
        c.countdown = wrappingCountdown(clock_, c.page);
        add(c.page, c.countdown);
        buttonRow(c.page, line);
        c.accept = button(c.page, line, Style::primary, QStringLiteral("Новый урок"), [this] { actions_.answers.acceptNewCall(); });
        c.keep = button(c.page, line, Style::secondary, QStringLiteral("Продолжить этот"),
                        [this] { actions_.answers.keepThisCall(); });
    }
    {
        StopCall& c = stopCall_;
        c.page = page(card_);
        c.released = small(c.page);
        c.heading = heading(c.page, "phone.down.fill", QStringLiteral("Звонок закончился?"), c.released);
        c.countdown = wrappingCountdown(clock_, c.page);
        add(c.page, c.countdown);
        buttonRow(c.page, line);
        c.finish = button(c.page, line, Style::primary, QStringLiteral("Закончить"),
                          [this] { actions_.lesson.stopLesson(std::string(RecorderEndedBy::sessionEnded)); });
        c.keep = button(c.page, line, Style::secondary, QStringLiteral("Продолжить"), [this] { actions_.answers.keepRecording(); });
    }
    {
        StartCall& c = startCall_;
        c.page = page(card_);
        c.countdown = wrappingCountdown(clock_, c.page);
        // Here the countdown is the heading's content, in the place where other pages put their
        // explanation.
        c.heading = heading(c.page, "waveform.circle.fill", QStringLiteral("Это урок?"), c.countdown);
        buttonRow(c.page, line);
        c.record = button(c.page, line, Style::primary, QStringLiteral("Записать"), [this] { actions_.answers.acceptProposal(); });
        c.decline = button(c.page, line, Style::secondary, QStringLiteral("Не урок"), [this] { actions_.answers.declineProposal(); });
        // A link-style button outside the button row, aligned left; its text names the app and is
        // set in apply.
        c.ignore = new StyledButton(Style::link, QString(), c.page);
        static_cast<QBoxLayout*>(c.page->layout())->addWidget(c.ignore, 0, Qt::AlignLeft);
        QObject::connect(c.ignore, &QAbstractButton::clicked, this, [this] { actions_.answers.declineAndIgnore(); });
    }
    {
        AutoRecording& c = autoRecording_;
        c.page = page(card_);
        auto* top = new QWidget(c.page);
        auto* topLine = row(headingSpacing);
        top->setLayout(topLine);
        auto* dotBox = new QWidget(top);
        auto* dotColumn = column(0);
        // The top margin lowers the dot so that it lines up with the title's text rather than the
        // box's top.
        dotColumn->setContentsMargins(0, dotTop, 0, 0);
        dotBox->setLayout(dotColumn);
        c.dot = new Dot(dotSize, Theme::rec, dotBox);
        dotColumn->addWidget(c.dot);
        topLine->addWidget(dotBox, 0, Qt::AlignTop);
        auto* texts = column(titleSpacing);
        c.title = new TextLabel(QStringLiteral("Записываю урок"), Fonts::text(14, Weight::semibold), Theme::ink, top);
        texts->addWidget(c.title);
        c.line = new ElapsedLabel(Fonts::text(12), Theme::mut, top);
        texts->addWidget(c.line);
        topLine->addLayout(texts, 1);
        add(c.page, top);
        c.answers = buttonRow(c.page, line);
        c.cancel = button(c.page, line, Style::danger, QStringLiteral("Отменить"), [this] { setConfirming(true); }, "trash");
        c.keep = button(c.page, line, Style::secondary, QStringLiteral("Это урок, оставить"),
                        [this] { actions_.answers.keepAutoRecording(); });
        c.confirm = confirmBox(c.page, [this] { actions_.lesson.discardLesson(std::nullopt); });
    }
    // Every page starts hidden in the card's stack; apply shows at most one.
    for (QWidget* each : {notLesson_.page, newCall_.page, stopCall_.page, startCall_.page, autoRecording_.page}) {
        static_cast<QBoxLayout*>(card_->layout())->addWidget(each);
        each->hide();
    }
    // Ticks do nothing unless an auto-recording is shown, because refreshElapsed returns when
    // recording_ is empty.
    connect(&Ticker::shared(), &Ticker::tick, this, [this] { refreshElapsed(); });
    // Hides both confirmation boxes, shows their button rows, and fits the card.
    setConfirming(false);
    fitCard();
}

QRect BannerView::cardRect() const { return card_->geometry(); }

void BannerView::setConfirming(bool confirming) {
    confirming_ = confirming;
    // Remembers which question the confirmation was opened for, so apply can tell whether it still
    // applies.
    if (confirming) confirmingFor_ = subject_;
    // Only the not-lesson and auto-recording pages have a delete confirmation; the other pages
    // have none to switch.
    for (auto [answers, confirm] : {std::pair{notLesson_.answers, notLesson_.confirm.box},
                                    std::pair{autoRecording_.answers, autoRecording_.confirm.box}}) {
        answers->setVisible(!confirming);
        confirm->setVisible(confirming);
    }
    fitCard();
}

void BannerView::refreshElapsed() {
    if (!recording_) return;
    const double seconds = std::chrono::duration<double>(clock_.now() - recording_->startedAt).count();
    autoRecording_.line->setText(qs(recording_->appName + " · " + formatElapsed(seconds) + " · началось само"));
}

void BannerView::apply(const OpenQuestions& questions) {
    // recording_ is cleared on every apply, so the elapsed line stops updating as soon as another
    // page is shown.
    shown_ = kindFor(questions);
    recording_.reset();
    subject_.clear();
    // The subject is the kind's name followed by fields that identify the question; for a new call
    // from app "A" it is "newCall A".
    if (shown_) subject_ = std::string(rawValue(*shown_));

    if (shown_ == Kind::notLesson) {
        const NotLessonAlert& alert = *questions.notLesson;
        // Including the alert's shownAt makes a later alert for the same recording a different
        // subject, which closes any open confirmation.
        subject_ += " " + alert.recordingID + " " + std::to_string(alert.shownAt.time_since_epoch().count());
        notLesson_.heading.title->setShownText(ProposalCards::notLessonTitle(alert));
        notLesson_.explanation->setShownText(qs(ProposalCards::notLessonExplanation(alert.reason)));
        notLesson_.countdown->setVisible(bool(alert.autoStopAt));
        if (alert.autoStopAt)
            notLesson_.countdown->setCountdown({"Остановлю запись", wallTimeOf(clock_, alert.shownAt),
                                                Seconds(*alert.autoStopAt - alert.shownAt).count(),
                                                " — она сохранится, решите потом."});
    } else if (shown_ == Kind::newCall) {
        const std::string& app = *questions.newCall;
        subject_ += " " + app;
        newCall_.question->setShownText(qs(app + " снова взял микрофон после перерыва. Это новый урок?"));
        auto seconds = questions.newCallCountdown;
        newCall_.countdown->setVisible(bool(seconds));
        if (seconds)
            newCall_.countdown->setCountdown({"Начну новый урок", wallTimeOf(clock_, questions.newCallAt),
                                              seconds->count(), ", если не нажать «Продолжить этот»."});
    } else if (shown_ == Kind::stopCall) {
        const std::string& app = *questions.stop;
        subject_ += " " + app;
        stopCall_.released->setShownText(qs(app + " отпустил микрофон."));
        // Unlike the other pages, this countdown is always shown, because stopCountdown is not
        // optional.
        stopCall_.countdown->setCountdown({"Закончу запись", wallTimeOf(clock_, questions.stopAt),
                                           questions.stopCountdown.count(),
                                           ", если не нажать «Продолжить»."});
    } else if (shown_ == Kind::startCall) {
        const std::string& app = *questions.start;
        subject_ += " " + app;
        startCall_.countdown->setCountdown({app + " взял микрофон. Запишу", wallTimeOf(clock_, questions.startAt),
                                            questions.startCountdown.count(), ""});
        startCall_.ignore->setText(qs("Не урок · не спрашивать для " + app));
        // The new text changes the button's width hint, so the layout must recompute its geometry.
        startCall_.ignore->updateGeometry();
    } else if (shown_ == Kind::autoRecording) {
        recording_ = *questions.autoRecording;
        subject_ += " " + recording_->appName + " " + std::to_string(recording_->startedAt.time_since_epoch().count());
        refreshElapsed();
    }

    notLesson_.page->setVisible(shown_ == Kind::notLesson);
    newCall_.page->setVisible(shown_ == Kind::newCall);
    stopCall_.page->setVisible(shown_ == Kind::stopCall);
    startCall_.page->setVisible(shown_ == Kind::startCall);
    autoRecording_.page->setVisible(shown_ == Kind::autoRecording);
    // A confirmation survives only when the question is the same one; any other subject closes it.
    // setConfirming fits the card itself, so fitCard runs here only on the else branch.
    if (confirming_ && subject_ != confirmingFor_)
        setConfirming(false);
    else
        fitCard();
}

void BannerView::fitCard() {
    relayout(card_);
    QLayout* layout = card_->layout();
    layout->activate();
    // When wrapping labels make the height depend on the width, the height is asked for the fixed
    // card width. The result is capped so that the card ends inside the view.
    int cardHeight = layout->hasHeightForWidth() ? layout->totalHeightForWidth(cardWidth) : layout->sizeHint().height();
    cardHeight = std::min(cardHeight, height - cardTop);
    // The card is centred horizontally: x is (width − cardWidth) / 2, and it starts at cardTop.
    card_->setGeometry((width - cardWidth) / 2, cardTop, cardWidth, cardHeight);
}

} // namespace morvaglint::app::ui
