#pragma once
// The server's device list checked against the verified roster, and its free-text labels cleaned.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quoralin/common/result.hpp"
#include "quoralin/device_trust/roster.hpp"

namespace quoralin::device_trust {

// One account device as the server lists it and the local device table keeps it.
using records::AccountDevice;

inline constexpr std::size_t kMaxDeviceNameChars = 80;
inline constexpr std::size_t kMaxDevicePlatformChars = 40;

// Whether a listed state agrees with the roster: equal to the roster's state, or security_blocked
// for a device the roster holds as active; a device the roster lacks only as incomplete.
bool device_state_agrees(const VerifiedRoster& roster, const Uuid& device_id, AccountDeviceState listed);

// In list order: no duplicate, every state agrees, then every roster device is listed.
Status reconcile_device_metadata(const VerifiedRoster& roster, std::span<const AccountDevice> devices);

// Drops control, zero-width and bidirectional formatting characters, collapses white space, keeps at
// most `max_chars` characters; "Unknown device" when nothing is left. Invalid UTF-8 becomes U+FFFD.
std::string sanitize_device_label(std::string_view text, std::size_t max_chars);
AccountDevice sanitize_device_metadata(AccountDevice device);

}  // namespace quoralin::device_trust
