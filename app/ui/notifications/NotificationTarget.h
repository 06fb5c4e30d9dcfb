#pragma once
// What the answers to the desktop notifications reach. Free of Qt: the controller's header cannot be read
// with Qt's keyword macros in force.
#include <optional>
#include <string>

namespace morvaglint::app {
class AppController;
}

namespace morvaglint::app::ui {

// What the answers to notifications reach: the controller's commands, and whether the proposal an answer
// was posted for is still open. Thread: main.
class NotificationTarget {
public:
    enum class Proposal { start, stop, autoRecording, notLesson, newCall };

    virtual ~NotificationTarget() = default;
    virtual bool isOpen(Proposal proposal) const = 0;
    virtual void openInBrowser(std::optional<std::string> url) = 0;
    virtual void acceptProposal() = 0;
    virtual void declineProposal() = 0;
    virtual void stopLesson(const std::string& endedBy) = 0;
    virtual void keepRecording() = 0;
    virtual void discardLesson(std::optional<std::string> recordingID) = 0;
    virtual void keepAutoRecording() = 0;
    virtual void notLessonIsLesson() = 0;
    virtual void notLessonDiscard() = 0;
    virtual void acceptNewCall() = 0;
    virtual void keepThisCall() = 0;
};

// The application's controller as the target. Thread: main.
class ControllerTarget : public NotificationTarget {
public:
    explicit ControllerTarget(AppController& controller) : controller_(controller) {}
    bool isOpen(Proposal proposal) const override;
    void openInBrowser(std::optional<std::string> url) override;
    void acceptProposal() override;
    void declineProposal() override;
    void stopLesson(const std::string& endedBy) override;
    void keepRecording() override;
    void discardLesson(std::optional<std::string> recordingID) override;
    void keepAutoRecording() override;
    void notLessonIsLesson() override;
    void notLessonDiscard() override;
    void acceptNewCall() override;
    void keepThisCall() override;

private:
    AppController& controller_;
};

} // namespace morvaglint::app::ui
