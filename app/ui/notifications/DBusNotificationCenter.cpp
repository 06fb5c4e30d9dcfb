/*
 * Posts, replaces and withdraws desktop notifications through the org.freedesktop.Notifications
 * D-Bus interface, and turns the server's ActionInvoked signals into responses. Each identifier
 * has an Entry in entries_. post sends a Notify that carries the entry's server id, so the server
 * replaces what it already shows. While that call is in flight, a later post waits in next and a
 * withdrawal is only marked. answered records the returned id in posted_, then carries out a
 * marked withdrawal or sends the waiting post. posted_ maps server ids back to identifier,
 * category and url so actionInvoked can build a response, and close and notificationClosed remove
 * ids from these maps.
 */
#include "app/ui/notifications/DBusNotificationCenter.h"

#include "app/kit/support/Log.h"
#include "app/ui/views/Texts.h"
#include "app/ui/views/QtText.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>

namespace morvaglint::app::ui {

namespace {

// Left to the server: most keep a notification with actions until it is answered or dismissed.
constexpr int serverDefaultTimeout = -1;


// Uses the error's readable message, and falls back to its D-Bus error name when the message is
// empty.
std::string errorText(const QDBusError& error) {
    QString text = error.message().isEmpty() ? error.name() : error.message();
    return text.toStdString();
}

} // namespace

// Without a connected bus it logs and returns at once: no signals are subscribed, capabilities_
// stays unset, and every later send fails through its Failed callback.
DBusNotificationCenter::DBusNotificationCenter(QDBusConnection bus, Options options, QObject* parent)
    : QObject(parent), bus_(bus), options_(std::move(options)) {
    if (!bus_.isConnected()) {
        log("notification server not reachable: no session bus");
        return;
    }
    // With the service named, only the name's current owner's signals arrive: other programs' answers never do.
    bus_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
    // Asked without blocking; capabilities() returns nullopt until capabilitiesAnswered stores the
    // list.
    QDBusMessage ask = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    onReply(bus_.asyncCall(ask), [this](const QDBusPendingCall& call) { capabilitiesAnswered(call); });
}

// Rebuilds categories_ from scratch, keyed by identifier; with duplicate identifiers the later
// category wins through insert_or_assign. The key is copied first because the order in which the
// two moved arguments are evaluated is unspecified.
void DBusNotificationCenter::setCategories(std::vector<NotificationCategory> categories) {
    categories_.clear();
    for (NotificationCategory& category : categories) {
        std::string id = category.identifier;
        categories_.insert_or_assign(std::move(id), std::move(category));
    }
}

void DBusNotificationCenter::post(NotificationRequest request, Failed failed) {
    Entry& entry = entries_[request.identifier];
    // Only the newest waiting post is kept: a third post made while one is in flight replaces the
    // second in next, and the replaced request's Failed is dropped without being called.
    if (entry.inFlight) {
        // Sent once the server has told the id of the one on its way, so it replaces that one (or,
        // when that one was withdrawn meanwhile, follows its closing as a new notification).
        entry.next.emplace(std::move(request), std::move(failed));
        return;
    }
    send(std::move(request), std::move(failed));
}

// entry.serverId goes out as Notify's replaces id: 0 asks for a new notification, and a known id
// replaces the one on screen.
void DBusNotificationCenter::send(NotificationRequest request, Failed failed) {
    Entry& entry = entries_[request.identifier];
    entry.inFlight = true;

    QStringList actions;
    auto category = categories_.find(request.category);
    // An empty or unregistered category gives an empty actions list, so no buttons appear. Actions
    // are sent as alternating key and label strings; with tapActs the tap action key is added, so
    // the server reports a click on the notification body.
    if (!request.category.empty() && category != categories_.end()) {
        for (const NotificationAction& action : category->second.actions) actions << qs(action.identifier) << qs(action.title);
        if (category->second.tapActs) actions << qs(tapAction) << qs(notificationText::open);
    }
    QVariantMap hints;
    if (!options_.desktopEntry.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), options_.desktopEntry);
    // The standard sound is named by its theme event; any other NotificationSound value suppresses
    // the server's own sound.
    if (request.sound == NotificationSound::standard)
        hints.insert(QStringLiteral("sound-name"), QString::fromLatin1(standardSound));
    else
        hints.insert(QStringLiteral("suppress-sound"), true);

    // The arguments follow Notify's signature: app name, replaces id, icon, summary, body,
    // actions, hints, timeout.
    QDBusMessage notify = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    notify << options_.appName << uint(entry.serverId) << options_.icon << qs(request.title) << qs(request.body)
           << actions << hints << serverDefaultTimeout;
    // On failure the in-flight mark is cleared. An entry that shows nothing is dropped, but one
    // with a shown notification keeps its id so a later post can still replace it.
    if (!bus_.isConnected()) {
        entry.inFlight = false;
        if (entry.serverId == 0) entries_.erase(request.identifier);
        if (failed) failed("no session bus");
        return;
    }
    // The request and Failed move into the callback, because answered needs the identifier,
    // category and url to record what was posted.
    onReply(bus_.asyncCall(notify), [this, request = std::move(request), failed = std::move(failed)](
                                         const QDBusPendingCall& call) { answered(request, failed, call); });
}

void DBusNotificationCenter::answered(const NotificationRequest& request, const Failed& failed,
                                      const QDBusPendingCall& call) {
    auto found = entries_.find(request.identifier);
    // An entry can be gone by the time the reply arrives; the reply is then ignored.
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.inFlight = false;

    QDBusPendingReply<uint> reply = call;
    // On error serverId keeps its earlier value, so a notification still shown from before stays
    // tracked.
    if (reply.isError()) {
        if (failed) failed(errorText(reply.error()));
    } else {
        uint32_t id = reply.value();
        // If the server returns an id other than the one it was asked to replace, the old id's
        // posted_ record is dropped so answers to it are no longer routed. For example, replacing
        // 7 and getting 9 erases 7.
        if (entry.serverId != 0 && entry.serverId != id) posted_.erase(entry.serverId);
        entry.serverId = id;
        posted_[id] = {request.identifier, request.category, request.url};
    }

    // A withdrawal made while the Notify was in flight is carried out now that the id is known;
    // close also removes the id from posted_.
    if (entry.withdrawn) {
        if (entry.serverId != 0) close(entry.serverId);
        entry.serverId = 0;
        entry.withdrawn = false;
    }
    // The waiting post goes out next and marks the entry in flight again. With nothing waiting, an
    // entry that shows nothing is removed, for example after a failed first post or a withdrawal.
    if (entry.next) {
        auto [next, nextFailed] = std::move(*entry.next);
        entry.next.reset();
        send(std::move(next), std::move(nextFailed));
    } else if (entry.serverId == 0) {
        entries_.erase(found);
    }
}

// Unknown identifiers are skipped. An in-flight entry is only marked and loses its waiting post,
// so answered closes it once the server names its id and nothing follows.
void DBusNotificationCenter::withdraw(const std::vector<std::string>& identifiers) {
    for (const std::string& identifier : identifiers) {
        auto found = entries_.find(identifier);
        if (found == entries_.end()) continue;
        Entry& entry = found->second;
        if (entry.inFlight) {
            entry.withdrawn = true;
            entry.next.reset();
            continue;
        }
        if (entry.serverId != 0) close(entry.serverId);
        entries_.erase(found);
    }
}

// The id is removed from posted_ first, so an action that arrives afterwards is ignored. The close
// request is sent without waiting for a reply.
void DBusNotificationCenter::close(uint32_t serverId) {
    posted_.erase(serverId);
    QDBusMessage message =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
    message << uint(serverId);
    // Nothing to do about a refusal: the notification is gone already, or the server with it.
    bus_.asyncCall(message);
}

// Ids that this center never recorded, or has already closed or replaced, are ignored. The key is
// passed on as received, so a tap arrives as tapAction.
void DBusNotificationCenter::actionInvoked(uint id, const QString& key) {
    auto found = posted_.find(id);
    if (found == posted_.end()) return;
    const Posted& posted = found->second;
    respond({posted.identifier, posted.category, key.toStdString(), posted.url});
}

// Scans linearly for the entry that shows this id. The break after the match is needed because
// erase invalidates the iterator the loop would otherwise advance.
void DBusNotificationCenter::notificationClosed(uint id, uint reason) {
    (void)reason; // dismissing reports nothing to the application
    posted_.erase(id);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.serverId != id) continue;
        if (it->second.inFlight)
            it->second.serverId = 0; // the replacement on its way becomes a new notification
        else
            entries_.erase(it);
        break;
    }
}

// On error capabilities_ stays unset. Otherwise the names are stored, and a server without
// "actions" is only logged, because posts still list their buttons.
void DBusNotificationCenter::capabilitiesAnswered(const QDBusPendingCall& call) {
    QDBusPendingReply<QStringList> reply = call;
    if (reply.isError()) {
        log("notification server not reachable: " + errorText(reply.error()));
        return;
    }
    std::vector<std::string> names;
    for (const QString& name : reply.value()) names.push_back(name.toStdString());
    capabilities_ = names;
    if (std::find(names.begin(), names.end(), "actions") == names.end())
        log("notification server shows no buttons (no \"actions\" capability): proposals are answered in the "
            "popover and the banner");
}

// Each call gets its own watcher. After its callback runs, the watcher is released with
// deleteLater rather than delete, because it is still emitting finished at that point.
void DBusNotificationCenter::onReply(const QDBusPendingCall& call, std::function<void(const QDBusPendingCall&)> then) {
    // Owned by this object, so a reply arriving after it is gone reaches nothing.
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [then = std::move(then)](QDBusPendingCallWatcher* w) {
        then(*w);
        w->deleteLater();
    });
}

} // namespace morvaglint::app::ui
