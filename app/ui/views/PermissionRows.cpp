/*
 * Builds the setup page's three permission rows and keeps them in step with the interface state.
 * The static builders turn a microphone status, the last sound check and the notification
 * permission into a Row. A Row holds the texts, a status, an optional button label and the
 * operation a press asks for. The constructor makes the widgets once, from the builders' titles.
 * apply rebuilds all three Rows from a UIState, pushes status and button into each PermissionRow
 * and stores each press for the click handlers. Until the first apply the rows show no status and
 * no button.
 */
#include "app/ui/views/PermissionRows.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>

namespace morvaglint::app::ui {

namespace {

constexpr int rowSpacing = 10; // the rows sit in their card's stack
constexpr int titleSpacing = 2;


} // namespace

Theme::Color flagColor(std::optional<bool> flag) {
    if (!flag) return Theme::mut;
    return *flag ? Theme::ok : Theme::err;
}

PermissionRow::PermissionRow(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = row();
    setLayout(layout);
    auto* texts = column(titleSpacing);
    title_ = new TextLabel(title, Fonts::text(13, Weight::medium), Theme::ink, this);
    subtitle_ = new TextLabel(subtitle, Fonts::text(11), Theme::mut, this);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    // The text column takes all spare width (stretch 1), which pushes the status and the button to
    // the right edge.
    layout->addLayout(texts, 1);
    status_ = new TextLabel(QString(), Fonts::text(11, Weight::semibold), Theme::mut, {.wraps = false}, this);
    layout->addWidget(status_, 0, Qt::AlignVCenter);
    button_ = new StyledButton(StyledButton::Style::secondary, QString(), this);
    // A fixed width keeps the buttons of all rows lined up whatever their label.
    button_->setFixedWidth(buttonWidth);
    layout->addWidget(button_, 0, Qt::AlignVCenter);
    // Stays hidden until set gives it a label.
    button_->hide();
}

void PermissionRow::set(const StatusPair& status, const std::optional<std::string>& button) {
    status_->setShownText(qs(status.text));
    status_->setColor(flagColor(status.flag));
    // Visibility follows whether a label is given; hiding leaves the old label in place, unseen,
    // and a new label replaces it only when one is given.
    reveal(button_, bool(button));
    if (button) button_->setText(qs(*button));
}

StatusPair PermissionRows::remoteText(const std::optional<SelfTestRunner::Result>& selfTest) {
    // No check yet, or a check with no remote result, gives a neutral status; only a known result
    // colours it.
    if (!selfTest || !selfTest->remoteOK) return {"проверим на шаге 3", std::nullopt};
    return *selfTest->remoteOK ? StatusPair{"работает", true} : StatusPair{"нет доступа", false};
}

PermissionRows::Row PermissionRows::microphone(MicStatus status) {
    // Starts from the settings operation. Only the not-asked case switches it to a request, and
    // the authorized case leaves no button to press.
    Row row{"Микрофон", "ваш голос, отдельная дорожка", {}, std::nullopt, Press::openMicSettings};
    switch (status) {
    case MicStatus::notDetermined:
        row.status = {"ещё не спрашивали", std::nullopt};
        row.button = "Разрешить";
        row.press = Press::requestMic;
        break;
    case MicStatus::authorized: row.status = {"разрешено", true}; break;
    // Restricted and denied are shown alike, with the button leading to the settings.
    case MicStatus::restricted:
    case MicStatus::denied:
        row.status = {"запрещено", false};
        row.button = "Открыть настройки";
        break;
    }
    return row;
}

PermissionRows::Row PermissionRows::systemSound(const std::optional<SelfTestRunner::Result>& selfTest) {
    // Comparing the optional with true is false both for no result and for a failed one, so the
    // check button stays until sound has been heard; the press is always the self-test.
    bool heard = selfTest && selfTest->remoteOK == true;
    return {"Системный звук", "голос собеседника из Zoom, Meet, Telegram", remoteText(selfTest),
            heard ? std::nullopt : std::optional<std::string>("Проверить (шаг 3)"), Press::runSelfTest};
}

PermissionRows::Row PermissionRows::notifications(const std::optional<bool>& allowed) {
    Row row{"Уведомления", "«Конспект готов», вопросы автозаписи", {}, std::nullopt, Press::openNotificationSettings};
    // An unknown permission gets the request button, a granted one no button, and a refused one
    // the settings button.
    if (!allowed) {
        row.status = {"ещё не спрашивали", std::nullopt};
        row.button = "Разрешить";
        row.press = Press::requestNotifications;
    } else if (*allowed) {
        row.status = {"разрешены", true};
    } else {
        row.status = {"выключены", false};
        row.button = "Открыть настройки";
    }
    return row;
}

PermissionRows::PermissionRows(std::function<void(Press)> press, QWidget* parent)
    : QWidget(parent), press_(std::move(press)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = column(rowSpacing);
    setLayout(layout);
    // Only titles and subtitles are taken from these; they never change later, so the inputs here
    // matter only for those texts.
    const Row initial[] = {microphone(MicStatus::notDetermined), systemSound(std::nullopt),
                           notifications(std::nullopt)};
    for (size_t i = 0; i < rows_.size(); ++i) {
        rows_[i] = new PermissionRow(qs(initial[i].title), qs(initial[i].subtitle), this);
        presses_[i] = initial[i].press;
        layout->addWidget(rows_[i]);
        // The handler reads presses_[i] when clicked, not when connected, so it sends the
        // operation set by the latest apply; with an empty callback a click does nothing.
        QObject::connect(rows_[i]->button(), &QAbstractButton::clicked, this, [this, i] {
            if (press_) press_(presses_[i]);
        });
    }
}

void PermissionRows::apply(const UIState& ui) {
    // The order must match rows_: index 0 microphone, 1 system sound, 2 notifications, as the
    // accessors assume.
    const Row current[] = {microphone(ui.micStatus()), systemSound(ui.selfTest()),
                           notifications(ui.notificationsAllowed())};
    for (size_t i = 0; i < rows_.size(); ++i) {
        rows_[i]->set(current[i].status, current[i].button);
        presses_[i] = current[i].press;
    }
    // New status texts and shown or hidden buttons may change the rows' sizes, so the layouts are
    // told at once.
    relayout(this);
}

} // namespace morvaglint::app::ui
