#pragma once
// One plaintext for one device: BoundContent (the plaintext bound to its conversation, event and
// both devices) encrypted with the pairwise Olm session into an OlmEnvelope.
#include <cstdint>
#include <string>
#include <string_view>

#include "quoralin/crypto/identity.hpp"

namespace quoralin::crypto {

using records::BoundContent;
using records::OlmEnvelope;
using records::OlmMessage;

// An OlmEnvelope whose message is of type 0 or 1 with a body that can be an Olm message; the
// body comes back unpadded, as libolm reads it.
Result<OlmEnvelope> read_olm_envelope(std::string_view json);

Result<SecretBuffer> decrypt_olm_message(DeviceCryptoState& state, const Uuid& peer_device_id,
                                         std::string_view peer_curve25519, const OlmMessage& message);
Result<BoundContent> decrypt_trusted_envelope(DeviceCryptoState& state, const DeliveryKeyBundle& sender,
                                              std::string_view envelope_json, const Uuid& conversation_id,
                                              const Uuid& client_event_id);

Result<std::string> encrypt_for_trusted_device(DeviceCryptoState& state, const DeliveryKeyBundle& recipient,
                                               const Uuid& conversation_id, const Uuid& client_event_id,
                                               std::string_view content_kind, crypto::Bytes body);
Result<std::string> encrypt_for_roster_device(DeviceCryptoState& state, const DeliveryKeyBundle& recipient,
                                              const Uuid& conversation_id, const Uuid& client_event_id,
                                              std::string content_kind, crypto::Bytes body);

}  // namespace quoralin::crypto

namespace quoralin::client_core {

using crypto::DeliveryKeyBundle;
using crypto::DeviceCryptoState;
using crypto::Uuid;
using crypto::encrypt_for_trusted_device;

}  // namespace quoralin::client_core
