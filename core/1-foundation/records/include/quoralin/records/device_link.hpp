#pragma once
// Device linking and user presence as the server reports them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/records/json.hpp>
#include <quoralin/records/trust.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

enum class DeviceLinkStatus { pending, claimed, approved, key_setup, consumed, cancelled, expired };
std::string_view to_string(DeviceLinkStatus status);

// Answer of POST /v2/device-links; its errors call it "struct Response".
struct CreateDeviceLinkResponse {
    Uuid link_id;
    DeviceLinkStatus state = DeviceLinkStatus::pending;
    std::string expires_at;  // RFC 3339 text, parsed by the caller; a number is refused
    TrustSummary trust;
    bool operator==(const CreateDeviceLinkResponse&) const = default;
};

// Answer of GET /v2/device-links/{id}.
struct DeviceLinkSummary {
    Uuid link_id;
    DeviceLinkStatus state = DeviceLinkStatus::pending;
    std::int64_t expires_at_ms = 0;  // also read from "expires_at"; integer or strict RFC 3339
    std::string target_name;         // absent: empty; null refused
    std::string target_platform;
    std::string sas;
    std::optional<Uuid> target_device_id;  // absent or null: none
    std::optional<std::string> target_bundle;
    std::optional<std::string> transcript_hash;
    std::optional<std::string> target_pop;
    bool operator==(const DeviceLinkSummary&) const = default;
};

// One handshake frame on the relay; also the body of POST /v2/device-links/{id}/noise.
struct NoiseRelayFrame {
    std::string sender_role;  // "issuer" or "target", not checked here
    std::uint16_t frame_sequence = 0;
    std::string frame;  // unpadded base64url
    bool operator==(const NoiseRelayFrame&) const = default;
};

struct NoiseRelayResponse {
    std::uint16_t protocol_version = 0;
    std::string capability_hash;
    std::string origin_hash;
    std::string expires_at;
    std::vector<NoiseRelayFrame> peer_frames;
    bool operator==(const NoiseRelayResponse&) const = default;
};

// Answer of POST /v2/account/presence-challenge; its errors call it "struct Response".
struct PresenceChallengeResponse {
    Uuid challenge_id;
    std::string message;
    std::string issued_at;
    std::string expires_at;
    bool operator==(const PresenceChallengeResponse&) const = default;
};

// Answer of approving a device link.
struct BootstrapCredential {
    std::string bootstrap_credential;
    std::string expires_at;
    bool operator==(const BootstrapCredential&) const = default;
};

// Answer of GET /v2/device-links/{id}/pending-admit.
struct PendingAdmit {
    std::string transition_body;
    std::string transition_signature;
    bool operator==(const PendingAdmit&) const = default;
};

}  // namespace quoralin::records
