// The call layer and the call strip of the seeded window in the states a call passes, at both
// sizes and in both languages: the backend's call properties are set as its call operations
// set them, and the window is checked and photographed as a person sees it.
#include <QMetaObject>
#include <QQuickItem>
#include <QString>
#include <QVariant>

#include <chrono>
#include <cstdlib>

#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/ingest.hpp>

#include "window_content.hpp"
#include "window_scenario.hpp"

namespace quoralin::testing {

namespace {

namespace store = client_core::store;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An event arrives as the sync loop stores one: cached, then its plaintext saved beside the
// crypto state, which stays as it is (the seeded bodies need no ratchet step).
bool arrive(Findings& f, const QString& conversation, const QString& sender, const char* kind, const std::string& body) {
    static std::uint64_t sequence = 900'000;
    const auto folder = std::filesystem::path(std::getenv("LOCALAPPDATA")) / "Quoralin";
    auto opened = store::open_local_store(folder / "client.sqlite3");
    if (!f.check(opened.has_value(), "the client's store does not open")) return false;
    const auto chat = store::Uuid::parse(conversation.toStdString());
    const auto from = store::Uuid::parse(sender.toStdString());
    if (!f.check(chat && from, "no conversation or sender id: " + conversation + " / " + sender)) return false;
    const store::Uuid id = store::Uuid::random_v4();
    const store::CachedEvent event{++sequence, *chat, *from, id, "message.olm.v1", store::Bytes{'c'},
                                   records::UtcDateTime::from_unix_ms(now_ms())};
    auto stored = store::apply_sync_batch(*opened, std::span(&event, 1), "cursor-" + std::to_string(sequence));
    if (!f.check(stored.has_value(), "the event is not stored")) return false;
    auto snapshot = store::load_crypto_snapshot(*opened);
    if (!f.check(snapshot && *snapshot, "no crypto state")) return false;
    const store::DecryptedMessage plain{id, kind, store::Bytes(body.begin(), body.end())};
    auto saved = store::save_decryption_batch(*opened, std::span(&plain, 1), store::SnapshotExpectation::from_loaded(*snapshot),
                                              **snapshot);
    return f.check(saved.has_value(), "the plaintext is not stored");
}

std::string offer_body(const QString& conversation, std::int64_t issued_ms, std::int64_t expires_ms) {
    return "{\"version\":1,\"call_id\":\"" + store::Uuid::random_v4().to_string() + "\",\"conversation_id\":\"" +
           conversation.toStdString() + "\",\"key\":\"a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=\",\"issued_at_ms\":" +
           std::to_string(issued_ms) + ",\"expires_at_ms\":" + std::to_string(expires_ms) + "}";
}

// The part of an item on screen: what its clipping ancestors (a scrolled list) leave of it.
QRectF seen_rect(const QQuickItem* item) {
    QRectF box = scene_rect(item);
    for (const QQuickItem* i = item->parentItem(); i; i = i->parentItem())
        if (i->clip()) box = box.intersected(scene_rect(i));
    return box;
}

bool is_inside(const QQuickItem* item, const QQuickItem* ancestor) {
    for (const QQuickItem* i = item; i; i = i->parentItem())
        if (i == ancestor) return true;
    return false;
}

// A text with exactly `text` shows, whole, inside the window, and no other text on screen lies
// over it or under it; `where` narrows the search to one part of the window.
void check_outcome(WindowDriver& ui, const QString& object_name, const QString& text, const QString& what,
                   int timeout_ms = 15000, QQuickItem* where = nullptr) {
    Findings& f = ui.findings();
    auto find = [&]() -> QQuickItem* {
        const auto found = find_items(ui.window(), [&](QQuickItem* i) {
            return (object_name.isEmpty() || i->objectName() == object_name) && is_text(i) && shown(i) &&
                   text_of(i) == text && (!where || is_inside(i, where));
        });
        return found.empty() ? nullptr : found.front();
    };
    ui.until([&] { return find() != nullptr; }, timeout_ms);
    ui.settle();
    QQuickItem* t = find();
    if (!f.check(t != nullptr, what + ": \"" + text + "\" is not shown")) return;
    const QRectF box = scene_rect(t);
    f.check(QRectF(0, 0, ui.window()->width(), ui.window()->height()).contains(box),
            what + ": \"" + text + "\" runs out of the window");
    f.check(t->property("contentWidth").toReal() <= t->width() + 0.5 && t->property("contentHeight").toReal() <= t->height() + 0.5 &&
                !t->property("truncated").toBool(),
            what + ": \"" + text + "\" is cut");
    for (QQuickItem* other : find_items(ui.window(), [&](QQuickItem* i) { return i != t && is_text(i) && shown(i); })) {
        if (text_of(other).isEmpty() || is_inside(other, t) || is_inside(t, other)) continue;
        const QRectF common = seen_rect(other).intersected(box);
        f.check(common.width() < 1 || common.height() < 1,
                what + ": \"" + text_of(other) + "\" lies over \"" + text + "\"");
    }
    ui.check_window(what);
}

QQuickItem* call_layer(WindowDriver& ui);

// What ends a call the person started, and a call that rang here unanswered, as the window
// tells them: the backend's own operations on the seeded account, offline, with the peer's
// invitations arriving in the store as the sync loop stores them.
void run_call_outcomes(WindowDriver& ui) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.resize(1180, 760);
    backend->setProperty("language", QStringLiteral("ru"));

    // A call in a group is refused, and says why.
    ui.open_chat(QString::fromStdString(kGroupChat));
    ui.hover(ui.timeline());
    QMetaObject::invokeMethod(backend, "toggle_call");
    check_outcome(ui, "outcomeText", QStringLiteral("Для звонка нужен прямой чат"), "call in a group");
    ui.shot("outcome-call-in-group");
    QMetaObject::invokeMethod(backend, "dismiss_call_feedback");

    ui.open_chat(QString::fromStdString(kRichChat));
    const QString chat = backend->property("selected_conversation_id").toString();
    const QString peer = backend->property("selected_peer_id").toString();
    const QString own = backend->property("device_id").toString();

    // The peer calls while another chat is open: the call rings there all the same, its card
    // names the caller's chat, and answering opens that chat. This window is offline, so the
    // answered call then ends with an error.
    {
        ui.open_chat(QString::fromStdString(kGroupChat));
        const std::int64_t at = now_ms();
        if (!arrive(f, chat, peer, "call_offer", offer_body(chat, at, at + 60000))) return;
        // A sync pass ends in a reload; nothing else changes.
        QMetaObject::invokeMethod(backend, "search_conversations", Q_ARG(QString, QString()));
        f.check(ui.until([&] { return backend->property("incoming_call").toBool(); }, 5000),
                "an invitation in a chat that is not open does not ring");
        f.check(backend->property("selected_conversation_id").toString() != chat, "the ringing call opened its chat");
        ui.settle();
        QQuickItem* layer = call_layer(ui);
        f.check(layer && shown(layer), "the call layer does not show for a call from another chat");
        QQuickItem* title = nullptr;
        for (QQuickItem* i : find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == u"peerTitle" && shown(i); }))
            title = i;
        f.check(title && text_of(title) == QString::fromStdString(kRichChat),
                "the call card names \"" + (title ? text_of(title) : QString()) + "\", not the caller's chat");
        if (layer) ui.hover(layer->property("card").value<QQuickItem*>());
        ui.shot("outcome-ringing-in-another-chat");
        ui.click(ui.item("answerColumn"));
        f.check(ui.until([&] { return backend->property("selected_conversation_id").toString() == chat; }, 5000),
                "answering does not open the caller's chat");
        f.check(ui.until([&] { return !backend->property("call_active").toBool(); }, 60000), "the answered call never ends");
        ui.settle();
        QMetaObject::invokeMethod(backend, "dismiss_call_feedback");
        ui.settle();
    }

    // The peer calls; nobody answers. Its minute (twelve seconds of it left) runs out while it
    // rings: the window tells of a missed call, and keeps telling until it is closed.
    const std::int64_t now = now_ms();
    if (!arrive(f, chat, peer, "call_offer", offer_body(chat, now - 48000, now + 12000))) return;
    ui.open_chat(QString::fromStdString(kGroupChat));
    ui.open_chat(QString::fromStdString(kRichChat));
    // A person then looks at the chat; the pointer left on the list would keep its row's tooltip up.
    ui.hover(ui.timeline());
    f.check(ui.until([&] { return backend->property("incoming_call").toBool(); }, 5000), "the invitation does not ring");
    ui.shot("outcome-ringing");
    check_outcome(ui, "callTitle", QStringLiteral("Пропущенный звонок"), "missed call", 20000);
    check_outcome(ui, "callSubtitle", QStringLiteral("Вы не ответили на звонок в течение минуты"), "missed call detail", 1000);
    ui.wait(7000);  // past the time other call outcomes stay
    check_outcome(ui, "callTitle", QStringLiteral("Пропущенный звонок"), "missed call, later", 1000);
    ui.shot("outcome-missed-call");

    // Answering it from its row now is refused: the invitation has run out.
    const int rows = backend->property("message_count").toInt();
    QMetaObject::invokeMethod(backend, "answer_call", Q_ARG(int, rows - 1));
    check_outcome(ui, "outcomeText", QStringLiteral("Приглашение на звонок уже истекло"), "expired invitation");
    ui.shot("outcome-expired-invitation");
    QMetaObject::invokeMethod(backend, "dismiss_call_feedback");

    // This device's own invitation reads as outgoing in its own chat list.
    if (!arrive(f, chat, own, "call_offer", offer_body(chat, now - 120000, now - 60000))) return;
    ui.open_chat(QString::fromStdString(kGroupChat));
    ui.open_chat(QString::fromStdString(kRichChat));
    ui.hover(ui.timeline());
    check_outcome(ui, QString(), QStringLiteral("☎ Исходящий звонок"), "own call in the chat list", 5000,
                  ui.conversation_list());
    ui.shot("outcome-outgoing-preview");

    // A call whose invitation cannot reach the server (this window is offline) ends, and the
    // window says why once the call layer is gone.
    QMetaObject::invokeMethod(backend, "toggle_call");
    const bool over = ui.until([&] { return !backend->property("call_active").toBool(); }, 60000);
    f.check(over, "the offline call never ends");
    const QString status = backend->property("status").toString();
    f.check(status.startsWith(QStringLiteral("Ошибка звонка: ")), "the offline call ends with \"" + status + "\"");
    if (over) check_outcome(ui, "outcomeText", status, "offline call", 1000);
    ui.shot("outcome-offline-call");
    QMetaObject::invokeMethod(backend, "dismiss_call_feedback");
    ui.settle();
}

struct CallState {
    const char* name;
    bool active;
    bool incoming;
    const char* phase;
    const char* state;
    const char* detail;
    bool peer_speaking;
    // The call strip's headline once the call is over, in Russian and English; none: not checked.
    const char* banner_ru = nullptr;
    const char* banner_en = nullptr;
};

// Each as the backend leaves it; the last three as a caller's call ends when the peer declines,
// when nobody answers within the minute, and when it was answered but no media path came up.
constexpr CallState kStates[] = {
    {"dialing", true, false, "dialing", "Вызываем собеседника…", "Защищённый звонок · ожидаем собеседника", false},
    {"incoming", false, true, "incoming", "Нет активного звонка", "", false},
    {"answered", true, false, "connecting", "Защищённый звонок подключается…", "Устанавливаем защищённый аудиоканал…", false},
    {"connected", true, false, "connected", "Соединение установлено", "Защищённый аудиоканал активен", true},
    {"ended", false, false, "ended", "Собеседник завершил звонок", "Собеседник завершил защищённый звонок", false},
    {"declined", false, false, "declined", "Нет активного звонка", "Собеседник отклонил вызов", false, "Звонок отклонён",
     "Call declined"},
    {"unanswered", false, false, "missed", "Нет активного звонка", "Собеседник не ответил в течение минуты", false,
     "Не удалось дозвониться", "No answer"},
    {"no-media-path", false, false, "network_error", "Нет активного звонка",
     "Аудиосвязь не установилась: нет сетевого пути к собеседнику", false, "Ошибка соединения", "Connection error"},
};

void set_call(QObject* backend, const CallState& s) {
    backend->setProperty("call_active", s.active);
    backend->setProperty("incoming_call", s.incoming);
    backend->setProperty("call_phase", QString::fromUtf8(s.phase));
    backend->setProperty("call_state", QString::fromUtf8(s.state));
    backend->setProperty("call_detail", QString::fromUtf8(s.detail));
    backend->setProperty("call_peer_speaking", s.peer_speaking);
    backend->setProperty("call_title", backend->property("selected_title"));
}

QQuickItem* call_layer(WindowDriver& ui) { return ui.root()->property("callLayer").value<QQuickItem*>(); }

}  // namespace

void run_call_scenario(WindowDriver& ui) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.until([&] { return backend->property("message_count").toInt() > 0; }, 10000);
    ui.theme(QStringLiteral("dark"));
    const struct {
        int width, height;
    } sizes[] = {{1180, 760}, {780, 520}};
    for (const auto& size : sizes) {
        ui.resize(size.width, size.height);
        ui.open_chat(QString::fromStdString(kRichChat));
        for (const QString& language : {QStringLiteral("ru"), QStringLiteral("en")}) {
            backend->setProperty("language", language);
            const QString label = QString::number(size.width) + "x" + QString::number(size.height) + "-" + language;
            for (const CallState& s : kStates) {
                set_call(backend, s);
                ui.settle();
                const QString what = label + " call " + s.name;
                QQuickItem* layer = call_layer(ui);
                const bool layer_expected = s.active || s.incoming;
                f.check(layer_expected == (layer && shown(layer)), what + ": the call layer shows " +
                                                                       (layer_expected ? "not" : "where it should not"));
                ui.check_window(what);
                if (s.banner_ru) {
                    check_outcome(ui, "callTitle", QString::fromUtf8(language == u"en" ? s.banner_en : s.banner_ru), what, 2000);
                    // The banner words the backend's detail in the window's language.
                    QString detail;
                    QMetaObject::invokeMethod(backend, "shown_text", Q_RETURN_ARG(QString, detail),
                                              Q_ARG(QString, QString::fromUtf8(s.detail)), Q_ARG(QString, language));
                    check_outcome(ui, "callSubtitle", detail, what, 2000);
                }
                if (layer_expected && layer) {
                    QQuickItem* card = layer->property("card").value<QQuickItem*>();
                    // A person looks at the card; the pointer left on the chat list would keep
                    // its row's tooltip up.
                    if (card) ui.hover(card);
                    QQuickItem* controls = layer->property("controls").value<QQuickItem*>();
                    if (card && controls)
                        f.check(scene_rect(card).contains(scene_rect(controls)),
                                what + ": the call controls run off the card");
                }
                ui.shot(label + "-call-" + s.name);
            }
            CallState idle{"idle", false, false, "idle", "Нет активного звонка", "", false};
            set_call(backend, idle);
            ui.settle();
        }
    }
    // The light theme keeps the strip's dark fills: its outcome is looked at there too.
    ui.resize(sizes[0].width, sizes[0].height);
    ui.theme(QStringLiteral("light"));
    backend->setProperty("language", QStringLiteral("ru"));
    for (const CallState& s : kStates) {
        set_call(backend, s);
        ui.settle();
        ui.check_window(QStringLiteral("light call ") + s.name);
        ui.shot(QStringLiteral("1180x760-ru-light-call-") + s.name);
    }
    set_call(backend, CallState{"idle", false, false, "idle", "Нет активного звонка", "", false});
    ui.theme(QStringLiteral("dark"));
    ui.settle();
    run_call_outcomes(ui);
    // The end and ring sounds of the last states play out before the window closes: a sound
    // still playing at exit has crashed the process on its way out under load.
    ui.wait(3000);
}

}  // namespace quoralin::testing
