#pragma once
// Pure checks on a verified delivery roster before an event is encrypted to its devices.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/records/outbox.hpp>

#include "quoralin/common/result.hpp"
#include "quoralin/device_trust/link_records.hpp"

namespace quoralin::device_trust {

// Events sent at once (calls, attachment contents) and queued message events.
inline constexpr std::size_t kMaxImmediateRecipientDevices = 127;
inline constexpr std::size_t kMaxQueuedRecipientDevices = 3;

// key_bundle: the canonical bundle, unpadded base64url.
using records::DeliveryDevice;

// Ascending device id; of devices listed more than once the first is kept.
std::vector<DeliveryDevice> order_recipient_devices(std::vector<DeliveryDevice> devices);

// 1..=max devices, else "verified delivery roster has invalid recipient count".
Status check_recipient_count(std::size_t count, std::size_t max);

// "decode verified delivery key bundle" (over the decoder's error), "delivery key bundle is not
// canonical VELK v1", or "delivery key bundle device binding mismatch".
Result<DeliveryKeyBundle> check_delivery_key_bundle(std::string_view bundle_text,
                                                    const device_trust::Uuid& device_id);

// A link's decoded target bundle: "target bundle is not canonical VELK v1" otherwise.
Result<DeliveryKeyBundle> check_target_bundle(device_trust::ByteView bytes);

}  // namespace quoralin::device_trust
