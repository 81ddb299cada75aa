// The conversation list: each conversation's summary joined with its newest unsent item.
#include <algorithm>
#include <limits>
#include <string_view>

#include <quoralin/records/calls.hpp>
#include <quoralin/records/json.hpp>

#include "connect.hpp"
#include "on_connection.hpp"
#include "title_columns.hpp"
#include "quoralin/store/conversations.hpp"
#include "quoralin/store/preview.hpp"

namespace quoralin::client_core::store {
namespace {

// The unsent items are first reduced to each conversation's newest one (ids only, one pass), and
// only those few rows are then looked up for their bodies.
constexpr const char* kListSql = R"sql(
WITH unsent AS (
    SELECT conversation_id, client_event_id, created_at_ms, 0 AS source FROM outbox WHERE state != 'sent'
    UNION ALL
    SELECT conversation_id, client_event_id, created_at_ms, 1 FROM pending_plaintext_messages
    UNION ALL
    SELECT u.conversation_id, u.client_event_id, u.created_at_ms, 2 FROM pending_upload_messages u
    WHERE NOT EXISTS (SELECT 1 FROM outbox x WHERE x.client_event_id = u.client_event_id)
),
newest AS (
    SELECT conversation_id, client_event_id, source, MAX(created_at_ms) AS created_at_ms
    FROM unsent GROUP BY conversation_id
)
SELECT c.conversation_id, c.title, COALESCE(p.latest_sequence, 0),
       COALESCE(n.created_at_ms, p.latest_created_at_ms, c.created_at_ms) AS activity,
       COALESCE(p.unread_count, 0),
       CASE n.source WHEN 0 THEN o.event_kind WHEN 1 THEN 'pending' WHEN 2 THEN 'pending' END,
       CASE n.source WHEN 0 THEN COALESCE(d.plaintext, o.ciphertext) WHEN 1 THEN pp.plaintext
                     WHEN 2 THEN pu.preview_body END,
       CASE n.source WHEN 0 THEN d.client_event_id IS NOT NULL WHEN 1 THEN 1 WHEN 2 THEN 1 ELSE 0 END,
       CASE n.source WHEN 0 THEN COALESCE(d.content_kind, 'text') WHEN 1 THEN pp.content_kind
                     WHEN 2 THEN pu.content_kind ELSE 'text' END,
       p.latest_event_kind, p.latest_body, p.latest_decrypted, p.latest_content_kind, c.default_title,
       COALESCE((SELECT e.sender_device_id = (SELECT a.device_id FROM local_account a WHERE a.singleton = 1)
                        OR e.sender_device_id IN (SELECT device_id FROM local_account_devices)
                 FROM cached_events e WHERE e.client_event_id = p.latest_client_event_id), 0)
FROM local_conversations c
LEFT JOIN conversation_summary_projection p ON p.conversation_id = c.conversation_id
LEFT JOIN newest n ON n.conversation_id = c.conversation_id
LEFT JOIN outbox o ON n.source = 0 AND o.client_event_id = n.client_event_id
LEFT JOIN decrypted_messages d ON n.source = 0 AND d.client_event_id = n.client_event_id
LEFT JOIN pending_plaintext_messages pp ON n.source = 1 AND pp.client_event_id = n.client_event_id
LEFT JOIN pending_upload_messages pu ON n.source = 2 AND pu.client_event_id = n.client_event_id
ORDER BY activity DESC, COALESCE(p.latest_sequence, 0) DESC
LIMIT ?1
)sql";

struct ConversationSummaryRow {
    std::string conversation_id;
    std::string title;
    std::optional<std::string> default_title;
    std::int64_t latest_sequence = 0;
    std::int64_t activity_at_ms = 0;
    std::int64_t unread_count = 0;
    std::optional<std::string> unsent_event_kind;
    std::optional<Bytes> unsent_body;
    bool unsent_decrypted = false;
    std::string unsent_content_kind;
    std::optional<std::string> latest_event_kind;
    std::optional<Bytes> latest_body;
    bool latest_decrypted = false;
    std::string latest_content_kind;
    bool latest_own = false;  // the delivered item was sent by this account
};

Result<ConversationSummaryRow> map_conversation_summary_row(const sql::Statement& st) {
    ConversationSummaryRow r;
    QS_ASSIGN(r.conversation_id, st.text(0));
    QS_ASSIGN(r.title, st.text(1));
    QS_ASSIGN(r.latest_sequence, st.integer(2));
    QS_ASSIGN(r.activity_at_ms, st.integer(3));
    QS_ASSIGN(r.unread_count, st.integer(4));
    QS_ASSIGN(r.unsent_event_kind, st.opt_text(5));
    QS_ASSIGN(r.unsent_body, st.opt_blob(6));
    QS_ASSIGN(r.unsent_decrypted, st.flag(7));
    QS_ASSIGN(r.unsent_content_kind, st.text(8));
    QS_ASSIGN(r.latest_event_kind, st.opt_text(9));
    QS_ASSIGN(r.latest_body, st.opt_blob(10));
    QS_ASSIGN(auto decrypted, st.opt_integer(11));
    r.latest_decrypted = decrypted.value_or(0) != 0;
    QS_ASSIGN(auto kind, st.opt_text(12));
    r.latest_content_kind = kind.value_or("text");
    QS_ASSIGN(r.default_title, st.opt_text(13));
    QS_ASSIGN(r.latest_own, st.flag(14));
    return r;
}

Result<ConversationRow> build_conversation_row(const ConversationSummaryRow& r) {
    auto id = Uuid::parse(r.conversation_id);
    if (!id) return fail(std::move(id.error()).context("invalid local conversation id"));
    ConversationRow row;
    row.conversation_id = *id;
    row.title = stored_title(r.default_title, r.title, r.conversation_id);
    // The preview text knows no sender; an invitation is the one kind whose wording depends on it.
    // Unsent items are always this device's own.
    bool own = true;
    if (r.unsent_event_kind && r.unsent_body) {
        row.preview = message_preview_text(*r.unsent_event_kind, r.unsent_content_kind, *r.unsent_body, r.unsent_decrypted);
    } else if (r.latest_event_kind && r.latest_body) {
        row.preview = message_preview_text(*r.latest_event_kind, r.latest_content_kind, *r.latest_body, r.latest_decrypted);
        own = r.latest_own;
    } else {
        row.preview = ShownText{Shown::new_conversation, {}};
    }
    if (own && row.preview.kind == Shown::call_offer) row.preview.kind = Shown::call_offer_sent;
    if (row.preview.kind == Shown::call_offer && r.latest_decrypted && r.latest_body) {
        const std::string_view body(reinterpret_cast<const char*>(r.latest_body->data()), r.latest_body->size());
        if (auto offer = records::parse<records::CallOfferContent>(body)) row.invitation_expires_at_ms = offer->expires_at_ms;
    }
    // The ended call the preview names, whether its hang-up is still unsent or delivered: a call
    // that never connected reads so in the list while its hang-up waits for the network too.
    const bool from_unsent = r.unsent_event_kind && r.unsent_body;
    const std::optional<Bytes>& ended_body = from_unsent ? r.unsent_body : r.latest_body;
    if (row.preview.kind == Shown::call_ended && (from_unsent ? r.unsent_decrypted : r.latest_decrypted) && ended_body) {
        const std::string_view body(reinterpret_cast<const char*>(ended_body->data()), ended_body->size());
        if (auto control = records::parse<records::CallControlContent>(body)) row.preview_call_id = control->call_id;
    }
    row.latest_sequence = std::max<std::int64_t>(r.latest_sequence, 0);
    row.activity_at_ms = r.activity_at_ms;
    row.unread_count = r.unread_count > std::numeric_limits<std::uint32_t>::max()
                           ? std::numeric_limits<std::uint32_t>::max()
                           : static_cast<std::uint32_t>(std::max<std::int64_t>(r.unread_count, 0));
    return row;
}

}  // namespace

Result<std::vector<ConversationRow>> list_conversation_summaries(const ClientStore& store, std::size_t limit) {
    QS_ASSIGN(auto conn, connect(store));
    return list_conversation_summaries_on(conn, limit);
}

Result<std::vector<ConversationRow>> list_conversation_summaries_on(sql::Connection& conn, std::size_t limit) {
    const auto clamped = static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, kMaxListedConversations));
    QS_ASSIGN(auto st, conn.prepare(kListSql));
    st.bind(1, clamped);
    std::vector<ConversationSummaryRow> summaries;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        QS_ASSIGN(auto summary, map_conversation_summary_row(st));
        summaries.push_back(std::move(summary));
    }
    std::vector<ConversationRow> rows;
    rows.reserve(summaries.size());
    for (const auto& s : summaries) {
        QS_ASSIGN(auto row, build_conversation_row(s));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<ConversationRow>> list_conversation_summaries_max(const ClientStore& store) {
    return list_conversation_summaries(store, kMaxListedConversations);
}

}  // namespace quoralin::client_core::store
