#pragma once
// End-to-end records: the device key bundle, the Olm envelope with its bound plaintext, and the
// encrypted crypto snapshot the device keeps of its own state.
#include <cstdint>
#include <string>
#include <vector>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

// The signed part of a device key bundle; its compact text is what the signature covers.
struct UnsignedDeviceKeyBundle {
    std::uint8_t version = 1;
    Uuid device_id;
    std::string curve25519;    // key texts: standard base64, as they stand (not checked here)
    std::string ed25519;
    std::string fallback_key;
    bool operator==(const UnsignedDeviceKeyBundle&) const = default;
};

struct DeviceKeyBundle {
    std::uint8_t version = 1;
    Uuid device_id;
    std::string curve25519;
    std::string ed25519;
    std::string fallback_key;
    std::string signature;
    bool operator==(const DeviceKeyBundle&) const = default;
};

// The Olm message in its usual JSON form; the reader checks neither the type nor the body.
struct OlmMessage {
    std::uint64_t type = 0;  // 0 pre-key, 1 normal
    std::string body;        // standard base64
    bool operator==(const OlmMessage&) const = default;
};

struct OlmEnvelope {
    std::uint8_t version = 1;
    Uuid sender_device_id;
    std::string sender_curve25519;
    Uuid recipient_device_id;
    std::string recipient_curve25519;
    OlmMessage olm_message;
    bool operator==(const OlmEnvelope&) const = default;
};

// The Olm plaintext: the body bound to its conversation, event and both devices.
struct BoundContent {
    std::uint8_t version = 1;
    Uuid conversation_id;
    Uuid sender_device_id;
    Uuid recipient_device_id;
    Uuid client_event_id;
    std::string content_kind;
    Bytes body;  // an array of byte values
    bool operator==(const BoundContent&) const = default;
};

struct EncryptedSession {
    Uuid peer_device_id;
    std::string pickle;
    bool operator==(const EncryptedSession&) const = default;
};

struct EncryptedSnapshot {
    std::uint8_t version = 1;
    Uuid device_id;
    DeviceKeyBundle public_bundle;
    std::string account_pickle;
    std::vector<EncryptedSession> sessions;
    std::vector<DeviceKeyBundle> peer_pins;
    bool operator==(const EncryptedSnapshot&) const = default;
};

}  // namespace quoralin::records
