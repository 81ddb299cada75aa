/*
 * Maps device states to names and back, and computes fingerprints and counts over a device map.
 * Parsing knows one name more than writing uses, so a name that is read and written again may come
 * out changed.
 */
#include "quoralin/trust/roster.hpp"

#include "quoralin/trust/labeled_hash.hpp"

namespace quoralin::multi_device {

std::string_view device_state_name(AccountDeviceState state) {
    switch (state) {
        case AccountDeviceState::Active: return "active";
        case AccountDeviceState::Incomplete: return "incomplete";
        case AccountDeviceState::SecurityBlocked: return "security_blocked";
        case AccountDeviceState::Revoked: return "revoked";
    }
    return "revoked";
}

std::optional<AccountDeviceState> parse_device_state(std::string_view name) {
    if (name == "active") return AccountDeviceState::Active;
    // Both names give Incomplete, which device_state_name writes as "incomplete".
    if (name == "incomplete" || name == "pending_key_setup") return AccountDeviceState::Incomplete;
    if (name == "security_blocked") return AccountDeviceState::SecurityBlocked;
    if (name == "revoked") return AccountDeviceState::Revoked;
    return std::nullopt;
}

Result<AccountDeviceState> parse_stored_device_state(std::string_view name) {
    if (auto state = parse_device_state(name)) return *state;
    // Turns the empty result into an error for callers that pass errors on.
    return fail("invalid roster state");
}

Hash32 fingerprint_of(const VerifiedDevice& device) {
    return device_trust::device_fingerprint(device.signing_key, device.olm_key);
}

FingerprintSet device_fingerprints(const DeviceMap& devices) {
    FingerprintSet out;
    // The fingerprint depends on the two keys alone, so devices of every state are included, and
    // two with equal keys leave one entry.
    for (const auto& [id, device] : devices) out.insert(fingerprint_of(device));
    return out;
}

std::size_t count_active(const DeviceMap& devices) {
    std::size_t n = 0;
    for (const auto& [id, device] : devices)
        if (device.state == AccountDeviceState::Active) ++n;
    return n;
}

}  // namespace quoralin::multi_device
