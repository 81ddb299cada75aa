/*
 * Decides whether the desktop looks dark, from the settings portal on the session bus when it
 * states a preference, else from the application palette. The portal's first reply, its later
 * change signals and palette events all lead to update(), which emits changed when the answer or
 * its source differs.
 */
#include "system_appearance.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace quoralin::qml {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// Read() wraps the value in one more variant than ReadOne(); unwrap whatever arrives.
uint scheme_of(QVariant value) {
    // A 1 inside two QDBusVariants takes two turns to unwrap. Anything that is not a number from 0
    // to 2 ends as 0, which leaves the choice to the palette.
    for (int depth = 0; depth < 3 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok && scheme <= 2 ? scheme : 0;
}

}  // namespace

SystemAppearance::SystemAppearance(QObject* parent) : QObject(parent) {
    if (qApp) qApp->installEventFilter(this);
    update();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Subscribed before the read is sent, so a change made while the reply is under way is not
    // missed.
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(on_setting_changed(QString, QString, QDBusVariant)));
    // Asynchronous, so a missing or slow portal never holds up the first frame.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kNamespace << kKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QVariant> reply = *w;
        // An error, which includes the 2000 ms timeout, leaves the scheme as it was.
        if (!reply.isError()) apply_portal_scheme(scheme_of(reply.value()));
        w->deleteLater();
    });
}

void SystemAppearance::apply_portal_scheme(uint scheme) {
    portal_scheme_ = scheme;
    update();
}

void SystemAppearance::on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value) {
    if (name_space == kNamespace && key == kKey) apply_portal_scheme(scheme_of(value.variant()));
}

bool SystemAppearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) update();
    return QObject::eventFilter(watched, event);
}

void SystemAppearance::update() {
    bool dark = false;
    if (portal_scheme_ > 0) {
        dark = portal_scheme_ == 1;
    } else if (qGuiApp) {
        // Lightness runs from 0 to 255: a window grey of 48 counts as dark, one of 240 as light.
        dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    const bool from_portal = portal_scheme_ > 0;
    // A portal reply that agrees with the palette still emits once, because the source changed.
    if (dark == dark_ && from_portal == from_portal_) return;
    dark_ = dark;
    from_portal_ = from_portal;
    emit changed();
}

}  // namespace quoralin::qml
