/*
 * Builds the card for a running or paused recording and keeps it current. Model::of collects what
 * the card needs from the controller, or from the lesson machine, upload queue, link state,
 * automatic recording and role. apply then works out every widget's state from that model, the
 * elapsed time and the paused flag. The static helpers turn a single track or upload item into a
 * reading, a warning or a line of text, so apply only passes their results to the widgets. The
 * constructor creates each widget once and connects the buttons to the lesson actions; apply only
 * shows, hides, enables and retexts them, then lays the card out again.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/RecordingCard.h"

#include "app/ui/views/StartCard.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>

#include <cmath>

namespace morvaglint::app::ui {

namespace {

// Level in dB for a meter with no live reading, either paused or without a track; the meters also
// start at it.
constexpr double silentLevel = -120;
// Seconds of unbroken digital silence the microphone may have before its warning appears; the
// check is strict, so exactly 20 s still shows nothing.
constexpr double micSilenceLimitS = 20;
// The same limit for the call track, set higher at 120 s; the call warning counts minutes.
constexpr double callSilenceLimitS = 120;

constexpr std::string_view discardQuestion = linuxText::discardQuestion;

// A missing status and a track name the status lacks both give null, and every helper below reads
// null as "no track".
const RecorderStatus::Track* trackOf(const std::optional<RecorderStatus>& status, std::string_view name) {
    if (!status) return nullptr;
    auto found = status->tracks.find(std::string(name));
    return found == status->tracks.end() ? nullptr : &found->second;
}


// Text and colour are written only when there is a warning; otherwise the label is just hidden and
// keeps its old text.
void showWarning(TextLabel* label, const std::optional<RecordingCard::Warning>& warning) {
    label->setVisible(bool(warning));
    if (!warning) return;
    label->setShownText(qs(warning->text));
    label->setColor(warning->color);
}

// No subtitle when the track or its device is unknown, so the meter then shows its title alone.
std::optional<QString> subtitleOf(const RecorderStatus::Track* track) {
    if (!track || !track->device) return std::nullopt;
    return qs(linuxText::deviceName(*track->device));
}

} // namespace

// Matches the machine's followed upload to a queue item by recording ID. The result points into
// `uploads` and is null when nothing is followed or the queue lacks that recording.
const UploadItem* followedUpload(const LessonMachine& machine, const std::vector<UploadItem>& uploads) {
    const auto& upload = machine.upload;
    if (!upload) return nullptr;
    for (const UploadItem& item : uploads)
        if (item.recordingID == upload->recordingID) return &item;
    return nullptr;
}

RecordingCard::Model RecordingCard::Model::of(const AppController& controller) {
    return of(controller.machine(), controller.uploads(), controller.link(), controller.autoRecording(),
              controller.role());
}

RecordingCard::Model RecordingCard::Model::of(const LessonMachine& machine, const std::vector<UploadItem>& uploads,
                                              const LinkState& link, std::optional<AutoRecording> automatic,
                                              std::string role) {
    // The found item is copied into the model below, so the model holds no pointer into the queue.
    const UploadItem* upload = followedUpload(machine, uploads);
    return Model{
        .recorder = machine.recorder,
        .automatic = std::move(automatic),
        .role = std::move(role),
        .canStop = machine.canStop(),
        .canPause = machine.canPause(),
        .canResume = machine.canResume(),
        .upload = upload ? std::optional(*upload) : std::nullopt,
        .linked = link.isLinked(),
    };
}

// A permission refusal gets the dedicated microphone or call text. Any other reason is shown raw,
// with "?" for a missing reason: reason "x" without detail gives "Дорожка не пишется: x ".
std::string RecordingCard::trackProblem(const RecorderStatus::Track& track, bool mic) {
    if (track.downReason == "permission_denied")
        return std::string(mic ? linuxText::micRefused : linuxText::callRefused);
    return "Дорожка не пишется: " + track.downReason.value_or("?") + " " + track.downDetail.value_or("");
}

// Paused comes first: the level is silent but ok is true, so the meter does not look failed. A
// missing track is silent and not ok. Otherwise ok holds only while the track is recording.
RecordingCard::Reading RecordingCard::reading(const RecorderStatus::Track* track, bool paused) {
    if (paused) return {silentLevel, true};
    if (!track) return {silentLevel, false};
    return {track->levelDB, track->state == TrackState::recording};
}

// A down track is reported even while paused. Silence counts only when not paused; it is capped at
// 1e15 so llround stays defined and truncated to whole seconds, so 47.9 s shows 47.
std::optional<RecordingCard::Warning> RecordingCard::micWarning(const RecorderStatus::Track* track, bool paused) {
    if (!track) return std::nullopt;
    if (track->state == TrackState::down) return Warning{trackProblem(*track, true), Theme::err};
    if (!paused && track->digitalSilenceS > micSilenceLimitS) {
        long long seconds = std::llround(std::trunc(std::min(track->digitalSilenceS, 1e15)));
        return Warning{"Микрофон молчит полностью уже " + std::to_string(seconds) + std::string(linuxText::micSilentCauses),
                       Theme::err};
    }
    return std::nullopt;
}

// Same order as the microphone, but with a 120 s limit, whole minutes truncated and the milder
// warn colour: 179 s is 2.98 minutes and shows 2.
std::optional<RecordingCard::Warning> RecordingCard::callWarning(const RecorderStatus::Track* track, bool paused) {
    if (!track) return std::nullopt;
    if (track->state == TrackState::down) return Warning{trackProblem(*track, false), Theme::err};
    if (!paused && track->digitalSilenceS > callSilenceLimitS) {
        long long minutes = std::llround(std::trunc(std::min(track->digitalSilenceS, 1e15) / 60));
        return Warning{"Звук звонка: тишина " + std::to_string(minutes) + std::string(linuxText::callSilentCause),
                       Theme::warn};
    }
    return std::nullopt;
}

// No line when there is no item or it has no chunks. When linked, the line shows uploaded of
// total; otherwise it shows the total kept locally until sign-in.
std::optional<std::string> RecordingCard::chunkLine(const UploadItem* item, bool linked) {
    if (!item || item->total < 1) return std::nullopt;
    if (linked)
        return "В облаке " + std::to_string(item->uploadedCount()) + " из " + std::to_string(item->total) +
               " фрагментов";
    return std::string(linuxText::savingHerePrefix) + std::to_string(item->total) + " фрагментов (загружу после входа)";
}

RecordingCard::RecordingCard(const ViewActions& actions, QWidget* parent) : Card(parent), actions_(actions) {
    auto* statusRow = row(6);
    dot_ = new Dot(9, Theme::rec, this);
    status_ = new TextLabel(QString(), Fonts::text(14, Weight::semibold), Theme::ink, {.wraps = false}, this);
    role_ = new TextLabel(QString(), Fonts::text(11), Theme::mut, {.wraps = false}, this);
    statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
    statusRow->addWidget(status_, 0, Qt::AlignVCenter);
    statusRow->addStretch();
    statusRow->addWidget(role_, 0, Qt::AlignVCenter);
    content()->addLayout(statusRow);

    elapsed_ = new ElapsedLabel(this);
    addWidget(elapsed_);

    // The buttons come before everything that appears and goes during a lesson (the paused note, the
    // track warnings), so that they never move under the pointer.
    auto* controls = row(8);
    resume_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Продолжить"), this);
    stopSecondary_ = new StyledButton(StyledButton::Style::secondary, QStringLiteral("Стоп"), this);
    pause_ = new StyledButton(StyledButton::Style::secondary, QStringLiteral("Пауза"), this);
    stopPrimary_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Стоп"), this);
    for (StyledButton* button : {resume_, stopSecondary_, pause_, stopPrimary_}) controls->addWidget(button);
    content()->addLayout(controls);
    // Both stop buttons end the lesson the same way, as a user stop; only one of them is visible
    // at a time.
    QObject::connect(resume_, &QAbstractButton::clicked, this, [this] { actions_.lesson.resumeLesson(); });
    QObject::connect(pause_, &QAbstractButton::clicked, this, [this] { actions_.lesson.pauseLesson(); });
    for (StyledButton* stop : {stopSecondary_, stopPrimary_})
        QObject::connect(stop, &QAbstractButton::clicked, this, [this] { actions_.lesson.stopLesson(std::string(RecorderEndedBy::userStop)); });

    discard_ = new DiscardButton(QStringLiteral("Отменить и не сохранять"), userText(discardQuestion), this);
    addWidget(discard_);
    QObject::connect(discard_, &DiscardButton::confirmed, this, [this] { actions_.lesson.discardLesson(std::nullopt); });

    pausedNote_ = new TextLabel(QStringLiteral("Этот кусок не записывается."), Fonts::text(11), Theme::mut, this);
    addWidget(pausedNote_);

    // Both meters start with no subtitle, the silent level and not ok until the first apply.
    micMeter_ = new LevelMeter(QStringLiteral("Микрофон · вы"), std::nullopt, silentLevel, false, this);
    addWidget(micMeter_);
    micWarning_ = new TextLabel(QString(), Fonts::text(11), Theme::err, this);
    addWidget(micWarning_);
    callMeter_ = new LevelMeter(QStringLiteral("Звук звонка · собеседник"), std::nullopt, silentLevel, false, this);
    addWidget(callMeter_);
    callWarning_ = new TextLabel(QString(), Fonts::text(11), Theme::err, this);
    addWidget(callWarning_);

    autoNotice_ = new TextLabel(QString(), Fonts::text(11), Theme::mut, this);
    addWidget(autoNotice_);
    chunks_ = new TextLabel(QString(), Fonts::text(11), Theme::mut, this);
    addWidget(chunks_);
}

void RecordingCard::apply(const Model& model, double elapsed, bool paused) {
    // Recording and paused are two kinds of the card: a question left open in one is closed in the other.
    if (shownPaused_ && *shownPaused_ != paused) discard_->reset();
    shownPaused_ = paused;

    const auto& automatic = model.automatic;
    dot_->setColor(paused ? Theme::warn : Theme::rec);
    status_->setShownText(paused      ? QStringLiteral("Пауза")
                          : automatic ? QStringLiteral("Идёт запись (автоматически)")
                                      : QStringLiteral("Идёт запись"));
    // The status label of the second role is shown only on an exact match; any other role value
    // shows the first role's label.
    role_->setShownText(QString::fromUtf8(roles[model.role == roles[1].value ? 1 : 0].statusLabel.data()));
    elapsed_->setText(qs(formatElapsed(elapsed)));
    pausedNote_->setVisible(paused);

    const RecorderStatus::Track* mic = trackOf(model.recorder, RecorderTrack::localMic);
    const RecorderStatus::Track* call = trackOf(model.recorder, RecorderTrack::remoteAudio);
    Reading micReading = reading(mic, paused);
    micMeter_->set(QStringLiteral("Микрофон · вы"), subtitleOf(mic), micReading.db, micReading.ok);
    showWarning(micWarning_, micWarning(mic, paused));
    Reading callReading = reading(call, paused);
    callMeter_->set(QStringLiteral("Звук звонка · собеседник"), subtitleOf(call), callReading.db, callReading.ok);
    showWarning(callWarning_, callWarning(call, paused));

    bool canStop = model.canStop;
    // Paused shows resume and the secondary stop; recording shows pause and the primary stop. Each
    // pair takes its own enabled state from the model.
    resume_->setVisible(paused);
    stopSecondary_->setVisible(paused);
    pause_->setVisible(!paused);
    stopPrimary_->setVisible(!paused);
    resume_->setEnabledLook(model.canResume);
    resume_->setEnabled(model.canResume);
    stopSecondary_->setEnabled(canStop);
    pause_->setEnabled(model.canPause);
    stopPrimary_->setEnabledLook(canStop);
    stopPrimary_->setEnabled(canStop);

    // An automatic recording is deleted rather than left unsaved, so the button says so, matching
    // the notice below.
    discard_->discardButton()->setText(automatic ? QStringLiteral("Отменить и удалить")
                                                 : QStringLiteral("Отменить и не сохранять"));
    // Discarding is allowed under the same condition as stopping.
    discard_->setEnabled(canStop);
    autoNotice_->setVisible(bool(automatic));
    if (automatic)
        autoNotice_->setShownText(qs("Запись началась сама: " + automatic->appName +
                                     " взял микрофон. Если это не урок — «Отменить и удалить»."));

    // The pointer refers to the model's own copy of the upload, which lives as long as `model`.
    auto line = chunkLine(model.upload ? &*model.upload : nullptr, model.linked);
    chunks_->setVisible(bool(line));
    if (line) chunks_->setShownText(qs(*line));
    // Texts and visibility changed above, so the card is laid out again after all of them.
    relayout(this);
}

} // namespace morvaglint::app::ui
