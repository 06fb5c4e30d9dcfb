/*
 * Builds the setup page once and keeps it in step with the controller and the interface state. The
 * constructor makes the whole widget tree and wires each control to ViewActions, to the UIState or
 * to the host's hooks. It leaves the progress row, the results and the launch error hidden.
 * apply() is the single path from data to screen: it hands the link model to the LinkCard, marks
 * the steps, has PermissionRows re-read UIState, redraws the sound check and the settings, and
 * then lays the page out again. While the view is shown, a timer has refreshMic copy the status
 * from the last apply into UIState.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/OnboardingView.h"

#include "app/ui/views/Logo.h"
#include "app/ui/views/StartCard.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace morvaglint::app::ui {

namespace {

constexpr int pagePadding = 20;
constexpr int pageSpacing = 16;
constexpr int headerSpacing = 10;
constexpr int headerTextSpacing = 2;
constexpr int logoSize = 34;
constexpr int stepSpacing = 8;
constexpr int progressSpacing = 8;
constexpr int resultSymbolSize = 15; // the symbol next to 13 pt text
constexpr int languagePickerWidth = 170;
constexpr int doneWidth = 120;
constexpr int toggleBox = 14;
constexpr int toggleGap = 6;


// A muted, wrapping label in the given point size, used for every explanatory line on the page.
TextLabel* note(const QString& text, int size, QWidget* parent) {
    return new TextLabel(text, Fonts::text(size), Theme::mut, parent);
}

// A numbered step: the marker and the title, then the step's content below.
QWidget* step(StepMarker* marker, const QString& title, QWidget* content, QWidget* parent) {
    auto* block = new QWidget(parent);
    block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = column(stepSpacing);
    block->setLayout(layout);
    auto* heading = row(stepSpacing);
    heading->addWidget(marker, 0, Qt::AlignVCenter);
    heading->addWidget(new TextLabel(title, Fonts::text(15, Weight::semibold), Theme::ink, {.wraps = false}, block), 0,
                       Qt::AlignVCenter);
    heading->addStretch();
    layout->addLayout(heading);
    // Content made without a parent (the LinkCard and the Cards) gets the block as its parent
    // here, so it is deleted along with the step.
    content->setParent(block);
    layout->addWidget(content);
    return block;
}

bool startsWith(const std::string& line, std::string_view prefix) { return line.starts_with(prefix); }

} // namespace

StepMarker::StepMarker(int number, QWidget* parent) : QWidget(parent), number_(number) {
    setFixedSize(size, size);
}

void StepMarker::setDone(bool done) {
    // An unchanged state causes no repaint, since apply() sets every marker on each call.
    if (done == done_) return;
    done_ = done;
    update();
}

void StepMarker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // A done step is a green circle with a white check mark; any other step is an amber circle
    // with its number.
    painter.setBrush((done_ ? Theme::ok : Theme::amber).on(this));
    painter.drawEllipse(QRectF(rect()));
    if (done_) {
        Symbols::paint(painter, "checkmark", QRectF(rect()), 13, Qt::white);
        return;
    }
    painter.setFont(Fonts::text(12, Weight::bold));
    painter.setPen(Theme::onAmber.on(this));
    painter.drawText(QRectF(rect()), Qt::AlignCenter, QString::number(number_));
}

ResultRow::ResultRow(const QString& name, QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = row();
    setLayout(layout);
    // A new row starts in the no-verdict look until setVerdict is called.
    Look look = lookOf(std::nullopt);
    symbol_ = look.symbol;
    symbolView_ = new SymbolView(symbol_, resultSymbolSize, look.color, this);
    layout->addWidget(symbolView_, 0, Qt::AlignVCenter);
    layout->addWidget(new TextLabel(name, Fonts::text(13), Theme::ink, {.wraps = false}, this), 0, Qt::AlignVCenter);
    layout->addStretch();
    verdict_ = new TextLabel(qs(look.text), Fonts::text(12), Theme::mut, {.wraps = false}, this);
    layout->addWidget(verdict_, 0, Qt::AlignVCenter);
}

ResultRow::Look ResultRow::lookOf(std::optional<bool> verdict) {
    // No verdict gives a muted question mark and a dash, true gives green "слышно", and false
    // gives red "не пишется".
    if (!verdict) return {"questionmark.circle", Theme::mut, "—"};
    if (*verdict) return {"checkmark.circle.fill", Theme::ok, "слышно"};
    return {"xmark.octagon.fill", Theme::err, "не пишется"};
}

void ResultRow::setVerdict(std::optional<bool> verdict) {
    Look look = lookOf(verdict);
    // The view is replaced only when the symbol's name changes; its colour and the verdict text
    // are updated on every call.
    if (symbol_ != look.symbol) {
        // The symbol view draws one name; a new verdict gets a new one in its place.
        symbol_ = look.symbol;
        auto* replacement = new SymbolView(symbol_, resultSymbolSize, look.color, this);
        // replaceWidget hands back the layout item that held the old view. Deleting that item
        // frees the item but not the widget, so the old view is deleted on the next line.
        delete layout()->replaceWidget(symbolView_, replacement);
        delete symbolView_;
        symbolView_ = replacement;
    }
    symbolView_->setColor(look.color);
    verdict_->setShownText(qs(look.text));
}

CheckToggle::CheckToggle(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setFont(Fonts::text(12));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QRect CheckToggle::textRect(int width) const {
    // The text column starts after the box and the gap. For a width of 200, the text is laid out
    // 180 wide, starting at x = 20.
    int left = toggleBox + toggleGap;
    // The measuring rectangle is very tall, so the wrapped text is never cut off. Its width is at
    // least 1, even when the toggle is narrower than the box and the gap.
    QRect bounds = QFontMetrics(font()).boundingRect(QRect(0, 0, std::max(1, width - left), 10000),
                                                     Qt::TextWordWrap | Qt::AlignLeft, text());
    // The height is never less than the box's, so a one-line label still fits the box.
    return {left, 0, std::max(1, width - left), std::max(bounds.height(), toggleBox)};
}

int CheckToggle::heightForWidth(int width) const { return textRect(width).height(); }

QSize CheckToggle::sizeHint() const {
    // This is the width of the unwrapped label plus the box, the gap and one spare pixel, so at
    // the hinted width the text fits on a single line.
    int width = toggleBox + toggleGap + QFontMetrics(font()).horizontalAdvance(text()) + 1;
    return {width, heightForWidth(width)};
}

// The toggle can shrink to 60 pixels wide (box, gap and 40 for text) and one box tall; narrower
// text simply wraps onto more lines.
QSize CheckToggle::minimumSizeHint() const { return {toggleBox + toggleGap + 40, toggleBox}; }

void CheckToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The whole toggle is drawn lighter while the mouse button holds it down.
    painter.setOpacity(isDown() ? 0.75 : 1.0);
    QFontMetrics metrics(font());
    // The box sits on the first line of the label.
    QRectF box(0.5, (metrics.height() - toggleBox) / 2.0 + 0.5, toggleBox - 1, toggleBox - 1);
    QPainterPath shape;
    shape.addRoundedRect(box, 4, 4);
    if (isChecked()) {
        painter.fillPath(shape, Theme::amber.on(this));
        painter.strokePath(shape, QPen(Theme::amberText.on(this), 1));
        Symbols::paint(painter, "checkmark", box, 12, Theme::onAmber.on(this));
    } else {
        painter.fillPath(shape, Theme::surface.on(this));
        painter.strokePath(shape, QPen(Theme::mut.on(this), 1));
    }
    painter.setFont(font());
    painter.setPen(Theme::ink.on(this));
    painter.drawText(textRect(width()), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text());
}

// Lines that match none of the three prefixes are dropped. The kept lines are joined by newlines
// with none at the end, and the result is empty when nothing matches.
std::string OnboardingView::failureDetails(const SelfTestRunner::Result& result) {
    std::string out;
    for (const std::string& line : result.lines) {
        if (!startsWith(line, "FAIL") && !startsWith(line, "      ") && !startsWith(line, "note")) continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

OnboardingView::OnboardingView(const ViewActions& actions, UIState& ui, OnboardingHooks hooks, QWidget* parent)
    : QWidget(parent), actions_(actions), ui_(ui), hooks_(std::move(hooks)) {
    setMinimumSize(minWidth, minHeight);
    auto* outer = column(0);
    setLayout(outer);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // A resizable widget with no horizontal bar makes the page follow the viewport's width, so
    // long labels wrap instead of scrolling sideways.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With the viewport and the page left unfilled, the page colour painted by paintEvent shows
    // behind the whole page.
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);

    // The page has no parent until setWidget below gives it to the scroll area.
    page_ = new QWidget();
    page_->setAutoFillBackground(false);
    auto* stack = column(pageSpacing);
    stack->setContentsMargins(pagePadding, pagePadding, pagePadding, pagePadding);
    page_->setLayout(stack);

    // The header.
    auto* header = row(headerSpacing);
    header->addWidget(new LogoMark(logoSize, page_), 0, Qt::AlignVCenter);
    auto* headerText = column(headerTextSpacing);
    headerText->addWidget(new TextLabel(QStringLiteral("Настройка Morvaglint"), Fonts::text(20, Weight::bold),
                                        Theme::ink, page_));
    headerText->addWidget(note(QStringLiteral("Четыре шага, пара минут. Значок Morvaglint — в трее на панели (волна): "
                                              "клик открывает панель управления."),
                               12, page_));
    header->addLayout(headerText, 1);
    stack->addLayout(header);

    // Steps are numbered 1 to 4 and stored at indexes 0 to 3, which is how marker() maps a step
    // number back to its marker.
    for (int i = 0; i < 4; ++i) markers_[size_t(i)] = new StepMarker(i + 1, page_);

    // 1: sign-in.
    linkCard_ = new LinkCard(actions_);
    stack->addWidget(step(markers_[0], QStringLiteral("Вход"), linkCard_, page_));

    // 2: permissions.
    auto* permissions = new Card();
    permissions->addWidget(note(QStringLiteral("Звук урока пишется двумя дорожками: ваш микрофон и звук звонка. "
                                               "Экран не записываем."),
                                12, permissions));
    // Every press in the permission rows goes through pressed(), which sends it to UIState, the
    // desktop actions or the self-test hook.
    permissionRows_ = new PermissionRows([this](PermissionRows::Press press) { pressed(press); }, permissions);
    permissions->addWidget(permissionRows_);
    permissions->addWidget(note(userText(linuxText::permissionsNote),
                                11, permissions));
    stack->addWidget(step(markers_[1], QStringLiteral("Разрешения"), permissions, page_));

    // 3: the sound check.
    auto* check = new Card();
    check->addWidget(note(userText(linuxText::soundCheckIntro),
                          12, check));
    progress_ = new QWidget(check);
    auto* progressLayout = row(progressSpacing);
    progress_->setLayout(progressLayout);
    progressLayout->addWidget(new Spinner(progress_), 0, Qt::AlignVCenter);
    progressLayout->addWidget(new TextLabel(QStringLiteral("Проверяю… 15 секунд"), Fonts::text(13), Theme::ink,
                                            {.wraps = false}, progress_),
                              0, Qt::AlignVCenter);
    progressLayout->addStretch();
    progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    check->addWidget(progress_);

    // The result: both verdicts and what the check said, in the card's own spacing.
    results_ = new QWidget(check);
    results_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* resultsLayout = column(10);
    results_->setLayout(resultsLayout);
    micResult_ = new ResultRow(QStringLiteral("Микрофон · вы"), results_);
    remoteResult_ = new ResultRow(QStringLiteral("Звук звонка · собеседник"), results_);
    resultsLayout->addWidget(micResult_);
    resultsLayout->addWidget(remoteResult_);
    details_ = new QLabel(results_);
    details_->setFont(Fonts::mono(11));
    details_->setTextFormat(Qt::PlainText);
    details_->setWordWrap(true);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    details_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    resultsLayout->addWidget(details_);
    // A result without failure lines (a check refused during a recording) still says why.
    resultNote_ = note(QString(), 12, results_);
    resultsLayout->addWidget(resultNote_);
    privacyLink_ = new StyledButton(StyledButton::Style::link, userText(linuxText::openSoundSettings), results_);
    resultsLayout->addWidget(privacyLink_, 0, Qt::AlignLeft);
    QObject::connect(privacyLink_, &QAbstractButton::clicked, this,
                     [this] { actions_.desktop.openPrivacy("Privacy_ScreenCapture"); });
    passed_ = new TextLabel(QStringLiteral("Обе дорожки на месте."), Fonts::text(12, Weight::medium), Theme::ok, results_);
    resultsLayout->addWidget(passed_);
    check->addWidget(results_);

    check_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Проверить"), check);
    check->addWidget(check_);
    QObject::connect(check_, &QAbstractButton::clicked, this, [this] {
        // The hook may be empty, in which case the button does nothing.
        if (hooks_.runSelfTest) hooks_.runSelfTest();
    });
    stack->addWidget(step(markers_[2], QStringLiteral("Проверка звука · 15 секунд"), check, page_));

    // 4: the lesson settings.
    auto* settings = new Card();
    rolePicker_ = makeRolePicker(settings, [this](const std::string& role) { actions_.lesson.setRole(role); });
    auto* roleRow = row();
    roleRow->addWidget(rolePicker_);
    roleRow->addStretch();
    settings->content()->addLayout(roleRow);
    auto* languageRow = row();
    languageRow->addWidget(new TextLabel(QStringLiteral("Язык урока"), Fonts::text(12), Theme::ink, {.wraps = false},
                                         settings),
                           0, Qt::AlignVCenter);
    languageRow->addStretch();
    languagePicker_ = makeLanguagePicker(languagePickerWidth, settings,
                                         [this](const std::string& code) { actions_.lesson.setLanguage(code); });
    languageRow->addWidget(languagePicker_);
    settings->content()->addLayout(languageRow);
    launchToggle_ = new CheckToggle(QStringLiteral("Запускать Morvaglint при входе в систему"), settings);
    settings->addWidget(launchToggle_);
    QObject::connect(launchToggle_, &QAbstractButton::clicked, this, [this](bool on) {
        // clicked passes the toggle's new checked state, which is what gets written.
        ui_.setLaunchAtLogin(on);
        // What the system reads back, also when writing the entry failed.
        launchToggle_->setChecked(ui_.launchAtLogin());
    });
    launchError_ = new TextLabel(QString(), Fonts::text(11), Theme::err, settings);
    settings->addWidget(launchError_);
    autoStartToggle_ = new CheckToggle(
        QStringLiteral("Автозапись: предлагать запись, когда Zoom (или Meet, Telegram, Discord) берёт микрофон"), settings);
    settings->addWidget(autoStartToggle_);
    // Only the action is sent here; the box itself is set again from the model on the next
    // apply().
    QObject::connect(autoStartToggle_, &QAbstractButton::clicked, this, [this](bool on) { actions_.lesson.setAutoStart(on); });
    settings->addWidget(note(QStringLiteral("Автозапись включена по умолчанию: когда звонок берёт микрофон, в углу экрана "
                                            "появляется «Это урок?», и через 10 секунд запись начинается, если не нажать "
                                            "«Не урок». Запись всегда можно отменить. Кнопка «Начать урок» работает "
                                            "всегда."),
                             11, settings));
    stack->addWidget(step(markers_[3], QStringLiteral("Урок"), settings, page_));

    // The footer.
    auto* footer = row();
    footer->addWidget(note(QStringLiteral("Эту настройку можно открыть снова: значок в трее → «Настройка и проверка "
                                          "звука»."),
                           11, page_),
                      1, Qt::AlignVCenter);
    footer->addStretch();
    done_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Готово"), page_);
    done_->setFixedWidth(doneWidth);
    footer->addWidget(done_, 0, Qt::AlignVCenter);
    stack->addLayout(footer);
    // A window taller than the page leaves the room below the footer.
    stack->addStretch();
    QObject::connect(done_, &QAbstractButton::clicked, this, [this] {
        if (hooks_.done) hooks_.done();
    });

    scroll_->setWidget(page_);

    // Ticks start only in showEvent and stop in hideEvent, so the microphone is never polled while
    // the page is hidden.
    micTimer_.setInterval(micRefresh);
    QObject::connect(&micTimer_, &QTimer::timeout, this, [this] { refreshMic(); });

    // The cast gives the initializer list a single element type. These three stay hidden until
    // apply() reveals them.
    for (QWidget* hidden : {progress_, results_, static_cast<QWidget*>(launchError_)}) hidden->hide();
}

void OnboardingView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Theme::page.on(this)); }

void OnboardingView::showEvent(QShowEvent*) {
    // On showing, the microphone and notification states are read at once rather than after the
    // first tick.
    refreshMic();
    ui_.refreshNotifications();
    micTimer_.start();
}

void OnboardingView::hideEvent(QHideEvent*) { micTimer_.stop(); }

void OnboardingView::refreshMic() {
    // Before the first apply() there is no status to copy, so nothing is written.
    if (!mic_) return;
    // On this system the microphone is allowed unless the sound server refuses the recorder, which its
    // status reports.
    if (*mic_ != ui_.micStatus()) ui_.setMicStatus(*mic_);
}

void OnboardingView::pressed(PermissionRows::Press press) {
    switch (press) {
    // Each press is handled by exactly one target; the self-test press reuses the same hook as the
    // "Проверить" button.
    case PermissionRows::Press::requestMic: ui_.requestMic(); break;
    case PermissionRows::Press::openMicSettings: actions_.desktop.openPrivacy("Privacy_Microphone"); break;
    case PermissionRows::Press::runSelfTest:
        if (hooks_.runSelfTest) hooks_.runSelfTest();
        break;
    case PermissionRows::Press::requestNotifications: ui_.requestNotifications(); break;
    case PermissionRows::Press::openNotificationSettings: UIState::openNotificationSettings(); break;
    }
}

OnboardingView::Model OnboardingView::Model::of(const AppController& controller) {
    // The link, role, language and auto-start come straight from the controller; the microphone
    // status is derived from its machine by UIState.
    return Model{
        .link = LinkCard::Model::of(controller),
        .role = controller.role(),
        .language = controller.language(),
        .autoStart = controller.autoStart(),
        .mic = UIState::micStatusOf(controller.machine()),
    };
}

void OnboardingView::apply(const Model& model) {
    // The status is only kept here for refreshMic. Marker 2 below reads UIState's value instead,
    // so it changes only after refreshMic has copied the new status.
    mic_ = model.mic;
    bool linked = model.link.link.isLinked();
    linkCard_->apply(model.link);
    markers_[0]->setDone(linked);
    markers_[1]->setDone(ui_.micStatus() == MicStatus::authorized);
    // Step 3 is done only when a result exists and its exit code is 0.
    markers_[2]->setDone(ui_.selfTest() && ui_.selfTest()->exitCode == 0);

    permissionRows_->apply(ui_);
    applySoundCheck();

    showRole(rolePicker_, model.role);
    showLanguage(languagePicker_, model.language);
    launchToggle_->setChecked(ui_.launchAtLogin());
    // The message is written only when there is an error; otherwise the old text just stays
    // hidden.
    reveal(launchError_, bool(ui_.launchAtLoginError()));
    if (ui_.launchAtLoginError()) launchError_->setShownText(qs(*ui_.launchAtLoginError()));
    autoStartToggle_->setChecked(model.autoStart);
    // Many rows may have been shown or hidden above, so the page is laid out again to match.
    relayout(page_);
}

void OnboardingView::applySoundCheck() {
    // There are three cases: while a check runs, only the progress row shows. When it has finished
    // with a result, the results show. With neither, both stay hidden.
    bool running = ui_.selfTestRunning();
    const std::optional<SelfTestRunner::Result>& result = ui_.selfTest();
    reveal(progress_, running);
    reveal(results_, !running && result);
    if (!running && result) {
        micResult_->setVerdict(result->micOK);
        remoteResult_->setVerdict(result->remoteOK);
        bool failed = result->exitCode != 0;
        // Details are collected only for a failed check; a passing one clears them.
        std::string details = failed ? failureDetails(*result) : std::string();
        reveal(details_, !details.empty());
        // The text is set only when it differs, so repeated apply() calls with the same result
        // leave the label untouched.
        if (details_->text() != qs(details)) details_->setText(qs(details));
        QPalette palette = details_->palette();
        // The error colour is resolved again on each apply(), so it follows the current
        // appearance.
        palette.setColor(QPalette::WindowText, Theme::err.on(this));
        details_->setPalette(palette);
        std::string said;
        // This runs only when a check failed but none of its lines matched the failure prefixes.
        // In that case all of its output is shown in the note, one item per line.
        if (failed && details.empty())
            for (const std::string& line : result->lines) said += (said.empty() ? "" : "\n") + line;
        reveal(resultNote_, !said.empty());
        resultNote_->setShownText(qs(said));
        // Comparing the optional with false is true only for a verdict of false, so an unknown
        // remote verdict does not show the link.
        reveal(privacyLink_, failed && result->remoteOK == false);
        // The message depends only on the exit code, not on the two verdicts.
        reveal(passed_, !failed);
    }
    check_->setText(result ? QStringLiteral("Проверить ещё раз") : QStringLiteral("Проверить"));
    // Both the look and the real enabled state are set, so a second check cannot be started while
    // one is running.
    check_->setEnabledLook(!running);
    check_->setEnabled(!running);
}

} // namespace morvaglint::app::ui
