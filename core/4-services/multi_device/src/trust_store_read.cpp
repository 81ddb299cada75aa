// The read side of the trust store.
#include <algorithm>

#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/store/sqlite.hpp"
#include "trust_rows.hpp"

namespace quoralin::multi_device {
namespace rows {

// Rebuilds a checkpoint from raw columns and rejects what cannot be one. This validates form only;
// whether the checkpoint matches the chain is decided by the loaders below.
Result<TrustCheckpoint> decode_checkpoint(std::string_view account_id, std::int64_t sequence,
                                          std::span<const std::uint8_t> head_hash, std::int64_t revocation_epoch) {
    TrustCheckpoint cp;
    auto id = records::Uuid::parse_hyphenated(account_id);
    if (!id) return fail("invalid stored trust account id");
    cp.account_id = *id;
    // Columns are signed while the fields are unsigned. Without this test a stored -1 would be
    // cast to the largest 64-bit value.
    if (sequence < 0 || revocation_epoch < 0) return fail("invalid stored trust checkpoint");
    cp.sequence = static_cast<std::uint64_t>(sequence);
    cp.revocation_epoch = static_cast<std::uint64_t>(revocation_epoch);
    // The copy below writes into a fixed-size array, so a longer blob would run past its end and a
    // shorter one would leave zeros behind.
    if (head_hash.size() != cp.head_hash.size()) return fail("invalid stored trust head length");
    std::copy(head_hash.begin(), head_hash.end(), cp.head_hash.begin());
    return cp;
}

Result<TrustCheckpoint> decode_checkpoint(const client_core::store::TrustCheckpointRow& row) {
    return decode_checkpoint(row.account_id, row.sequence, row.head_hash, row.revocation_epoch);
}

}  // namespace rows

namespace trust_store {
namespace cs = client_core::store;

// Decodes the record and attaches its signature without verifying it; that is left to the chain
// check.
Result<SignedTransition> decode_stored_transition(const cs::TrustTransitionRow& row) {
    auto record = device_trust::decode_transition(row.signed_bytes);
    if (!record) return fail(device_trust::to_error(record.error()).context("decode stored trust transition"));
    SignedTransition out{*record, {}};
    // The signature is a fixed-size array, so the length must match before copying.
    if (row.signature.size() != out.signature.size()) return fail("invalid stored signature length");
    std::copy(row.signature.begin(), row.signature.end(), out.signature.begin());
    return out;
}

// The device id and state are parsed strictly; the remaining columns are taken as stored.
Result<AccountDevice> read_account_device_row(const cs::AccountDeviceRow& row) {
    AccountDevice d;
    auto id = records::Uuid::parse_hyphenated(row.device_id);
    if (!id) return fail("invalid stored device id");
    d.device_id = *id;
    d.name = row.name;
    d.platform = row.platform;
    auto state = parse_stored_device_state(row.state);
    if (!state) return fail(std::move(state.error()));
    d.state = *state;
    d.added_at_ms = row.added_at_ms;
    d.last_seen_at_ms = row.last_seen_at_ms;
    d.current = row.is_current;
    return d;
}

// One unreadable row fails the whole list, so callers never get a list with devices silently left
// out.
Result<std::vector<AccountDevice>> list_account_devices(const ClientStore& store) {
    auto stored = cs::list_account_devices(store);
    if (!stored) return fail(std::move(stored.error()));
    std::vector<AccountDevice> out;
    out.reserve(stored->size());
    for (const auto& row : *stored) {
        auto d = read_account_device_row(row);
        if (!d) return fail(std::move(d.error()));
        out.push_back(std::move(*d));
    }
    return out;
}

Result<std::optional<TrustCheckpoint>> load_trust_checkpoint(const ClientStore& store) {
    auto row = cs::load_trust_checkpoint(store);
    if (!row) return fail(std::move(row.error()));
    // No row is a normal outcome, returned as an empty optional inside a success, and must be kept
    // apart from a read error.
    if (!*row) return std::optional<TrustCheckpoint>{};
    auto cp = rows::decode_checkpoint(**row);
    if (!cp) return fail(std::move(cp.error()));
    return std::optional<TrustCheckpoint>(*cp);
}

namespace {

// The pin and the rows it is meant to cover, still unverified.
struct StoredChain {
    TrustCheckpoint pinned;
    std::vector<SignedTransition> transitions;
};

// Checkpoint and transitions from one read transaction, so a concurrent append cannot slip
// between the two reads.
Result<std::optional<StoredChain>> read_stored_chain(const ClientStore& store) {
    auto conn = client_core::store::connect(store);
    if (!conn) return fail(std::move(conn.error()));
    // Both queries run on this connection while tx is in scope, so tx has to live until the
    // function returns.
    auto tx = client_core::store::sql::ImmediateTransaction::begin_read(*conn);
    if (!tx) return fail(std::move(tx.error()));
    StoredChain chain;
    {
        // The enclosing block ends this statement before the transitions query is prepared.
        auto st = conn->prepare(
            "SELECT account_id, sequence, head_hash, revocation_epoch FROM local_trust_checkpoint WHERE singleton = 1");
        if (!st) return fail(std::move(st.error()));
        auto has = st->step();
        if (!has) return fail(std::move(has.error()));
        // Without a pin there is nothing to verify against, so stored transitions are not even
        // read.
        if (!*has) return std::optional<StoredChain>{};
        auto id = st->text(0);
        auto seq = st->integer(1);
        auto head = st->blob(2);
        auto epoch = st->integer(3);
        if (!id || !seq || !head || !epoch) return fail("invalid stored trust checkpoint");
        auto cp = rows::decode_checkpoint(*id, *seq, *head, *epoch);
        if (!cp) return fail(std::move(cp.error()));
        chain.pinned = *cp;
    }
    // Each transition names its parent's hash, so the rows must come out in chain order.
    auto st = conn->prepare("SELECT signed_bytes, signature FROM local_trust_transitions ORDER BY sequence");
    if (!st) return fail(std::move(st.error()));
    for (;;) {
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto bytes = st->blob(0);
        auto sig = st->blob(1);
        if (!bytes) return fail(std::move(bytes.error()).context("decode stored trust transition"));
        if (!sig) return fail("invalid stored signature length");
        auto t = decode_stored_transition({std::move(*bytes), std::move(*sig)});
        if (!t) return fail(std::move(t.error()));
        chain.transitions.push_back(*t);
    }
    return std::optional<StoredChain>(std::move(chain));
}

}  // namespace

// Replays every stored transition to rebuild the roster. This needs no snapshot, which makes it
// the fallback when load_verified_roster returns nothing.
Result<std::optional<VerifiedRoster>> load_verified_trust_chain(const ClientStore& store) {
    auto chain = read_stored_chain(store);
    if (!chain) return fail(std::move(chain.error()));
    if (!*chain) return std::optional<VerifiedRoster>{};
    auto roster = verify_trust_chain((*chain)->transitions, (*chain)->pinned);
    if (!roster) return fail(std::move(roster.error()));
    // Rows past the pin would hand out a roster nobody verified against the pin.
    if (roster->checkpoint != (*chain)->pinned) return fail("stored trust chain does not end at the pinned checkpoint");
    return std::optional<VerifiedRoster>(std::move(*roster));
}

// Loads the roster from its stored snapshot without replaying the chain. It succeeds only if the
// stored checkpoint, the snapshot and its hash all agree with the checkpoint the caller read
// earlier.
Result<std::optional<VerifiedRoster>> load_verified_roster(const ClientStore& store, const TrustCheckpoint& expected) {
    auto row = cs::load_trust_checkpoint_snapshot(store);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<VerifiedRoster>{};
    auto stored = rows::decode_checkpoint((*row)->checkpoint);
    if (!stored) return fail(std::move(stored.error()));
    // The caller's checkpoint came from a separate read, so another writer may have moved the pin
    // since. Failing here avoids pairing one checkpoint with another's roster.
    if (*stored != expected) return fail("stored trust checkpoint changed while loading roster");
    const auto& commitment = (*row)->roster_snapshot_hash;
    const auto& text = (*row)->verified_roster_snapshot;
    // If either the hash or the text is absent there is no usable snapshot, and the empty result
    // lets the caller turn to the chain.
    if (!commitment || !text) return std::optional<VerifiedRoster>{};
    if (commitment->size() != 32) return fail("invalid roster snapshot commitment length");
    auto roster = parse_roster_snapshot(*text);
    if (!roster) return fail(std::move(roster.error()).context("decode verified roster snapshot"));
    constexpr const char* kMismatch = "verified roster snapshot does not match pinned checkpoint commitment";
    // The snapshot carries its own checkpoint, which must equal the pinned one; a matching hash
    // alone would not show that.
    if (roster->checkpoint != *stored) return fail(kMismatch);
    // The hash is computed from a fresh encoding of the parsed roster and not from the stored
    // text. The comparison thus covers the values that are actually returned.
    auto encoded = encode_roster_snapshot(*roster);
    if (!encoded) return fail(kMismatch);
    if (!std::equal(encoded->hash.begin(), encoded->hash.end(), commitment->begin(), commitment->end()))
        return fail(kMismatch);
    return std::optional<VerifiedRoster>(std::move(*roster));
}

}  // namespace trust_store
}  // namespace quoralin::multi_device
