#pragma once
// The device-link channel: Noise XX between the new device (initiator, the target) and a
// trusted one (responder, the issuer), bound to one link by the prologue and the two hellos,
// then transport encryption of the link messages. Also the check every relay answer passes
// before any frame in it is used.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quoralin/noise/noise.hpp"
#include "quoralin/multi_device/link_code.hpp"
#include "quoralin/records/device_link.hpp"
#include "quoralin/common/result.hpp"
#include "quoralin/device_trust/link_records.hpp"
#include "quoralin/multi_device/trust_names.hpp"

namespace quoralin::multi_device {

using device_trust::Bytes;
using device_trust::ByteView;
using device_trust::DeliveryKeyBundle;
using device_trust::Hash32;

inline constexpr std::size_t kMaxRelayFrame = 65536;
inline constexpr std::int64_t kMaxExpiryAheadMs = 121000;

// Fixed Noise keys for tests; production draws both from the system's random source.
struct NoiseKeyOverride {
    std::optional<noise::Key32> static_private;
    std::optional<noise::Key32> ephemeral_private;
};

struct IssuerNoiseHandshake {
    noise::HandshakeState state;
    device_trust::Uuid account_id{};
    device_trust::Uuid link_id{};
    Hash32 capability_hash{};
    Hash32 origin_hash{};
    device_trust::Uuid issuer_device_id{};
    Hash32 issuer_bundle_hash{};
    TrustCheckpoint checkpoint;
    std::int64_t expires_at_ms = 0;
};

struct TargetNoiseHandshake {
    ManualLinkCode code;
    noise::HandshakeState state;
    Hash32 bundle_hash{};
    Bytes message1;
};

// One side's channel after the handshake. The transcript holds the thirteen agreed values
// (on the issuer also the target's device id and bundle hash as its hello gave them).
struct LinkNoiseSession {
    noise::TransportPair transport;
    std::string sas;
    device_trust::LinkTranscript transcript;
};

struct TargetHandshakeResult {
    Bytes message3;
    LinkNoiseSession session;
};

Hash32 link_capability_hash(const ManualLinkCode& link);

Result<IssuerNoiseHandshake> issuer_noise_start(const ManualLinkCode& link, const DeliveryKeyBundle& own_bundle,
                                                const TrustCheckpoint& checkpoint, std::int64_t expires_at_ms,
                                                const NoiseKeyOverride& keys = {});
// Message 2, carrying the issuer hello.
Result<Bytes> issuer_read_message1(IssuerNoiseHandshake& handshake, ByteView message1);
// Spends the handshake whether it succeeds or not.
Result<LinkNoiseSession> issuer_read_message3(IssuerNoiseHandshake&& handshake, ByteView message3);

Result<TargetNoiseHandshake> target_noise_start(ManualLinkCode code, const DeliveryKeyBundle& own_bundle,
                                                const Hash32& expected_capability_hash,
                                                const Hash32& expected_origin_hash, const NoiseKeyOverride& keys = {});
// Spends the handshake whether it succeeds or not.
Result<TargetHandshakeResult> target_read_message2(TargetNoiseHandshake&& handshake, ByteView message2,
                                                   const device_trust::Uuid& own_device_id, std::int64_t now_ms);

// 1..=65519 bytes of plaintext; 17..=65535 bytes of ciphertext.
Result<Bytes> noise_transport_encrypt(noise::TransportPair& transport, ByteView plaintext);
Result<Bytes> noise_transport_decrypt(noise::TransportPair& transport, ByteView ciphertext);

struct CheckedRelay {
    std::vector<std::pair<std::uint16_t, Bytes>> frames;  // the peer's, in order
    std::int64_t expires_at_ms = 0;
};

// All or nothing: one bad frame refuses the whole answer.
Result<CheckedRelay> check_relay_response(records::NoiseRelayResponse response, bool peer_is_issuer,
                                          std::uint16_t after_sequence, const Hash32& expected_capability_hash,
                                          const Hash32& expected_origin_hash, std::int64_t now_ms);

}  // namespace quoralin::multi_device
