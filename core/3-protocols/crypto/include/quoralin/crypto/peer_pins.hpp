#pragma once
// Pins of peer identities. A direct conversation's peer is pinned from the signed bundle its
// verified delivery roster relays, the first time a message to or from it is encrypted or
// decrypted; the safety code is computed over the pinned key.
#include <optional>

#include "quoralin/crypto/client.hpp"
#include "quoralin/crypto/roster.hpp"

namespace quoralin::crypto {

enum class PinOutcome { added, unchanged, conflict };

// Adds the bundle under its device id when that device has no pin yet. A pin never changes: a
// different bundle for a pinned device is refused and left as it was.
PinOutcome pin_peer(DeviceCryptoState& state, const DeviceKeyBundle& bundle);

// The signed bundle of a roster device, when it passes the bundle check under the device's own
// id and names the same identity keys as the delivery bundle messages are encrypted to.
Result<crypto::DeviceKeyBundle> verified_device_bundle(const DeliveryDevice& device);

// The bundle to pin for the conversation's direct peer, read from the store: absent for a group,
// for a peer missing from the roster, and for a bundle that fails the checks (logged).
std::optional<crypto::DeviceKeyBundle> direct_peer_pin(const CryptoClient& client, const crypto::Uuid& conversation_id,
                                                       const VerifiedDeliveryRoster& roster);

// pin_peer, logging a refused different bundle.
void apply_peer_pin(crypto::DeviceCryptoState& state, const std::optional<crypto::DeviceKeyBundle>& pin);

}  // namespace quoralin::crypto

namespace quoralin::client_core {

using crypto::direct_peer_pin;

}  // namespace quoralin::client_core
