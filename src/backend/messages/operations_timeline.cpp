// Drafts, scroll anchors, paging and read marking.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/records/json_writer.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/read_state.hpp>

#include "messages/message_operations.hpp"
#include "quoralin/backend/draft_saver.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/text_rules.hpp"

namespace quoralin::backend {
namespace {

// Inclusive limit on the draft's UTF-8 size: exactly 65536 bytes still passes, one more is
// refused.
constexpr std::size_t kMaxDraftBytes = 65536;
constexpr int kMaxDraftDepth = 128;
// Growth of the message limit and the size of a page read share this value, so the two stay in
// step.
constexpr std::size_t kOlderPage = 50;

QString draft_refused() { return QStringLiteral("Не удалось поставить черновик на сохранение"); }

// Shortest text that reads back to the same double, with ".0" after an integral value.
std::string offset_text(double offset) {
    // Infinity and NaN have no JSON number form, and the result is written into the object
    // unquoted.
    if (!std::isfinite(offset)) offset = 0.0;
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, offset);
    std::string text = error == std::errc() ? std::string(buffer, end) : std::string("0");
    // Only digits and a minus sign means an integral value: 12 becomes "12.0", while "0.5" and
    // "1e+30" already hold another character and stay as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

// Gives either the bare word end or an object such as {"id":"…","limit":50,"offset":12.0}. An
// empty timeline or an index past the last row counts as the end; a negative index is taken as row
// 0.
std::string position_text(const ChatBackendState& state, int index, bool at_bottom, double offset) {
    const auto i = static_cast<std::size_t>(std::max(index, 0));
    if (at_bottom || i >= state.timeline.messages.size()) return "end";
    std::string text;
    records::JsonWriter json(text);
    json.begin_object().string("id", state.timeline.messages[i].client_event_id.to_string());
    json.integer("limit", state.timeline.message_limit).raw("offset", offset_text(offset)).end_object();
    return text;
}

}  // namespace

void save_message_position(ChatBackend& backend, int index, bool at_bottom, double offset) {
    auto& state = backend.state_mut();
    if (!state.conversations.selected_conversation) return;
    const std::string text = position_text(state, index, at_bottom, offset);
    if (state.store) {
        const std::string key = "ui_chat_anchor_" + state.conversations.selected_conversation->to_string();
        if (auto written = store::set_metadata(*state.store, key, text); !written)
            platform::log_line("save the scroll position " + key + ": " + written.error().full());
    }
    // The text just built is parsed back, so the position in memory matches what that text yields
    // when read. This happens even without a store or after a failed write, so restoring still
    // works in this session.
    const MessagePosition position = parse_message_position(text);
    state.timeline.restore_event_id = position.id;
    state.timeline.restore_offset = position.offset;
}

double restore_message_offset(const ChatBackend& backend) { return backend.state().timeline.restore_offset; }

// Looks the row up by event id, since its index shifts when older rows are loaded. Returns -1 when
// there is no saved id or its row is not loaded.
int restore_message_index(const ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.timeline.restore_event_id) return -1;
    const auto& rows = state.timeline.messages;
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const store::LocalMessage& m) { return m.client_event_id == *state.timeline.restore_event_id; });
    if (it == rows.end()) return -1;
    return static_cast<int>(std::min<std::ptrdiff_t>(it - rows.begin(), std::numeric_limits<int>::max()));
}

// "{}" stands for no draft or a malformed id, "null" for a store that is absent or failed to read,
// so callers can tell an empty draft from an unknown one.
QString load_conversation_draft(const ChatBackend& backend, const QString& id) {
    if (!parse_uuid_text(id)) return QStringLiteral("{}");
    const auto& state = backend.state();
    const std::string key_id = to_utf8(id);
    // A draft still held by the saver is newer than the stored one, so it has to be asked first.
    if (state.composer.draft_saver) {
        if (auto pending = pending_draft(*state.composer.draft_saver, key_id)) return from_utf8(*pending);
    }
    if (!state.store) return QStringLiteral("null");
    auto stored = store::get_metadata(*state.store, draft_key(key_id));
    if (!stored) return QStringLiteral("null");
    return *stored ? from_utf8(**stored) : QStringLiteral("{}");
}

bool draft_save_failed(const ChatBackend& backend) {
    const auto& saver = backend.state().composer.draft_saver;
    return saver && saver->failed();
}

// A bad id, an oversized text or malformed JSON is refused silently; only a missing saver or a
// refused queueing is reported. True means the draft was queued, not that it is already stored.
bool save_conversation_draft(ChatBackend& backend, const QString& id, const QString& value) {
    if (!parse_uuid_text(id)) return false;
    if (utf8_size(value) > kMaxDraftBytes) return false;
    const std::string text = to_utf8(value);
    if (!is_well_formed_json(text, kMaxDraftDepth)) return false;
    auto& saver = backend.state_mut().composer.draft_saver;
    if (!saver || !queue_draft_save(*saver, to_utf8(id), text)) {
        backend.report_failure(draft_refused());
        return false;
    }
    return true;
}

void mark_selected_read_through(ChatBackend& backend, const QString& event_id, bool at_tail) {
    const auto& state = backend.state();
    if (!state.sync.app_visible || !at_tail) return;
    if (state.timeline.message_search_active) return;
    if (!state.store || !state.conversations.selected_conversation) return;
    const auto id = parse_store_uuid(QStringView(event_id));
    if (!id) return;
    const auto& rows = state.timeline.messages;
    // The id must still be the last loaded row; if a newer message has arrived since the view
    // reported it, nothing is marked.
    if (rows.empty() || rows.back().client_event_id != *id) return;
    // Own messages the server has not accepted yet cannot carry the read marker.
    const auto read = std::find_if(rows.rbegin(), rows.rend(), [](const store::LocalMessage& m) { return m.server_sequence.has_value(); });
    // Searching from the end, rows with sequences 7, 8, none, none put the marker on 8. With no
    // accepted row there is nothing to mark.
    if (read == rows.rend()) return;
    auto changed = store::mark_conversation_read(*state.store, *state.conversations.selected_conversation, read->client_event_id, now_epoch_ms());
    // Only the conversation's unread count moves: the rows of the chat are as they were.
    if (changed && *changed) reload_conversation_rows(backend);
}

void load_older_messages(ChatBackend& backend) {
    if (!backend.state().timeline.has_older_messages) return;
    auto& limit = backend.state_mut().timeline.message_limit;
    // Saturating addition: a plain sum near the maximum would wrap to a tiny limit. The limit is
    // raised before the read, so the full reload used as a fallback already sees the larger value.
    limit = limit > std::numeric_limits<std::uint64_t>::max() - kOlderPage ? std::numeric_limits<std::uint64_t>::max() : limit + kOlderPage;
    // The rows held stay as they are: only the older ones are read.
    if (!page_in_older_messages(backend, kOlderPage)) reload_models(backend);
}

// The second argument selects the overload that takes a page size, so this does not call itself.
void read_older_messages_ahead(ChatBackend& backend) { quoralin::backend::read_older_messages_ahead(backend, kOlderPage); }

}  // namespace quoralin::backend
