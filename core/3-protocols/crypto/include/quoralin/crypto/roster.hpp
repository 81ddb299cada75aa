#pragma once
// The recipient devices of a conversation, as the server lists them and as far as we can check.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <quoralin/records/outbox.hpp>

#include "quoralin/crypto/client.hpp"

namespace quoralin::crypto {

using records::DeliveryDevice;
using records::V2EventRoster;

struct VerifiedDeliveryRoster {
    std::vector<V2EventRoster> heads;
    std::vector<DeliveryDevice> devices;  // sorted by id, each once, never this device
};

using SenderBundleMap = std::map<crypto::Uuid, crypto::DeliveryKeyBundle>;

inline constexpr const char* kUnverifiedOwnDeviceError =
    "delivery roster lists a device of this account that this device has not verified";

// Fetches, checks and sorts the roster; this account's devices must match the locally verified
// ones (after one trust refresh when they do not).
Result<VerifiedDeliveryRoster> fetch_delivery_roster(const CryptoClient& client, const crypto::Uuid& conversation_id);

// The checks on a roster already received (body of a 2xx answer).
Result<VerifiedDeliveryRoster> verify_delivery_roster(const CryptoClient& client, const crypto::Uuid& conversation_id,
                                                      std::string_view body);

crypto::Bytes encode_delivery_bundle(const crypto::DeliveryKeyBundle& bundle);
Result<crypto::DeliveryKeyBundle> decode_delivery_bundle(std::span<const std::uint8_t> bytes);
Result<std::pair<crypto::Uuid, crypto::DeliveryKeyBundle>> decode_sender_bundle(const DeliveryDevice& device);
Result<SenderBundleMap> collect_sender_bundles(std::vector<DeliveryDevice> devices);

}  // namespace quoralin::crypto

namespace quoralin::client_core {

using crypto::collect_sender_bundles;
using crypto::encode_delivery_bundle;
using crypto::fetch_delivery_roster;
using crypto::SenderBundleMap;

}  // namespace quoralin::client_core
