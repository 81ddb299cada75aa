#pragma once
// A stand-in for ChatBackend in QML tests: properties are set freely from the test, and
// every invokable the view calls is recorded with its arguments.
#include <QObject>
#include <QQmlPropertyMap>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class FakeChatBackend : public QQmlPropertyMap {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList calls READ calls NOTIFY callsChanged)

public:
    explicit FakeChatBackend(QObject* parent = nullptr) : QQmlPropertyMap(this, parent) {}

    QVariantList calls() const { return calls_; }

    // Records one call; answers the canned reply set with `reply(name, value)`, if any.
    Q_INVOKABLE QVariant call(const QString& name, const QVariantList& args = {}) {
        calls_.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("args"), args}});
        emit callsChanged();
        return replies_.value(name);
    }
    Q_INVOKABLE void reply(const QString& name, const QVariant& value) { replies_.insert(name, value); }
    Q_INVOKABLE int countOf(const QString& name) const {
        int n = 0;
        for (const auto& c : calls_) n += c.toMap().value(QStringLiteral("name")).toString() == name;
        return n;
    }
    Q_INVOKABLE void clearCalls() {
        calls_.clear();
        emit callsChanged();
    }

signals:
    void callsChanged();

private:
    QVariantList calls_;
    QVariantMap replies_;
};
