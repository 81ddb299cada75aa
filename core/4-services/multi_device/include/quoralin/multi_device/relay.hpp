#pragma once
// The device-link relay and the link calls beside it: frames each side posts and polls for,
// the link's status and cancellation, and the user-presence challenge. Nothing here retries
// or sleeps; the link flows decide whether to ask again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quoralin/multi_device/link_code.hpp"
#include "quoralin/multi_device/link_session.hpp"
#include "quoralin/multi_device/session.hpp"
#include "quoralin/records/device_link.hpp"

namespace quoralin::multi_device {

// The target has no session: each of its calls gets a fresh transport from here. The default
// is HTTPS with the multi-device session's limits, so a silent server cannot hold it forever.
using TransportFactory = std::function<Result<std::shared_ptr<HttpTransport>>()>;
TransportFactory https_transport_factory(TransportLimits limits = {});

inline constexpr std::uint16_t kMaxRelaySequence = 12;

// The relay refused a frame or a poll because the link's time ran out on the server: told by
// the error's kind (ErrorKind::expired), whatever its texts.
inline constexpr std::string_view kLinkExpiredOnServer = "device link expired";
bool link_expired_on_server(const Error& error);

// 1..=12 and 1..=65536 bytes, else "invalid outbound Noise relay frame" before any request.
Result<CheckedRelay> send_relay_frame(HttpTransport& transport, std::string_view origin,
                                      const device_trust::Uuid& link_id, std::string_view sender_role,
                                      std::uint16_t frame_sequence, ByteView frame,
                                      const device_trust::Key32* capability, const std::string* access_token,
                                      const Hash32& expected_capability_hash, const Hash32& expected_origin_hash,
                                      std::int64_t now_ms);
Result<CheckedRelay> send_issuer_relay_frame(const MultiDeviceSession& session, const device_trust::Uuid& link_id,
                                             ByteView frame, std::uint16_t frame_sequence,
                                             const Hash32& capability_hash, const Hash32& origin_hash,
                                             std::int64_t now_ms);
Result<CheckedRelay> send_target_relay_frame(const ManualLinkCode& code, ByteView frame, std::uint16_t frame_sequence,
                                             std::int64_t now_ms, const TransportFactory& transports);

Result<CheckedRelay> poll_issuer_relay(const MultiDeviceSession& session, const device_trust::Uuid& link_id,
                                       std::uint16_t after_sequence, const Hash32& capability_hash,
                                       const Hash32& origin_hash, std::int64_t now_ms);
Result<CheckedRelay> poll_target_relay(const ManualLinkCode& code, std::uint16_t after_sequence, std::int64_t now_ms,
                                       const TransportFactory& transports);

Result<records::DeviceLinkSummary> fetch_device_link(const MultiDeviceSession& session,
                                                     const device_trust::Uuid& link_id);
// Any 2xx is success; the body is not read.
Status cancel_device_link(const MultiDeviceSession& session, const device_trust::Uuid& link_id);

struct PresenceChallenge {
    device_trust::Uuid challenge_id{};
    Hash32 message{};
    std::int64_t expires_at_ms = 0;
};

Result<PresenceChallenge> create_presence_challenge(const MultiDeviceSession& session, std::int64_t now_ms);
Status check_presence_expiry(std::int64_t issued_at_ms, std::int64_t expires_at_ms, std::int64_t now_ms);

}  // namespace quoralin::multi_device
