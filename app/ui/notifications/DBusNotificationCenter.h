#pragma once
// The notification center of a Linux desktop: the org.freedesktop.Notifications service on the session
// bus. The server knows nothing of our identifiers and categories, so this keeps both maps: identifier to
// the server's id (to replace and to close) and server id to what was posted (to read an answer).
#include "app/ui/notifications/NotificationCenter.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>

class QDBusPendingCall;

namespace morvaglint::app::ui {

// Thread: main.
class DBusNotificationCenter : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    struct Options {
        QString appName = QStringLiteral("Morvaglint");
        // The installed desktop entry's name without ".desktop"; servers take the icon and name from it.
        QString desktopEntry = QStringLiteral("morvaglint");
        QString icon = QStringLiteral("morvaglint");
    };

    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";
    // The freedesktop sound theme's event for an ordinary notification.
    static constexpr const char* standardSound = "message-new-instant";

    // Asks the server for its capabilities once, without waiting for the answer.
    DBusNotificationCenter(QDBusConnection bus, Options options, QObject* parent = nullptr);
    explicit DBusNotificationCenter(QDBusConnection bus = QDBusConnection::sessionBus())
        : DBusNotificationCenter(bus, Options()) {}

    void setCategories(std::vector<NotificationCategory> categories) override;
    void post(NotificationRequest request, Failed failed) override;
    void withdraw(const std::vector<std::string>& identifiers) override;
    std::optional<std::vector<std::string>> capabilities() const override { return capabilities_; }

private Q_SLOTS:
    void actionInvoked(uint id, const QString& key);
    void notificationClosed(uint id, uint reason);

private:
    struct Posted {
        std::string identifier;
        std::string category;
        std::optional<std::string> url;
    };
    // One identifier's notification. While a Notify is on its way, a later post waits for its id (so
    // it can replace it) and a withdrawal closes it once the id is known.
    struct Entry {
        uint32_t serverId = 0; // 0: nothing shown
        bool inFlight = false;
        bool withdrawn = false;
        std::optional<std::pair<NotificationRequest, Failed>> next;
    };

    void send(NotificationRequest request, Failed failed);
    void answered(const NotificationRequest& request, const Failed& failed, const QDBusPendingCall& call);
    void close(uint32_t serverId);
    void capabilitiesAnswered(const QDBusPendingCall& call);
    void onReply(const QDBusPendingCall& call, std::function<void(const QDBusPendingCall&)> then);

    QDBusConnection bus_;
    Options options_;
    std::map<std::string, NotificationCategory> categories_;
    std::map<std::string, Entry> entries_;
    std::map<uint32_t, Posted> posted_;
    std::optional<std::vector<std::string>> capabilities_;
};

} // namespace morvaglint::app::ui
