// Message operations: each makes its item durable in the store before any network work, shows
// it as pending, and hands delivery to a worker. Notes stay on this device.
#include <algorithm>
#include <filesystem>
#include <span>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/records/json_writer.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/message_body.hpp>
#include <quoralin/store/queues.hpp>
#include <quoralin/store/read_state.hpp>

#include "messages/message_operations.hpp"
#include "quoralin/backend/draft_saver.hpp"
#include "quoralin/backend/message_send.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/text_rules.hpp"
#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

constexpr std::size_t kMaxMessageBytes = 4096;

struct Kind {
    MessageOperation operation;
    const char* content_kind;
    const char* store_failure;  // followed by the error's text
    const char* queued;
};

constexpr Kind kSend{MessageOperation::send, "text", "Не удалось сохранить сообщение: ", "Сообщение сохранено · отправляем…"};
constexpr Kind kReply{MessageOperation::reply, "reply", "Не удалось сохранить ответ: ", "Ответ сохранён · отправляем…"};
constexpr Kind kEdit{MessageOperation::edit, "edit", "Не удалось сохранить изменение: ", "Изменение сохранено · отправляем…"};
constexpr Kind kDelete{MessageOperation::remove, "delete", "Не удалось сохранить удаление: ", "Сообщение удалено · синхронизируем…"};

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string payload(const store::Uuid& target, const std::optional<QString>& text) {
    if (!text) return store::targeted_message_body(target, std::nullopt);
    const std::string utf8 = to_utf8(*text);
    return store::targeted_message_body(target, std::string_view(utf8));
}

const store::LocalMessage* loaded_message(const ChatBackend& backend, const store::Uuid& id) {
    const auto& rows = backend.state().timeline.messages;
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const store::LocalMessage& m) { return m.client_event_id == id; });
    return it == rows.end() ? nullptr : &*it;
}

enum class Destination { server, notes, unreadable };

// The notes conversation is the one named by its metadata key. An unreadable key refuses: the
// chat may be the notes one, and what is written there must never be sent.
Destination destination(ChatBackend& backend, const Kind& kind) {
    const auto& state = backend.state();
    auto stored = store::get_metadata(*state.store, "saved_messages_conversation_id");
    if (!stored) {
        backend.report_failure(QString::fromUtf8(kind.store_failure) + from_utf8(stored.error().message()));
        return Destination::unreadable;
    }
    if (*stored && parse_store_uuid(std::string_view(**stored)) == state.conversations.selected_conversation) return Destination::notes;
    return Destination::server;
}

// Stores the item as a local event of this device; nothing is encrypted or sent.
bool save_note(ChatBackend& backend, const Kind& kind, const std::string& body) {
    const auto& state = backend.state();
    auto account = store::load_local_account(*state.store);
    if (!account || !*account) return false;
    auto inserted = store::insert_local_event(*state.store, *state.conversations.selected_conversation, (*account)->device_id,
                                              kind.content_kind, as_bytes(body));
    if (!inserted) {
        const char* prefix = kind.operation == MessageOperation::send ? "Не удалось сохранить заметку: " : kind.store_failure;
        backend.report_failure(QString::fromUtf8(prefix) + from_utf8(store_error_text(inserted.error())));
        return false;
    }
    backend.setStatus(QStringLiteral("Сохранено в Избранное"));
    reload_models(backend);
    return true;
}

// The session values a worker needs; absent (silently) when one is missing.
std::optional<MessageSendJob> server_job(const ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.session.access_token || !state.session.e2ee_key) return std::nullopt;
    const auto device = parse_store_uuid(QStringView(state.session.device_id));
    if (!device) return std::nullopt;
    MessageSendJob job{*state.store, to_utf8(*state.session.access_token), *device, *state.session.e2ee_key, 0, store::Uuid()};
    return job;
}

bool queue_item(ChatBackend& backend, const Kind& kind, MessageSendJob job, const std::string& body) {
    const auto& state = backend.state();
    job.client_event_id = store::Uuid::random_v4();
    job.started_at_ms = now_epoch_ms();
    auto queued = store::enqueue_pending_plaintext(*state.store, job.client_event_id, *state.conversations.selected_conversation,
                                                   kind.content_kind, as_bytes(body), job.started_at_ms);
    if (!queued) {
        backend.report_failure(QString::fromUtf8(kind.store_failure) + from_utf8(store_error_text(queued.error())));
        return false;
    }
    backend.setStatus(QString::fromUtf8(kind.queued));
    reload_models(backend);
    start_message_worker(backend, kind.operation, std::move(job));
    return true;
}

// A sent text must never come back as the conversation's draft, even when the process dies
// right after the send: the emptied draft is stored before the send returns, and it replaces
// any older draft still waiting in the saver, which would otherwise land after it.
void clear_sent_draft(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (!state.conversations.selected_conversation) return;
    const std::string id = state.conversations.selected_conversation->to_string();
    std::string empty;
    records::JsonWriter draft(empty);
    draft.begin_object().string("text", "").string("replyId", "").string("preview", "");
    draft.integer("selection", 0).end_object();
    if (!state.store) return;
    // Through the saver, so a write of the old text it has already begun cannot land after this one.
    auto cleared = state.composer.draft_saver ? state.composer.draft_saver->store_now(*state.store, id, empty)
                                     : store::set_metadata(*state.store, draft_key(id), empty);
    if (!cleared) platform::log_line("clear the sent draft of " + id + ": " + cleared.error().full());
}

// A file or voice note still waiting to be uploaded never left the device: deleting it takes its
// row, queue item and staged copy, and nothing is sent. False when the item is no such upload.
bool discard_queued_upload(ChatBackend& backend, const store::Uuid& id, bool voice) {
    const auto& db = backend.state().store;
    if (!db) return false;
    auto discarded = store::discard_pending_upload(*db, id);
    if (!discarded) {
        backend.report_failure(QString::fromUtf8(kDelete.store_failure) + from_utf8(discarded.error().message()));
        return true;
    }
    switch (discarded->outcome) {
    case store::UploadDiscard::not_queued: return false;
    case store::UploadDiscard::in_flight:
        backend.report_failure(voice ? QStringLiteral("Голосовое сейчас отправляется · удалите его после отправки")
                                     : QStringLiteral("Файл сейчас отправляется · удалите его после отправки"));
        return true;
    case store::UploadDiscard::discarded: break;
    }
    if (discarded->staged_path) {
        std::error_code failed;
        std::filesystem::remove(*discarded->staged_path, failed);
        // Left behind, the copy is swept at the next start as an orphan.
        if (failed) platform::log_line("remove the staged copy of " + id.to_string() + ": " + failed.message());
    }
    backend.report_success(QStringLiteral("Сообщение удалено"));
    reload_models(backend);
    return true;
}

// Reply, edit and delete past their own checks: notes or the server, with no status when the
// state is incomplete.
bool write_item(ChatBackend& backend, const Kind& kind, const std::string& body) {
    const auto& state = backend.state();
    if (!state.conversations.selected_conversation || !state.store) return false;
    switch (destination(backend, kind)) {
    case Destination::unreadable: return false;
    case Destination::notes: return save_note(backend, kind, body);
    case Destination::server: break;
    }
    auto job = server_job(backend);
    if (!job) return false;
    return queue_item(backend, kind, std::move(*job), body);
}

bool write_reply(ChatBackend& backend, const std::string& body) {
    if (!write_item(backend, kReply, body)) return false;
    clear_sent_draft(backend);
    return true;
}

}  // namespace

bool send_message(ChatBackend& backend, const QString& text) {
    const QString trimmed = trimmed_text(text);
    if (trimmed.isEmpty()) return false;
    if (utf8_size(trimmed) > kMaxMessageBytes) {
        backend.report_failure(QStringLiteral("Сообщение длиннее 4096 байт"));
        return false;
    }
    const auto& state = backend.state();
    if (!state.conversations.selected_conversation) {
        backend.report_failure(QStringLiteral("Сначала создайте или выберите чат"));
        return false;
    }
    if (!state.store) {
        backend.report_failure(QStringLiteral("Локальное хранилище недоступно"));
        return false;
    }
    const std::string body = store::text_message_body(to_utf8(trimmed));
    switch (destination(backend, kSend)) {
    case Destination::unreadable: return false;
    case Destination::notes:
        if (!save_note(backend, kSend, body)) return false;
        clear_sent_draft(backend);
        return true;
    case Destination::server: break;
    }
    if (!state.session.access_token) {
        backend.report_failure(QStringLiteral("Сессия недоступна. Войдите в аккаунт заново."));
        return false;
    }
    if (!state.session.e2ee_key) {
        backend.report_failure(QStringLiteral("Хранилище E2EE недоступно · отправка запрещена"));
        return false;
    }
    auto job = server_job(backend);
    if (!job) {
        backend.report_failure(QStringLiteral("Не удалось определить устройство. Войдите в аккаунт заново."));
        return false;
    }
    if (!queue_item(backend, kSend, std::move(*job), body)) return false;
    clear_sent_draft(backend);
    return true;
}

bool send_reply(ChatBackend& backend, const QString& target_event_id, const QString& text) {
    const QString trimmed = trimmed_text(text);
    const auto target = parse_store_uuid(QStringView(target_event_id));
    if (!target) {
        backend.report_failure(QStringLiteral("Исходное сообщение не найдено"));
        return false;
    }
    if (trimmed.isEmpty() || utf8_size(trimmed) > kMaxMessageBytes) {
        backend.report_failure(QStringLiteral("Сократите ответ до 4096 байт. Текст сохранён в поле ввода."));
        return false;
    }
    if (!loaded_message(backend, *target)) {
        backend.report_failure(QStringLiteral("Исходное сообщение больше не загружено"));
        return false;
    }
    return write_reply(backend, payload(*target, trimmed));
}

namespace {

// Every client applies an edit or a deletion only from the device that sent the message, so only
// this device's own messages take them; the account's other devices' do not.
bool sent_by_this_device(const ChatBackend& backend, const store::LocalMessage& row) {
    return row.own && parse_store_uuid(QStringView(backend.state().session.device_id)) == row.sender_device_id;
}

}  // namespace

bool edit_message(ChatBackend& backend, int index, const QString& text) {
    const QString trimmed = trimmed_text(text);
    const auto& rows = backend.state().timeline.messages;
    const auto i = static_cast<std::size_t>(std::max(index, 0));
    if (i >= rows.size()) return false;
    const store::LocalMessage& row = rows[i];
    if (trimmed.isEmpty() || !sent_by_this_device(backend, row) || row.content_kind != "text") {
        backend.report_failure(QStringLiteral("Можно изменить только своё текстовое сообщение"));
        return false;
    }
    if (utf8_size(trimmed) > kMaxMessageBytes) {
        backend.report_failure(QStringLiteral("Сообщение длиннее 4096 байт"));
        return false;
    }
    const store::Uuid target = row.client_event_id;
    return write_item(backend, kEdit, payload(target, trimmed));
}

bool edit_message_by_id(ChatBackend& backend, const QString& event_id, const QString& text) {
    const auto id = parse_store_uuid(QStringView(event_id));
    if (!id) return false;
    const auto& rows = backend.state().timeline.messages;
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const store::LocalMessage& m) { return m.client_event_id == *id; });
    if (it == rows.end()) {
        backend.report_failure(QStringLiteral("Сообщение больше не доступно для редактирования"));
        return false;
    }
    return edit_message(backend, static_cast<int>(it - rows.begin()), text);
}

void delete_message_by_id(ChatBackend& backend, const QString& event_id) {
    const auto id = parse_store_uuid(QStringView(event_id));
    if (!id) return;
    const store::LocalMessage* row = loaded_message(backend, *id);
    if (!row) return;
    if (!sent_by_this_device(backend, *row)) {
        backend.report_failure(QStringLiteral("Можно удалить только своё сообщение"));
        return;
    }
    if (row->pending && (row->content_kind == "attachment" || row->content_kind == "voice")) {
        if (discard_queued_upload(backend, *id, row->content_kind == "voice")) return;
    }
    (void)write_item(backend, kDelete, payload(*id, std::nullopt));
}

void retry_message_by_id(ChatBackend& backend, const QString& event_id) {
    const auto id = parse_store_uuid(QStringView(event_id));
    if (!id) return;
    const auto& db = backend.state().store;
    if (!db) {
        backend.report_failure(QStringLiteral("Локальное хранилище недоступно"));
        return;
    }
    auto rearmed = store::retry_failed_item(*db, *id, now_epoch_ms());
    if (!rearmed) {
        backend.report_failure(QStringLiteral("Не удалось повторить отправку: ") + from_utf8(rearmed.error().message()));
        return;
    }
    if (!*rearmed) {
        backend.report_failure(QStringLiteral("Сообщение уже отправляется или доставлено"));
        return;
    }
    backend.setStatus(QStringLiteral("Повторная отправка поставлена в очередь"));
    reload_models(backend);
    // No worker starts here: the loop's next pass sends the item, so it need not wait.
    backend.state().sync.handle.wake();
}

}  // namespace quoralin::backend
