#pragma once
// What the encrypting operations need to know of this account's own devices, filled from the
// trust store and the account trust refresh.
#include <functional>

#include "quoralin/crypto/client.hpp"
#include "quoralin/multi_device/session.hpp"
#include "quoralin/multi_device/trust_sync.hpp"

namespace quoralin::multi_device {

// The active devices of the pinned, verified roster (the stored snapshot, else the stored
// chain replayed). The chain binds the Ed25519 and Curve25519 identity keys only, so the
// fallback key of each entry is left zero. No pin yields an empty list.
Result<std::vector<client_core::VerifiedOwnDevice>> verified_own_devices(const client_core::store::ClientStore& store);

// `verified_devices` reads the trust store; `refresh` builds a session through `make_session`
// (one per call, as every operation owns its session) and runs the trust refresh.
client_core::OwnAccountTrust make_own_account_trust(client_core::store::ClientStore store,
                                                    const device_trust::Uuid& account_id,
                                                    std::function<Result<MultiDeviceSession>()> make_session);

}  // namespace quoralin::multi_device
