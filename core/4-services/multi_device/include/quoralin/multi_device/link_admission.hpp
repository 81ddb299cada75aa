#pragma once
// Linking after the eight words: the issuer's approval and its half of the key set-up, the
// target's claim, key set-up and consume, and the revocation of a device. Blocking flows an
// operation thread runs; time and waiting come in through LinkClock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quoralin/crypto/secure.hpp"
#include "quoralin/multi_device/link_flows.hpp"
#include "quoralin/multi_device/trust_sync.hpp"
#include "quoralin/records/device_link.hpp"
#include "quoralin/records/session.hpp"

namespace quoralin::multi_device {

// What an approval has already done, so a repeated attempt sends the same approval with the
// same idempotency key, answers no second presence challenge and asks for no second credential.
struct ApprovalRetryState {
    std::optional<records::BootstrapCredential> credential;
    std::optional<Bytes> key_setup_frame;  // the first link message as it was first encrypted
    SignedTransition admit;
    device_trust::Uuid idempotency_key{};
    device_trust::Signature64 issuer_approval{};
    device_trust::Uuid challenge_id{};
    device_trust::Signature64 presence_signature{};
};

// The compact body of POST /v2/device-links/{id}/approve, members in their fixed order.
std::string serialize_approve_request(const ApprovalRetryState& retry);

struct IssuerApprovalInput {
    client_core::store::ClientStore store;
    std::string origin;
    std::string access_token;
    device_trust::Uuid device_id{};
    crypto::PickleKey state_key;
    PendingDeviceLink pending;
    std::shared_ptr<HttpTransport> transport;
    LinkClock clock = system_link_clock();
};

// Updates `session` (its transport nonces) and `retry` in place, also on failure, so the caller
// can keep both for the next attempt.
Status run_issuer_approval(const IssuerApprovalInput& input, LinkNoiseSession& session,
                           std::optional<ApprovalRetryState>& retry);

struct TargetConfirmInput {
    client_core::store::ClientStore store;
    crypto::PickleKey state_key;
    PendingTargetLink link;
    TransportFactory transports;
    LinkClock clock = system_link_clock();
    // Keeps the new session; called before the local account is written.
    std::function<Status(const records::StoredSession&)> save_session;
    std::string platform = std::string(device_platform());
};

struct JoinedDevice {
    std::string display_name;
    device_trust::Uuid account_id{};
    device_trust::Uuid device_id{};
    records::StoredSession session;
};

Result<JoinedDevice> run_target_confirm(TargetConfirmInput input);

// Fixed texts the target shows.
inline constexpr std::string_view kTargetIdentityUnavailable = "Идентификатор целевого устройства недоступен";
inline constexpr std::string_view kCredentialExpired = "Bootstrap credential истёк";
inline constexpr std::string_view kBadCredential = "Некорректный bootstrap credential";
inline constexpr std::string_view kIssuerProofMismatch = "Не совпало доказательство key setup эмитента";
inline constexpr std::string_view kBadKeySetupChallenge = "Некорректный key-setup challenge";
inline constexpr std::string_view kKeySetupConfirmMismatch = "Не совпало подтверждение key setup";
inline constexpr std::string_view kAdmitMismatch = "ADMIT не соответствует аутентифицированному каналу";

struct DeactivateInput {
    client_core::store::ClientStore store;
    std::string origin;
    std::string access_token;
    device_trust::Uuid device_id{};
    crypto::PickleKey state_key;
    device_trust::Uuid revoked_device_id{};
    std::shared_ptr<HttpTransport> transport;
    LinkClock clock = system_link_clock();
};

// Signs and posts the revocation, then refreshes the verified chain; the refresh's result.
Result<TrustRefreshResult> run_deactivate_device(const DeactivateInput& input);

}  // namespace quoralin::multi_device
