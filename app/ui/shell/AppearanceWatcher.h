#pragma once
// Follows the desktop's light or dark preference: the freedesktop portal's "color-scheme" setting, read
// at start and followed through its change signal; without a portal, the lightness of the platform's
// window colour, read once. Main thread.
#include "app/ui/views/Theme.h"

#include <QDBusConnection>
#include <QObject>

#include <cstdint>
#include <optional>

class QDBusVariant;

namespace morvaglint::app::ui {

class AppearanceWatcher : public QObject {
    Q_OBJECT
public:
    // Reads the current preference into Theme's desktop appearance and starts following it.
    explicit AppearanceWatcher(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // The portal's value: 1 prefers dark, 2 prefers light, 0 states no preference (light).
    static Appearance fromColorScheme(uint32_t value);
    // Whether the portal answered at start.
    bool followsPortal() const { return followsPortal_; }

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    static std::optional<uint32_t> schemeOf(const QVariant& value);

    QDBusConnection bus_;
    bool followsPortal_ = false;
};

} // namespace morvaglint::app::ui
