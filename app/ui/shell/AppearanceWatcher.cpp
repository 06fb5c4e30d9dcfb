/*
 * Reads the desktop's colour preference once at construction and then follows it. The constructor
 * asks the portal with a blocking Read, bounded by the timeout, and subscribes to its change
 * signal. When no usable value comes back, it falls back to the palette's window lightness. Both
 * paths, and every later change that settingChanged accepts, go through schemeOf and
 * fromColorScheme into Theme's system appearance.
 */
#include "app/ui/shell/AppearanceWatcher.h"

#include "app/kit/support/Log.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace morvaglint::app::ui {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceGroup = "org.freedesktop.appearance";
constexpr const char* schemeKey = "color-scheme";

// A portal that does not answer quickly is as good as none: start-up must not wait on it.
constexpr int portalTimeoutMs = 1000;

constexpr int darkBelowLightness = 128;

} // namespace

AppearanceWatcher::AppearanceWatcher(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {
    std::optional<uint32_t> scheme;
    if (bus_.isConnected()) {
        QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, "Read");
        read << QString::fromLatin1(appearanceGroup) << QString::fromLatin1(schemeKey);
        QDBusMessage reply = bus_.call(read, QDBus::Block, portalTimeoutMs);
        // An error reply, a timeout or an empty argument list leaves `scheme` empty, so the
        // palette fallback below decides.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            scheme = schemeOf(reply.arguments().first());
        // Subscribes even when Read failed, so a portal that answers later can still switch
        // followsPortal_ to true.
        bus_.connect(portalService, portalPath, settingsInterface, "SettingChanged", this,
                     SLOT(settingChanged(QString, QString, QDBusVariant)));
    }
    followsPortal_ = scheme.has_value();
    if (scheme) {
        Theme::setSystemAppearance(fromColorScheme(*scheme));
    } else {
        int lightness = QGuiApplication::palette().color(QPalette::Window).lightness();
        // QColor lightness runs from 0 to 255. For example, a window colour of lightness 40 gives
        // dark and 200 gives light.
        Theme::setSystemAppearance(lightness < darkBelowLightness ? Appearance::dark : Appearance::light);
    }
}

Appearance AppearanceWatcher::fromColorScheme(uint32_t value) {
    // Any value other than 1, including unknown ones, counts as light.
    return value == 1 ? Appearance::dark : Appearance::light;
}

std::optional<uint32_t> AppearanceWatcher::schemeOf(const QVariant& value) {
    // Read wraps the value in one more variant than ReadOne and the change signal do.
    QVariant inner = value;
    // Peels off every QDBusVariant layer. A value from Read needs two passes, a value from the
    // signal one.
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    uint32_t scheme = inner.toUInt(&ok);
    // A value that is not numeric yields nothing, so the caller keeps the current appearance.
    if (!ok) return std::nullopt;
    return scheme;
}

void AppearanceWatcher::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != QLatin1String(appearanceGroup) || key != QLatin1String(schemeKey)) return;
    if (auto scheme = schemeOf(value.variant())) {
        followsPortal_ = true;
        Theme::setSystemAppearance(fromColorScheme(*scheme));
    }
}

} // namespace morvaglint::app::ui
