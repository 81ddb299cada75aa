#pragma once
// The device's durable memory of its account's trust chain: accepted transitions, the pinned
// checkpoint, the verified roster snapshot and the account's device list. Every write is one
// immediate transaction; updates that move the pin apply only while the stored checkpoint is
// still the one the caller verified against, so a lost race is an error, never an overwrite.
//
// The functions live in their own namespace: the store's plain row readers already carry the
// names load_trust_checkpoint and list_account_devices. Always call them qualified.
#include <optional>
#include <span>
#include <vector>

#include "quoralin/common/result.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/store/client_store.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/device_trust/transition.hpp"

namespace quoralin::multi_device::trust_store {

using client_core::store::ClientStore;
using device_trust::SignedTransition;

// Current device first, then active, incomplete, security_blocked, anything else; newest first.
Result<std::vector<AccountDevice>> list_account_devices(const ClientStore& store);
Result<std::optional<TrustCheckpoint>> load_trust_checkpoint(const ClientStore& store);
// The stored chain replayed from genesis against the stored pin; it must end exactly at the pin.
Result<std::optional<VerifiedRoster>> load_verified_trust_chain(const ClientStore& store);
// The stored snapshot, checked against its commitment and against `expected`; none when the pin
// has no snapshot yet.
Result<std::optional<VerifiedRoster>> load_verified_roster(const ClientStore& store, const TrustCheckpoint& expected);

// A chain verified from its genesis: transitions, pin, snapshot and devices are all rewritten.
Status replace_trust_state(const ClientStore& store, const VerifiedRoster& roster,
                           std::span<const AccountDevice> devices, std::span<const SignedTransition> transitions);
// A suffix verified against `pinned`; fails with "pinned trust checkpoint changed while refreshing
// the roster" when another writer moved the pin first.
Status append_trust_state(const ClientStore& store, const TrustCheckpoint& pinned, const VerifiedRoster& roster,
                          std::span<const AccountDevice> devices, std::span<const SignedTransition> new_transitions);
// Stores the snapshot of a roster rebuilt from the stored chain, guarded by the roster's checkpoint.
Status commit_roster_snapshot(const ClientStore& store, const VerifiedRoster& roster);

// Row readers, exposed for the callers that read rows themselves.
Result<SignedTransition> decode_stored_transition(const client_core::store::TrustTransitionRow& row);
Result<AccountDevice> read_account_device_row(const client_core::store::AccountDeviceRow& row);

}  // namespace quoralin::multi_device::trust_store
