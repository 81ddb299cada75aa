// Three calls between two real windows, each a harness process with a sound server of its own,
// through the local server: the callee declines the first, lets the second ring out and answers
// the third, whose media path never comes up (each side keeps to relay candidates and no relay
// answers, as with the TURN server stopped). The minute a call may ring passes at once on both
// windows' wall clocks. What the caller's window tells of each end, and the callee's missed
// call, are read off the live item tree and kept as screenshots.
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QQuickItem>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <quoralin/media_ice/agent_ice.hpp>

#include "meeting.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "wall_clock.hpp"
#include "window_scenario.hpp"

namespace quoralin::testing {

namespace {

using namespace std::chrono_literals;

// Past the minute an invitation rings, and the clocks' allowed skew.
constexpr auto kRingOut = 66s;

// Every call phase the window was shown, and whether its call clock ever showed.
struct CallWatch {
    std::vector<QString> phases;
    bool clock_shown = false;
    QTimer sampler;

    explicit CallWatch(WindowDriver& ui) {
        QObject* backend = ui.backend();
        QObject::connect(qobject_cast<ChatBackend*>(backend), &ChatBackend::call_phaseChanged,
                         [this, backend] { phases.push_back(backend->property("call_phase").toString()); });
        // The call card's status line carries the clock once the call is connected.
        QObject::connect(&sampler, &QTimer::timeout, [this, &ui] {
            for (QQuickItem* line :
                 find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == "statusLine"; }))
                if (shown(line) &&
                    (text_of(line).contains(u" · ") || text_of(line).contains(u"Соединение установлено")))
                    clock_shown = true;
        });
        sampler.start(50);
    }
    bool showed(const QString& phase) const { return std::find(phases.begin(), phases.end(), phase) != phases.end(); }
};

// A shown text of the call strip (a call row of the timeline has texts of the same names).
QQuickItem* find_text(WindowDriver& ui, const QString& object_name, const QString& text) {
    auto in_timeline = [](const QQuickItem* i) {
        for (; i; i = i->parentItem())
            if (i->objectName() == u"callEvent") return true;
        return false;
    };
    for (QQuickItem* i :
         find_items(ui.window(), [&](QQuickItem* i) { return i->objectName() == object_name && shown(i); }))
        if (text_of(i) == text && !in_timeline(i)) return i;
    return nullptr;
}

// The titles of the call rows the timeline shows, top to bottom.
QStringList timeline_call_titles(WindowDriver& ui) {
    std::vector<QQuickItem*> tiles =
        find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == u"callEvent" && shown(i); });
    std::sort(tiles.begin(), tiles.end(),
              [](QQuickItem* a, QQuickItem* b) { return scene_rect(a).top() < scene_rect(b).top(); });
    QStringList titles;
    for (QQuickItem* tile : tiles)
        for (QQuickItem* i : find_items(ui.window(), [&](QQuickItem* i) { return i->objectName() == u"callTitle"; }))
            if (i->parentItem() == tile) titles << text_of(i);
    return titles;
}

// The newest call row of the timeline reads `title`, and no row still reads `stale`; the chat
// list's preview of the chat, when given, reads `preview`.
void check_call_row(WindowDriver& ui, const QString& label, const QString& title, const QString& stale,
                    const QString& preview = QString()) {
    auto previews = [&] {
        QStringList texts;
        for (QQuickItem* i :
             find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == u"rowPreview" && shown(i); }))
            texts << text_of(i);
        return texts;
    };
    const bool read = ui.until(
        [&] {
            const QStringList titles = timeline_call_titles(ui);
            return !titles.isEmpty() && titles.back() == title && !titles.contains(stale) &&
                   (preview.isEmpty() || previews().contains(preview));
        },
        20000);
    ui.findings().check(read, label + ": the timeline's call rows read \"" + timeline_call_titles(ui).join(" | ") +
                                  "\" and the chat list \"" + previews().join(" | ") + "\", not \"" + title +
                                  "\"" + (preview.isEmpty() ? QString() : " with the preview \"" + preview + "\""));
}

// The call strip's headline and reason, then the outcome strip with its text.
void check_call_end(WindowDriver& ui, const QString& label, const QString& title, const QString& reason,
                    const QString& told) {
    Findings& f = ui.findings();
    const bool titled = ui.until([&] { return find_text(ui, "callTitle", title) != nullptr; }, kLongWaitMs);
    f.check(titled, label + ": the call strip does not read \"" + title + "\" (the call's phase is " +
                        ui.backend()->property("call_phase").toString() + ")");
    f.check(find_text(ui, "callSubtitle", reason) != nullptr,
            label + ": the call strip does not give \"" + reason + "\"");
    if (!told.isEmpty()) ui.check_outcome(label, told);
    ui.check_window(label);
}

// A person closes the strip of a call that is over.
void close_call_strip(WindowDriver& ui) {
    QObject* backend = ui.backend();
    ui.click(ui.item("callClose"));
    ui.findings().check(ui.until([&] { return backend->property("call_phase").toString() == u"idle"; }, 10000),
                        "the call strip does not close: " + backend->property("call_phase").toString());
    ui.settle();
}

// Relay candidates only, no relay to reach and short give-up times: no candidate pair forms.
void without_media_path(QObject* backend) {
    auto agent = std::make_shared<media::AgentSettings>();
    agent->relay_only = true;
    agent->disconnected_timeout = std::chrono::seconds(1);
    agent->failed_timeout = std::chrono::seconds(2);
    qobject_cast<ChatBackend*>(backend)->state_mut().call.call_settings.agent = agent;
}

bool phase_becomes(WindowDriver& ui, const QString& phase, int timeout_ms = kLongWaitMs) {
    QObject* backend = ui.backend();
    const bool became = ui.until([&] { return backend->property("call_phase").toString() == phase; }, timeout_ms);
    return ui.findings().check(
        became, "the call phase stays \"" + backend->property("call_phase").toString() + "\", not \"" + phase + "\"");
}

// The agent retried the same step several times a second while no pair formed: the launch log
// holds its warning once and then counts, it is not flooded.
void check_ice_log(WindowDriver& ui, const QString& side) {
    const QDir logs(QString::fromLocal8Bit(std::getenv("LOCALAPPDATA")) + "/Quoralin/logs");
    int warnings = 0, counts = 0;
    for (const QString& name : logs.entryList({"launch-*.log"}, QDir::Files)) {
        QFile f(logs.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.contains("ping_all_candidates called with no candidate pairs")) continue;
            ++warnings;
            if (line.contains("(repeated ")) ++counts;
        }
    }
    ui.findings().check(warnings >= 1 && warnings <= 10 && counts >= 1,
                        side + ": the launch log holds " + QString::number(warnings) +
                            " lines of the agent's repeated warning, " + QString::number(counts) + " of them counts");
}

// A call whose media path never came up: it ends saying why, was never shown connected nor
// timed, and its row in the timeline ends it instead of keeping it accepted.
void check_no_media_end(WindowDriver& ui, const CallWatch& watch, const QString& side) {
    Findings& f = ui.findings();
    const QString no_path = QStringLiteral("Аудиосвязь не установилась: нет сетевого пути к собеседнику");
    check_call_end(ui, side + ", no media path", QStringLiteral("Ошибка соединения"), no_path, no_path);
    f.check(!watch.showed("connected"), "the " + side + "'s window showed the call connected");
    f.check(!watch.clock_shown, "the " + side + "'s window showed the call clock");
    ui.shot(side + "-no-media");
    close_call_strip(ui);
    // Its row, and the chat's line in the list, say the audio never connected, not that a call ended.
    check_call_row(ui, side + ", no media path", QStringLiteral("Звонок не соединился"),
                   QStringLiteral("Звонок принят"), QStringLiteral("Звонок не соединился"));
    ui.shot(side + "-no-media-timeline");
    check_ice_log(ui, side);
}

void run_caller(WindowDriver& ui, const QDir& meet) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    if (!activate(ui, take(ui, meet, "invite-caller", 10000), QStringLiteral("Анна"))) return;
    const QByteArray peer = take(ui, meet, "callee-device");
    if (peer.isEmpty()) return;
    QMetaObject::invokeMethod(backend, "create_direct", Q_ARG(QString, QString::fromUtf8(peer)),
                              Q_ARG(QString, QStringLiteral("Борис")));
    if (!f.check(
            ui.until([&] { return backend->property("chat_creation_state").toString() == "succeeded"; }, kLongWaitMs),
            "the chat was not created: " + backend->property("status").toString()))
        return;
    ui.settle();
    bool sent = false;
    QMetaObject::invokeMethod(backend, "send_message", Q_RETURN_ARG(bool, sent),
                              Q_ARG(QString, QStringLiteral("Звоню")));
    f.check(sent, "the first message was not sent");
    put(meet, "chat-made");
    take(ui, meet, "callee-ready");
    CallWatch watch(ui);

    // Declined: told as a decline.
    ui.click(ui.item("callMouse"));
    phase_becomes(ui, "dialing", 15000);
    take(ui, meet, "declined");
    check_call_end(ui, "caller, declined", QStringLiteral("Звонок отклонён"),
                   QStringLiteral("Собеседник отклонил вызов"), QStringLiteral("Собеседник отклонил звонок"));
    ui.shot("caller-declined");
    close_call_strip(ui);
    put(meet, "caller-ready-2");

    // Unanswered: the callee's window rings out its minute, then this one's does.
    take(ui, meet, "callee-ready-2");
    ui.click(ui.item("callMouse"));
    phase_becomes(ui, "dialing", 15000);
    take(ui, meet, "rang-out");
    advance_wall_clock(kRingOut);
    check_call_end(ui, "caller, unanswered", QStringLiteral("Не удалось дозвониться"),
                   QStringLiteral("Собеседник не ответил в течение минуты"),
                   QStringLiteral("Собеседник не ответил в течение минуты"));
    ui.shot("caller-unanswered");
    close_call_strip(ui);
    put(meet, "caller-ready-3");

    // Answered, but no media path: never connected, no call clock, and an end that says why.
    take(ui, meet, "callee-ready-3");
    without_media_path(backend);
    watch.phases.clear();
    watch.clock_shown = false;
    ui.click(ui.item("callMouse"));
    phase_becomes(ui, "connecting");
    ui.shot("caller-no-media-connecting");
    check_no_media_end(ui, watch, "caller");
    put(meet, "caller-done");
}

void run_callee(WindowDriver& ui, const QDir& meet) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    if (!activate(ui, take(ui, meet, "invite-callee", 10000), QStringLiteral("Борис"))) return;
    put(meet, "callee-device", backend->property("device_id").toString().toUtf8());
    take(ui, meet, "chat-made");
    // An invitation rings in the chat that is open.
    if (!open_their_chat(ui, "caller", kLongWaitMs)) return;
    ui.settle();
    CallWatch watch(ui);
    put(meet, "callee-ready");

    auto rings = [&] {
        return f.check(ui.until([&] { return backend->property("incoming_call").toBool(); }, kLongWaitMs),
                       "the call does not ring");
    };
    if (!rings()) return;
    ui.settle();
    ui.shot("callee-ringing");
    ui.click(ui.item("hangupColumn"));
    phase_becomes(ui, "declined", 10000);
    put(meet, "declined");
    close_call_strip(ui);
    take(ui, meet, "caller-ready-2");
    put(meet, "callee-ready-2");

    // Left to ring out its minute: a missed call. The minute ends before the window's first
    // call check, and a sync pass that lands first no longer finds it ringing.
    auto* chat_backend = qobject_cast<ChatBackend*>(backend);
    bool rang = false;
    QMetaObject::Connection early;
    early = QObject::connect(chat_backend, &ChatBackend::incoming_callChanged, chat_backend, [&] {
        if (!chat_backend->getIncoming_call()) return;
        QObject::disconnect(early);
        rang = true;
        advance_wall_clock(kRingOut);
        QTimer::singleShot(0, chat_backend, [chat_backend] { quoralin::backend::reload_models(*chat_backend); });
    });
    if (!f.check(ui.until([&] { return rang; }, kLongWaitMs), "the second call does not ring")) return;
    check_call_end(ui, "callee, missed call", QStringLiteral("Пропущенный звонок"),
                   QStringLiteral("Вы не ответили на звонок в течение минуты"), QString());
    ui.shot("callee-missed");
    // The timeline and the chat list say so too, not "incoming".
    check_call_row(ui, "callee, missed call", QStringLiteral("Пропущенный звонок"),
                   QStringLiteral("Входящий аудиозвонок"), QStringLiteral("Пропущенный звонок"));
    ui.shot("callee-missed-timeline");
    put(meet, "rang-out");
    close_call_strip(ui);
    take(ui, meet, "caller-ready-3");

    // Answered from another chat (the notes are open when it rings): answering opens the
    // caller's chat. The media path never comes up here either.
    without_media_path(backend);
    watch.phases.clear();
    watch.clock_shown = false;
    const QString their_chat = backend->property("selected_conversation_id").toString();
    QMetaObject::invokeMethod(backend, "open_saved_messages");
    ui.settle();
    f.check(backend->property("selected_conversation_id").toString() != their_chat, "the notes do not open");
    put(meet, "callee-ready-3");
    if (!rings()) return;
    ui.settle();
    f.check(backend->property("selected_conversation_id").toString() != their_chat, "the ringing call opened its chat");
    ui.shot("callee-ringing-in-notes");
    ui.click(ui.item("answerColumn"));
    f.check(ui.until([&] { return backend->property("selected_conversation_id").toString() == their_chat; }, 5000),
            "answering does not open the caller's chat");
    phase_becomes(ui, "connecting", 10000);
    check_no_media_end(ui, watch, "callee");
    take(ui, meet, "caller-done");
}

}  // namespace

void run_call_endings_scenario(WindowDriver& ui, const QString& role, const QDir& meet) {
    if (role == u"caller")
        run_caller(ui, meet);
    else
        run_callee(ui, meet);
}

}  // namespace quoralin::testing
