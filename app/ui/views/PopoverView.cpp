/*
 * Builds and refreshes the control popover: a fixed-width column of header, cards, problem boxes,
 * status lines, account row and footer menu, plus the small painted widgets it needs. The
 * constructor creates every part once and hides the optional ones. apply() then hands the card
 * models to their cards and the Frame to applyFrame(), which shows, hides and retexts each part
 * from that data and keeps a copy in frame_. buildMenu() reads only that copy, so applyFrame()
 * must store it before rebuilding. Each connected press calls one member of actions_, and no
 * lesson state is kept here.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/PopoverView.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include <type_traits>

namespace morvaglint::app::ui {

namespace {

// Outer margin of the whole column. stackSpacing is the gap between its rows, and problemPadding
// and problemRadius shape the tinted problem boxes drawn by Tinted.
constexpr int padding = 14;
constexpr int stackSpacing = 12;
constexpr int problemPadding = 10;
constexpr double problemRadius = 10;
constexpr int symbolSize = 15; // the default symbol size next to 12 pt text
// Used both for drawing the menu button's symbol and, plus 4, for its 22 by 22 size hint.
constexpr int menuSymbolSize = 18;


// A box of padded content on a rounded rectangle of one theme colour.
class Tinted : public QWidget {
public:
    // The expanding horizontal policy makes the tinted box span the column width, while its height
    // follows its layout.
    Tinted(Theme::Color fill, QWidget* parent) : QWidget(parent), fill_(fill) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    // Fills the whole widget rect as an antialiased rounded rectangle of radius problemRadius (10
    // px). Children laid out on top sit inside the tint, and nothing else is painted.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), problemRadius, problemRadius);
        painter.fillPath(shape, fill_.on(this));
    }

private:
    Theme::Color fill_;
};

// "Morva" in the text colour followed directly by "glint" in amber text, 15 bold.
class Wordmark : public QWidget {
public:
    // The fixed size policy makes layouts use exactly sizeHint().
    explicit Wordmark(QWidget* parent) : QWidget(parent) {
        setFont(Fonts::text(15, Weight::bold));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Width is the rounded-up advance of the full word plus one pixel, and height is the
    // rounded-up line height. paintEvent draws the same word in two pieces, so both pieces must
    // fit inside this box.
    QSize sizeHint() const override {
        QFontMetricsF metrics(font());
        return {int(std::ceil(metrics.horizontalAdvance(QStringLiteral("Morvaglint")))) + 1,
                int(std::ceil(metrics.height()))};
    }

protected:
    // Draws both parts on one baseline at the font ascent. The second part starts at the measured
    // advance of the first, so the colour change falls at the boundary between them.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font());
        QFontMetricsF metrics(font());
        const QString first = QStringLiteral("Morva");
        painter.setPen(Theme::ink.on(this));
        painter.drawText(QPointF(0, metrics.ascent()), first);
        painter.setPen(Theme::amberText.on(this));
        painter.drawText(QPointF(metrics.horizontalAdvance(first), metrics.ascent()), QStringLiteral("glint"));
    }
};

// A symbol filling `widget`, faded while pressed.
void paintSymbolButton(QWidget* widget, bool down, std::string_view symbol, int size, Theme::Color color) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pressed button is drawn at 60 % opacity. This is the only press feedback, since neither
    // button class paints a background of its own.
    painter.setOpacity(down ? 0.6 : 1);
    Symbols::paint(painter, symbol, QRectF(widget->rect()), size, color.on(widget));
}

// A borderless button showing one symbol.
class SymbolButton : public QAbstractButton {
public:
    // The symbol is moved into symbol_. The colour is turned into a concrete colour against the
    // widget at each paint, not here.
    SymbolButton(std::string symbol, int size, Theme::Color color, QWidget* parent)
        : QAbstractButton(parent), symbol_(std::move(symbol)), size_(size), color_(color) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
    }
    // Two pixels larger than the symbol; for example, the dismiss button's 13 gives 15 by 15.
    QSize sizeHint() const override { return {size_ + 2, size_ + 2}; }

protected:
    void paintEvent(QPaintEvent*) override { paintSymbolButton(this, isDown(), symbol_, size_, color_); }

private:
    std::string symbol_;
    int size_;
    Theme::Color color_;
};

// The footer's menu button: the symbol alone, opening its menu on a press.
class MenuButton : public QToolButton {
public:
    explicit MenuButton(QWidget* parent) : QToolButton(parent) {
        // InstantPopup opens the menu when any part of the button is pressed. The aboutToShow
        // connection in the PopoverView constructor rebuilds the menu just before it appears.
        setPopupMode(QToolButton::InstantPopup);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return {menuSymbolSize + 4, menuSymbolSize + 4}; }

protected:
    // Replaces the tool button's own drawing, so no frame or arrow is shown, only the muted
    // ellipsis symbol.
    void paintEvent(QPaintEvent*) override {
        paintSymbolButton(this, isDown(), "ellipsis.circle", menuSymbolSize, Theme::mut);
    }
};

// Creates an error-tinted box and returns its row layout through inner. Callers must fill inner
// before the next helper call, because the constructor reuses one inner variable for every box.
QWidget* problemBox(QWidget* parent, QBoxLayout*& inner) {
    auto* box = new Tinted(Theme::errBg, parent);
    inner = row(8);
    inner->setContentsMargins(problemPadding, problemPadding, problemPadding, problemPadding);
    // Keeps the row's contents at the top when the box is taller than they need.
    inner->setAlignment(Qt::AlignTop);
    box->setLayout(inner);
    return box;
}

// Like problemBox but untinted, with a spacing chosen by the caller; it also returns its layout
// through inner.
QWidget* plainRow(QWidget* parent, int spacing, QBoxLayout*& inner) {
    auto* box = new QWidget(parent);
    inner = row(spacing);
    box->setLayout(inner);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return box;
}

} // namespace

// Maps each lesson phase type to its status pill look at compile time; std::visit picks the
// alternative that phase holds.
PopoverView::PillLook PopoverView::pillFor(const LessonMachine::Phase& phase, bool autoStart) {
    return std::visit(
        [&]<class P>(const P&) -> PillLook {
            // The if constexpr chain compares the visited type P, and RecorderDown and Failed
            // share one look. Any alternative not named here, such as the Idle default of
            // Frame::phase, falls through to the last branch, which is a runtime choice on
            // autoStart.
            if constexpr (std::is_same_v<P, LessonMachine::Recording>)
                return {"record.circle", "запись", Theme::rec, Theme::errBg};
            else if constexpr (std::is_same_v<P, LessonMachine::Paused>)
                return {"pause", "пауза", Theme::warn, Theme::warnBg};
            else if constexpr (std::is_same_v<P, LessonMachine::Uploading>)
                return {"arrow.up", "загрузка", Theme::info, Theme::infoBg};
            else if constexpr (std::is_same_v<P, LessonMachine::Processing>)
                return {"hourglass", "обработка", Theme::info, Theme::infoBg};
            else if constexpr (std::is_same_v<P, LessonMachine::Ready>)
                return {"checkmark", "готово", Theme::ok, Theme::okBg};
            else if constexpr (std::is_same_v<P, LessonMachine::Discarded>)
                return {"trash", "удалено", Theme::mut, Theme::tint};
            else if constexpr (std::is_same_v<P, LessonMachine::NotALesson>)
                return {"questionmark", "не урок?", Theme::warn, Theme::warnBg};
            else if constexpr (std::is_same_v<P, LessonMachine::RecorderDown> || std::is_same_v<P, LessonMachine::Failed>)
                return {"exclamationmark", "сбой", Theme::err, Theme::errBg};
            else if (autoStart)
                return {"bolt.fill", "автозапись вкл", Theme::mut, Theme::tint};
            else
                return {"hand.tap", "вручную", Theme::mut, Theme::tint};
        },
        phase);
}

// Builds every child once, top to bottom in display order. Later updates only reveal, hide and
// retext them, so nothing built here reflects the current state.
PopoverView::PopoverView(const ViewActions& actions, const Clock& clock, QWidget* parent)
    : QWidget(parent), actions_(actions) {
    // Fixes the width at fixedWidth (340 px); only the height follows the content.
    setFixedWidth(fixedWidth);
    auto* stack = column(stackSpacing);
    stack->setContentsMargins(padding, padding, padding, padding);
    setLayout(stack);

    // The header.
    auto* header = row(8);
    header->addWidget(new LogoMark(22, this));
    header->addWidget(new Wordmark(this));
    header->addStretch();
    // Starts with the manual look and empty text. applyFrame() sets the real look from pillFor()
    // on each apply.
    pill_ = new Pill("hand.tap", QString(), Theme::mut, Theme::tint, this);
    header->addWidget(pill_);
    stack->addLayout(header);

    // The cards get actions_ and forward their own presses to it; proposals_ also gets the clock
    // for its countdowns.
    linkCard_ = new LinkCard(actions_, this);
    stack->addWidget(linkCard_);
    proposals_ = new ProposalCards(actions_, clock, this);
    stack->addWidget(proposals_);
    lessonCard_ = new LessonCard(actions_, this);
    stack->addWidget(lessonCard_);

    // The problems.
    QBoxLayout* inner = nullptr;
    // inner is an out-parameter set by problemBox() and plainRow(). Each block below uses it
    // before the next call overwrites it.
    actionError_ = problemBox(this, inner);
    inner->addWidget(new SymbolView("exclamationmark.octagon.fill", symbolSize, Theme::err, actionError_), 0, Qt::AlignTop);
    actionErrorText_ = new TextLabel(QString(), Fonts::text(12), Theme::ink, actionError_);
    inner->addWidget(actionErrorText_, 1);
    dismiss_ = new SymbolButton("xmark", 13, Theme::mut, actionError_);
    inner->addWidget(dismiss_, 0, Qt::AlignTop);
    // The press only asks for the error to be cleared. The box goes away on a later apply, once
    // actionError is empty.
    QObject::connect(dismiss_, &QAbstractButton::clicked, this, [this] { actions_.lesson.dismissError(); });
    stack->addWidget(actionError_);

    micCard_ = problemBox(this, inner);
    inner->addWidget(new SymbolView("mic.slash.fill", symbolSize, Theme::err, micCard_), 0, Qt::AlignTop);
    auto* micColumn = column(4);
    micColumn->addWidget(new TextLabel(QStringLiteral("Нет доступа к микрофону — ваш голос не запишется."),
                                       Fonts::text(12), Theme::ink, micCard_));
    openSettings_ = new StyledButton(StyledButton::Style::link, userText(linuxText::openSoundSettings), micCard_);
    micColumn->addWidget(openSettings_, 0, Qt::AlignLeft);
    inner->addLayout(micColumn, 1);
    // The card that holds this button appears only when the recorder reports micPermission as
    // exactly "denied".
    QObject::connect(openSettings_, &QAbstractButton::clicked, this,
                     [this] { actions_.desktop.openPrivacy("Privacy_Microphone"); });
    stack->addWidget(micCard_);

    // The text is fixed; only its visibility changes, following recorder->diskLow.
    diskLine_ = new TextLabel(QStringLiteral("Мало места на диске — запись приостановлена до освобождения места."),
                              Fonts::text(12), Theme::err, this);
    stack->addWidget(diskLine_);
    updateStatus_ = new TextLabel(QString(), Fonts::text(12), Theme::info, this);
    stack->addWidget(updateStatus_);

    // downloadURL_ is filled in applyFrame() when this card is revealed, and the click opens
    // whatever URL was stored last.
    updateCard_ = plainRow(this, 6, inner);
    inner->setAlignment(Qt::AlignTop);
    inner->addWidget(new SymbolView("arrow.down.circle.fill", symbolSize, Theme::info, updateCard_), 0, Qt::AlignTop);
    auto* updateColumn = column(2);
    updateText_ = new TextLabel(QString(), Fonts::text(12), Theme::ink, updateCard_);
    updateColumn->addWidget(updateText_);
    download_ = new StyledButton(StyledButton::Style::link, QStringLiteral("Скачать"), updateCard_);
    updateColumn->addWidget(download_, 0, Qt::AlignLeft);
    inner->addLayout(updateColumn, 1);
    QObject::connect(download_, &QAbstractButton::clicked, this, [this] { actions_.desktop.openWebPage(downloadURL_); });
    stack->addWidget(updateCard_);

    // Shown only while linked and a server problem is reported; see applyFrame().
    serverCard_ = plainRow(this, 6, inner);
    inner->setAlignment(Qt::AlignTop);
    inner->addWidget(new SymbolView("wifi.exclamationmark", 13, Theme::warn, serverCard_), 0, Qt::AlignTop);
    serverText_ = new TextLabel(QString(), Fonts::text(11), Theme::mut, {.wraps = true, .maxLines = 3}, serverCard_);
    inner->addWidget(serverText_, 1);
    stack->addWidget(serverCard_);

    // The account row and the sign-out error.
    accountRow_ = plainRow(this, 5, inner);
    inner->addWidget(new SymbolView("checkmark.circle.fill", 12, Theme::ok, accountRow_));
    accountText_ = new TextLabel(QString(), Fonts::text(11), Theme::mut, {.wraps = false, .middle = true}, accountRow_);
    inner->addWidget(accountText_, 1);
    stack->addWidget(accountRow_);
    signOutLine_ = new TextLabel(QString(), Fonts::text(11), Theme::err, this);
    stack->addWidget(signOutLine_);

    // The footer.
    auto* footer = row(14);
    cabinet_ = new StyledButton(StyledButton::Style::link, QStringLiteral("Кабинет"), this);
    soundSetup_ = new StyledButton(StyledButton::Style::link, QStringLiteral("Настройка и проверка звука"), this);
    footer->addWidget(cabinet_);
    footer->addWidget(soundSetup_);
    footer->addStretch();
    menuButton_ = new MenuButton(this);
    // The menu is parented to the button, so it lives as long as the button; buildMenu() rebuilds
    // its contents.
    menu_ = new QMenu(menuButton_);
    menu_->setFont(Fonts::text(13));
    menuButton_->setMenu(menu_);
    footer->addWidget(menuButton_);
    stack->addLayout(footer);
    // A host higher than the content (the control window) gets the room below it, not between the cards.
    stack->addStretch(1);
    QObject::connect(cabinet_, &QAbstractButton::clicked, this, [this] { actions_.account.openInBrowser(std::nullopt); });
    QObject::connect(soundSetup_, &QAbstractButton::clicked, this, [this] { actions_.desktop.showOnboarding(); });
    // Rebuilding on aboutToShow makes an opened menu match frame_, even when applyFrame() skipped
    // the rebuild because the menu was open at that time.
    QObject::connect(menu_, &QMenu::aboutToShow, this, [this] { buildMenu(); });

    // Every optional part starts hidden, so the first frame shows only what the first apply
    // reveals. The static_casts give the initializer list one element type, QWidget*.
    for (QWidget* hidden : {static_cast<QWidget*>(linkCard_), actionError_, micCard_, static_cast<QWidget*>(diskLine_),
                            static_cast<QWidget*>(updateStatus_), updateCard_, serverCard_, accountRow_,
                            static_cast<QWidget*>(signOutLine_)})
        hidden->hide();
}

// Fills the whole widget with the page colour before the children paint on top.
void PopoverView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Theme::page.on(this)); }

// Copies a snapshot of the controller and interface state into a Frame. The view then draws only
// from this copy.
PopoverView::Frame PopoverView::frameOf(const AppController& controller, const PopoverUI& ui) {
    const LessonMachine& machine = controller.machine();
    return Frame{
        .phase = machine.phase(),
        .autoStart = controller.autoStart(),
        .actionError = machine.actionError,
        .recorder = machine.recorder,
        .recording = machine.isRecording(),
        .link = controller.link(),
        .signOutProblem = controller.signOutProblem(),
        .serverProblem = controller.serverProblem(),
        .updateStatus = controller.updateStatus(),
        .updateAvailable = controller.updateAvailable(),
        .appVersion = controller.config().appVersion,
        .dataDir = controller.config().dataDir,
        .ignored = controller.ignoredApps(),
        .managesUpdates = controller.managesUpdates(),
        .installingUpdate = controller.installingUpdate(),
        .launchAtLogin = ui.launchAtLogin,
    };
}

// Collects the frame and each card's model from the same controller in one call, for a single
// apply().
PopoverView::Model PopoverView::Model::of(const AppController& controller, const PopoverUI& ui) {
    return Model{
        .frame = frameOf(controller, ui),
        .link = LinkCard::Model::of(controller),
        .questions = OpenQuestions::of(controller),
        .lesson = LessonCard::Model::of(controller),
    };
}

// Hands each card its model first. applyFrame() runs last and ends with a relayout of the whole
// popover, after all visibility has changed.
void PopoverView::apply(const Model& model) {
    bool linked = model.link.link.isLinked();
    // The link card is shown and updated only while not linked; while linked, its model is
    // ignored.
    reveal(linkCard_, !linked);
    if (!linked) linkCard_->apply(model.link);
    proposals_->apply(model.questions);
    lessonCard_->apply(model.lesson);
    applyFrame(model.frame);
}

void PopoverView::applyFrame(const Frame& frame) {
    // Stored first, because buildMenu() (called below and on aboutToShow) reads only frame_.
    frame_ = frame;
    PillLook look = pillFor(frame.phase, frame.autoStart);
    pill_->set(look.icon, qs(look.text), look.fg, look.bg);

    reveal(actionError_, bool(frame.actionError));
    if (frame.actionError) actionErrorText_->setShownText(qs(*frame.actionError));
    // With no recorder status, both the mic card and the disk line stay hidden.
    reveal(micCard_, frame.recorder && frame.recorder->micPermission == "denied");
    reveal(diskLine_, frame.recorder && frame.recorder->diskLow);
    const auto& release = frame.updateAvailable;
    // The status line and the update card exclude each other. While updateStatus has text, only
    // the status line shows, even if a release is also on offer. The card appears only with no
    // status and a release.
    reveal(updateStatus_, bool(frame.updateStatus));
    if (frame.updateStatus) updateStatus_->setShownText(qs(*frame.updateStatus));
    reveal(updateCard_, !frame.updateStatus && release);
    if (!frame.updateStatus && release) {
        // Joins the offered version with the running appVersion. downloadURL_ is replaced only
        // here, so while the card is hidden it keeps the URL of the last shown release.
        updateText_->setShownText(qs("Доступна версия " + release->version + " (у вас " + frame.appVersion + ")."));
        downloadURL_ = release->url;
    }
    bool linked = frame.link.isLinked();
    // The card needs both a server problem and a link. Its text is still refreshed whenever a
    // problem exists, even while the card is unlinked and hidden.
    reveal(serverCard_, frame.serverProblem && linked);
    if (frame.serverProblem)
        serverText_->setShownText(qs("Сервер недоступен: " + *frame.serverProblem + std::string(linuxText::serverWaitsHere)));

    // who() is read once and drives both the visibility and the text of the account row.
    std::optional<std::string> who = frame.link.who();
    reveal(accountRow_, bool(who));
    if (who) accountText_->setShownText(qs(std::string(linuxText::linkedAs) + *who));
    reveal(signOutLine_, bool(frame.signOutProblem));
    if (frame.signOutProblem) signOutLine_->setShownText(qs(*frame.signOutProblem));

    // An open menu is left as it is; it is rebuilt when it opens next.
    if (!menu_->isVisible()) buildMenu();
    // Runs the relayout once, after all the reveals above.
    relayout(this);
}

// Clears and refills the menu from frame_ alone; the order of additions here is the order shown.
// The checkable items show the state from the last frame rather than any local flag.
void PopoverView::buildMenu() {
    menu_->clear();
    const Frame& s = frame_;
    const std::optional<std::string> who = s.link.who();
    QAction* autoStart = menu_->addAction(QStringLiteral("Автозапись звонков (Zoom, браузеры, Telegram…)"));
    autoStart->setCheckable(true);
    autoStart->setChecked(s.autoStart);
    // The triggered bool carries the new checked state to setAutoStart. The checkmark is rebuilt
    // from the next frame's autoStart.
    QObject::connect(autoStart, &QAction::triggered, this, [this](bool on) { actions_.lesson.setAutoStart(on); });
    // The submenu appears only when at least one app is ignored. Each entry captures its host by
    // value, because app lives only during this loop.
    if (!s.ignored.empty()) {
        QMenu* ignored = menu_->addMenu(QStringLiteral("Не спрашивать для…"));
        for (const IgnoredApp& app : s.ignored)
            QObject::connect(ignored->addAction(qs("Снова спрашивать для " + app.name)), &QAction::triggered, this,
                             [this, host = app.host] { actions_.answers.unignore(host); });
    }
    QAction* login = menu_->addAction(QStringLiteral("Запускать при входе в систему"));
    login->setCheckable(true);
    login->setChecked(s.launchAtLogin);
    QObject::connect(login, &QAction::triggered, this, [this](bool on) { actions_.desktop.setLaunchAtLogin(on); });
    menu_->addSeparator();
    QObject::connect(menu_->addAction(userText(linuxText::cabinetLogin)), &QAction::triggered,
                     this, [this] { actions_.account.openLoginLink(); });
    // Present only when the app manages its own updates; it stays visible but disabled while an
    // update installs.
    if (s.managesUpdates) {
        QAction* check = menu_->addAction(QStringLiteral("Проверить обновления…"));
        check->setEnabled(!s.installingUpdate);
        QObject::connect(check, &QAction::triggered, this, [this] { actions_.desktop.checkUpdates(); });
    }
    QObject::connect(menu_->addAction(userText(linuxText::uploadAllLocal)), &QAction::triggered,
                     this, [this] { actions_.uploads.uploadAllLocal(); });
    QObject::connect(menu_->addAction(QStringLiteral("Повторить загрузку")), &QAction::triggered, this,
                     [this] { actions_.uploads.retryUploads(); });
    // The folder path is computed now from frame_ and captured by value, so a later frame does not
    // change an action that is already built.
    QObject::connect(menu_->addAction(QStringLiteral("Открыть папку с записями")), &QAction::triggered, this,
                     [this, folder = s.dataDir / "recordings"] { actions_.desktop.openFolder(folder); });
    menu_->addSeparator();
    // When linked, the menu shows a disabled sign-in line (only if who() has a value) and
    // sign-out. When unlinked, it shows only the sign-in entry.
    if (s.link.isLinked()) {
        if (who) menu_->addAction(qs("Вход: " + *who))->setEnabled(false);
        QObject::connect(menu_->addAction(userText(linuxText::signOut)), &QAction::triggered, this,
                         [this] { actions_.account.unlink(); });
    } else {
        QObject::connect(menu_->addAction(QStringLiteral("Войти…")), &QAction::triggered, this,
                         [this] { actions_.account.startLinking(); });
    }
    // While recording, quit is disabled and its label asks the user to stop the recording first.
    // The connection exists, but a disabled action cannot be triggered.
    QAction* quit = menu_->addAction(s.recording ? QStringLiteral("Завершить Morvaglint (сначала остановите запись)")
                                                 : QStringLiteral("Завершить Morvaglint"));
    quit->setEnabled(!s.recording);
    QObject::connect(quit, &QAction::triggered, this, [this] { actions_.desktop.requestQuit(); });
}

} // namespace morvaglint::app::ui
