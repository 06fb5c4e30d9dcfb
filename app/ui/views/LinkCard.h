#pragma once
// The card through which the user links this computer to an account and unlinks it: the sign-in form,
// the code to compare with the browser's while waiting, and the linked account with its sign-out.
// Main thread.
#include "app/kit/ControllerRecords.h"
#include "app/ui/views/Controls.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverParts.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

namespace morvaglint::app {
class AppController;
}

namespace morvaglint::app::ui {

class LinkCard : public Card {
public:
    enum class Shown { signIn, requesting, waiting, linked };

    // What the card shows.
    struct Model {
        LinkState link;
        bool signingOut = false;
        std::optional<std::string> signOutProblem;
        static Model of(const AppController& controller);
    };

    explicit LinkCard(const ViewActions& actions, QWidget* parent = nullptr);

    void apply(const Model& model);
    // The same from the three values the card reads.
    void showState(const LinkState& link, bool signingOut, const std::optional<std::string>& signOutProblem);

    // "Компьютер привязан" and " как <e-mail or user>" when there is one.
    static std::string linkedText(const LinkState::Linked& linked);

    Shown shown() const { return shown_; }
    TextLabel* message() const { return message_; }
    StyledButton* signIn() const { return signIn_; }
    QLabel* code() const { return code_; }
    // The sign-in page's address, to open by hand when no browser opened: selectable, whole.
    QLineEdit* address() const { return address_; }
    StyledButton* reopen() const { return reopen_; }
    StyledButton* cancel() const { return cancel_; }
    TextLabel* waitingNote() const { return waitingNote_; }
    SymbolLabel* linkedLabel() const { return linked_; }
    TextLabel* signOutProblem() const { return signOutProblem_; }
    StyledButton* signOut() const { return signOut_; }
    // The sign-out question while it is open.
    bool confirmSignOut() const { return confirmSignOut_; }
    QMessageBox* signOutDialog() const { return dialog_; }
    QAbstractButton* dialogUnlink() const { return dialogUnlink_; }
    QAbstractButton* dialogCancel() const { return dialogCancel_; }

private:
    void askSignOut();

    ViewActions actions_;
    Shown shown_ = Shown::signIn;
    std::string url_;
    bool confirmSignOut_ = false;

    QWidget* signInBox_;
    TextLabel* message_;
    StyledButton* signIn_;
    QWidget* requestingBox_;
    QWidget* waitingBox_;
    QLabel* code_;
    QLineEdit* address_;
    StyledButton* reopen_;
    StyledButton* cancel_;
    TextLabel* waitingNote_;
    QWidget* linkedBox_;
    SymbolLabel* linked_;
    TextLabel* signOutProblem_;
    StyledButton* signOut_;
    QPointer<QMessageBox> dialog_;
    QAbstractButton* dialogUnlink_ = nullptr;
    QAbstractButton* dialogCancel_ = nullptr;
};

} // namespace morvaglint::app::ui
