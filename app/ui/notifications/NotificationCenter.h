#pragma once
// Where the application's desktop notifications go: shown at once by identifier (a second one with the
// same identifier replaces the first), withdrawn by identifier, and the user's answers handed back as
// (category, action) pairs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app::ui {

struct NotificationAction {
    std::string identifier;
    std::string title;
};

// A kind of notification and the buttons it carries.
struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
    // Whether a tap on the notification itself does something, so the server should report it.
    bool tapActs = true;
};

enum class NotificationSound { none, standard };

struct NotificationRequest {
    std::string identifier = {};
    std::string category = {}; // empty: none, and so no buttons
    std::string title = {};
    std::string body = {};
    NotificationSound sound = NotificationSound::none;
    std::optional<std::string> url = {}; // the one entry of the user info
};

// The user chose an action of a notification, or tapped it (`tapAction`).
struct NotificationResponse {
    std::string identifier;
    std::string category;
    std::string action;
    std::optional<std::string> url;
};

// Thread: main, for every call and callback.
class NotificationCenter {
public:
    static constexpr std::string_view tapAction = "default";

    // Told when posting fails, with the error's description.
    using Failed = std::function<void(const std::string& error)>;
    using Responder = std::function<void(const NotificationResponse&)>;

    virtual ~NotificationCenter() = default;

    // Replaces the categories known so far; posts name them by identifier.
    virtual void setCategories(std::vector<NotificationCategory> categories) = 0;
    virtual void post(NotificationRequest request, Failed failed) = 0;
    // Shown ones are taken away, ones still on their way are never shown.
    virtual void withdraw(const std::vector<std::string>& identifiers) = 0;
    // What the notification server said it can do ("actions", "sound", "body", ...), once it has answered.
    virtual std::optional<std::vector<std::string>> capabilities() const = 0;
    void setResponder(Responder responder) { responder_ = std::move(responder); }

protected:
    void respond(const NotificationResponse& response) const {
        if (responder_) responder_(response);
    }

private:
    Responder responder_;
};

} // namespace morvaglint::app::ui
