#pragma once
// The platform's colour scheme for Qt 6.4, which has no colour-scheme style hint:
// the desktop portal's org.freedesktop.appearance color-scheme when a portal answers,
// otherwise the lightness of the application palette's window colour.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QDBusVariant>

namespace quoralin::qml {

class SystemAppearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    // "portal", "palette": where the current answer came from.
    Q_PROPERTY(QString source READ source NOTIFY changed)

public:
    explicit SystemAppearance(QObject* parent = nullptr);

    bool dark() const { return dark_; }
    QString source() const { return from_portal_ ? QStringLiteral("portal") : QStringLiteral("palette"); }

    // 0 no preference, 1 dark, 2 light: the portal's values.
    void apply_portal_scheme(uint scheme);

signals:
    void changed();

private slots:
    void on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void update();

    uint portal_scheme_ = 0;
    bool dark_ = false;
    bool from_portal_ = false;
};

}  // namespace quoralin::qml
