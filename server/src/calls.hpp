#pragma once
// Calls: the STUN and TURN servers a device is told about, with TURN credentials derived from
// the relay server's shared secret, and the checks on a call-signalling envelope before the
// WebSocket relay passes it on.
#include <cstdint>
#include <string>
#include <string_view>

#include <quoralin/records/calls.hpp>

#include "context.hpp"

namespace quoralin::server {

// Largest text frame a device may send on its WebSocket: a sealed signal of the largest size
// with its envelope fits with room to spare.
inline constexpr std::size_t kMaxClientFrame = 64 * 1024;

// Standard base64 of HMAC-SHA1(secret, username), as TURN servers check REST credentials.
std::string turn_credential(std::string_view secret, std::string_view username);

// One entry for the STUN URLs, one for the TURN URLs with credentials valid for ttl_s; an
// entry is left out when it has no URLs (TURN also without a secret).
records::IceConfigResponse ice_config_for(const IceSettings& settings, const Uuid& device, std::int64_t now_unix_s);

struct RelayOutcome {
    Uuid target{};
    std::string text;     // the envelope to deliver, its sender set to the authenticated device
    std::string refusal;  // non-empty: not relayed, and why
};

// Checks one text frame from `sender`: an envelope of type "webrtc" in a conversation whose
// members include the sender's account and the target device's account.
RelayOutcome relay_call_envelope(Context& ctx, const Principal& sender, std::string_view text);

// The frame the sender gets back for an envelope that was not relayed.
std::string relay_refusal_frame(std::string_view reason);

}  // namespace quoralin::server
