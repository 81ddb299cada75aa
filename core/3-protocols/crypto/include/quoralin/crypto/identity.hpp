#pragma once
// The device's end-to-end identity: its Olm account, its signed key bundle and its sessions.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <quoralin/records/e2ee.hpp>
#include <quoralin/records/uuid.hpp>

#include "quoralin/crypto/encoding.hpp"
#include "quoralin/crypto/olm.hpp"
#include "quoralin/common/result.hpp"

namespace quoralin::crypto {

using records::DeviceKeyBundle;
using records::UnsignedDeviceKeyBundle;
using records::Uuid;

// A device's public keys as raw bytes; its canonical binary form is 114 bytes.
struct DeliveryKeyBundle {
    Key32 ed25519{};
    Key32 curve25519{};
    Key32 fallback_key{};
    Uuid device_id;

    friend bool operator==(const DeliveryKeyBundle&, const DeliveryKeyBundle&) = default;
};

struct DeviceCryptoState {
    olm::Account account;
    DeviceKeyBundle public_bundle;
    std::map<Uuid, std::vector<olm::Session>> sessions;  // oldest first
    std::map<Uuid, DeviceKeyBundle> peer_pins;
    Uuid device_id;
};

Result<DeviceCryptoState> create_device_identity(const Uuid& device_id);

Result<std::string> unsigned_bundle_json(const UnsignedDeviceKeyBundle& bundle);
Status verify_device_key_bundle(const DeviceKeyBundle& bundle, const Uuid& expected_device_id);
Result<DeliveryKeyBundle> local_identity_keys(const DeviceCryptoState& state);
Result<std::string> public_bundle_json(const DeviceCryptoState& state);
Signature64 sign_with_device_key(const DeviceCryptoState& state, std::span<const std::uint8_t> message);
Result<std::string> safety_code(const DeviceCryptoState& state, const Uuid& peer_device_id);

}  // namespace quoralin::crypto
