#pragma once
// The permission rows of the setup page: the microphone, the system sound and the notifications, each with
// its status (a text coloured by a flag) and the button its state calls for, or none when nothing is left
// to do. The rows only say which operation a press asks for; the page carries it out. Main thread.
#include "app/kit/recorder/SelfTestRunner.h"
#include "app/ui/views/Controls.h"
#include "app/ui/views/PopoverParts.h"
#include "app/ui/views/UIState.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace morvaglint::app::ui {

// A status text and the flag that colours it: none in mut, true in ok, false in err.
struct StatusPair {
    std::string text;
    std::optional<bool> flag;
    bool operator==(const StatusPair&) const = default;
};

Theme::Color flagColor(std::optional<bool> flag);

// One row: title and subtitle on the left, the status and the optional button on the right.
class PermissionRow : public QWidget {
public:
    static constexpr int buttonWidth = 150;

    PermissionRow(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    void set(const StatusPair& status, const std::optional<std::string>& button);

    TextLabel* title() const { return title_; }
    TextLabel* subtitle() const { return subtitle_; }
    TextLabel* status() const { return status_; }
    StyledButton* button() const { return button_; }

private:
    TextLabel* title_;
    TextLabel* subtitle_;
    TextLabel* status_;
    StyledButton* button_;
};

class PermissionRows : public QWidget {
public:
    // What a row's button asks for.
    enum class Press { requestMic, openMicSettings, runSelfTest, requestNotifications, openNotificationSettings };

    struct Row {
        std::string title;
        std::string subtitle;
        StatusPair status;
        std::optional<std::string> button; // none: the row has no button
        Press press;
    };
    static Row microphone(MicStatus status);
    static Row systemSound(const std::optional<SelfTestRunner::Result>& selfTest);
    static Row notifications(const std::optional<bool>& allowed);
    // The system-sound row's status, from the last sound check.
    static StatusPair remoteText(const std::optional<SelfTestRunner::Result>& selfTest);

    // `press` gets the operation of the row whose button was pressed, as of the last apply.
    explicit PermissionRows(std::function<void(Press)> press, QWidget* parent = nullptr);
    void apply(const UIState& ui);

    PermissionRow* microphoneRow() const { return rows_[0]; }
    PermissionRow* systemSoundRow() const { return rows_[1]; }
    PermissionRow* notificationsRow() const { return rows_[2]; }

private:
    std::function<void(Press)> press_;
    std::array<PermissionRow*, 3> rows_;
    std::array<Press, 3> presses_;
};

} // namespace morvaglint::app::ui
