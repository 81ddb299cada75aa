/*
 * Declares the JSON records and the calls that produce and consume them. A sender gets text for
 * one recipient from an encrypt function; a receiver passes such text with the conversation and
 * event it belongs to and gets the content back. Encrypting and decrypting take the crypto state
 * by mutable reference, because an Olm session moves on with the messages it handles.
 */
#pragma once
// One plaintext for one device: BoundContent (the plaintext bound to its conversation, event and
// both devices) encrypted with the pairwise Olm session into an OlmEnvelope.
#include <cstdint>
#include <string>
#include <string_view>

#include "quoralin/crypto/identity.hpp"

namespace quoralin::crypto {

struct OlmMessage {
    std::uint64_t type = 0;  // 0 pre-key, 1 normal
    std::string body;        // standard base64
};

// The ids and keys here stay readable beside the ciphertext; only the body of olm_message is
// encrypted.
struct OlmEnvelope {
    std::uint8_t version = 1;
    Uuid sender_device_id;
    std::string sender_curve25519;
    Uuid recipient_device_id;
    std::string recipient_curve25519;
    OlmMessage olm_message;
};

// Carries the device ids a second time, inside the encryption, where they can be compared with
// those of the envelope.
struct BoundContent {
    std::uint8_t version = 1;
    Uuid conversation_id;
    Uuid sender_device_id;
    Uuid recipient_device_id;
    Uuid client_event_id;
    std::string content_kind;
    Bytes body;
};

Result<std::string> write_olm_envelope(const OlmEnvelope& envelope);
Result<OlmEnvelope> read_olm_envelope(std::string_view json);
Result<std::string> write_bound_content(const BoundContent& content);
Result<BoundContent> read_bound_content(std::string_view json);

Result<SecretBuffer> decrypt_olm_message(DeviceCryptoState& state, const Uuid& peer_device_id,
                                         std::string_view peer_curve25519, const OlmMessage& message);
Result<BoundContent> decrypt_trusted_envelope(DeviceCryptoState& state, const DeliveryKeyBundle& sender,
                                              std::string_view envelope_json, const Uuid& conversation_id,
                                              const Uuid& client_event_id);

}  // namespace quoralin::crypto

namespace quoralin::client_core {

using crypto::DeliveryKeyBundle;
using crypto::DeviceCryptoState;
using crypto::Uuid;

// The session ratchet advances here, so the state has to be saved afterwards; a later run would
// otherwise continue from an old position.
Result<std::string> encrypt_for_trusted_device(DeviceCryptoState& state, const DeliveryKeyBundle& recipient,
                                               const Uuid& conversation_id, const Uuid& client_event_id,
                                               std::string_view content_kind, crypto::Bytes body);
Result<std::string> encrypt_for_roster_device(DeviceCryptoState& state, const DeliveryKeyBundle& recipient,
                                              const Uuid& conversation_id, const Uuid& client_event_id,
                                              std::string content_kind, crypto::Bytes body);

}  // namespace quoralin::client_core
