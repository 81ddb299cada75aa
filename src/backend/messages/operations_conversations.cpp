// Conversation list accessors, selection, the notes conversation and the two searches.
#include <QDateTime>

#include <algorithm>
#include <cstdint>

#include <quoralin/store/account.hpp>
#include <quoralin/store/conversations.hpp>

#include "messages/message_operations.hpp"
#include "quoralin/backend/message_content.hpp"
#include "presence/presence.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/text_rules.hpp"
#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

// A negative index is clamped to 0 and answers with the first row; an index past the end, or an
// empty list, gives null. The pointer refers into the row vector, so it must not be used after the
// rows are replaced.
const store::ConversationRow* row_at(const ChatBackend& backend, int index) {
    const auto& rows = backend.state().conversations.rows;
    const auto i = static_cast<std::size_t>(std::max(index, 0));
    return i < rows.size() ? &rows[i] : nullptr;
}

}  // namespace

QString conversation_title_at(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    return row ? from_utf8(title_text(row->title)) : QString();
}

QString conversation_preview_at(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    return row ? repair_mojibake(from_utf8(shown_text(row->preview))) : QString();
}

QString conversation_id_at(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    return row ? id_text(row->conversation_id) : QString();
}

// The peer is read from the store on each call, not from the loaded row. A failed read and a
// conversation without a peer both give an empty string.
QString conversation_peer_id_at(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    const auto& store = backend.state().store;
    if (!row || !store) return {};
    auto peer = store::conversation_peer_device(*store, row->conversation_id);
    return peer && *peer ? id_text(**peer) : QString();
}

int conversation_unread_at(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    // The count is unsigned and is capped before the cast: 3000000000 becomes 2147483647 instead
    // of a negative number.
    return row ? static_cast<int>(std::min<std::uint32_t>(row->unread_count, INT32_MAX)) : 0;
}

QString conversation_time_at(const ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    if (!row) return {};
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(row->activity_at_ms, Qt::LocalTime);
    if (!at.isValid()) return {};
    const QDateTime now = QDateTime::currentDateTime();
    // Calendar dates are compared in local time, not elapsed hours: a message from 23:50 shows as
    // a date ten minutes later. On 1 January one from the day before already carries its year.
    if (at.date() == now.date()) return at.toString(QStringLiteral("HH:mm"));
    if (at.date().year() == now.date().year()) return at.toString(QStringLiteral("dd.MM"));
    return at.toString(QStringLiteral("dd.MM.yyyy"));
}

void select_conversation(ChatBackend& backend, int index) {
    const auto* row = row_at(backend, index);
    if (!row) return;
    const store::Uuid id = row->conversation_id;
    auto& state = backend.state_mut();
    std::optional<std::string> anchor;
    if (state.store) {
        // A failed read leaves the anchor empty, just as if no position had been stored for this
        // conversation.
        if (auto value = store::get_metadata(*state.store, "ui_chat_anchor_" + id.to_string())) anchor = *value;
    }
    const MessagePosition position = parse_message_position(anchor);
    state.timeline.message_limit = position.limit;
    state.timeline.restore_event_id = position.id;
    state.timeline.restore_offset = position.offset;
    // The window size, the restore position and the selection are all set before reload_models, so
    // the reload sees them together and not a mix of two conversations.
    state.conversations.selected_conversation = id;
    reload_models(backend);
    refresh_presence(backend);
}

void search_conversations(ChatBackend& backend, const QString& query) {
    backend.state_mut().conversations.conversation_query = query;
    reload_models(backend);
}

// Three answers: nullopt means the stored key could not be read, so the caller can't tell. Without
// a store or a selection the answer is false, as it is when the key is absent or does not parse,
// because an empty optional never equals the selected id.
std::optional<bool> selected_is_notes(const ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.store || !state.conversations.selected_conversation) return false;
    auto stored = store::get_metadata(*state.store, "saved_messages_conversation_id");
    if (!stored) return std::nullopt;
    return *stored && parse_store_uuid(std::string_view(**stored)) == state.conversations.selected_conversation;
}

void open_saved_messages(ChatBackend& backend) {
    auto& state = backend.state_mut();
    if (!state.store) return;
    const store::ClientStore db = *state.store;
    auto account = store::load_local_account(db);
    if (!account || !*account) return;

    // An unreadable key may still name the notes: a second notes conversation must not appear.
    auto stored = store::get_metadata(db, "saved_messages_conversation_id");
    if (!stored) {
        backend.report_failure(QStringLiteral("Не удалось открыть Избранное: ") + from_utf8(stored.error().message()));
        return;
    }
    std::optional<store::Uuid> id;
    if (*stored) id = parse_store_uuid(std::string_view(**stored));
    // A new id is made only when the key was read and is absent or does not parse. Otherwise the
    // stored id is reused, so that opening the notes again leads to the same conversation.
    if (!id) id = store::Uuid::random_v4();

    store::Conversation notes;
    notes.id = *id;
    notes.kind = store::ConversationKind::direct;
    // This device is the sole member, so the notes have no peer; the nullopt passed to
    // save_conversation says the same.
    notes.member_device_ids = {(*account)->device_id};
    notes.created_at = records::UtcDateTime::from_unix_ms(now_epoch_ms());
    // The key goes in the same transaction: a notes chat not known as such would be encrypted and
    // sent like any other.
    if (auto saved = store::save_conversation(db, notes, "Избранное", std::nullopt,
                                              store::MetadataEntry{"saved_messages_conversation_id", id->to_string()});
        !saved) {
        backend.report_failure(QStringLiteral("Не удалось открыть Избранное: ") + from_utf8(saved.error().message()));
        return;
    }
    state.conversations.selected_conversation = *id;
    // The notes open with a window of 50 messages; the stored anchor that select_conversation
    // reads is not consulted here.
    state.timeline.message_limit = 50;
    reload_models(backend);
}

void search_messages(ChatBackend& backend, const QString& query, bool fuzzy) {
    auto& state = backend.state_mut();
    state.timeline.message_query = query;
    state.timeline.message_query_fuzzy = fuzzy;
    // The query is kept as typed, but the flag follows its trimmed form: a query of three spaces
    // is stored and still does not count as an active search.
    backend.setMessage_search_active(!trimmed_text(query).isEmpty());
    reload_models(backend);
}

void clear_message_search(ChatBackend& backend) {
    auto& state = backend.state_mut();
    // Query, fuzzy flag and active flag are reset before the reload, so that the timeline is
    // loaded without the filter.
    state.timeline.message_query.clear();
    state.timeline.message_query_fuzzy = false;
    backend.setMessage_search_active(false);
    reload_models(backend);
}

}  // namespace quoralin::backend
