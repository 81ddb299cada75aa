#pragma once
// The send road and group delivery: outbox payloads, delivery rosters, group envelopes, blobs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/records/e2ee.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

// One per-device ciphertext of an outgoing event.
struct V2EventEnvelope {
    Uuid recipient_device_id;
    std::string ciphertext;  // the OlmEnvelope text for that device
    bool operator==(const V2EventEnvelope&) const = default;
};

// The trust head of one recipient account.
struct V2EventRoster {
    Uuid account_id;
    std::uint64_t sequence = 0;
    std::string head_hash;  // carried exactly as the roster gave it
    std::uint64_t revocation_epoch = 0;
    bool operator==(const V2EventRoster&) const = default;
};

// Payload of an outbox row of event kind "m.olm.v2.outbox".
struct V2OutboxPayload {
    std::vector<V2EventRoster> rosters;
    std::vector<V2EventEnvelope> envelopes;
    bool operator==(const V2OutboxPayload&) const = default;
};

// Answer of POST /v2/events.
struct SendV2EventResponse {
    std::uint64_t server_sequence = 0;
    std::uint64_t event_order = 0;
    bool duplicate = false;
    std::vector<V2EventRoster> rosters;
    bool operator==(const SendV2EventResponse&) const = default;
};

// Body of POST /v2/events as the server reads it. Fields in the key order of the generic body
// below; nested records are written in their own declared order.
struct SendV2EventRequest {
    Uuid client_event_id;
    Uuid conversation_id;
    std::vector<V2EventEnvelope> envelopes;
    std::string event_kind;
    std::vector<V2EventRoster> rosters;
    bool operator==(const SendV2EventRequest&) const = default;
};

// Body of POST /v2/events as a generic value (keys sorted when written): "client_event_id",
// "conversation_id", "envelopes", "event_kind" ("message.olm.v1"), "rosters".
Value send_v2_event_body(const Uuid& client_event_id, const Uuid& conversation_id, const V2OutboxPayload& payload);
Value to_value(const V2EventRoster& roster);
Value to_value(const V2EventEnvelope& envelope);

struct DeliveryBoundary {
    std::uint64_t sequence = 0;
    std::string head_hash;  // any text here; the roster fetch wants 32 bytes of base64url
    std::uint64_t revocation_epoch = 0;
    bool operator==(const DeliveryBoundary&) const = default;
};

struct DeliveryDevice {
    Uuid device_id;
    std::string key_bundle;  // unpadded base64url of the 114-byte bundle; never a byte array
    // The device's own signed bundle as it published it; absent from servers that do not relay it.
    std::optional<DeviceKeyBundle> device_key_bundle;
    bool operator==(const DeliveryDevice&) const = default;
};

struct DeliveryAccount {
    Uuid account_id;
    DeliveryBoundary boundary;
    std::vector<DeliveryDevice> devices;
    bool operator==(const DeliveryAccount&) const = default;
};

// Answer of GET /v2/conversations/{id}/delivery-roster.
struct DeliveryRoster {
    Uuid conversation_id;
    std::vector<DeliveryAccount> accounts;
    bool operator==(const DeliveryRoster&) const = default;
};

struct GroupOlmEntry {
    Uuid recipient_device_id;
    Bytes ciphertext;  // an array of byte values; a string is refused
    bool operator==(const GroupOlmEntry&) const = default;
};

// The decoded ciphertext of a "message.olm.group.v1" event.
struct GroupOlmEnvelope {
    std::uint8_t version = 0;
    Uuid conversation_id;
    Uuid client_event_id;
    std::vector<GroupOlmEntry> entries;
    bool operator==(const GroupOlmEnvelope&) const = default;
};

// Body of POST /v1/blobs.
struct UploadBlobRequest {
    Uuid conversation_id;
    std::string ciphertext;  // padded standard base64
    static UploadBlobRequest of(const Uuid& conversation_id, std::span<const std::uint8_t> ciphertext) {
        return {conversation_id, base64_encode_padded(ciphertext)};
    }
    bool operator==(const UploadBlobRequest&) const = default;
};

// Answer of POST /v1/blobs.
struct UploadBlobResponse {
    Uuid blob_id;
    std::uint64_t ciphertext_size = 0;
    bool operator==(const UploadBlobResponse&) const = default;
};

// Body of PUT /v1/devices/{id}/keys: the DeviceKeyBundle JSON text, one number per byte.
struct PublishKeyBundleRequest {
    Bytes key_bundle;
    bool operator==(const PublishKeyBundleRequest&) const = default;
};

}  // namespace quoralin::records
