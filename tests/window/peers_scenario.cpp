// A writer and a reader, each a real window in a harness process of its own, through the local
// server. While the reader's window is in the background (another window of the same process
// holds the focus), the writer edits its newest message and then sends and deletes another.
// The reader, back at the window, sees the edited message whole, or the button that leads to
// it, and is left with no unread count once it has read the chat.
#include <QFile>
#include <QGuiApplication>
#include <QMetaObject>
#include <QRasterWindow>
#include <QTest>
#include <QVariant>
#include <memory>

#include <quoralin/store/client_store.hpp>
#include <quoralin/store/conversations.hpp>

#include "meeting.hpp"
#include "window_scenario.hpp"

namespace quoralin::testing {

void check_newest_in_view(WindowDriver& ui, const QString& what);

namespace {

const QString kEdited = QStringLiteral(
    "Исправила: встречаемся **в четверг в 18:30** у входа в библиотеку, не в среду.\n\n"
    "Возьми, пожалуйста:\n"
    "- распечатки\n"
    "- зарядку для ноутбука\n\n"
    "Если опоздаешь, напиши заранее — подожду в кафе напротив.");

bool status_is(WindowDriver& ui, const QString& text) {
    QObject* backend = ui.backend();
    return ui.findings().check(ui.until([&] { return backend->property("status").toString() == text; }, kLongWaitMs),
                               "the writer's status stays \"" + backend->property("status").toString() + "\", not \"" +
                                   text + "\"");
}

bool send(WindowDriver& ui, const QString& text) {
    QObject* backend = ui.backend();
    backend->setProperty("status", QString());
    bool sent = false;
    QMetaObject::invokeMethod(backend, "send_message", Q_RETURN_ARG(bool, sent), Q_ARG(QString, text));
    return ui.findings().check(sent, "the writer could not send \"" + text + "\"") &&
           status_is(ui, QStringLiteral("Сообщение доставлено в облако"));
}

QString newest_id(QObject* backend) {
    QString id;
    QMetaObject::invokeMethod(backend, "message_event_id", Q_RETURN_ARG(QString, id),
                              Q_ARG(int, backend->property("message_count").toInt() - 1));
    return id;
}

// An edit or a deletion, waited for until the writer's status says the server has it.
bool changed(WindowDriver& ui, const char* method, const QString& id, const QString& done, const QString& text = {}) {
    QObject* backend = ui.backend();
    backend->setProperty("status", QString());
    if (text.isEmpty()) QMetaObject::invokeMethod(backend, method, Q_ARG(QString, id));
    else QMetaObject::invokeMethod(backend, method, Q_ARG(QString, id), Q_ARG(QString, text));
    return status_is(ui, done);
}

void run_writer(WindowDriver& ui, const QDir& meet) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.resize(780, 520);
    if (!activate(ui, take(ui, meet, "invite-writer", 10000), QStringLiteral("Анна"))) return;
    const QByteArray peer = take(ui, meet, "reader-device");
    if (peer.isEmpty()) return;
    QMetaObject::invokeMethod(backend, "create_direct", Q_ARG(QString, QString::fromUtf8(peer)),
                              Q_ARG(QString, QStringLiteral("Борис")));
    if (!f.check(ui.until([&] { return backend->property("chat_creation_state").toString() == "succeeded"; }, kLongWaitMs),
                 "the chat was not created: " + backend->property("status").toString()))
        return;
    ui.settle();
    for (int i = 1; i <= 6; ++i)
        if (!send(ui, QStringLiteral("Сообщение %1 перед встречей").arg(i))) return;
    put(meet, "first-sent");

    // The newest message arrives and is edited while the reader is away.
    take(ui, meet, "reader-away");
    if (!send(ui, QStringLiteral("Встречаемся в среду у библиотеки"))) return;
    if (!changed(ui, "edit_message_by_id", newest_id(backend), QStringLiteral("Сообщение изменено"), kEdited)) return;
    put(meet, "edited");

    // Fault case 2: a message sent and deleted while the reader is away.
    take(ui, meet, "reader-away-again");
    if (!send(ui, QStringLiteral("Это сообщение я сейчас удалю"))) return;
    const QString doomed = newest_id(backend);
    ui.settle();
    if (!changed(ui, "delete_message_by_id", doomed, QStringLiteral("Удаление синхронизировано"))) return;
    ui.shot("peers-writer");
    put(meet, "deleted");
    take(ui, meet, "reader-done", kLongWaitMs * 3);
}

// A second window of the reader's process that takes the focus, as another program would.
std::unique_ptr<QRasterWindow> go_away(WindowDriver& ui) {
    auto other = std::make_unique<QRasterWindow>();
    other->setGeometry(10, 10, 120, 80);
    other->show();
    other->requestActivate();
    ui.findings().check(ui.until([&] { return !ui.window()->isActive(); }, 10000),
                        "the reader's window stays active beside another window");
    return other;
}

bool come_back(WindowDriver& ui, std::unique_ptr<QRasterWindow> other) {
    other->hide();
    other.reset();
    ui.window()->requestActivate();
    const bool active = ui.until([&] { return ui.window()->isActive(); }, 10000);
    ui.settle();
    return ui.findings().check(active, "the reader's window did not become active again");
}

int unread(WindowDriver& ui) {
    int count = -1;
    QMetaObject::invokeMethod(ui.backend(), "conversation_unread_at", Q_RETURN_ARG(int, count), Q_ARG(int, 0));
    return count;
}

// The unread count the store keeps for the chat, as a restart would show it.
std::int64_t stored_unread() {
    const auto folder = std::filesystem::path(qEnvironmentVariable("LOCALAPPDATA").toStdString()) / "Quoralin";
    auto db = client_core::store::open_local_store(folder / "client.sqlite3");
    if (!db) return -1;
    auto rows = client_core::store::list_conversation_summaries(*db, 100);
    if (!rows || rows->empty()) return -1;
    return static_cast<std::int64_t>(rows->front().unread_count);
}

bool row_shows(WindowDriver& ui, const QString& prefix) { return ui.message_row(prefix) != nullptr; }

void trace(WindowDriver& ui, const char* where) {
    if (!qEnvironmentVariableIsSet("QUORALIN_HARNESS_DEBUG")) return;
    QQuickItem* l = ui.timeline();
    qInfo() << where << "follow" << l->property("followTail").toBool() << "y" << l->property("contentY").toReal() << "origin"
            << l->property("originY").toReal() << "content" << l->property("contentHeight").toReal() << "h" << l->height()
            << "count" << l->property("count").toInt() << "moving" << l->property("moving").toBool() << "restoring"
            << l->property("restoring").toBool();
}

void run_reader(WindowDriver& ui, const QDir& meet) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.resize(780, 520);
    if (!activate(ui, take(ui, meet, "invite-reader", 10000), QStringLiteral("Борис"))) return;
    put(meet, "reader-device", backend->property("device_id").toString().toUtf8());
    take(ui, meet, "first-sent");
    if (!open_their_chat(ui, "writer", kLongWaitMs * 2)) return;
    ui.until([&] { return row_shows(ui, QStringLiteral("Сообщение 6")); }, kLongWaitMs);
    ui.settle();
    trace(ui, "opened");
    f.check(ui.until([&] { return unread(ui) == 0; }, 10000), "the open chat at its end is not read");

    {
        auto other = go_away(ui);
        put(meet, "reader-away");
        take(ui, meet, "edited");
        f.check(ui.until([&] { return row_shows(ui, QStringLiteral("Исправила")); }, kLongWaitMs),
                "the edited message never showed in the reader's window");
        ui.settle();
        trace(ui, "edited while away");
        ui.shot("peers-reader-edited-away");
        if (!come_back(ui, std::move(other))) return;
    }
    trace(ui, "back");
    ui.shot("peers-reader-edited");
    check_newest_in_view(ui, "reader, edited newest message");
    ui.check_window("reader, edited newest message");
    f.check(ui.until([&] { return unread(ui) == 0; }, 5000),
            QStringLiteral("reader: the edited chat at its end keeps %1 unread").arg(unread(ui)));

    {
        auto other = go_away(ui);
        put(meet, "reader-away-again");
        take(ui, meet, "deleted");
        // The deletion has arrived once the message it removed has come and gone.
        ui.until([&] { return backend->property("message_count").toInt() > 0 && !row_shows(ui, QStringLiteral("Это сообщение")) &&
                              stored_unread() >= 0; },
                 kLongWaitMs);
        f.check(ui.until([&] { return !row_shows(ui, QStringLiteral("Это сообщение")); }, kLongWaitMs),
                "the deleted message still shows in the reader's window");
        ui.settle();
        if (!come_back(ui, std::move(other))) return;
    }
    ui.shot("peers-reader-deleted");
    f.check(ui.until([&] { return unread(ui) == 0 && stored_unread() == 0; }, 5000),
            QStringLiteral("reader: after a deleted message the read chat keeps %1 unread (%2 stored)")
                .arg(unread(ui))
                .arg(stored_unread()));
    QQuickItem* newest = nullptr;
    for (QQuickItem* i : find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == "unreadBadge" && shown(i); }))
        newest = i;
    f.check(newest == nullptr, "reader: the chat list still shows an unread badge");
    ui.check_window("reader, after the deletion");
    // The wide window too.
    ui.resize(1180, 760);
    ui.shot("peers-reader-wide");
    check_newest_in_view(ui, "reader, wide");
    ui.check_window("reader, wide");
    put(meet, "reader-done");
}

}  // namespace

void run_peers_scenario(WindowDriver& ui, const QString& role, const QDir& meet) {
    ui.findings().context(role);
    if (role == "writer") run_writer(ui, meet);
    else run_reader(ui, meet);
}

}  // namespace quoralin::testing
