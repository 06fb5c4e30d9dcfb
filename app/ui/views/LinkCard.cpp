/*
 * Drives the sign-in card through the states of the account link. The constructor builds four
 * boxes: signing in, opening the sign-in, waiting for the browser with a code and an address, and
 * signed in with a sign-out link. Only the sign-in box starts visible. `apply` forwards to
 * `showState`, which reads the `LinkState` variant, fills the chosen box and reveals exactly that
 * box. Signing out goes through a confirmation dialog from `askSignOut`, of which at most one is
 * open at a time.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/LinkCard.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>
#include <QPushButton>

namespace morvaglint::app::ui {

namespace {

// Extra absolute spacing, in pixels, between the letters of the sign-in code.
constexpr double codeKerning = 3;


// Adds a child widget with its own column to the card. The column is handed back through `layout`,
// and each call overwrites it, so the caller fills one box before making the next.
QWidget* box(Card* card, int spacing, QBoxLayout*& layout) {
    auto* made = new QWidget(card);
    layout = column(spacing);
    made->setLayout(layout);
    made->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    card->addWidget(made);
    return made;
}

} // namespace

// The email is preferred over the user name. With neither, the plain signed-in text is used
// without a name.
std::string LinkCard::linkedText(const LinkState::Linked& linked) {
    std::optional<std::string> who = linked.email ? linked.email : linked.user;
    return who ? std::string(linuxText::linkedAs) + *who : std::string(linuxText::linked);
}

LinkCard::LinkCard(const ViewActions& actions, QWidget* parent) : Card(parent), actions_(actions) {
    QBoxLayout* layout = nullptr;
    // Each case's rows share the card's spacing inside a box of their own.
    constexpr int spacing = 10;

    signInBox_ = box(this, spacing, layout);
    layout->addWidget(new TextLabel(QStringLiteral("Войдите в Morvaglint"), Fonts::text(14, Weight::semibold),
                                    Theme::ink, signInBox_));
    layout->addWidget(new TextLabel(userText(linuxText::signInExplanation),
                                    Fonts::text(11), Theme::mut, signInBox_));
    message_ = new TextLabel(QString(), Fonts::text(11), Theme::err, signInBox_);
    layout->addWidget(message_);
    signIn_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Войти"), signInBox_);
    layout->addWidget(signIn_);
    QObject::connect(signIn_, &QAbstractButton::clicked, this, [this] { actions_.account.startLinking(); });

    requestingBox_ = box(this, spacing, layout);
    auto* requesting = row(8);
    requesting->addWidget(new Spinner(requestingBox_));
    requesting->addWidget(new TextLabel(QStringLiteral("Открываю вход…"), Fonts::text(13), Theme::ink,
                                        {.wraps = false}, requestingBox_));
    requesting->addStretch();
    layout->addLayout(requesting);

    waitingBox_ = box(this, spacing, layout);
    layout->addWidget(new TextLabel(QStringLiteral("Продолжите в браузере"), Fonts::text(14, Weight::semibold),
                                    Theme::ink, waitingBox_));
    layout->addWidget(new TextLabel(userText(linuxText::waitingExplanation),
                                    Fonts::text(11), Theme::mut, waitingBox_));
    // Plain text format stops the code from being read as rich text, and the selection flags let
    // the user copy it.
    code_ = new QLabel(waitingBox_);
    QFont codeFont = Fonts::mono(24, Weight::bold);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, codeKerning);
    code_->setFont(codeFont);
    code_->setTextFormat(Qt::PlainText);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(code_);
    // Opening the browser can fail without a word (none installed, no desktop to ask): the address is
    // there to copy.
    layout->addWidget(new TextLabel(QStringLiteral("Если браузер не открылся, откройте этот адрес:"), Fonts::text(11),
                                    Theme::mut, waitingBox_));
    // A read-only, frameless field lets the whole address be selected and copied. Click-only focus
    // keeps it out of the tab order.
    address_ = new QLineEdit(waitingBox_);
    address_->setReadOnly(true);
    address_->setFrame(false);
    address_->setFont(Fonts::mono(11));
    address_->setFocusPolicy(Qt::ClickFocus);
    address_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(address_);
    auto* buttons = row(8);
    reopen_ = new StyledButton(StyledButton::Style::secondary, QStringLiteral("Открыть браузер снова"), waitingBox_);
    cancel_ = new StyledButton(StyledButton::Style::secondary, QStringLiteral("Отмена"), waitingBox_);
    buttons->addWidget(reopen_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    // Opens the address stored by the latest waiting state in `showState`.
    QObject::connect(reopen_, &QAbstractButton::clicked, this, [this] { actions_.desktop.openWebPage(url_); });
    QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] { actions_.account.cancelLinking(); });
    auto* waiting = row(6);
    // The spinner stays at the top when the note wraps, and the note takes the rest of the row.
    waiting->addWidget(new Spinner(waitingBox_), 0, Qt::AlignTop);
    waitingNote_ = new TextLabel(QString(), Fonts::text(11), Theme::mut, waitingBox_);
    waiting->addWidget(waitingNote_, 1);
    layout->addLayout(waiting);

    linkedBox_ = box(this, spacing, layout);
    linked_ = new SymbolLabel("checkmark.circle.fill", QString(), Fonts::text(13, Weight::medium), Theme::ok, linkedBox_);
    layout->addWidget(linked_);
    signOutProblem_ = new TextLabel(QString(), Fonts::text(11), Theme::err, linkedBox_);
    layout->addWidget(signOutProblem_);
    signOut_ = new StyledButton(StyledButton::Style::link, QString(), linkedBox_);
    layout->addWidget(signOut_, 0, Qt::AlignLeft);
    QObject::connect(signOut_, &QAbstractButton::clicked, this, [this] { askSignOut(); });

    requestingBox_->hide();
    waitingBox_->hide();
    linkedBox_->hide();
}

// Returns at once while a dialog is open. `open()` does not block, so the outcome arrives through
// `finished`, which covers both buttons and Escape. Cancel is both the default and the escape
// button, so Enter or Escape never unlinks.
void LinkCard::askSignOut() {
    if (dialog_) return;
    auto* dialog = new QMessageBox(this);
    dialog->setWindowTitle(QStringLiteral("Morvaglint"));
    dialog->setText(userText(linuxText::signOutQuestion));
    dialog->setInformativeText(userText(linuxText::signOutExplanation));
    QPushButton* unlink = dialog->addButton(QStringLiteral("Выйти и отвязать"), QMessageBox::DestructiveRole);
    QPushButton* cancel = dialog->addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);
    dialogUnlink_ = unlink;
    dialogCancel_ = cancel;
    QObject::connect(dialog, &QDialog::finished, this, [this, dialog, unlink] {
        // The clicked button is read before the dialog is scheduled for deletion. The dialog state
        // is cleared before `unlink` runs, and `deleteLater` is used because this handler runs
        // inside the dialog's own signal.
        bool confirmed = dialog->clickedButton() == unlink;
        confirmSignOut_ = false;
        dialog_ = nullptr;
        dialogUnlink_ = dialogCancel_ = nullptr;
        dialog->deleteLater();
        if (confirmed) actions_.account.unlink();
    });
    dialog_ = dialog;
    confirmSignOut_ = true;
    dialog->open();
}

LinkCard::Model LinkCard::Model::of(const AppController& controller) {
    return Model{controller.link(), controller.signingOut(), controller.signOutProblem()};
}

void LinkCard::apply(const Model& model) { showState(model.link, model.signingOut, model.signOutProblem); }

// `Unknown` shares the sign-in box with `Unlinked` but carries no message, so the message line
// stays hidden for it.
void LinkCard::showState(const LinkState& link, bool signingOut, const std::optional<std::string>& problem) {
    std::visit(
        [&](const auto& state) {
            using S = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<S, LinkState::Unlinked> || std::is_same_v<S, LinkState::Unknown>) {
                shown_ = Shown::signIn;
                std::optional<std::string> message;
                if constexpr (std::is_same_v<S, LinkState::Unlinked>) message = state.message;
                message_->setVisible(bool(message));
                if (message) message_->setShownText(qs(*message));
            } else if constexpr (std::is_same_v<S, LinkState::Requesting>) {
                shown_ = Shown::requesting;
            } else if constexpr (std::is_same_v<S, LinkState::Waiting>) {
                shown_ = Shown::waiting;
                url_ = state.url;
                // The code and address are rewritten only when they change, so repeated applies
                // with the same state leave the text and any selection in it alone.
                if (code_->text() != qs(state.code)) code_->setText(qs(state.code));
                if (address_->text() != qs(state.url)) {
                    address_->setText(qs(state.url));
                    // Moves the cursor back to the start, so a long address shows its beginning.
                    address_->setCursorPosition(0);
                }
                waitingNote_->setShownText(qs(state.note.value_or("жду подтверждения — приложение войдёт само")));
            } else if constexpr (std::is_same_v<S, LinkState::Linked>) {
                shown_ = Shown::linked;
                linked_->setText(qs(linkedText(state)));
            }
        },
        link.value);

    // Colours are taken from the theme for this widget on every call, so a theme change reaches
    // the code and the address field on the next apply.
    QPalette palette = code_->palette();
    palette.setColor(QPalette::WindowText, Theme::ink.on(this));
    code_->setPalette(palette);
    QPalette field = address_->palette();
    field.setColor(QPalette::Base, Theme::tint.on(this));
    field.setColor(QPalette::Text, Theme::ink.on(this));
    address_->setPalette(field);

    signOutProblem_->setVisible(bool(problem));
    if (problem) signOutProblem_->setShownText(qs(*problem));
    // While signing out, the link shows a busy text and is disabled. `updateGeometry` lets the
    // layout follow the change in text width.
    signOut_->setText(signingOut ? QStringLiteral("Выхожу…") : userText(linuxText::signOut));
    signOut_->updateGeometry();
    signOut_->setEnabled(!signingOut);

    // Exactly one box is revealed, and it is the one chosen in the visit above.
    reveal(signInBox_, shown_ == Shown::signIn);
    reveal(requestingBox_, shown_ == Shown::requesting);
    reveal(waitingBox_, shown_ == Shown::waiting);
    reveal(linkedBox_, shown_ == Shown::linked);
    relayout(this);
}

} // namespace morvaglint::app::ui
