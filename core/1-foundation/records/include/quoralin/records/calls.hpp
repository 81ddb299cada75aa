#pragma once
// Call offers and controls, realtime signalling envelopes and the ICE configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/records/json.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

// Content of kind "call_offer"; also the key record for sealing signalling frames.
struct CallOfferContent {
    std::uint8_t version = 1;
    Uuid call_id;
    Uuid conversation_id;
    std::string key;  // 32 bytes, unpadded standard base64
    std::int64_t issued_at_ms = 0;
    std::int64_t expires_at_ms = 0;
    bool operator==(const CallOfferContent&) const = default;
};

enum class CallControlAction { answer, reject, hangup };
std::string_view to_string(CallControlAction action);  // "answer", "reject", "hangup"
// "call_answer", "call_reject", "call_hangup"
std::string content_kind_of(CallControlAction action);

// Content of kind "call_answer", "call_reject" or "call_hangup".
struct CallControlContent {
    std::uint8_t version = 1;
    Uuid call_id;
    Uuid conversation_id;
    CallControlAction action = CallControlAction::answer;
    bool operator==(const CallControlContent&) const = default;
};

// Tagged by "kind"; its one variant "opaque" carries the sealed frame.
struct RtcSignalPayload {
    std::string ciphertext;  // padded standard base64
    bool operator==(const RtcSignalPayload&) const = default;
};

// A realtime signalling text message. write() gives the client's form, which leaves out
// sender_device_id; write_relayed_signal() gives all seven keys as a relay sends them on.
struct RtcSignalEnvelope {
    std::string type = "webrtc";
    std::uint8_t version = 1;
    Uuid call_id;
    Uuid conversation_id;
    Uuid sender_device_id;  // required when read
    Uuid target_device_id;
    RtcSignalPayload payload;
    bool operator==(const RtcSignalEnvelope&) const = default;
};
Result<std::string> write_relayed_signal(const RtcSignalEnvelope& envelope);

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;    // absent or null: none
    std::optional<std::string> credential;
    bool operator==(const IceServer&) const = default;
};

// Answer of GET /v1/calls/ice-config.
struct IceConfigResponse {
    std::vector<IceServer> ice_servers;
    std::uint64_t ttl_seconds = 0;
    bool operator==(const IceConfigResponse&) const = default;
};

}  // namespace quoralin::records
