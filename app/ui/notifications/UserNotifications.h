#pragma once
// The application's desktop notifications: the seven categories with their buttons, the notification
// each call of the controller's environment posts, and what each button or tap does.
#include "app/kit/lesson/CallDetector.h"
#include "app/kit/support/ISO.h"
#include "app/kit/upload/UploadItem.h"
#include "app/ui/notifications/NotificationCenter.h"
#include "app/ui/notifications/NotificationTarget.h"
#include "app/ui/notifications/SoundPlayer.h"

#include <QTimeZone>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app::ui {

// Thread: main, for every call; the center answers on it too.
class UserNotifications {
public:
    // What an answer does, before the check that its proposal is still open.
    enum class Command {
        openLesson, // the "url" of the notification, or the lesson list
        acceptProposal,
        declineProposal,
        stopLesson,
        keepRecording,
        discardLesson,
        keepAutoRecording,
        notLessonIsLesson,
        notLessonDiscard,
        acceptNewCall,
        keepThisCall,
        openUpdate, // the "url" of the notification, when it is one
        showMain,
        nothing,
    };
    struct Route {
        Command command = Command::nothing;
        // The answer is only for this proposal: once it is gone, the main window shows instead.
        std::optional<NotificationTarget::Proposal> whileOpen;
        bool operator==(const Route&) const = default;
    };

    struct Hooks {
        // Shows whichever window fits the state.
        std::function<void()> showMain = {};
        // Opens a web address in the user's browser; by default http and https ones only.
        std::function<void(const std::string& url)> open = {};
    };

    // Withdrawn together when the proposals are answered or gone, in this order.
    static constexpr std::array<std::string_view, 5> proposalIdentifiers = {"call-start", "call-end", "auto-rec",
                                                                            "not-lesson", "new-call"};
    static constexpr std::string_view endedBySession = RecorderEndedBy::sessionEnded;

    // Registers the categories on the center and answers its responses; the three must outlive this.
    UserNotifications(NotificationCenter& center, SoundPlayer& sounds, NotificationTarget& target, Hooks hooks);
    ~UserNotifications();
    UserNotifications(const UserNotifications&) = delete;
    UserNotifications& operator=(const UserNotifications&) = delete;

    static const std::vector<NotificationCategory>& categories();
    static Route route(std::string_view category, std::string_view action);
    // "d MMMM, HH:mm" in Russian, the month in the genitive ("5 марта, 14:07").
    static std::string lessonDate(WallTime time, const QTimeZone& zone = QTimeZone::systemTimeZone());

    // The controller's environment, notification side.
    void lessonReady(const UploadItem& item);
    void proposeStart(const std::string& appName, Seconds countdown);
    void proposeStop(const std::string& appName, Seconds countdown);
    void clearProposals();
    void autoRecordingStarted(const std::string& appName, bool confirmedByUser);
    void notify(const std::string& title, const std::string& body);
    void deviceLinked(const std::string& as);
    void notLessonSuspected(const std::optional<std::string>& appName, const std::optional<std::string>& reason,
                            std::optional<Seconds> autoStopIn);
    void notLessonStopped(const std::optional<std::string>& appName);
    void proposeNewCall(const std::string& appName, std::optional<Seconds> countdown);
    void updateAvailable(const std::string& version, const std::string& url);

    // The user's answer to a notification.
    void respond(const NotificationResponse& response);

private:
    void post(NotificationRequest request);

    NotificationCenter& center_;
    SoundPlayer& sounds_;
    NotificationTarget& target_;
    Hooks hooks_;
};

} // namespace morvaglint::app::ui
