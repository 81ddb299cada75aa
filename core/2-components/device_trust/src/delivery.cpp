/*
 * Prepares and checks what a delivery needs: recipients in a fixed order without repeats, their
 * number, and key bundles in canonical form.
 */
#include "quoralin/device_trust/delivery.hpp"

#include <algorithm>

#include "quoralin/device_trust/base64url.hpp"

namespace quoralin::device_trust {

// Sorting puts equal ids side by side, as std::unique needs, and the stable sort makes the first
// entry given for an id the one that stays: ids 3, 1, 3 become 1 and the earlier 3.
std::vector<DeliveryDevice> order_recipient_devices(std::vector<DeliveryDevice> devices) {
    std::stable_sort(devices.begin(), devices.end(),
                     [](const DeliveryDevice& a, const DeliveryDevice& b) { return a.device_id < b.device_id; });
    devices.erase(std::unique(devices.begin(), devices.end(),
                              [](const DeliveryDevice& a, const DeliveryDevice& b) { return a.device_id == b.device_id; }),
                  devices.end());
    return devices;
}

Status check_recipient_count(std::size_t count, std::size_t max) {
    if (count == 0 || count > max) return fail("verified delivery roster has invalid recipient count");
    return {};
}

Result<DeliveryKeyBundle> check_delivery_key_bundle(std::string_view bundle_text, const device_trust::Uuid& device_id) {
    auto bytes = records::base64url_decode(bundle_text);
    if (!bytes) return fail(std::move(bytes.error()).context("decode verified delivery key bundle"));
    auto bundle = device_trust::decode_bundle(*bytes);
    if (!bundle) return fail("delivery key bundle is not canonical VELK v1");
    // A well-formed bundle may still belong to another device, so the id inside it must match the
    // one asked for.
    if (bundle->device_id != device_id) return fail("delivery key bundle device binding mismatch");
    return *bundle;
}

Result<DeliveryKeyBundle> check_target_bundle(device_trust::ByteView bytes) {
    auto bundle = device_trust::decode_bundle(bytes);
    if (!bundle) return fail("target bundle is not canonical VELK v1");
    return *bundle;
}

}  // namespace quoralin::device_trust
