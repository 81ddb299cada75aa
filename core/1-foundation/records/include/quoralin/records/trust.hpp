#pragma once
// Account devices and the account trust chain as the server reports them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/records/json.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

// Read from "active", "incomplete", "pending_key_setup" (= incomplete), "security_blocked",
// "revoked"; written as one of the four own names.
enum class AccountDeviceState : std::uint8_t { active, incomplete, security_blocked, revoked };
std::string_view to_string(AccountDeviceState state);
// The same five names, exact and case-sensitive; nullopt for anything else.
std::optional<AccountDeviceState> account_device_state_from(std::string_view name);

// Times are signed milliseconds since the epoch, read from an integer or a strict RFC 3339 text.
struct AccountDevice {
    Uuid device_id;
    std::string name;
    std::string platform;
    AccountDeviceState state = AccountDeviceState::active;
    std::int64_t added_at_ms = 0;                  // also read from "created_at"
    std::optional<std::int64_t> last_seen_at_ms;   // also read from "last_seen_at"; absent or null: none
    bool current = false;                          // absent: false
    bool operator==(const AccountDevice&) const = default;
};

struct TrustSummary {
    std::uint64_t sequence = 0;
    std::string head_hash;  // unpadded base64url, not checked here
    std::uint64_t revocation_epoch = 0;
    bool operator==(const TrustSummary&) const = default;
};

// Answer of GET /v2/account/devices.
struct DevicesResponse {
    Uuid account_id;
    Uuid current_device_id;
    TrustSummary trust;
    std::vector<AccountDevice> devices;
    bool operator==(const DevicesResponse&) const = default;
};

struct TrustTransitionWire {
    std::string signed_bytes;  // unpadded base64url of the 279-byte transition
    std::string signature;     // unpadded base64url of its 64-byte signature
    bool operator==(const TrustTransitionWire&) const = default;
};

// Answer of GET /v2/account/trust.
struct TrustResponse {
    Uuid account_id;
    std::uint64_t sequence = 0;
    std::string head_hash;
    std::uint64_t revocation_epoch = 0;
    std::vector<TrustTransitionWire> transitions;
    bool operator==(const TrustResponse&) const = default;
};

// Answer of POST /v2/account/trust/genesis; its errors call it "struct Response".
struct TrustGenesisResponse {
    Uuid account_id;
    TrustSummary trust;
    bool operator==(const TrustGenesisResponse&) const = default;
};

// Body of POST /v2/account/trust/genesis. The idempotency key is the genesis nonce as a UUID;
// the transition and its signature are unpadded base64url, not checked here.
struct TrustGenesisRequest {
    Uuid idempotency_key;
    std::string transition_body;
    std::string transition_signature;
    std::string name;
    std::string platform;
    bool operator==(const TrustGenesisRequest&) const = default;
};

// Also read out of a parsed value: the "boundary" of the device-revocation answer.
struct RevocationBoundary {
    std::uint64_t sequence = 0;
    std::string head_hash;
    std::uint64_t revocation_epoch = 0;
    std::optional<std::string> committed_at;  // kept as sent; absent or null: none
    bool operator==(const RevocationBoundary&) const = default;
};

// The "boundary" of a device-revocation answer: "device revocation response omitted boundary"
// when the answer is no object or has no such key; otherwise the boundary's own reading error.
Result<RevocationBoundary> revocation_boundary_of(const Value& answer);

}  // namespace quoralin::records
