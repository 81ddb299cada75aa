#include "meeting.hpp"

#include <QFile>
#include <QQuickItem>
#include <QMetaObject>
#include <QVariant>

namespace quoralin::testing {

bool put(const QDir& meet, const QString& name, const QByteArray& text) {
    QFile f(meet.filePath(name + ".part"));
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) return false;
    f.close();
    return QFile::rename(f.fileName(), meet.filePath(name));
}

QByteArray take(WindowDriver& ui, const QDir& meet, const QString& name, int timeout_ms) {
    QFile f(meet.filePath(name));
    ui.until([&] { return f.exists(); }, timeout_ms);
    if (!ui.findings().check(f.open(QIODevice::ReadOnly), "the other window never wrote " + name)) return {};
    return f.readAll();
}

bool open_their_chat(WindowDriver& ui, const QString& whose, int timeout_ms) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    if (!f.check(ui.until([&] { return backend->property("conversation_count").toInt() >= 1; }, timeout_ms),
                 "the " + whose + "'s chat never arrived"))
        return false;
    ui.settle();
    QQuickItem* list = ui.conversation_list();
    QQuickItem* first = nullptr;
    if (list) QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
    if (!f.check(first != nullptr, "the chat list shows no row")) return false;
    ui.click(first);
    return true;
}

bool activate(WindowDriver& ui, const QByteArray& invite, const QString& name) {
    QObject* backend = ui.backend();
    ui.until([&] { return backend->property("online").toBool(); }, 15000);
    QMetaObject::invokeMethod(backend, "activate", Q_ARG(QString, QString::fromUtf8(invite.trimmed())), Q_ARG(QString, name));
    const bool ok = ui.until([&] { return backend->property("activated").toBool() &&
                                          !backend->property("device_id").toString().isEmpty(); },
                             kMeetWaitMs / 2);
    ui.settle();
    return ui.findings().check(ok, "activation did not finish: " + backend->property("status").toString());
}

}  // namespace quoralin::testing
