#pragma once
// BodyPin: keeps the text of a message body in view while the body scrolls sideways for a table
// wider than its bubble. The blocks outside tables move by the scrolled distance and keep their
// width, so only the table slides under the view.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace quoralin::qml {

class BodyPin : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The body's TextEdit.
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
    // How far the body is scrolled to the right, in pixels.
    Q_PROPERTY(qreal offset READ offset WRITE setOffset NOTIFY offsetChanged)

public:
    explicit BodyPin(QObject* parent = nullptr);

    QQuickItem* target() const { return target_; }
    void setTarget(QQuickItem* target);
    qreal offset() const { return offset_; }
    void setOffset(qreal offset);

signals:
    void targetChanged();
    void offsetChanged();

private slots:
    void reapply() { apply(); }

private:
    QTextDocument* document() const;
    void apply();

    QPointer<QQuickItem> target_;
    qreal offset_ = 0;
    bool applying_ = false;
};

}  // namespace quoralin::qml
