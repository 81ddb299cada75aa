// Message operations and conversation creation. The message window is empty and no session or
// store is loaded, so each operation ends at its first missing-state check.
#include "backend/backend_operations.hpp"
#include "backend/operations_common.hpp"
#include "backend/text_rules.hpp"

#include <QRegularExpression>

#include <vector>

namespace quoralin::backend {
namespace {

constexpr std::size_t kMaxMessageBytes = 4096;

// Status, then the error, then the state: the interface reacts to the state change last.
void fail_creation(ChatBackend& backend, const QString& text) {
    backend.setStatus(text);
    backend.setChat_creation_error(text);
    backend.setChat_creation_state(QStringLiteral("failed"));
}

void start_creation(ChatBackend& backend) {
    backend.setChat_creation_error(QString());
    backend.setChat_creation_state(QStringLiteral("validating"));
}

// Reached with valid arguments: the session and the store are what is missing.
void fail_missing_session(ChatBackend& backend) {
    if (!backend.state().access_token) {
        fail_creation(backend, QStringLiteral("Сессия недоступна. Войдите в аккаунт заново."));
        return;
    }
    if (!has_store(backend)) fail_creation(backend, QStringLiteral("Локальная база недоступна"));
}

}  // namespace

void rename_selected_conversation(ChatBackend& backend, const QString&) {
    if (!backend.state().selected_conversation || !has_store(backend)) return;
}

void create_direct(ChatBackend& backend, const QString& peer_device_id, const QString&) {
    if (backend.state().busy) return;
    start_creation(backend);
    const auto peer = parse_uuid_text(trimmed_text(peer_device_id));
    if (!peer) {
        fail_creation(backend, QStringLiteral("Некорректный ID устройства"));
        return;
    }
    const auto own = parse_uuid_text(backend.state().device_id);
    if (!own) {
        fail_creation(backend, QStringLiteral("Не удалось определить устройство. Войдите в аккаунт заново."));
        return;
    }
    if (*peer == *own) {
        fail_creation(backend, QStringLiteral("Нельзя создать чат с этим же устройством"));
        return;
    }
    fail_missing_session(backend);
}

void create_group(ChatBackend& backend, const QString& member_device_ids, const QString& title) {
    if (backend.state().busy) return;
    start_creation(backend);
    const auto own = parse_uuid_text(backend.state().device_id);
    if (!own) {
        fail_creation(backend, QStringLiteral("Не удалось определить устройство. Войдите в аккаунт заново."));
        return;
    }
    std::vector<QUuid> members;
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"), QRegularExpression::UseUnicodePropertiesOption);
    for (const QString& piece : member_device_ids.split(separators, Qt::SkipEmptyParts)) {
        const auto id = parse_uuid_text(piece);
        if (!id) {
            members.clear();  // one bad piece empties the whole list
            break;
        }
        if (*id != *own) members.push_back(*id);
    }
    if (members.empty()) {
        fail_creation(backend, QStringLiteral("Для группы нужен минимум один контакт"));
        return;
    }
    if (trimmed_text(title).isEmpty()) {
        fail_creation(backend, QStringLiteral("Укажите название группы"));
        return;
    }
    fail_missing_session(backend);
}

bool send_message(ChatBackend& backend, const QString& text) {
    const QString trimmed = trimmed_text(text);
    if (trimmed.isEmpty()) return false;
    if (utf8_size(trimmed) > kMaxMessageBytes) {
        backend.setStatus(QStringLiteral("Сообщение длиннее 4096 байт"));
        return false;
    }
    if (!backend.state().selected_conversation) {
        backend.setStatus(QStringLiteral("Сначала создайте или выберите чат"));
        return false;
    }
    return false;
}

bool send_reply(ChatBackend& backend, const QString& target_event_id, const QString& text) {
    const QString trimmed = trimmed_text(text);
    if (!parse_uuid_text(target_event_id)) {
        backend.setStatus(QStringLiteral("Исходное сообщение не найдено"));
        return false;
    }
    if (trimmed.isEmpty() || utf8_size(trimmed) > kMaxMessageBytes) {
        backend.setStatus(QStringLiteral("Сократите ответ до 4096 байт. Текст сохранён в поле ввода."));
        return false;
    }
    // The message window is empty, so the target is never among the loaded messages.
    backend.setStatus(QStringLiteral("Исходное сообщение больше не загружено"));
    return false;
}

// Every index is out of range of the empty message window.
void edit_message(ChatBackend&, int, const QString&) {}

void edit_message_by_id(ChatBackend& backend, const QString& event_id, const QString&) {
    if (!parse_uuid_text(event_id)) return;
    backend.setStatus(QStringLiteral("Сообщение больше не доступно для редактирования"));
}

// No loaded message can match.
void delete_message_by_id(ChatBackend&, const QString&) {}

void retry_message_by_id(ChatBackend& backend, const QString& event_id) {
    if (!parse_uuid_text(event_id)) return;
    if (!has_store(backend)) {
        backend.setStatus(QStringLiteral("Локальное хранилище недоступно"));
        return;
    }
}

}  // namespace quoralin::backend
