/*
 * Pins the first key bundle seen for a peer device and keeps it when other keys turn up later.
 * direct_peer_pin asks the store which device the conversation's peer uses, finds it in the
 * verified roster and returns its bundle once verified_device_bundle accepts it. apply_peer_pin
 * then records that result in the crypto state through pin_peer, so the lookup and the checks need
 * no loaded state.
 */
#include "quoralin/crypto/peer_pins.hpp"

#include <algorithm>

#include "quoralin/store/conversations.hpp"

namespace quoralin::crypto {

namespace store = client_core::store;

// try_emplace leaves an existing entry alone, so a conflict is only reported and the state still
// holds the earlier bundle.
PinOutcome pin_peer(DeviceCryptoState& state, const DeviceKeyBundle& bundle) {
    auto [at, added] = state.peer_pins.try_emplace(bundle.device_id, bundle);
    if (added) return PinOutcome::added;
    return at->second == bundle ? PinOutcome::unchanged : PinOutcome::conflict;
}

// The device carries its keys twice, as a signed bundle and as the delivery encoding. The signed
// one is returned only after its signature check and after both name the same device and identity
// keys.
Result<crypto::DeviceKeyBundle> verified_device_bundle(const DeliveryDevice& device) {
    if (!device.device_key_bundle) return fail("roster device carries no signed key bundle");
    const auto& bundle = *device.device_key_bundle;
    if (auto s = crypto::verify_device_key_bundle(bundle, device.device_id); !s) return fail(std::move(s.error()));
    auto bytes = records::base64url_decode(device.key_bundle);
    if (!bytes) return fail(std::move(bytes.error()).context("decode verified delivery key bundle"));
    auto delivery = decode_delivery_bundle(*bytes);
    if (!delivery) return fail(std::move(delivery.error()));
    // Checked above, so both parse.
    auto ed = crypto::parse_ed25519_key(bundle.ed25519);
    auto curve = crypto::parse_curve25519_key(bundle.curve25519);
    if (!ed || !curve || delivery->device_id != device.device_id || delivery->ed25519 != *ed ||
        delivery->curve25519 != *curve)
        return fail("signed key bundle differs from the delivery key bundle");
    return bundle;
}

std::optional<crypto::DeviceKeyBundle> direct_peer_pin(const CryptoClient& client, const crypto::Uuid& conversation_id,
                                                       const VerifiedDeliveryRoster& roster) {
    // The outer result fails on a store error, which is logged; an empty inner value means no peer
    // device is known.
    auto peer = store::conversation_peer_device(client.store, conversation_id);
    if (!peer) {
        store::store_log("peer pin: read the peer device: " + peer.error().full());
        return std::nullopt;
    }
    if (!*peer) return std::nullopt;
    auto device = std::find_if(roster.devices.begin(), roster.devices.end(),
                               [&](const DeliveryDevice& d) { return d.device_id == **peer; });
    if (device == roster.devices.end()) return std::nullopt;
    auto bundle = verified_device_bundle(*device);
    if (!bundle) {
        store::store_log("peer pin: " + device->device_id.to_string() + " not pinned: " + bundle.error().full());
        return std::nullopt;
    }
    return std::move(*bundle);
}

void apply_peer_pin(crypto::DeviceCryptoState& state, const std::optional<crypto::DeviceKeyBundle>& pin) {
    if (!pin) return;
    if (crypto::pin_peer(state, *pin) == crypto::PinOutcome::conflict)
        store::store_log("peer pin: " + pin->device_id.to_string() +
                         " offers other keys than its pin; the pinned keys stay");
}

}  // namespace quoralin::crypto
