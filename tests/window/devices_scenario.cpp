// Linking and a revoked session as a person meets them in the real window, against the local
// server. A second device of another account (a backend of this process with a consent gate
// that says yes) makes the link codes; the window's own gate is the desktop's, which has no
// polkit to ask here. The window first joins with an expired code, then reaches the words and
// confirms where the gate cannot ask; then it signs in with an invite, tries to make a code in
// its devices popup, and finally is revoked on the server while it writes a message.
#include <unistd.h>

// GLib names a field after a word that Qt's headers make a macro: it comes first.
#include "quoralin/polkit_testing/polkit_session.hpp"

#include <QMetaObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <quoralin/platform/consent_gate.hpp>
#include <quoralin/platform/credential_store.hpp>

#include "meeting.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "window_scenario.hpp"

namespace quoralin::testing {

namespace {

constexpr int kSlideLimitMs = 10000;

QString run_tool(Findings& f, const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    const bool done = p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    f.check(done, program + " " + args.join(' ') + " failed: " + QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString invite(Findings& f, const std::filesystem::path& server, const std::filesystem::path& data) {
    return run_tool(f, QString::fromStdString(server.string()), {"invite", "--data", QString::fromStdString(data.string())})
        .section('\n', 0, 0);
}

// Changes the server's own records, as its routes would.
void server_sql(Findings& f, const std::filesystem::path& data, const QString& sql) {
    run_tool(f, "sqlite3", {"-cmd", ".timeout 5000", QString::fromStdString((data / "server.sqlite3").string()), sql});
}

// The part of the item that its clipping ancestors let show, in scene coordinates.
QRectF visible_rect(const QQuickItem* item) {
    QRectF r = scene_rect(item);
    for (const QQuickItem* p = item->parentItem(); p; p = p->parentItem())
        if (p->clip()) r = r.intersected(scene_rect(p));
    return r;
}

// The outcome text is on screen, shows all of itself and no other text within `scope` lies on it.
void check_outcome(WindowDriver& ui, QQuickItem* text, const QString& expected, QQuickItem* scope, const QString& label) {
    Findings& f = ui.findings();
    if (!f.check(text != nullptr, label + ": no outcome text item")) return;
    f.check(shown(text), label + ": the outcome text is not shown");
    f.check(text_of(text) == expected, label + ": the outcome reads \"" + text_of(text) + "\", not \"" + expected + "\"");
    const QRectF box = scene_rect(text);
    f.check(visible_rect(text) == box, label + ": the outcome text is cut by a clipping parent");
    f.check(QRectF(0, 0, ui.window()->width(), ui.window()->height()).contains(box),
            label + ": the outcome text runs out of the window");
    f.check(text->property("contentWidth").toReal() <= text->width() + 1 &&
                text->property("contentHeight").toReal() <= text->height() + 1,
            label + ": the outcome text is larger than its box");
    if (!scope) return;
    for (QQuickItem* other : find_items(ui.window(), [&](QQuickItem* i) {
             return i != text && scope->isAncestorOf(i) && is_text(i) && shown(i) && !text_of(i).isEmpty() &&
                    !i->isAncestorOf(text) && !text->isAncestorOf(i);
         })) {
        const QRectF both = visible_rect(other).intersected(box);
        f.check(both.width() < 1 || both.height() < 1,
                label + ": \"" + text_of(other).left(40) + "\" overlaps the outcome text");
    }
}

// The popup's outcome text, once it shows.
QQuickItem* popup_outcome(WindowDriver& ui) {
    for (QQuickItem* notice : find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == "devicesOutcome"; }))
        return notice->findChild<QQuickItem*>("outcomeText");
    return nullptr;
}

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool gate_cannot_ask(const QString& text) {
    return text == qstring(platform::kConsentUnavailableText) || text.startsWith(qstring(platform::kConsentCheckFailedPrefix));
}

// Another device (of another account, or one joining this window's): made in this process,
// asks no one before linking.
struct OtherDevice {
    QTemporaryDir dir;
    std::unique_ptr<ChatBackend> backend;
    OtherDevice() {
        backend::BackendServices s;
        s.data_folder = std::filesystem::path(dir.path().toStdString()) / "Quoralin";
        auto credentials = std::make_shared<platform::MemoryCredentialStore>();
        s.credential_stores = [credentials](const auto&) { return credentials; };
        s.consent_gate = std::make_shared<platform::ScriptedConsentGate>();
        backend = std::make_unique<ChatBackend>(std::move(s));
    }
    // Joins the account the code belongs to, its words taken as matching.
    void join(WindowDriver& ui, const QString& code) {
        backend->connect_existing_account(code, QStringLiteral("Планшет"));
        ui.until([&] { return backend->getTarget_link_state() == u"sas_ready"; }, kLongWaitMs);
        backend->confirm_existing_account_sas();
        ui.findings().check(backend->getTarget_link_state() == u"claiming",
                            "the other device did not claim the link: " + backend->getStatus());
    }
    QString code(WindowDriver& ui) {
        backend->begin_device_link(QStringLiteral("Ноутбук"), QStringLiteral("linux"));
        ui.until([&] { return backend->getDevice_link_state() == u"pending"; }, kLongWaitMs);
        ui.findings().check(!backend->getDevice_link_code().isEmpty(),
                            "the other device made no code: " + backend->getDevice_link_state());
        return backend->getDevice_link_code();
    }
};

// Settings, its devices page, the devices popup, once its list of devices is verified.
QObject* open_devices_popup(WindowDriver& ui) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.click(ui.item("rail_settings"));
    ui.settle();
    ui.click(ui.item("settingsNav_devices"));
    ui.settle();
    ui.click(ui.item("openDevices"));
    QObject* popup = ui.root()->property("devicesPopup").value<QObject*>();
    f.check(ui.until([&] { return popup && popup->property("opened").toBool(); }, kSlideLimitMs), "the devices popup did not open");
    f.check(ui.until([&] { return backend->property("device_trust_state").toString() == u"verified"; }, kLongWaitMs),
            "the devices popup did not verify: " + backend->property("device_trust_state").toString());
    ui.settle();
    return popup;
}

// The devices popup through settings, whatever its trust state becomes.
QObject* open_devices_popup_as_is(WindowDriver& ui) {
    ui.click(ui.item("rail_settings"));
    ui.settle();
    ui.click(ui.item("settingsNav_devices"));
    ui.settle();
    ui.click(ui.item("openDevices"));
    QObject* popup = ui.root()->property("devicesPopup").value<QObject*>();
    ui.findings().check(ui.until([&] { return popup && popup->property("opened").toBool(); }, kSlideLimitMs),
                        "the devices popup did not open");
    ui.until([&] { return ui.backend()->property("device_trust_state").toString() != u"loading"; }, kLongWaitMs);
    ui.settle();
    return popup;
}

void type_into(WindowDriver& ui, const QString& field, const QString& text) {
    ui.click(ui.item(field));
    ui.key(Qt::Key_A, Qt::ControlModifier);
    ui.key(Qt::Key_Backspace);
    ui.type(text);
}

}  // namespace

void run_devices_scenario(WindowDriver& ui, const std::filesystem::path& server, const std::filesystem::path& data) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    f.check(ui.until([&] { return backend->property("online").toBool(); }, 15000), "the local server is not reached");
    auto status = [&] { return backend->property("status").toString(); };

    OtherDevice anna;
    anna.backend->activate(invite(f, server, data), QStringLiteral("Анна"));
    f.check(ui.until([&] { return anna.backend->getStatus() == u"E2EE-синхронизация активна"; }, kLongWaitMs),
            "the other device did not activate: " + anna.backend->getStatus());

    // The joining screen, a code that ran out before it was typed.
    const QString expired = anna.code(ui);
    server_sql(f, data, "UPDATE device_links SET expires_at_ms = 1");
    ui.click(ui.item("existingAccount"));
    ui.settle();
    type_into(ui, "displayName", QStringLiteral("Ноутбук"));
    type_into(ui, "existingAccountCode", expired);
    ui.click(ui.item("activationMain"));
    const QString expired_text = QStringLiteral("Код подключения истёк");
    f.check(ui.until([&] { return status() == expired_text; }, kLongWaitMs), "an expired code shows " + status());
    ui.settle();
    check_outcome(ui, ui.item("statusText"), expired_text, ui.window()->contentItem(), "joining, expired code");
    ui.check_window("joining, expired code");
    ui.shot("joining-expired-code");

    // The words are reached; confirming them asks a gate that cannot ask.
    type_into(ui, "existingAccountCode", anna.code(ui));
    ui.click(ui.item("activationMain"));
    f.check(ui.until([&] { return backend->property("target_link_state").toString() == u"sas_ready"; }, kLongWaitMs),
            "the words did not come: " + status());
    ui.settle();
    ui.click(ui.item("activationMain"));
    f.check(ui.until([&] { return backend->property("target_link_state").toString() == u"presence_unavailable"; }, 15000),
            "confirming the words did not meet the gate: " + backend->property("target_link_state").toString());
    const QString refused = status();
    f.check(gate_cannot_ask(refused), "the gate's answer reads " + refused);
    ui.settle();
    check_outcome(ui, ui.item("statusText"), refused, ui.window()->contentItem(), "joining, gate cannot ask");
    ui.check_window("joining, gate cannot ask");
    ui.shot("joining-gate-cannot-ask");

    // Signed in with an invite instead: the devices popup, where making a code meets the gate.
    ui.click(ui.item("activationBack"));
    ui.settle();
    ui.click(ui.item("activationMain"));
    ui.settle();
    type_into(ui, "displayName", QStringLiteral("Борис"));
    type_into(ui, "inviteToken", invite(f, server, data));
    ui.click(ui.item("activationMain"));
    f.check(ui.until([&] { return backend->property("activated").toBool(); }, kLongWaitMs), "sign-in failed: " + status());
    f.check(ui.until([&] { return status() == u"E2EE-синхронизация активна"; }, kLongWaitMs), "sync did not start: " + status());
    ui.settle();
    QObject* popup = open_devices_popup(ui);
    ui.click(ui.item("linkCreateCode"));
    f.check(ui.until([&] { return backend->property("device_link_state").toString() == u"presence_unavailable"; }, 15000),
            "making a code did not meet the gate: " + backend->property("device_link_state").toString());
    ui.settle();
    auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
    check_outcome(ui, popup_outcome(ui), status(), content, "devices popup, gate cannot ask");
    f.check(gate_cannot_ask(status()), "the popup's gate answer reads " + status());
    f.check(backend->property("device_link_code").toString().isEmpty(), "a code showed although the gate refused");
    ui.check_window("devices popup, gate cannot ask");
    ui.shot("devices-gate-cannot-ask");
    ui.click(ui.item("devicesClose"));
    f.check(ui.until([&] { return popup && !popup->property("visible").toBool(); }, kSlideLimitMs),
            "the devices popup did not close");

    // Revoked on the server while it writes: told at once, and the message says why it waits.
    const QString me = backend->property("device_id").toString();
    anna.backend->create_direct(me, QString());
    f.check(ui.until([&] { return anna.backend->getChat_creation_state() == u"succeeded"; }, kLongWaitMs),
            "no chat with the window: " + anna.backend->getChat_creation_error());
    f.check(ui.until([&] { return backend->property("conversation_count").toInt() == 1; }, kLongWaitMs),
            "the window did not see the chat");
    ui.settle();
    QMetaObject::invokeMethod(backend, "select_conversation", Q_ARG(int, 0));
    ui.settle();
    server_sql(f, data, "UPDATE devices SET revoked = 1 WHERE device_id = '" + me + "'; "
                        "UPDATE access_tokens SET revoked = 1 WHERE device_id = '" + me + "';");
    const QString text = QStringLiteral("после отзыва");
    ui.click(ui.item("messageComposer"));
    ui.type(text);
    ui.key(Qt::Key_Return);
    const QString revoked = QStringLiteral("Сессия отозвана");
    f.check(ui.until([&] { return backend->property("session_revoked").toBool(); }, 30000),
            "the revoked window was not told: " + status());
    ui.until([&] { return ui.message_row(text) != nullptr; }, 10000);
    ui.wait(300);
    QQuickItem* notice = nullptr;
    for (QQuickItem* i : find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == "outcomeText" && shown(i); }))
        notice = i;
    check_outcome(ui, notice, revoked, ui.window()->contentItem(), "revoked, the pane's report");
    QQuickItem* row = ui.message_row(text);
    QQuickItem* reason = row ? row->findChild<QQuickItem*>("metadataWaitReason") : nullptr;
    f.check(row != nullptr, "the queued message is not in the timeline");
    check_outcome(ui, reason, QStringLiteral("сессия отозвана"), row, "revoked, the queued message");
    // Told at once, in full, what happened and what to do, at both sizes.
    for (const QSize size : {QSize(1180, 760), QSize(780, 520)}) {
        ui.resize(size.width(), size.height());
        ui.settle();
        const QString at = QStringLiteral(" at %1x%2").arg(size.width()).arg(size.height());
        check_outcome(ui, ui.item("revokedTitle"), QStringLiteral("Это устройство отключено от аккаунта"),
                      ui.window()->contentItem(), "revoked, the banner's title" + at);
        QQuickItem* explained = ui.item("revokedText");
        check_outcome(ui, explained, explained ? text_of(explained) : QString(), ui.window()->contentItem(),
                      "revoked, the banner's explanation" + at);
        f.check(explained && text_of(explained).contains(u"на другом устройстве аккаунта"),
                "the banner does not say what to do" + at);
        ui.check_window("revoked" + at);
        ui.shot(QStringLiteral("revoked-%1x%2").arg(size.width()).arg(size.height()));
    }
    // Its devices popup says so and offers no button that could only fail.
    QObject* revoked_popup = open_devices_popup_as_is(ui);
    QQuickItem* note = ui.item("devicesRevoked");
    check_outcome(ui, note, note ? text_of(note) : QString(),
                  revoked_popup ? revoked_popup->property("contentItem").value<QQuickItem*>() : nullptr,
                  "revoked, the devices popup");
    QQuickItem* create = ui.item("linkCreateCode");
    f.check(!create || !shown(create), "the revoked device still offers to create a code");
    for (QQuickItem* b : find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == "deviceDeactivate"; }))
        f.check(!shown(b), "the revoked device still offers to deactivate a device");
    ui.check_window("revoked, devices popup");
    ui.shot("revoked-devices");
}

namespace {

// The person at this window, as polkit's agent for this process: says yes, or cancels, when
// polkit asks.
class Person {
public:
    bool will(TestAgent::Answer answer) {
        agent_.reset();
        g_autofree gchar* bus = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        agent_.emplace(bus ? bus : "", getpid(), answer);
        return agent_->registered();
    }
    std::size_t times_asked() { return agent_ ? agent_->actions().size() : 0; }

private:
    std::optional<TestAgent> agent_;
};

// polkit asks no one for root, so the window keeps root's files and display but runs for
// an ordinary user, the one polkit asks.
bool become_a_person(Findings& f) {
    return f.check(setresuid(65534, 0, 0) == 0 && getuid() == 65534, "the window cannot run for an ordinary user");
}

// Waits for `done`; the finding, if it never came, tells what the window shows then.
void soon(WindowDriver& ui, const std::function<bool()>& done, int timeout_ms, const std::function<QString()>& why) {
    if (!ui.until(done, timeout_ms)) ui.findings().add(why());
}

// The person presses `button` and cancels polkit's question; the link's state (the backend's
// property `state`) is then the refused one and the window's status the refusal, answered.
QString refuse_when_asked(WindowDriver& ui, Person& person, const QString& button, const char* state) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    auto link_state = [&] { return backend->property(state).toString(); };
    f.check(person.will(TestAgent::Answer::cancel), "the agent did not register");
    ui.click(ui.item(button));
    soon(ui, [&] { return link_state() == u"presence_unavailable"; }, 15000,
         [&] { return button + " ends " + link_state(); });
    f.check(person.times_asked() == 1, "polkit did not ask the person");
    const QString refused = qstring(platform::kConsentRefusedText);
    const QString status = backend->property("status").toString();
    f.check(status == refused, "the refusal reads " + status);
    ui.settle();
    return refused;
}

void run_keeper(WindowDriver& ui, const QDir& meet) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    auto status = [&] { return backend->property("status").toString(); };
    auto link_state = [&] { return backend->property("device_link_state").toString(); };
    Person person;
    if (!become_a_person(f) || !activate(ui, take(ui, meet, "invite-keeper", 10000), QStringLiteral("Анна"))) return;
    soon(
        ui, [&] { return status() == u"E2EE-синхронизация активна"; }, kLongWaitMs,
        [&] { return "sync did not start: " + status(); });
    ui.settle();
    QObject* popup = open_devices_popup(ui);
    auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;

    // The person cancels polkit's question: no code, and the popup says why.
    const QString refused = refuse_when_asked(ui, person, "linkCreateCode", "device_link_state");
    check_outcome(ui, popup_outcome(ui), refused, content, "devices popup, consent refused");
    f.check(backend->property("device_link_code").toString().isEmpty(), "a code showed although the person refused");
    ui.check_window("devices popup, consent refused");
    ui.shot("keeper-consent-refused");

    // Yes this time: the code, read off the popup, goes to the joining window.
    f.check(person.will(TestAgent::Answer::allow), "the agent did not register");
    auto make_code = [&](const QString& name) {
        type_into(ui, "linkDeviceName", name);
        ui.click(ui.item("linkCreateCode"));
        soon(ui, [&] { return link_state() == u"pending"; }, kLongWaitMs,
             [&] { return "no code: " + link_state() + ", " + status(); });
        ui.settle();
        QQuickItem* code = ui.item("linkCode");
        return code ? text_of(code) : QString();
    };
    if (!put(meet, "code", make_code(QStringLiteral("Ноутбук")).toUtf8())) return;
    soon(ui, [&] { return link_state() == u"sas_pending"; }, kLongWaitMs,
         [&] { return "the words did not come: " + link_state(); });
    // While that window's person still weighs the words, a tablet joins with a second code.
    take(ui, meet, "joiner-refused");
    OtherDevice tablet;
    const QString second = make_code(QStringLiteral("Планшет"));
    tablet.join(ui, second);
    soon(ui, [&] { return link_state() == u"sas_pending"; }, kLongWaitMs,
         [&] { return "the tablet's words did not come: " + link_state(); });
    ui.settle();
    ui.click(ui.item("linkApprove"));
    soon(ui, [&] { return backend->property("account_device_count").toInt() == 2 && link_state() == u"consumed"; },
         kLongWaitMs, [&] { return "the link did not end with two devices: " + link_state() + ", " + status(); });
    ui.settle();

    // Two devices are the account's limit: a third is refused, and the popup says so.
    ui.click(ui.item("linkCreateCode"));
    soon(
        ui, [&] { return link_state() == u"device_limit_reached"; }, kLongWaitMs,
        [&] { return "a third device ends " + link_state() + ", " + status(); });
    ui.settle();
    // Worded in the window's language, with what to do; the server's English is not shown.
    check_outcome(ui, ui.item("linkState"),
                  QStringLiteral("У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них выше, "
                                 "чтобы подключить новое."),
                  content, "devices popup, device limit");
    for (QQuickItem* t : find_items(ui.window(), [](QQuickItem* i) { return is_text(i) && shown(i); }))
        f.check(!text_of(t).contains(u"device limit reached"), "the raw refusal shows: " + text_of(t));
    f.check(backend->property("device_link_code").toString().isEmpty(), "a code showed beyond the limit");
    ui.check_window("devices popup, device limit");
    ui.shot("keeper-device-limit");
    put(meet, "two-devices");

    // What the tablet, now the account's, writes shows on the keeper as its own: on the right,
    // with no unread count.
    ui.click(ui.item("devicesClose"));
    soon(ui, [&] { return popup && !popup->property("visible").toBool(); }, kSlideLimitMs,
         [] { return QStringLiteral("the devices popup did not close"); });
    OtherDevice boris;
    boris.backend->activate(QString::fromUtf8(take(ui, meet, "invite-joiner")).trimmed(), QStringLiteral("Борис"));
    soon(ui, [&] { return boris.backend->getStatus() == u"E2EE-синхронизация активна"; }, kLongWaitMs,
         [&] { return "the other account did not activate: " + boris.backend->getStatus(); });
    boris.backend->create_direct(backend->property("device_id").toString(), QString());
    soon(ui, [&] { return boris.backend->getChat_creation_state() == u"succeeded"; }, kLongWaitMs,
         [&] { return "no chat with the keeper: " + boris.backend->getChat_creation_error(); });
    soon(ui, [&] { return tablet.backend->getConversation_count() == 1; }, kLongWaitMs,
         [] { return QStringLiteral("the tablet did not see the chat"); });
    tablet.backend->select_conversation(0);
    const QString from_tablet = QStringLiteral("написано на планшете");
    f.check(tablet.backend->send_message(from_tablet), "the tablet did not send");
    auto preview = [&] {
        QString text;
        QMetaObject::invokeMethod(backend, "conversation_preview_at", Q_RETURN_ARG(QString, text), Q_ARG(int, 0));
        return text;
    };
    soon(ui, [&] { return preview().contains(from_tablet); }, kLongWaitMs,
         [&] { return "the keeper's list did not show the tablet's message: " + preview(); });
    int unread = -1;
    QMetaObject::invokeMethod(backend, "conversation_unread_at", Q_RETURN_ARG(int, unread), Q_ARG(int, 0));
    f.check(unread == 0, QStringLiteral("the account's own message counts as unread: %1").arg(unread));
    ui.settle();
    for (QQuickItem* badge : find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == "unreadBadge"; }))
        f.check(!shown(badge), "an unread badge shows for the account's own message");
    QMetaObject::invokeMethod(backend, "select_conversation", Q_ARG(int, 0));
    soon(ui, [&] { return ui.message_row(from_tablet) != nullptr; }, kLongWaitMs,
         [] { return QStringLiteral("the tablet's message is not in the timeline"); });
    ui.settle();
    QQuickItem* own_row = ui.message_row(from_tablet);
    QQuickItem* bubble = own_row ? ui.bubble_of(own_row) : nullptr;
    f.check(own_row && own_row->property("own").toBool(), "the tablet's message is drawn as the contact's");
    f.check(bubble && scene_rect(bubble).center().x() > ui.window()->width() / 2.0,
            "the tablet's bubble is not on the right");
    ui.check_window("keeper, the tablet's message");
    ui.shot("keeper-tablet-message");
    // The window closes with the popup and its outcome still up, and goes without a word.
    put(meet, "keeper-done");
}

void run_joiner(WindowDriver& ui, const QDir& meet) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    auto status = [&] { return backend->property("status").toString(); };
    auto link_state = [&] { return backend->property("target_link_state").toString(); };
    Person person;
    if (!become_a_person(f)) return;
    soon(
        ui, [&] { return backend->property("online").toBool(); }, 15000,
        [] { return QStringLiteral("the local server is not reached"); });
    const QString code = QString::fromUtf8(take(ui, meet, "code"));
    if (code.isEmpty()) return;
    ui.click(ui.item("existingAccount"));
    ui.settle();
    type_into(ui, "displayName", QStringLiteral("Ноутбук"));
    type_into(ui, "existingAccountCode", code);
    ui.click(ui.item("activationMain"));
    soon(
        ui, [&] { return link_state() == u"sas_ready"; }, kLongWaitMs,
        [&] { return "the words did not come: " + status(); });
    ui.settle();

    // Confirming the words asks polkit; the person cancels, and the joining screen says why.
    const QString refused = refuse_when_asked(ui, person, "activationMain", "target_link_state");
    check_outcome(ui, ui.item("statusText"), refused, ui.window()->contentItem(), "joining, consent refused");
    ui.check_window("joining, consent refused");
    ui.shot("joiner-consent-refused");

    put(meet, "joiner-refused");

    // The link is kept for another try; by then the account has its two devices, and the
    // joining screen tells the limit.
    take(ui, meet, "two-devices");
    f.check(person.will(TestAgent::Answer::allow), "the agent did not register");
    ui.click(ui.item("activationMain"));
    soon(ui, [&] { return link_state() == u"error"; }, kLongWaitMs,
         [&] { return "confirming again ends " + link_state() + ", " + status(); });
    const QString limit = status();
    f.check(limit.contains(u"два активных устройства"), "the limit reads " + limit);
    ui.settle();
    check_outcome(ui, ui.item("statusText"), limit, ui.window()->contentItem(), "joining, device limit");
    f.check(!backend->property("activated").toBool(), "the window joined beyond the limit");
    ui.check_window("joining, device limit");
    ui.shot("joiner-device-limit");
    take(ui, meet, "keeper-done");
}

}  // namespace

QString linking_unavailable() {
    if (geteuid() != 0)
        return QStringLiteral("polkit asks no one for root, and running the windows for an ordinary user takes root");
    const int answered = std::system(
        "dbus-send --system --print-reply --reply-timeout=5000 --dest=org.freedesktop.PolicyKit1 "
        "/org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Properties.Get "
        "string:org.freedesktop.PolicyKit1.Authority string:BackendName >/dev/null 2>&1");
    return answered == 0 ? QString()
                         : QStringLiteral("no polkit authority on the system bus: run under scripts/with-polkit");
}

void run_linking_scenario(WindowDriver& ui, const QString& role, const QDir& meet) {
    if (role == u"keeper")
        run_keeper(ui, meet);
    else
        run_joiner(ui, meet);
}

}  // namespace quoralin::testing
