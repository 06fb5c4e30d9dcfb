#pragma once
// The setup page: one scrolling page with a header, four numbered steps (sign-in, permissions, the
// 15-second sound check, the lesson settings), each marked done when its condition holds, and a footer
// with "Готово". Every step can be used in any order; the marks only inform. It keeps no state of its own
// beyond re-reading the microphone every 2 s while shown: its host calls apply() after every change of the
// controller or of the interface state. Main thread.
#include "app/ui/views/Controls.h"
#include "app/ui/views/LinkCard.h"
#include "app/ui/views/PermissionRows.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverParts.h"
#include "app/ui/views/UIState.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app {
class AppController;
}

namespace morvaglint::app::ui {

struct OnboardingHooks {
    std::function<void()> runSelfTest; // the host's ui.runSelfTest(controller)
    std::function<void()> done;        // "Готово": the host stores that setup is done and hides the window
};

// A step's round marker: its number on amber, or a check mark on green once the step is done.
class StepMarker : public QWidget {
public:
    static constexpr int size = 22;

    StepMarker(int number, QWidget* parent = nullptr);
    void setDone(bool done);
    bool done() const { return done_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int number_;
    bool done_ = false;
};

// One verdict of the sound check: a symbol in the verdict's colour, the track's name and the verdict.
class ResultRow : public QWidget {
public:
    explicit ResultRow(const QString& name, QWidget* parent = nullptr);
    void setVerdict(std::optional<bool> verdict);

    struct Look {
        const char* symbol;
        Theme::Color color;
        const char* text;
    };
    static Look lookOf(std::optional<bool> verdict);

    const std::string& symbol() const { return symbol_; }
    TextLabel* verdict() const { return verdict_; }

private:
    std::string symbol_;
    SymbolView* symbolView_ = nullptr;
    TextLabel* verdict_;
};

// A checkbox whose label wraps at the width it is given.
class CheckToggle : public QAbstractButton {
public:
    CheckToggle(const QString& text, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect(int width) const;
};

class OnboardingView : public QWidget {
public:
    static constexpr int minWidth = 520, minHeight = 560;
    static constexpr auto micRefresh = std::chrono::seconds(2);

    OnboardingView(const ViewActions& actions, UIState& ui, OnboardingHooks hooks, QWidget* parent = nullptr);

    // What the page shows of the controller; the rest it reads from the interface state.
    struct Model {
        LinkCard::Model link;
        std::string role;
        std::string language;
        bool autoStart = true;
        MicStatus mic = MicStatus::notDetermined; // as the recorder's status tells
        static Model of(const AppController& controller);
    };

    // Shows `model` and re-reads the interface state; the host calls it after every change of either.
    void apply(const Model& model);

    // The sound check's failure lines: those beginning "FAIL", six spaces or "note", in order, one a line.
    static std::string failureDetails(const SelfTestRunner::Result& result);

    // Reads the microphone's state into the interface state (at showing and on every tick of the timer).
    void refreshMic();

    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* page() const { return page_; }
    StepMarker* marker(int step) const { return markers_.at(size_t(step - 1)); }
    LinkCard* linkCard() const { return linkCard_; }
    PermissionRows* permissionRows() const { return permissionRows_; }
    QWidget* progressRow() const { return progress_; }
    ResultRow* micResult() const { return micResult_; }
    ResultRow* remoteResult() const { return remoteResult_; }
    QLabel* details() const { return details_; }
    TextLabel* resultNote() const { return resultNote_; }
    StyledButton* privacyLink() const { return privacyLink_; }
    TextLabel* passedText() const { return passed_; }
    StyledButton* checkButton() const { return check_; }
    Segmented* rolePicker() const { return rolePicker_; }
    QComboBox* languagePicker() const { return languagePicker_; }
    CheckToggle* launchToggle() const { return launchToggle_; }
    TextLabel* launchError() const { return launchError_; }
    CheckToggle* autoStartToggle() const { return autoStartToggle_; }
    StyledButton* doneButton() const { return done_; }
    const QTimer& micTimer() const { return micTimer_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void applySoundCheck();
    void pressed(PermissionRows::Press press);

    ViewActions actions_;
    UIState& ui_;
    OnboardingHooks hooks_;
    std::optional<MicStatus> mic_; // as of the last apply
    QTimer micTimer_;

    QScrollArea* scroll_;
    QWidget* page_;
    std::array<StepMarker*, 4> markers_{};
    LinkCard* linkCard_;
    PermissionRows* permissionRows_;
    QWidget* progress_;
    QWidget* results_;
    ResultRow* micResult_;
    ResultRow* remoteResult_;
    QLabel* details_;
    TextLabel* resultNote_;
    StyledButton* privacyLink_;
    TextLabel* passed_;
    StyledButton* check_;
    Segmented* rolePicker_;
    QComboBox* languagePicker_;
    CheckToggle* launchToggle_;
    TextLabel* launchError_;
    CheckToggle* autoStartToggle_;
    StyledButton* done_;
};

} // namespace morvaglint::app::ui
