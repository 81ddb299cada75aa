#pragma once
// The three transitions this device signs, the genesis registration and the account trust
// refresh: the only writer of the trust store.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "quoralin/multi_device/session.hpp"
#include "quoralin/common/result.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/device_trust/link_records.hpp"
#include "quoralin/device_trust/transition.hpp"

namespace quoralin::multi_device {

using device_trust::DeliveryKeyBundle;
using device_trust::SignedTransition;

// Signs with this device's Ed25519 identity key.
using TransitionSigner = std::function<device_trust::Signature64(device_trust::ByteView message)>;

// `local` carries this device's id, Ed25519 and Curve25519 identity keys; its fallback key is unused.
Result<SignedTransition> build_local_genesis(const Uuid& account_id, const DeliveryKeyBundle& local,
                                             std::uint64_t created_at_ms, const TransitionSigner& sign);
Result<SignedTransition> build_admit_transition(const VerifiedRoster& roster, const Uuid& actor_device_id,
                                                const DeliveryKeyBundle& target, const Hash32& transcript_hash,
                                                std::uint64_t created_at_ms, const TransitionSigner& sign);
Result<SignedTransition> build_revocation_transition(const VerifiedRoster& roster, const Uuid& actor_device_id,
                                                     const Uuid& target_device_id, std::uint8_t reason,
                                                     std::uint64_t created_at_ms, const TransitionSigner& sign);

// The compact body of the genesis registration, keys in their fixed order.
Result<std::string> write_trust_genesis_request(const SignedTransition& genesis, std::string_view name,
                                                std::string_view platform);
// Registers the genesis with the server; stores nothing.
Status create_trust_genesis(const MultiDeviceSession& session, const SignedTransition& genesis, std::string_view name,
                            std::string_view platform);

struct TrustRefreshResult {
    std::vector<AccountDevice> devices;  // current first, then by state; server order within a state
    VerifiedRoster roster;
};

// Fetches the chain after the pin and the device list, verifies both against what this device
// already trusts, and stores the result.
Result<TrustRefreshResult> refresh_trust_chain(const MultiDeviceSession& session);

// The device_trust_state word for a failed refresh, from its kind: "fork", "rollback" or "offline".
std::string_view trust_state_for_error(const Error& error);

}  // namespace quoralin::multi_device
