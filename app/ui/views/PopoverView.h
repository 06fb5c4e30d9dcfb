#pragma once
// The control surface: the header with the status pill, the sign-in card while not linked, the open
// questions, the lesson area, the problems, the account row, the sign-out error and the footer with its
// menu. It keeps no lesson state: its host calls apply() after every change of the controller or of the
// interface state, and every press goes to one call of its ViewActions. Main thread.
#include "app/kit/ControllerRecords.h"
#include "app/kit/lesson/LessonMachine.h"
#include "app/kit/service/ServerAPI.h"
#include "app/ui/views/Controls.h"
#include "app/ui/views/LessonCard.h"
#include "app/ui/views/LinkCard.h"
#include "app/ui/views/Logo.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverParts.h"
#include "app/ui/views/ProposalCards.h"

#include <QMenu>
#include <QToolButton>

#include <filesystem>
#include <string>
#include <vector>

namespace morvaglint::app {
class AppController;
}

namespace morvaglint::app::ui {

// What the popover shows of the interface state besides the controller.
struct PopoverUI {
    bool launchAtLogin = false;
};

class PopoverView : public QWidget {
public:
    static constexpr int fixedWidth = 340;

    struct PillLook {
        std::string icon;
        std::string text;
        Theme::Color fg;
        Theme::Color bg;
    };

    explicit PopoverView(const ViewActions& actions, const Clock& clock = CountdownText::systemClock(),
                         QWidget* parent = nullptr);

    // What the frame itself (header, problems, account, footer) shows.
    struct Frame {
        LessonMachine::Phase phase = LessonMachine::Idle{};
        bool autoStart = true;
        std::optional<std::string> actionError;
        std::optional<RecorderStatus> recorder;
        bool recording = false;
        LinkState link;
        std::optional<std::string> signOutProblem;
        std::optional<std::string> serverProblem;
        std::optional<std::string> updateStatus;
        std::optional<ServerAPI::Release> updateAvailable;
        std::string appVersion;
        std::filesystem::path dataDir;
        std::vector<IgnoredApp> ignored;
        bool managesUpdates = false;
        bool installingUpdate = false;
        bool launchAtLogin = false;
    };
    static Frame frameOf(const AppController& controller, const PopoverUI& ui);
    void applyFrame(const Frame& frame);

    // Everything the popover shows: the frame and its cards.
    struct Model {
        Frame frame;
        LinkCard::Model link;
        OpenQuestions questions;
        LessonCard::Model lesson;
        static Model of(const AppController& controller, const PopoverUI& ui);
    };
    void apply(const Model& model);

    static PillLook pillFor(const LessonMachine::Phase& phase, bool autoStart);

    Pill* pill() const { return pill_; }
    LinkCard* linkCard() const { return linkCard_; }
    ProposalCards* proposals() const { return proposals_; }
    LessonCard* lessonCard() const { return lessonCard_; }
    QWidget* actionErrorCard() const { return actionError_; }
    QAbstractButton* dismissButton() const { return dismiss_; }
    TextLabel* actionErrorText() const { return actionErrorText_; }
    QWidget* micCard() const { return micCard_; }
    StyledButton* openSettings() const { return openSettings_; }
    TextLabel* diskLine() const { return diskLine_; }
    TextLabel* updateStatusLine() const { return updateStatus_; }
    QWidget* updateCard() const { return updateCard_; }
    TextLabel* updateText() const { return updateText_; }
    StyledButton* download() const { return download_; }
    QWidget* serverCard() const { return serverCard_; }
    TextLabel* serverText() const { return serverText_; }
    QWidget* accountRow() const { return accountRow_; }
    TextLabel* accountText() const { return accountText_; }
    TextLabel* signOutLine() const { return signOutLine_; }
    StyledButton* cabinet() const { return cabinet_; }
    StyledButton* soundSetup() const { return soundSetup_; }
    QToolButton* menuButton() const { return menuButton_; }
    // The footer menu as of the last apply (rebuilt then, unless it is open, and again when it opens).
    QMenu* menu() const { return menu_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildMenu();

    ViewActions actions_;
    Frame frame_; // as of the last apply, for the menu
    std::string downloadURL_;

    Pill* pill_;
    LinkCard* linkCard_;
    ProposalCards* proposals_;
    LessonCard* lessonCard_;
    QWidget* actionError_;
    TextLabel* actionErrorText_;
    QAbstractButton* dismiss_;
    QWidget* micCard_;
    StyledButton* openSettings_;
    TextLabel* diskLine_;
    TextLabel* updateStatus_;
    QWidget* updateCard_;
    TextLabel* updateText_;
    StyledButton* download_;
    QWidget* serverCard_;
    TextLabel* serverText_;
    QWidget* accountRow_;
    TextLabel* accountText_;
    TextLabel* signOutLine_;
    StyledButton* cabinet_;
    StyledButton* soundSetup_;
    QToolButton* menuButton_;
    QMenu* menu_;
};

} // namespace morvaglint::app::ui
