/*
 * Builds the lesson area and switches it between its cards. The constructor creates every card
 * once, in the order of `Shown`, and hides them all. `apply` reads the model's phase through
 * `std::visit`, picks one main card, fills that card's texts and then reveals it and hides the
 * rest. The six finished cards live in `finished_`, each with an optional title line and discard
 * button, and whenever one of them is shown the compact next-lesson start card appears below it.
 * Buttons call `actions_` with the `recordingID_` that the last `apply` stored, so they always act
 * on the recording currently shown.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/LessonCard.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QLocale>

#include <cmath>
#include <type_traits>

namespace morvaglint::app::ui {

namespace {

// Vertical gap between the cards stacked in the area's column.
constexpr int areaSpacing = 12;

// Written by the upload queue when the service waits for chunks this computer no longer has.
constexpr std::string_view missingHereText = linuxText::missingHere;

// The confirmation question that every discard button on a finished card asks before it fires
// `confirmed`.
constexpr std::string_view finishedQuestion = linuxText::discardFinishedQuestion;


// Makes a label in the text face at `size` pixels. Every finished card uses it for its title,
// notes and progress lines.
TextLabel* text(QWidget* parent, const QString& text, int size, Theme::Color color, Weight weight = Weight::regular) {
    return new TextLabel(text, Fonts::text(size, weight), color, parent);
}

} // namespace

// Formats the start instant as milliseconds since the epoch in `zone`, using Russian month names.
// For example, with `durationS` of 2730 the minutes part is 2730 / 60 = 45.5, which `lround` turns
// into " · 46 мин". The check for a finite value under 1e15 keeps non-finite or huge lengths away
// from `lround`, so no minutes part is added for them.
std::string LessonCard::lessonTitle(const UploadItem& item, const QTimeZone& zone) {
    std::string title = "Урок ";
    if (item.startedAt) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(item.startedAt->time_since_epoch()).count();
        QDateTime start = QDateTime::fromMSecsSinceEpoch(qint64(ms), zone);
        title += QLocale(QLocale::Russian, QLocale::Russia).toString(start, QStringLiteral("d MMMM, HH:mm")).toStdString();
    } else {
        // With no start time, the word "урок" takes the place of the date after the prefix.
        title += "урок";
    }
    if (item.durationS && std::isfinite(*item.durationS) && std::abs(*item.durationS) < 1e15)
        title += " · " + std::to_string(std::lround(*item.durationS / 60)) + " мин";
    return title;
}

// A plain substring search: the queue's wording may appear anywhere in the failure text.
bool LessonCard::offersProcessIncomplete(const std::string& failure) {
    return failure.find(missingHereText) != std::string::npos;
}

// Creates a finished card with an empty title, which `apply` fills in, and an optional discard
// button. It stores the three pointers in `finished_` under `kind`, replacing any earlier entry,
// and returns a copy of them so the constructor can fill the card.
LessonCard::Finished LessonCard::makeFinished(Shown kind, bool titled, bool discards) {
    Finished finished;
    finished.card = new Card(this);
    if (titled) {
        finished.title = text(finished.card, QString(), 12, Theme::mut);
        finished.card->addWidget(finished.title);
    }
    if (discards) {
        // Added to the card by the caller, after the card's own rows.
        finished.discard = new DiscardButton(QStringLiteral("Отменить и не сохранять"),
                                             userText(finishedQuestion), finished.card);
        // The handler reads `recordingID_` at the moment of confirmation, so it discards whatever
        // recording the latest `apply` stored. With no recording stored, it does nothing.
        QObject::connect(finished.discard, &DiscardButton::confirmed, this, [this] {
            if (recordingID_) actions_.lesson.discardLesson(recordingID_);
        });
    }
    finished_[kind] = finished;
    return finished;
}

// Adds the cards to the column in the same order as the `Shown` values, because `shown()` reports
// cards by walking that enumeration.
LessonCard::LessonCard(const ViewActions& actions, QWidget* parent) : QWidget(parent), actions_(actions) {
    auto* area = column(areaSpacing);
    setLayout(area);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    status_ = new Card(this);
    // Spinner and status text sit on one row, and the stretch keeps them at the left edge.
    auto* busy = row(8);
    busy->addWidget(new Spinner(status_));
    statusText_ = new TextLabel(QString(), Fonts::text(13), Theme::ink, {.wraps = false}, status_);
    busy->addWidget(statusText_);
    busy->addStretch();
    status_->content()->addLayout(busy);
    area->addWidget(status_);

    down_ = new Card(this);
    down_->addWidget(new SymbolLabel("exclamationmark.triangle.fill", QStringLiteral("Рекордер не отвечает"),
                                     Fonts::text(14, Weight::semibold), Theme::err, down_));
    down_->addWidget(text(down_,
                          QStringLiteral("Запускаю его снова. Если это повторяется — «Проверка звука» или запасной "
                                         "путь из инструкции."),
                          12, Theme::mut));
    // The recorder's error text wraps to at most three lines under the fixed explanation.
    downMessage_ = new TextLabel(QString(), Fonts::text(11), Theme::mut, {.wraps = true, .maxLines = 3}, down_);
    down_->addWidget(downMessage_);
    area->addWidget(down_);

    start_ = new StartCard(actions_, QStringLiteral("Готов записать урок"), false, this);
    area->addWidget(start_);
    recording_ = new RecordingCard(actions_, this);
    area->addWidget(recording_);

    Finished uploading = makeFinished(Shown::uploading, true, true);
    uploadProgress_ = text(uploading.card, QString(), 13, Theme::ink, Weight::medium);
    uploadBar_ = new ProgressBar(uploading.card);
    uploadNote_ = text(uploading.card, QString(), 11, Theme::mut);
    // The discard button goes last, below the progress rows, because `makeFinished` leaves adding
    // it to the caller.
    for (QWidget* widget : {static_cast<QWidget*>(uploadProgress_), static_cast<QWidget*>(uploadBar_),
                            static_cast<QWidget*>(uploadNote_), static_cast<QWidget*>(uploading.discard)})
        uploading.card->addWidget(widget);
    area->addWidget(uploading.card);

    Finished processing = makeFinished(Shown::processing, true, true);
    auto* working = row(8);
    working->addWidget(new Spinner(processing.card));
    working->addWidget(text(processing.card, QStringLiteral("Разбираю урок"), 13, Theme::ink, Weight::medium));
    processing.card->content()->addLayout(working);
    processing.card->addWidget(text(processing.card,
                                    QStringLiteral("Запись загружена. Пришлю уведомление, когда конспект будет готов."),
                                    11, Theme::mut));
    processing.card->addWidget(processing.discard);
    area->addWidget(processing.card);

    Finished ready = makeFinished(Shown::ready, true, false);
    ready.card->addWidget(new SymbolLabel("checkmark.circle.fill", QStringLiteral("Конспект готов"),
                                          Fonts::text(14, Weight::semibold), Theme::ok, ready.card));
    openLesson_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Открыть карточку"), ready.card);
    ready.card->addWidget(openLesson_);
    // Only a web address of the service's is opened; anything else opens the lesson list.
    QObject::connect(openLesson_, &QAbstractButton::clicked, this,
                     [this] { actions_.account.openInBrowser(webAddress(lessonURL_)); });
    area->addWidget(ready.card);

    Finished failed = makeFinished(Shown::failed, true, false);
    failed.card->addWidget(new SymbolLabel("exclamationmark.triangle.fill", QStringLiteral("Урок не загрузился"),
                                           Fonts::text(14, Weight::semibold), Theme::err, failed.card));
    failure_ = text(failed.card, QString(), 12, Theme::ink);
    failed.card->addWidget(failure_);
    failed.card->addWidget(text(failed.card, userText(linuxText::keptHere), 11, Theme::mut));
    auto* failedButtons = row(8);
    retry_ = new StyledButton(StyledButton::Style::secondary, QStringLiteral("Повторить"), failed.card);
    // Its visibility is set on every `apply` for the failed phase.
    processAsIs_ = new StyledButton(StyledButton::Style::secondary, QStringLiteral("Обработать как есть"), failed.card);
    failedButtons->addWidget(retry_);
    failedButtons->addWidget(processAsIs_);
    failed.card->content()->addLayout(failedButtons);
    // Retries the upload queue as a whole; no recording id is passed.
    QObject::connect(retry_, &QAbstractButton::clicked, this, [this] { actions_.uploads.retryUploads(); });
    QObject::connect(processAsIs_, &QAbstractButton::clicked, this, [this] {
        if (recordingID_) actions_.uploads.processIncomplete(*recordingID_);
    });
    area->addWidget(failed.card);

    // The discarded card has neither a title nor a discard button, so `titleOf` and `discardOf`
    // return null for it.
    Finished discarded = makeFinished(Shown::discarded, false, false);
    discarded.card->addWidget(new SymbolLabel("trash", QStringLiteral("Запись удалена"),
                                              Fonts::text(14, Weight::semibold), Theme::ink, discarded.card));
    discardedNote_ = text(discarded.card, QString(), 12, Theme::mut);
    discarded.card->addWidget(discardedNote_);
    area->addWidget(discarded.card);

    Finished notALesson = makeFinished(Shown::notALesson, true, true);
    notALesson.card->addWidget(new SymbolLabel("questionmark.circle.fill", QStringLiteral("Похоже, это не урок"),
                                               Fonts::text(14, Weight::semibold), Theme::warn, notALesson.card));
    notALessonText_ = text(notALesson.card, QString(), 12, Theme::mut);
    notALesson.card->addWidget(notALessonText_);
    confirm_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Это урок, разобрать"), notALesson.card);
    notALesson.card->addWidget(confirm_);
    notALesson.card->addWidget(notALesson.discard);
    QObject::connect(confirm_, &QAbstractButton::clicked, this, [this] {
        // Passes the fixed string as the second argument, together with the recording of the
        // latest `apply`.
        if (recordingID_) actions_.lesson.confirmLesson(*recordingID_, "app_later");
    });
    area->addWidget(notALesson.card);

    nextStart_ = new StartCard(actions_, QStringLiteral("Следующий урок"), true, this);
    area->addWidget(nextStart_);

    // Every card starts hidden, so the area shows nothing until the first `apply`.
    for (QWidget* card : {static_cast<QWidget*>(status_), static_cast<QWidget*>(down_),
                          static_cast<QWidget*>(start_), static_cast<QWidget*>(recording_),
                          static_cast<QWidget*>(nextStart_)})
        card->hide();
    for (auto& [kind, finished] : finished_) finished.card->hide();
}

// Finished kinds are looked up with `at()`, which would throw for a kind missing from `finished_`.
// The constructor registers all six, so every `Shown` value has a card.
QWidget* LessonCard::cardOf(Shown kind) const {
    switch (kind) {
    case Shown::status: return status_;
    case Shown::recorderDown: return down_;
    case Shown::start: return start_;
    case Shown::recording: return recording_;
    case Shown::nextStart: return nextStart_;
    default: return finished_.at(kind).card;
    }
}

// Returns null for kinds that are not finished cards, and also for the ready, failed and discarded
// cards, which were made without a discard button.
DiscardButton* LessonCard::discardOf(Shown card) const {
    auto found = finished_.find(card);
    return found == finished_.end() ? nullptr : found->second.discard;
}

TextLabel* LessonCard::titleOf(Shown card) const {
    auto found = finished_.find(card);
    return found == finished_.end() ? nullptr : found->second.title;
}

// Walks the enumeration from its first value up to `nextStart`, which relies on `Shown` counting
// up from zero with `nextStart` last. `isHidden` checks each card's own flag, so the result holds
// even while the whole area is hidden.
std::vector<LessonCard::Shown> LessonCard::shown() const {
    std::vector<Shown> out;
    for (int i = 0; i <= int(Shown::nextStart); ++i)
        if (!cardOf(Shown(i))->isHidden()) out.push_back(Shown(i));
    return out;
}

LessonCard::Model LessonCard::Model::of(const AppController& controller) {
    return of(controller.machine(), controller.uploads(), controller.link(), controller.autoRecording(),
              controller.role(), controller.language());
}

LessonCard::Model LessonCard::Model::of(const LessonMachine& machine, const std::vector<UploadItem>& uploads,
                                        const LinkState& link, const std::optional<AutoRecording>& automatic,
                                        const std::string& role, const std::string& language) {
    // The queue item, when there is one, is copied into the model, so the model holds no pointer
    // into `uploads`.
    const UploadItem* upload = followedUpload(machine, uploads);
    return Model{
        .phase = machine.phase(),
        .recordingID = machine.upload ? std::optional(machine.upload->recordingID) : std::nullopt,
        .upload = upload ? std::optional(*upload) : std::nullopt,
        .recording = RecordingCard::Model::of(machine, uploads, link, automatic, role),
        .start = StartCard::Model::of(machine, link, role, language),
    };
}

// `recordingID_` is stored before the phase is read, because the failed and not-a-lesson branches
// and the title loop below read it.
void LessonCard::apply(const Model& model) {
    const LessonMachine::Phase& phase = model.phase;
    recordingID_ = model.recordingID;
    const UploadItem* item = model.upload ? &*model.upload : nullptr;

    // If the phase matches none of the branches, `main` stays empty: every card is then hidden and
    // the next-start card stays hidden too.
    std::optional<Shown> main;
    bool finished = false;
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, LessonMachine::Connecting>) {
                main = Shown::status;
                statusText_->setShownText(QStringLiteral("Подключаюсь к рекордеру…"));
            } else if constexpr (std::is_same_v<P, LessonMachine::Starting>) {
                main = Shown::status;
                statusText_->setShownText(QStringLiteral("Запускаю запись…"));
            } else if constexpr (std::is_same_v<P, LessonMachine::Stopping>) {
                main = Shown::status;
                statusText_->setShownText(QStringLiteral("Останавливаю и сохраняю…"));
            } else if constexpr (std::is_same_v<P, LessonMachine::RecorderDown>) {
                main = Shown::recorderDown;
                downMessage_->setShownText(qs(p.error));
            } else if constexpr (std::is_same_v<P, LessonMachine::Idle>) {
                main = Shown::start;
            } else if constexpr (std::is_same_v<P, LessonMachine::Recording> ||
                                 std::is_same_v<P, LessonMachine::Paused>) {
                main = Shown::recording;
                // The recording card is the only card revealed inside the visit, so its reset can
                // run before its new state is applied. The code after the loop only ever hides it.
                if (reveal(recording_, true)) recording_->reset();
                recording_->apply(model.recording, p.elapsed, std::is_same_v<P, LessonMachine::Paused>);
            } else if constexpr (std::is_same_v<P, LessonMachine::Uploading>) {
                main = Shown::uploading;
                // A total below one means nothing has been counted yet, which also avoids a
                // division by zero. For example, with 3 done of 12 the text reads "3 из 12" and
                // the bar stands at 0.25.
                uploadProgress_->setShownText(p.total < 1 ? QStringLiteral("Готовлю загрузку…")
                                                          : QStringLiteral("Загружаю: %1 из %2 фрагментов")
                                                                .arg(qlonglong(p.done))
                                                                .arg(qlonglong(p.total)));
                uploadBar_->setValue(p.total < 1 ? 0 : double(p.done) / double(p.total));
                uploadNote_->setShownText(
                    p.offline ? userText(linuxText::savedOffline) : userText(linuxText::closeLaptop));
            } else if constexpr (std::is_same_v<P, LessonMachine::Processing>) {
                main = Shown::processing;
            } else if constexpr (std::is_same_v<P, LessonMachine::Ready>) {
                main = Shown::ready;
                lessonURL_ = p.url;
            } else if constexpr (std::is_same_v<P, LessonMachine::Failed>) {
                main = Shown::failed;
                failure_->setShownText(qs(p.text));
                // Processing as is is offered only for the queue's missing-chunks failure, and
                // only while a recording id is known.
                processAsIs_->setVisible(offersProcessIncomplete(p.text) && recordingID_);
            } else if constexpr (std::is_same_v<P, LessonMachine::Discarded>) {
                main = Shown::discarded;
                // A server refusal takes precedence over a pending deletion; with neither, the
                // note says the recording is gone everywhere.
                if (p.refused)
                    discardedNote_->setShownText(qs("С этого компьютера удалена, но сервер отказался удалить её: " +
                                                    *p.refused + ". «Повторить загрузку» в меню попросит снова."));
                else
                    discardedNote_->setShownText(
                        p.pending
                            ? QStringLiteral("С этого компьютера удалена. Удаляю с сервера — как только будет связь.")
                            : QStringLiteral("Её нет ни на этом компьютере, ни на сервере."));
            } else if constexpr (std::is_same_v<P, LessonMachine::NotALesson>) {
                main = Shown::notALesson;
                const std::string fixed = "Запись сохранена и не разбирается.";
                // A reason is capitalised and put in front of the fixed sentence. For example,
                // "тишина" becomes "Тишина. Запись сохранена и не разбирается."
                notALessonText_->setShownText(qs(p.reason ? withFirstUpper(*p.reason) + ". " + fixed : fixed));
                confirm_->setVisible(bool(recordingID_));
            }
            // True only when the main card is one of the six kept in `finished_`; it decides
            // whether the next-start card is shown.
            finished = main && finished_.count(*main);
        },
        phase);

    for (auto& [kind, card] : finished_) {
        bool isShown = main == kind;
        // The discard button is reset only when `reveal` returns true for its card.
        if (reveal(card.card, isShown) && card.discard) card.discard->reset();
        if (!isShown) continue;
        if (card.title) {
            card.title->setVisible(bool(recordingID_));
            if (recordingID_) {
                // When the queue has no item for the recording, the title is built from a bare
                // item that carries only the id.
                UploadItem unknown(*recordingID_, std::string(), WallTime{});
                card.title->setShownText(qs(lessonTitle(item ? *item : unknown)));
            }
        }
        if (card.discard) card.discard->setVisible(bool(recordingID_));
    }
    reveal(status_, main == Shown::status);
    reveal(down_, main == Shown::recorderDown);
    reveal(start_, main == Shown::start);
    if (main == Shown::start) start_->apply(model.start);
    if (main != Shown::recording) reveal(recording_, false);
    reveal(nextStart_, finished);
    if (finished) nextStart_->apply(model.start);
    relayout(this);
}

} // namespace morvaglint::app::ui
