// The write side of the trust store: replace, append and the snapshot commit.
#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/store/read_state.hpp"
#include "quoralin/store/sqlite.hpp"

#include <set>

namespace quoralin::multi_device::trust_store {
namespace {

using device_trust::ByteView;

std::string uuid_text(const Uuid& id) { return id.to_string(); }

// The rows written must be exactly the chain the roster's checkpoint names: contiguous from
// `first_sequence`, ending at the checkpoint's head. The trust sync always passes that; a
// caller that does not would otherwise leave a pin whose chain does not replay.
Status check_transitions_reach(const TrustCheckpoint& target, std::uint64_t first_sequence,
                               std::span<const SignedTransition> transitions) {
    constexpr const char* kMismatch = "trust transitions do not match the verified checkpoint";
    // An empty run passes here, so the callers decide beforehand what emptiness means:
    // replace_trust_state refuses it outright, and append_trust_state takes it only when the
    // checkpoint has not moved.
    if (transitions.empty()) return {};
    // With a pin at sequence 4 the caller passes 5, so three transitions must be numbered 5, 6, 7.
    // A gap, a duplicate or a swapped pair fails at the first index that differs.
    for (std::size_t i = 0; i < transitions.size(); ++i)
        if (transitions[i].record.sequence != first_sequence + i) return fail(kMismatch);
    const auto& last = transitions.back();
    // Matching numbers alone would accept a different transition at the same sequence, so the hash
    // of the last one must also equal the checkpoint's head.
    if (last.record.sequence != target.sequence || device_trust::transition_hash(last) != target.head_hash)
        return fail(kMismatch);
    return {};
}

// Must run inside the caller's transaction: a failure on a later row returns early, and the rows
// before it are dropped because the commit is then skipped.
Status insert_transitions(client_core::store::sql::Connection& conn, std::span<const SignedTransition> transitions) {
    for (const auto& t : transitions) {
        auto st = conn.prepare(
            "INSERT INTO local_trust_transitions (sequence, signed_bytes, signature, transition_hash) "
            "VALUES (?1, ?2, ?3, ?4)");
        if (!st) return fail(std::move(st.error()));
        // The encoded bytes and the hash are named locals, so the memory behind the views bound
        // below stays alive until run() has finished.
        const auto encoded = device_trust::encode_transition(t.record);
        const auto hash = device_trust::transition_hash(t);
        st->bind_u64(1, t.record.sequence).bind(2, ByteView(encoded)).bind(3, ByteView(t.signature)).bind(4, ByteView(hash));
        if (auto s = st->run(); !s) return s;
    }
    return {};
}

// The text goes under one fixed metadata key while its hash goes into the checkpoint row. The
// callers write both in one transaction, so that the two cannot drift apart.
Status upsert_snapshot(client_core::store::sql::Connection& conn, const RosterSnapshot& snapshot) {
    auto st = conn.prepare(
        "INSERT INTO client_metadata (key, value) VALUES ('verified_roster_snapshot', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, std::string_view(snapshot.text));
    return st->run();
}

Result<std::set<std::string>> stored_device_ids(client_core::store::sql::Connection& conn) {
    auto st = conn.prepare("SELECT device_id FROM local_account_devices");
    if (!st) return fail(std::move(st.error()));
    std::set<std::string> ids;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        // A false value from step() is the normal end of the rows, so an empty table gives an
        // empty set and not an error.
        if (!*row) return ids;
        auto id = st->text(0);
        if (!id) return fail(std::move(id.error()));
        ids.insert(std::move(*id));
    }
}

// Replaces the whole stored list instead of merging, so a device missing from `devices` loses its
// row. It relies on the caller's transaction, since a failure can come after the old rows are
// already deleted.
Status rewrite_devices(client_core::store::sql::Connection& conn, const VerifiedRoster& roster, std::span<const AccountDevice> devices) {
    // Has to be read before the DELETE; afterwards the table is empty and the comparison at the
    // end would take the listed devices for new ones.
    auto before = stored_device_ids(conn);
    if (!before) return fail(std::move(before.error()));
    std::set<std::string> after;
    if (auto s = conn.exec("DELETE FROM local_account_devices"); !s) return s;
    for (const auto& listed : devices) {
        // Cleaned here as well, so what is stored does not depend on the caller having done it.
        // refresh_trust_chain passes entries that are already cleaned.
        const AccountDevice d = sanitize_device_metadata(listed);
        // The roster decides a device's state, and the listed metadata may not say otherwise.
        // Failing here leaves the old list in place, because the DELETE is not committed.
        if (!device_state_agrees(roster, d.device_id, d.state)) return fail("device metadata contradicts verified roster");
        auto st = conn.prepare(
            "INSERT INTO local_account_devices (device_id, name, platform, state, added_at_ms, last_seen_at_ms, is_current) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!st) return fail(std::move(st.error()));
        const std::string id = uuid_text(d.device_id);
        st->bind(1, std::string_view(id))
            .bind(2, std::string_view(d.name))
            .bind(3, std::string_view(d.platform))
            .bind(4, records::to_string(d.state))
            .bind(5, d.added_at_ms)
            .bind(6, d.last_seen_at_ms)
            .bind(7, std::int64_t{d.current ? 1 : 0});
        if (auto s = st->run(); !s) return s;
        // Collected in the same text form that stored_device_ids reads back; another spelling of
        // the same id would make the sets differ.
        after.insert(id);
    }
    // What a device new to the list sent was counted as unread; what a device gone from it sent is now.
    if (after != *before) return client_core::store::recount_all_unread(conn);
    return {};
}

struct Prepared {
    RosterSnapshot snapshot;
};

// Does the checks and the encoding that need no database, so bad input is refused before a
// connection is opened or a write lock taken.
Result<Prepared> prepare_write(const VerifiedRoster& roster, std::span<const AccountDevice> devices) {
    if (auto s = reconcile_device_metadata(roster, devices); !s) return fail(std::move(s.error()));
    auto snapshot = encode_roster_snapshot(roster);
    if (!snapshot) return fail(std::move(snapshot.error()).context("encode verified roster snapshot"));
    return Prepared{std::move(*snapshot)};
}

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT on a fresh connection.
template <typename Body>
Status write_transaction(const ClientStore& store, Body body) {
    // The connection is declared before the transaction, so on every return the transaction is
    // destroyed first, while its connection still exists.
    auto conn = client_core::store::connect(store);
    if (!conn) return fail(std::move(conn.error()));
    // An immediate transaction takes SQLite's write lock at once, so nothing the body reads can be
    // changed by another writer before the body writes.
    auto tx = client_core::store::sql::ImmediateTransaction::begin(*conn);
    if (!tx) return fail(std::move(tx.error()));
    // A failing body skips the commit, which is what makes the multi-step writes below all or
    // nothing. The body must not commit by itself.
    if (auto s = body(*conn); !s) return s;
    return tx->commit();
}

}  // namespace

// Writes a full chain from genesis and overwrites the checkpoint without comparing it to an
// earlier one. Where a pin already exists, append_trust_state is the guarded way to move it.
Status replace_trust_state(const ClientStore& store, const VerifiedRoster& roster,
                           std::span<const AccountDevice> devices, std::span<const SignedTransition> transitions) {
    auto prepared = prepare_write(roster, devices);
    if (!prepared) return fail(std::move(prepared.error()));
    const auto& cp = roster.checkpoint;
    // check_transitions_reach lets an empty run through, but here it would store a checkpoint with
    // no chain behind it to replay.
    if (transitions.empty()) return fail("trust transitions do not match the verified checkpoint");
    if (auto s = check_transitions_reach(cp, 1, transitions); !s) return s;
    return write_transaction(store, [&](client_core::store::sql::Connection& conn) -> Status {
        // The new chain starts again at sequence 1, so the old rows have to go first or the two
        // chains would mix.
        if (auto s = conn.exec("DELETE FROM local_trust_transitions"); !s) return s;
        if (auto s = insert_transitions(conn, transitions); !s) return s;
        // The row is always written with singleton = 1, so the same statement sets the first
        // checkpoint and overwrites a later one, and a second row is not added.
        auto st = conn.prepare(
            "INSERT INTO local_trust_checkpoint (singleton, account_id, sequence, head_hash, revocation_epoch, "
            "roster_snapshot_hash) VALUES (1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT(singleton) DO UPDATE SET "
            "account_id = excluded.account_id, sequence = excluded.sequence, head_hash = excluded.head_hash, "
            "revocation_epoch = excluded.revocation_epoch, roster_snapshot_hash = excluded.roster_snapshot_hash");
        if (!st) return fail(std::move(st.error()));
        const std::string id = uuid_text(cp.account_id);
        st->bind(1, std::string_view(id))
            .bind_u64(2, cp.sequence)
            .bind(3, ByteView(cp.head_hash))
            .bind_u64(4, cp.revocation_epoch)
            .bind(5, ByteView(prepared->snapshot.hash));
        if (auto s = st->run(); !s) return s;
        if (auto s = upsert_snapshot(conn, prepared->snapshot); !s) return s;
        return rewrite_devices(conn, roster, devices);
    });
}

// Works as a compare and swap: `pinned` is the checkpoint the caller verified against, and the
// write goes through only if the store still holds exactly that one.
Status append_trust_state(const ClientStore& store, const TrustCheckpoint& pinned, const VerifiedRoster& roster,
                          std::span<const AccountDevice> devices, std::span<const SignedTransition> new_transitions) {
    auto prepared = prepare_write(roster, devices);
    if (!prepared) return fail(std::move(prepared.error()));
    const auto& cp = roster.checkpoint;
    // No new transitions is fine when the chain has not grown; then just the snapshot and the
    // device list are written anew. A moved checkpoint without the transitions that moved it is
    // refused.
    if (new_transitions.empty() && cp != pinned)
        return fail("trust transitions do not match the verified checkpoint");
    if (auto s = check_transitions_reach(cp, pinned.sequence + 1, new_transitions); !s) return s;
    return write_transaction(store, [&](client_core::store::sql::Connection& conn) -> Status {
        // The guarded move of the pin comes first, so the writer that lost a race learns it
        // from this text rather than from a duplicate transition row.
        auto st = conn.prepare(
            "UPDATE local_trust_checkpoint SET account_id = ?1, sequence = ?2, head_hash = ?3, revocation_epoch = ?4, "
            "roster_snapshot_hash = ?5 WHERE singleton = 1 AND account_id = ?6 AND sequence = ?7 AND head_hash = ?8 "
            "AND revocation_epoch = ?9");
        if (!st) return fail(std::move(st.error()));
        const std::string id = uuid_text(cp.account_id);
        const std::string old_id = uuid_text(pinned.account_id);
        st->bind(1, std::string_view(id))
            .bind_u64(2, cp.sequence)
            .bind(3, ByteView(cp.head_hash))
            .bind_u64(4, cp.revocation_epoch)
            .bind(5, ByteView(prepared->snapshot.hash))
            .bind(6, std::string_view(old_id))
            .bind_u64(7, pinned.sequence)
            .bind(8, ByteView(pinned.head_hash))
            .bind_u64(9, pinned.revocation_epoch);
        if (auto s = st->run(); !s) return s;
        // Zero changed rows means that the pin is gone or has moved. SQLite counts a matched row
        // even if its values stay the same, so an unchanged checkpoint also gives 1. The count
        // must be read before the next statement replaces it.
        if (conn.changes() != 1) return fail("pinned trust checkpoint changed while refreshing the roster");
        if (auto s = insert_transitions(conn, new_transitions); !s) return s;
        if (auto s = upsert_snapshot(conn, prepared->snapshot); !s) return s;
        return rewrite_devices(conn, roster, devices);
    });
}

// Stores a snapshot for a checkpoint that is already pinned, leaving the chain and the device list
// alone. refresh_trust_chain uses it after rebuilding a roster from the stored transitions.
Status commit_roster_snapshot(const ClientStore& store, const VerifiedRoster& roster) {
    auto snapshot = encode_roster_snapshot(roster);
    if (!snapshot) return fail(std::move(snapshot.error()).context("encode verified roster snapshot"));
    const auto& cp = roster.checkpoint;
    return write_transaction(store, [&](client_core::store::sql::Connection& conn) -> Status {
        // Written ahead of the guarded update, which is harmless to the old text: if the guard
        // below fails, this row is not committed.
        if (auto s = upsert_snapshot(conn, *snapshot); !s) return s;
        // The hash is the one column set; the others stand in the WHERE clause, so a snapshot of
        // one checkpoint cannot be attached to another.
        auto st = conn.prepare(
            "UPDATE local_trust_checkpoint SET roster_snapshot_hash = ?1 WHERE singleton = 1 AND account_id = ?2 "
            "AND sequence = ?3 AND head_hash = ?4 AND revocation_epoch = ?5");
        if (!st) return fail(std::move(st.error()));
        const std::string id = uuid_text(cp.account_id);
        st->bind(1, ByteView(snapshot->hash))
            .bind(2, std::string_view(id))
            .bind_u64(3, cp.sequence)
            .bind(4, ByteView(cp.head_hash))
            .bind_u64(5, cp.revocation_epoch);
        if (auto s = st->run(); !s) return s;
        if (conn.changes() != 1) return fail("pinned checkpoint changed while committing roster snapshot");
        return {};
    });
}

}  // namespace quoralin::multi_device::trust_store
