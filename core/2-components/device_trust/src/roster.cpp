/*
 * Small helpers over a verified device roster: they parse device state names, derive key
 * fingerprints and count active devices.
 */
#include "quoralin/device_trust/roster.hpp"

#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::device_trust {

std::optional<AccountDeviceState> parse_device_state(std::string_view name) {
    return records::account_device_state_from(name);
}

// Used for stored text, where an unknown name becomes an error with a message instead of an empty
// optional.
Result<AccountDeviceState> parse_stored_device_state(std::string_view name) {
    if (auto state = parse_device_state(name)) return *state;
    return fail("invalid roster state");
}

// Depends on the two public keys alone, so a change of state or key version leaves the fingerprint
// as it was.
Hash32 fingerprint_of(const VerifiedDevice& device) {
    return device_trust::device_fingerprint(device.signing_key, device.olm_key);
}

FingerprintSet device_fingerprints(const DeviceMap& devices) {
    FingerprintSet out;
    for (const auto& [id, device] : devices) out.insert(fingerprint_of(device));
    return out;
}

std::size_t count_active(const DeviceMap& devices) {
    std::size_t n = 0;
    for (const auto& [id, device] : devices)
        if (device.state == AccountDeviceState::active) ++n;
    return n;
}

}  // namespace quoralin::device_trust
