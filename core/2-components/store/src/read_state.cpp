#include <algorithm>
#include <limits>

#include "connect.hpp"
#include "ingest.hpp"
#include "queue_rules.hpp"
#include "quoralin/store/preview.hpp"
#include "quoralin/store/read_state.hpp"
#include "snapshot.hpp"
#include "title_columns.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {
namespace {

constexpr const char* kCursorKey = "notification_event_order";

Result<std::optional<std::int64_t>> single_integer(sql::Connection& conn, const char* sql, const Uuid& a,
                                                   std::optional<Uuid> b = std::nullopt) {
    QS_ASSIGN(auto st, conn.prepare(sql));
    st.bind(1, a);
    if (b) st.bind(2, *b);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::int64_t>{};
    QS_ASSIGN(auto v, st.integer(0));
    return std::optional<std::int64_t>(v);
}

// "+" and digits only, fitting 64 bits; anything else reads as 0.
std::uint64_t parse_cursor(const std::optional<std::string>& value) {
    if (!value) return 0;
    std::string_view s = *value;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        if (__builtin_mul_overflow(out, 10u, &out) || __builtin_add_overflow(out, static_cast<unsigned>(c - '0'), &out))
            return 0;
    }
    return out;
}

}  // namespace

Result<std::int64_t> recount_unread(sql::Connection& conn, const Uuid& conversation_id) {
    QS_ASSIGN(auto pointer, single_integer(conn,
                                           "SELECT last_read_sequence FROM conversation_read_state "
                                           "WHERE conversation_id = ?1",
                                           conversation_id));
    QS_ASSIGN(auto st, conn.prepare(std::string("SELECT COUNT(*) FROM cached_events e LEFT JOIN decrypted_messages d "
                                                "ON d.client_event_id = e.client_event_id "
                                                "WHERE e.conversation_id = ?1 AND e.server_sequence > ?2 "
                                                "AND e.sender_device_id != ") +
                                    kLocalDeviceSql + " AND e.sender_device_id NOT IN " + kAccountDevicesSql +
                                    " AND COALESCE(d.content_kind, 'text') NOT IN " +
                                    kNonCountingKindsSql + " AND " + kNotDeletedSql));
    st.bind(1, conversation_id).bind(2, pointer.value_or(0));
    QS_ASSIGN(bool row, st.step());
    (void)row;
    QS_ASSIGN(auto count, st.integer(0));
    QS_TRY(sql::run(conn, "UPDATE conversation_summary_projection SET unread_count = ?2 WHERE conversation_id = ?1",
                    conversation_id, count));
    return count;
}

Status recount_all_unread(sql::Connection& conn) {
    std::vector<Uuid> ids;
    {
        QS_ASSIGN(auto st, conn.prepare("SELECT conversation_id FROM conversation_summary_projection"));
        for (;;) {
            QS_ASSIGN(bool row, st.step());
            if (!row) break;
            QS_ASSIGN(auto id, st.uuid(0));
            ids.push_back(id);
        }
    }
    for (const auto& id : ids) QS_TRY(recount_unread(conn, id));
    return {};
}

Result<bool> mark_conversation_read(const ClientStore& store, const Uuid& conversation_id,
                                    const Uuid& client_event_id, std::int64_t now_ms) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_ASSIGN(auto sequence, single_integer(conn,
                                            "SELECT server_sequence FROM cached_events WHERE conversation_id = ?1 "
                                            "AND client_event_id = ?2",
                                            conversation_id, client_event_id));
    if (!sequence) return false;
    QS_ASSIGN(auto pointer, single_integer(conn,
                                           "SELECT last_read_sequence FROM conversation_read_state "
                                           "WHERE conversation_id = ?1",
                                           conversation_id));
    QS_ASSIGN(auto stored, single_integer(conn,
                                          "SELECT unread_count FROM conversation_summary_projection "
                                          "WHERE conversation_id = ?1",
                                          conversation_id));
    const std::int64_t old_pointer = pointer.value_or(0);
    const bool moved = *sequence > old_pointer;
    if (moved)
        QS_TRY(sql::run(conn,
                        "INSERT INTO conversation_read_state (conversation_id, last_read_sequence, updated_at_ms) "
                        "VALUES (?1, ?2, ?3) ON CONFLICT(conversation_id) DO UPDATE SET "
                        "last_read_sequence = MAX(last_read_sequence, excluded.last_read_sequence), "
                        "updated_at_ms = excluded.updated_at_ms "
                        "WHERE excluded.last_read_sequence > last_read_sequence",
                        conversation_id, *sequence, now_ms));
    QS_ASSIGN(auto recount, recount_unread(conn, conversation_id));
    QS_TRY(tx.commit());
    return moved || recount != stored.value_or(0);
}

Result<std::vector<NotificationEvent>> take_notification_events(const ClientStore& store, const Uuid& local_device_id,
                                                                std::size_t limit, Durability durability) {
    const auto clamped = static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, 100));
    QS_ASSIGN(auto conn, connect(store, durability));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    std::optional<std::string> cursor_text;
    {
        QS_ASSIGN(auto st, conn.prepare("SELECT value FROM client_metadata WHERE key = ?1"));
        st.bind(1, kCursorKey);
        QS_ASSIGN(bool row, st.step());
        if (row) {
            QS_ASSIGN(cursor_text, st.text(0));
        }
    }
    const std::uint64_t cursor = parse_cursor(cursor_text);
    if (cursor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("notification cursor " + std::to_string(cursor) + " is out of the integer range");

    struct Row {
        std::int64_t sequence;
        std::string client_event_id, title, content_kind, event_kind, conversation_id;
        std::optional<std::string> default_title;
        Bytes plaintext;
    };
    std::vector<Row> rows;
    // Only kinds that count as unread are announced; edits, deletions and call control are not messages.
    const std::string columns =
        "SELECT e.server_sequence, e.client_event_id, c.title, d.content_kind, d.plaintext, e.event_kind, "
        "c.default_title, c.conversation_id FROM cached_events e "
        "JOIN decrypted_messages d ON d.client_event_id = e.client_event_id "
        "JOIN local_conversations c ON c.conversation_id = e.conversation_id ";
    const std::string announced = std::string("e.sender_device_id != ?2 AND e.sender_device_id NOT IN ") +
                                  kAccountDevicesSql + " AND d.content_kind NOT IN " + kNonCountingKindsSql;
    auto read_rows = [&](sql::Statement& st) -> Status {
        for (;;) {
            QS_ASSIGN(bool more, st.step());
            if (!more) return {};
            Row r;
            QS_ASSIGN(r.sequence, st.integer(0));
            QS_ASSIGN(r.client_event_id, st.text(1));
            QS_ASSIGN(r.title, st.text(2));
            QS_ASSIGN(r.content_kind, st.text(3));
            QS_ASSIGN(r.plaintext, st.blob(4));
            QS_ASSIGN(r.event_kind, st.text(5));
            QS_ASSIGN(r.default_title, st.opt_text(6));
            QS_ASSIGN(r.conversation_id, st.text(7));
            rows.push_back(std::move(r));
        }
    };
    {
        // Messages the cursor passed while they could not be decrypted yet (a conversation held
        // back by its roster): announced once they are.
        QS_ASSIGN(auto st, conn.prepare(columns + "JOIN notification_waiting w ON w.server_sequence = e.server_sequence "
                                                  "WHERE " + announced + " ORDER BY e.server_sequence LIMIT ?3"));
        st.bind(2, local_device_id).bind(3, clamped);
        QS_TRY(read_rows(st));
        const std::int64_t settled_up_to =
            static_cast<std::int64_t>(rows.size()) == clamped ? rows.back().sequence : std::numeric_limits<std::int64_t>::max();
        QS_TRY(sql::run(conn,
                        "DELETE FROM notification_waiting AS w WHERE w.server_sequence <= ?1 AND NOT EXISTS "
                        "(SELECT 1 FROM cached_events e LEFT JOIN decrypted_messages d "
                        "ON d.client_event_id = e.client_event_id "
                        "WHERE e.server_sequence = w.server_sequence AND d.client_event_id IS NULL)",
                        settled_up_to));
    }
    const auto late = rows.size();
    if (static_cast<std::int64_t>(late) < clamped) {
        QS_ASSIGN(auto st, conn.prepare(columns + "WHERE e.server_sequence > ?1 AND " + announced +
                                        " ORDER BY e.server_sequence LIMIT ?3"));
        st.bind(1, static_cast<std::int64_t>(cursor)).bind(2, local_device_id).bind(3, clamped - static_cast<std::int64_t>(late));
        QS_TRY(read_rows(st));
    }
    if (rows.size() > late) {
        const std::int64_t moved_to = rows.back().sequence;
        // Messages of other devices the cursor now passes undecrypted wait for their plaintext.
        QS_TRY(sql::run(conn,
                        "INSERT INTO notification_waiting (server_sequence) SELECT e.server_sequence "
                        "FROM cached_events e LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id "
                        "WHERE e.server_sequence > ?1 AND e.server_sequence < ?2 AND e.sender_device_id != ?3 "
                        "AND e.sender_device_id NOT IN (SELECT device_id FROM local_account_devices) "
                        "AND d.client_event_id IS NULL AND e.event_kind IN ('message.olm.v1', 'message.olm.group.v1') "
                        "ON CONFLICT(server_sequence) DO NOTHING",
                        static_cast<std::int64_t>(cursor), moved_to, local_device_id));
        QS_TRY(sql::run(conn,
                        "INSERT INTO client_metadata (key, value) VALUES (?1, ?2) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        kCursorKey, std::to_string(moved_to)));
    }
    std::vector<NotificationEvent> events;
    events.reserve(rows.size());
    for (auto& r : rows) {
        QS_ASSIGN(auto id, Uuid::parse(r.client_event_id));
        // Only plain text is shown as it is; every other kind is shown by its display text, so no
        // attachment key or JSON body ever reaches a toast.
        ShownText shown = r.content_kind == "text"
                              ? plain_text(text::decode_lossy(r.plaintext))
                              : message_preview_text(r.event_kind, r.content_kind, r.plaintext, true);
        events.push_back(NotificationEvent{stored_title(r.default_title, std::move(r.title), r.conversation_id), std::move(shown), std::move(r.content_kind), id});
    }
    QS_TRY(tx.commit());
    return events;
}

Result<Uuid> insert_local_event(const ClientStore& store, const Uuid& conversation_id, const Uuid& sender_device_id,
                                std::string_view content_kind, std::span<const std::uint8_t> plaintext) {
    if (!text::within_limit_not_blank(content_kind, 64)) return fail("content kind must contain 1..=64 bytes");
    if (!payload_size_ok(plaintext)) return fail("plaintext must contain 1..=262144 bytes");
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    std::optional<std::int64_t> newest;
    {
        QS_ASSIGN(auto st, conn.prepare("SELECT MAX(server_sequence) FROM cached_events WHERE server_sequence >= ?1"));
        st.bind(1, kLocalSequenceStart);
        QS_ASSIGN(bool row, st.step());
        (void)row;
        QS_ASSIGN(newest, st.opt_integer(0));
    }
    if (newest == std::numeric_limits<std::int64_t>::max()) return fail("local event sequence range is exhausted");
    const std::int64_t sequence = newest ? *newest + 1 : kLocalSequenceStart;
    CachedEvent event{static_cast<std::uint64_t>(sequence),
                      conversation_id,
                      sender_device_id,
                      Uuid::random_v4(),
                      "saved.local.v1",
                      Bytes(plaintext.begin(), plaintext.end()),
                      records::UtcDateTime::now()};
    QS_TRY(ingest_event(conn, event));
    QS_TRY(store_decrypted_message(conn, event.client_event_id, content_kind, plaintext));
    QS_TRY(tx.commit());
    return event.client_event_id;
}

}  // namespace quoralin::client_core::store
