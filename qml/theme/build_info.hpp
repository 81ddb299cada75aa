#pragma once
// The application's version and the product website, both fixed when the client is built.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#ifndef QUORALIN_APP_VERSION
#define QUORALIN_APP_VERSION "0.0.0"
#endif
#ifndef QUORALIN_WEBSITE_URL
#define QUORALIN_WEBSITE_URL ""
#endif

namespace quoralin::qml {

class BuildInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString websiteUrl READ websiteUrl CONSTANT)

public:
    using QObject::QObject;
    QString version() const { return QStringLiteral(QUORALIN_APP_VERSION); }
    QString websiteUrl() const { return QStringLiteral(QUORALIN_WEBSITE_URL); }
};

}  // namespace quoralin::qml
