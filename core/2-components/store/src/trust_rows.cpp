// Row readers for the trust tables: storage types checked, nothing else.
#include <algorithm>

#include "connect.hpp"
#include "on_connection.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/store/read_state.hpp"

namespace quoralin::client_core::store {
namespace {

Result<TrustCheckpointRow> map_trust_checkpoint_row(const sql::Statement& st) {
    TrustCheckpointRow row;
    QS_ASSIGN(row.account_id, st.text(0));
    QS_ASSIGN(row.sequence, st.integer(1));
    QS_ASSIGN(row.head_hash, st.blob(2));
    QS_ASSIGN(row.revocation_epoch, st.integer(3));
    return row;
}

Result<TrustCheckpointSnapshotRow> map_trust_checkpoint_snapshot_row(const sql::Statement& st) {
    TrustCheckpointSnapshotRow row;
    QS_ASSIGN(row.checkpoint, map_trust_checkpoint_row(st));
    QS_ASSIGN(row.roster_snapshot_hash, st.opt_blob(4));
    QS_ASSIGN(row.verified_roster_snapshot, st.opt_text(5));
    return row;
}

Result<AccountDeviceRow> map_account_device_row(const sql::Statement& st) {
    AccountDeviceRow row;
    QS_ASSIGN(row.device_id, st.text(0));
    QS_ASSIGN(row.name, st.text(1));
    QS_ASSIGN(row.platform, st.text(2));
    QS_ASSIGN(row.state, st.text(3));
    QS_ASSIGN(row.added_at_ms, st.integer(4));
    QS_ASSIGN(row.last_seen_at_ms, st.opt_integer(5));
    QS_ASSIGN(row.is_current, st.flag(6));
    return row;
}

template <typename Row, typename Map>
Result<std::vector<Row>> collect(sql::Statement& st, Map map) {
    std::vector<Row> rows;
    for (;;) {
        QS_ASSIGN(bool more, st.step());
        if (!more) return rows;
        QS_ASSIGN(auto row, map(st));
        rows.push_back(std::move(row));
    }
}

template <typename Row, typename Map>
Result<std::optional<Row>> first_row(const ClientStore& store, const char* sql, Map map) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare(sql));
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<Row>{};
    QS_ASSIGN(auto value, map(st));
    return std::optional<Row>(std::move(value));
}

}  // namespace

Result<std::optional<TrustCheckpointRow>> load_trust_checkpoint(const ClientStore& store) {
    return first_row<TrustCheckpointRow>(
        store, "SELECT account_id, sequence, head_hash, revocation_epoch FROM local_trust_checkpoint WHERE singleton = 1",
        map_trust_checkpoint_row);
}

Result<std::optional<TrustCheckpointSnapshotRow>> load_trust_checkpoint_snapshot(const ClientStore& store) {
    return first_row<TrustCheckpointSnapshotRow>(
        store,
        "SELECT c.account_id, c.sequence, c.head_hash, c.revocation_epoch, c.roster_snapshot_hash, m.value "
        "FROM local_trust_checkpoint c LEFT JOIN client_metadata m ON m.key = 'verified_roster_snapshot' "
        "WHERE c.singleton = 1",
        map_trust_checkpoint_snapshot_row);
}

Result<std::vector<AccountDeviceRow>> list_account_devices(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT device_id, name, platform, state, added_at_ms, last_seen_at_ms, is_current "
                           "FROM local_account_devices ORDER BY is_current DESC, "
                           "CASE state WHEN 'active' THEN 0 WHEN 'incomplete' THEN 1 "
                           "WHEN 'security_blocked' THEN 2 ELSE 3 END, added_at_ms DESC"));
    return collect<AccountDeviceRow>(st, map_account_device_row);
}

Result<std::vector<TrustTransitionRow>> load_trust_transitions(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare("SELECT signed_bytes, signature FROM local_trust_transitions ORDER BY sequence"));
    return collect<TrustTransitionRow>(st, [](const sql::Statement& s) -> Result<TrustTransitionRow> {
        TrustTransitionRow row;
        QS_ASSIGN(row.signed_bytes, s.blob(0));
        QS_ASSIGN(row.signature, s.blob(1));
        return row;
    });
}

Result<UnlistedSenders> unlisted_senders(const ClientStore& store, std::int64_t after_sequence) {
    QS_ASSIGN(auto conn, connect(store));
    UnlistedSenders out{{}, after_sequence};
    {
        // Local notes are numbered from a range of their own, far above the server's.
        QS_ASSIGN(auto st, conn.prepare("SELECT MAX(server_sequence) FROM cached_events WHERE server_sequence > ?1 "
                                        "AND server_sequence < ?2"));
        st.bind(1, after_sequence).bind(2, kLocalSequenceStart);
        QS_ASSIGN(bool row, st.step());
        (void)row;
        QS_ASSIGN(auto newest, st.opt_integer(0));
        if (!newest) return out;
        out.through = *newest;
    }
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT DISTINCT e.sender_device_id FROM cached_events e "
                           "WHERE e.server_sequence > ?1 AND e.server_sequence <= ?2 "
                           "AND e.sender_device_id != COALESCE((SELECT device_id FROM local_account WHERE singleton = 1), '') "
                           "AND e.sender_device_id NOT IN (SELECT device_id FROM local_account_devices) "
                           "AND NOT EXISTS (SELECT 1 FROM local_conversation_members m "
                           "WHERE m.conversation_id = e.conversation_id AND m.device_id = e.sender_device_id)"));
    st.bind(1, after_sequence).bind(2, out.through);
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        if (auto id = Uuid::parse(st.raw_text(0).value_or(""))) out.devices.push_back(*id);
    }
    return out;
}

Status mark_account_messages_own(sql::Connection& conn, std::vector<LocalMessage>& page) {
    QS_ASSIGN(auto st, conn.prepare("SELECT device_id FROM local_account_devices"));
    std::vector<Uuid> devices;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        if (auto id = Uuid::parse(st.raw_text(0).value_or(""))) devices.push_back(*id);
    }
    if (devices.empty()) return {};
    for (auto& m : page)
        if (!m.own && std::find(devices.begin(), devices.end(), m.sender_device_id) != devices.end()) m.own = true;
    return {};
}

}  // namespace quoralin::client_core::store
