#pragma once
// The two halves of linking up to the eight words, as blocking flows an operation thread
// runs: the issuer registers a link and answers the handshake, the target turns a typed
// code into its identity and the handshake. Time and waiting come in through LinkClock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quoralin/crypto/secure.hpp"
#include "quoralin/multi_device/link_code.hpp"
#include "quoralin/multi_device/link_session.hpp"
#include "quoralin/multi_device/relay.hpp"
#include "quoralin/multi_device/session.hpp"

namespace quoralin::multi_device {

struct LinkClock {
    std::function<std::int64_t()> now_ms;                  // Unix milliseconds, 0 before 1970
    std::function<void(std::chrono::milliseconds)> sleep;
};
LinkClock system_link_clock();

inline constexpr std::chrono::milliseconds kRelayPollInterval{250};
inline constexpr std::uint32_t kLinkLifetimeSeconds = 120;

// The platform this build names itself as in the trust genesis and the claim.
std::string_view device_platform();

struct PendingDeviceLink {
    std::string code;
    device_trust::Uuid link_id{};
    device_trust::Key32 capability{};
    std::int64_t expires_at_ms = 0;
};

struct IssuerLinkInput {
    client_core::store::ClientStore store;
    std::string origin;
    std::string access_token;
    device_trust::Uuid device_id{};
    crypto::PickleKey state_key;
    std::string name;      // sent only when the account has no chain yet
    std::string platform;
    std::shared_ptr<HttpTransport> transport;
    LinkClock clock = system_link_clock();
    // Called once the link exists; false when nobody is there to show the code.
    std::function<bool(const PendingDeviceLink&)> on_pending;
    NoiseKeyOverride noise_keys;
};

struct IssuerLinkResult {
    PendingDeviceLink pending;
    LinkNoiseSession session;
};

Result<IssuerLinkResult> run_issuer_begin_link(const IssuerLinkInput& input);

// The compact body of POST /v2/device-links, members in their fixed order.
struct CreateDeviceLinkRequest {
    device_trust::Uuid idempotency_key{};
    device_trust::Uuid link_id{};
    Hash32 capability_hash{};
    Hash32 origin_hash{};
    std::uint64_t expected_sequence = 0;
    Hash32 expected_head_hash{};
    std::uint64_t expected_revocation_epoch = 0;
    std::uint32_t expires_in_seconds = kLinkLifetimeSeconds;
    device_trust::Uuid challenge_id{};
    device_trust::Signature64 presence_signature{};
};
std::string serialize(const CreateDeviceLinkRequest& request);

struct TargetConnectInput {
    client_core::store::ClientStore store;
    ManualLinkCode code;
    std::string display_name;
    crypto::PickleKey state_key;
    TransportFactory transports;
    LinkClock clock = system_link_clock();
    NoiseKeyOverride noise_keys;
};

struct PendingTargetLink {
    ManualLinkCode code;
    LinkNoiseSession session;
    std::string display_name;
    DeliveryKeyBundle target_bundle;
};

// Fixed texts the target shows.
inline constexpr std::string_view kAccountAlreadyActivated = "На этом устройстве уже активирован аккаунт";
inline constexpr std::string_view kLinkCodeExpired = "Код подключения истёк";
inline constexpr std::string_view kLinkProtocolExpired = "Протокол подключения истёк";

Result<PendingTargetLink> run_target_connect(const TargetConnectInput& input);

// The payload of the issuer's frame `wanted` after `after_sequence`, polling until the relay expires.
Result<Bytes> wait_for_link_protocol(const ManualLinkCode& code, std::uint16_t after_sequence,
                                     std::uint16_t wanted_sequence, const TransportFactory& transports,
                                     const LinkClock& clock);

}  // namespace quoralin::multi_device
