// Calls, on the GUI thread: starting, accepting, declining, muting and ending one, and the poll
// that follows its progress. The call's threads share only its flags with this side; the peer's
// answer, decline and hang-up arrive as control events in the open conversation.
#include <algorithm>
#include <chrono>
#include <string_view>

#include <quoralin/call_crypto/call_keys.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/store/conversations.hpp>

#include "calls/call_operations.hpp"
#include "messages/message_operations.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/call_workers.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

std::string_view raw_text(const store::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The session values every call thread needs; none when one is missing.
std::optional<CallJob> call_job(const ChatBackend& backend, const records::CallOfferContent& key,
                                const store::Uuid& peer) {
    const auto& state = backend.state();
    if (!state.store || !state.session.access_token || !state.session.e2ee_key) return std::nullopt;
    const auto own = parse_store_uuid(QStringView(state.session.device_id));
    if (!own) return std::nullopt;
    CallJob job;
    job.store = *state.store;
    job.access_token = to_utf8(*state.session.access_token);
    job.call_key = key;
    job.own_device_id = *own;
    job.e2ee_key = *state.session.e2ee_key;
    job.peer_device_id = peer;
    job.settings = state.call.call_settings;
    job.services = backend.shared_services();
    return job;
}

void refuse_call(ChatBackend& backend, const char* status, const char* detail) {
    backend.setCall_phase(QStringLiteral("privacy_error"));
    backend.setCall_detail(QString::fromUtf8(detail));
    backend.report_failure(QString::fromUtf8(status));
}

// An invitation that rang here and ran out without an answer or a decline from this side is a
// missed call; the poll keeps running while one rings, so it is told when the minute ends.
void notice_missed_call(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (state.call.incoming_call && state.call.incoming_invitation) state.call.ringing_call = state.call.incoming_invitation->offer;
    if (!state.call.ringing_call || backend.getCall_phase() != u"incoming") return;
    if (call_invitation_valid(*state.call.ringing_call, backend.services().call_clock_ms())) return;
    state.call.ringing_call.reset();
    state.call.incoming_call_index.reset();
    state.call.incoming_invitation.reset();
    backend.setIncoming_call(false);
    backend.setCall_state(QString::fromUtf8(kMissedCallText));
    backend.setCall_phase(QStringLiteral("missed"));
    backend.setCall_detail(QStringLiteral("Вы не ответили на звонок в течение минуты"));
    // The timeline and the list now read it as missed.
    reload_models(backend);
}

// The conversation's title as the list shows it; empty when it is not listed.
QString listed_title(const ChatBackend& backend, const store::Uuid& conversation) {
    for (const auto& row : backend.state().conversations.rows)
        if (row.conversation_id == conversation) return from_utf8(title_text(row.title));
    return {};
}

void remember_settled(ChatBackend& backend, const store::Uuid& call_id) {
    auto& settled = backend.state_mut().call.settled_here;
    if (std::find(settled.begin(), settled.end(), call_id) != settled.end()) return;
    // Only the calls whose invitations can still be among the newest call events matter.
    if (settled.size() >= kRecentCallEvents) settled.erase(settled.begin());
    settled.push_back(call_id);
}

// Accepts a checked, valid invitation from `peer`: the call runs whatever conversation is open.
void accept_invitation(ChatBackend& backend, const records::CallOfferContent& offer, const store::Uuid& peer) {
    auto& state = backend.state_mut();
    auto job = call_job(backend, offer, peer);
    if (!job) return;

    state.call.call_flags = CallSharedFlags::fresh();
    job->flags = state.call.call_flags;
    state.call.active_call = offer;
    state.call.call_peer_device_id = peer;
    state.call.incoming_call_index.reset();
    state.call.incoming_invitation.reset();
    state.call.ringing_call.reset();
    remember_settled(backend, offer.call_id);
    state.call.call_answered = true;
    backend.setCall_title(listed_title(backend, offer.conversation_id));
    backend.setCall_active(true);
    backend.setCall_muted(false);
    backend.setIncoming_call(false);
    // Answered, not yet connected: "connected" and the call clock wait for the media path.
    backend.setCall_state(QStringLiteral("Защищённый звонок подключается…"));
    backend.setCall_phase(QStringLiteral("connecting"));
    backend.setCall_detail(QStringLiteral("Устанавливаем защищённый аудиоканал…"));
    backend.setStatus(QStringLiteral("Защищённый звонок подключается…"));
    spawn_answer_call_worker(backend, std::move(*job));
}

// An invitation past its window: told, and it rings no more.
bool refuse_expired(ChatBackend& backend, const records::CallOfferContent& offer) {
    if (call_invitation_valid(offer, backend.services().call_clock_ms())) return false;
    auto& state = backend.state_mut();
    state.call.incoming_call_index.reset();
    state.call.incoming_invitation.reset();
    state.call.ringing_call.reset();
    backend.setIncoming_call(false);
    backend.report_failure(QStringLiteral("Приглашение на звонок уже истекло"));
    return true;
}

// Opens the conversation an invitation came in, as a click on its row in the list would.
void open_conversation(ChatBackend& backend, const store::Uuid& conversation) {
    const auto& state = backend.state();
    if (state.conversations.selected_conversation == conversation) return;
    const auto& rows = state.conversations.rows;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].conversation_id == conversation) {
            select_conversation(backend, static_cast<int>(i));
            return;
        }
}

void hang_up(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (state.call.call_flags.running) state.call.call_flags.running->store(false);
    if (state.call.active_call) spawn_call_control(backend, *state.call.active_call, records::CallControlAction::hangup);
    backend.setCall_state(QStringLiteral("Завершаем звонок…"));
    backend.setCall_phase(QStringLiteral("ending"));
    backend.setCall_detail(QStringLiteral("Завершаем защищённый аудиоканал"));
    backend.setStatus(QStringLiteral("Завершаем звонок…"));
}

void start_call(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (!state.conversations.selected_conversation) {
        refuse_call(backend, "Сначала выберите прямой чат", "Для звонка нужен выбранный прямой чат");
        return;
    }
    if (!state.store || !state.session.access_token || !state.session.e2ee_key) return;
    const store::Uuid conversation = *state.conversations.selected_conversation;
    auto peer = store::conversation_peer_device(*state.store, conversation);
    if (!peer || !*peer) {
        refuse_call(backend, "Для звонка нужен прямой чат", "UUID собеседника недоступен");
        return;
    }
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(backend.services().call_clock_ms()));
    auto job = call_job(backend, crypto::create_call_key(conversation, now), **peer);
    if (!job) return;

    state.call.call_flags = CallSharedFlags::fresh();
    job->flags = state.call.call_flags;
    state.call.call_answered = false;
    state.call.active_call = job->call_key;
    state.call.call_peer_device_id = **peer;
    backend.setCall_title(backend.getSelected_title());
    backend.setCall_active(true);
    backend.setCall_muted(false);
    backend.setCall_state(QStringLiteral("Вызываем собеседника…"));
    backend.setCall_phase(QStringLiteral("dialing"));
    backend.setCall_detail(QStringLiteral("Отправляем защищённое приглашение"));
    backend.setStatus(QStringLiteral("Защищённый звонок · ожидаем собеседника"));
    spawn_toggle_call_worker(backend, std::move(*job));
}

}  // namespace

void spawn_call_control(ChatBackend& backend, const records::CallOfferContent& key, records::CallControlAction action) {
    const auto& state = backend.state();
    if (!state.store) return;
    auto peer = store::conversation_peer_device(*state.store, key.conversation_id);
    if (!peer || !*peer) return;
    auto job = call_job(backend, key, **peer);
    if (!job) return;
    spawn_end_call_worker(std::move(*job), action);
}

void toggle_call(ChatBackend& backend) {
    if (backend.state().call.call_active) hang_up(backend);
    else start_call(backend);
}

void accept_incoming_call(ChatBackend& backend, int index) {
    auto& state = backend.state_mut();
    if (state.call.call_active) return;
    const std::size_t at = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (at >= state.timeline.messages.size()) return;
    const store::LocalMessage& row = state.timeline.messages[at];
    // This device's own invitation has no one here to answer it.
    if (row.content_kind != "call_offer" || row.own) return;
    auto offer = records::parse<records::CallOfferContent>(raw_text(row.raw_body));
    if (!offer) {
        backend.report_failure(QStringLiteral("Повреждённое приглашение на звонок"));
        return;
    }
    if (refuse_expired(backend, *offer)) return;
    // A row of the open conversation whose invitation names another one is not answered.
    if (!state.conversations.selected_conversation || *state.conversations.selected_conversation != offer->conversation_id) return;
    accept_invitation(backend, *offer, row.sender_device_id);
}

void answer_call(ChatBackend& backend, int index) { accept_incoming_call(backend, index); }

// The invitation that rings, in whatever conversation: answering opens that conversation.
void answer_incoming_call(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (state.call.call_active || !state.call.incoming_invitation) return;
    const IncomingInvitation invitation = *state.call.incoming_invitation;
    if (refuse_expired(backend, invitation.offer)) return;
    open_conversation(backend, invitation.offer.conversation_id);
    accept_invitation(backend, invitation.offer, invitation.sender_device_id);
}

void reject_incoming_call(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (!state.call.incoming_invitation) return;
    const records::CallOfferContent offer = state.call.incoming_invitation->offer;
    state.call.incoming_call_index.reset();
    state.call.incoming_invitation.reset();
    state.call.ringing_call.reset();
    remember_settled(backend, offer.call_id);
    backend.setIncoming_call(false);
    backend.setCall_phase(QStringLiteral("declined"));
    backend.setCall_detail(QStringLiteral("Вы отклонили входящий звонок"));
    backend.setStatus(QStringLiteral("Звонок отклонён"));
    spawn_call_control(backend, offer, records::CallControlAction::reject);
}

void toggle_call_mute(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (!state.call.call_active) return;
    const bool muted = !state.call.call_muted;
    if (state.call.call_flags.local_muted) state.call.call_flags.local_muted->store(muted);
    backend.setCall_muted(muted);
    backend.setStatus(muted ? QStringLiteral("Микрофон выключен") : QStringLiteral("Микрофон включён"));
}

void refresh_call_state(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (!state.call.call_active) {
        notice_missed_call(backend);
        return;
    }
    backend.setCall_peer_speaking(flag_value(state.call.call_flags.peer_speaking));
    backend.setCall_peer_muted(flag_value(state.call.call_flags.peer_muted));
    const bool connected = flag_value(state.call.call_flags.call_connected);
    if (connected) {
        backend.setCall_state(QStringLiteral("Соединение установлено"));
        backend.setCall_phase(QStringLiteral("connected"));
        backend.setCall_detail(QStringLiteral("Защищённый аудиоканал активен"));
    }
    if (!state.call.active_call) return;
    const records::CallOfferContent& call = *state.call.active_call;
    auto stop = [&] {
        if (state.call.call_flags.running) state.call.call_flags.running->store(false);
    };
    if (!connected && !call_invitation_valid(call, backend.services().call_clock_ms())) {
        stop();
        // Answered, yet no media within the minute: the path never came up, and the call's
        // result says so; the peer did answer.
        if (backend.getCall_phase() == u"connecting") return;
        backend.setCall_state(QStringLiteral("Не удалось дозвониться"));
        backend.setCall_phase(QStringLiteral("missed"));
        backend.setCall_detail(QStringLiteral("Собеседник не ответил в течение минуты"));
        return;
    }
    // The call's own conversation, open or not, newest first as the last reload read it.
    const auto own = parse_store_uuid(QStringView(state.session.device_id));
    for (const store::CallEventRow& row : state.call.recent_call_events) {
        if (own && row.sender_device_id == *own) continue;
        if (row.conversation_id != call.conversation_id) continue;
        if (row.content_kind != "call_answer" && row.content_kind != "call_reject" && row.content_kind != "call_hangup")
            continue;
        auto control = records::parse<records::CallControlContent>(raw_text(row.body));
        if (!control || control->call_id != call.call_id || control->conversation_id != call.conversation_id) continue;
        switch (control->action) {
        case records::CallControlAction::answer:
            state.call.call_answered = true;
            if (connected) return;
            backend.setCall_state(QStringLiteral("Собеседник ответил"));
            backend.setCall_phase(QStringLiteral("connecting"));
            backend.setCall_detail(QStringLiteral("Устанавливаем защищённый аудиоканал…"));
            return;
        case records::CallControlAction::reject:
            stop();
            backend.setCall_state(QStringLiteral("Собеседник отклонил звонок"));
            backend.setCall_phase(QStringLiteral("declined"));
            backend.setCall_detail(QStringLiteral("Собеседник отклонил вызов"));
            return;
        case records::CallControlAction::hangup:
            stop();
            backend.setCall_state(QStringLiteral("Собеседник завершил звонок"));
            backend.setCall_phase(QStringLiteral("ended"));
            backend.setCall_detail(QStringLiteral("Собеседник завершил защищённый звонок"));
            return;
        }
        return;
    }
}

void dismiss_call_feedback(ChatBackend& backend) {
    if (backend.state().call.call_active || backend.state().call.incoming_call) return;
    backend.setCall_phase(QStringLiteral("idle"));
    backend.setCall_detail(QString());
}

}  // namespace quoralin::backend
