/*
 * Shows a desktop notification by calling the freedesktop notification service over the D-Bus
 * session bus.
 */
#include "quoralin/backend/desktop_notifier.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace quoralin::backend {

// Best effort: without a session bus or a valid interface it returns silently, and since the call
// does not wait for a reply, a rejected notification goes unnoticed too. The id 0 replaces no
// earlier notification, and the timeout -1 leaves the duration to the notification server.
void notify_desktop(std::string_view title, std::string_view body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusInterface notifications(QStringLiteral("org.freedesktop.Notifications"),
                                 QStringLiteral("/org/freedesktop/Notifications"),
                                 QStringLiteral("org.freedesktop.Notifications"), bus);
    if (!notifications.isValid()) return;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    notifications.call(QDBus::NoBlock, QStringLiteral("Notify"), QStringLiteral("Quoralin"), 0u, QString(),
                       QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
                       QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())), QStringList(),
                       QVariantMap(), -1);
}

}  // namespace quoralin::backend
