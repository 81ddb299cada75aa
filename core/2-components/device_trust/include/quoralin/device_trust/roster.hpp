#pragma once
// The verified roster: the account's devices as this device's replay of the trust chain defines them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "quoralin/records/trust.hpp"
#include "quoralin/common/result.hpp"
#include "quoralin/device_trust/bytes.hpp"

namespace quoralin::device_trust {

// The records' state: its names are the stored and the signed-snapshot names too.
using records::AccountDeviceState;

// The state a name gives, in the local device table and in JSON alike: "pending_key_setup" reads
// as incomplete; any other name than the five gives none.
std::optional<AccountDeviceState> parse_device_state(std::string_view name);
// The same for a name kept in the local device table: "invalid roster state" for an unknown one.
Result<AccountDeviceState> parse_stored_device_state(std::string_view name);

inline constexpr std::size_t kMaxActiveDevices = 2;

struct TrustCheckpoint {
    Uuid account_id{};
    std::uint64_t sequence = 0;
    Hash32 head_hash{};
    std::uint64_t revocation_epoch = 0;

    friend bool operator==(const TrustCheckpoint&, const TrustCheckpoint&) = default;
};

struct VerifiedDevice {
    Uuid device_id{};
    Key32 signing_key{};
    Key32 olm_key{};
    std::uint32_t key_version = 1;
    AccountDeviceState state = AccountDeviceState::active;

    friend bool operator==(const VerifiedDevice&, const VerifiedDevice&) = default;
};

// Keyed and ordered by the raw id bytes.
using DeviceMap = std::map<Uuid, VerifiedDevice>;
using FingerprintSet = std::set<Hash32>;

struct VerifiedRoster {
    TrustCheckpoint checkpoint;
    DeviceMap devices;                  // every device ever admitted, revoked ones included
    FingerprintSet revoked_fingerprints;

    friend bool operator==(const VerifiedRoster&, const VerifiedRoster&) = default;
};

Hash32 fingerprint_of(const VerifiedDevice& device);
FingerprintSet device_fingerprints(const DeviceMap& devices);
std::size_t count_active(const DeviceMap& devices);

}  // namespace quoralin::device_trust
