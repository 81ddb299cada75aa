// The newest call events of every conversation, for the invitation that rings and the replies a
// call waits for, whatever conversation is open. A partial index holds only the call rows, so
// the read stays a few rows long however large the history is.
#include <algorithm>

#include "connect.hpp"
#include "on_connection.hpp"
#include "quoralin/store/messages.hpp"

namespace quoralin::client_core::store {
namespace {

// The kinds listed exactly as in the index's condition, which the planner matches by its text.
constexpr const char* kRecentCallEventsSql = R"sql(
SELECT conversation_id, client_event_id, sender_device_id, content_kind, plaintext, server_sequence
FROM message_page_projection INDEXED BY message_page_call_events
WHERE content_kind IN ('call_offer', 'call_answer', 'call_reject', 'call_hangup') AND plaintext IS NOT NULL
ORDER BY server_sequence DESC LIMIT ?1
)sql";

}  // namespace

Result<std::vector<CallEventRow>> recent_call_events(const ClientStore& store, std::size_t limit) {
    QS_ASSIGN(auto conn, connect(store));
    return recent_call_events_on(conn, limit);
}

Result<std::vector<CallEventRow>> recent_call_events_on(sql::Connection& conn, std::size_t limit) {
    QS_ASSIGN(auto st, conn.prepare(kRecentCallEventsSql));
    st.bind(1, static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, 10000)));
    std::vector<CallEventRow> rows;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        CallEventRow r;
        QS_ASSIGN(r.conversation_id, st.uuid(0));
        QS_ASSIGN(r.client_event_id, st.uuid(1));
        QS_ASSIGN(r.sender_device_id, st.uuid(2));
        QS_ASSIGN(r.content_kind, st.text(3));
        QS_ASSIGN(r.body, st.blob(4));
        QS_ASSIGN(r.server_sequence, st.integer(5));
        rows.push_back(std::move(r));
    }
    return rows;
}

Status record_unconnected_call(const ClientStore& store, const Uuid& call_id, std::int64_t ended_at_ms) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_TRY(sql::run(conn, "INSERT OR REPLACE INTO unconnected_calls (call_id, ended_at_ms) VALUES (?1, ?2)", call_id,
                    ended_at_ms));
    QS_TRY(conn.exec("DELETE FROM unconnected_calls WHERE call_id NOT IN "
                     "(SELECT call_id FROM unconnected_calls ORDER BY ended_at_ms DESC LIMIT 1000)"));
    return tx.commit();
}

Result<std::vector<Uuid>> unconnected_calls(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect(store));
    return unconnected_calls_on(conn);
}

Result<std::vector<Uuid>> unconnected_calls_on(sql::Connection& conn) {
    QS_ASSIGN(auto st, conn.prepare("SELECT call_id FROM unconnected_calls"));
    std::vector<Uuid> ids;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        QS_ASSIGN(auto id, st.uuid(0));
        ids.push_back(id);
    }
    return ids;
}

}  // namespace quoralin::client_core::store
