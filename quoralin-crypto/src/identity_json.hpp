/*
 * Declares the JSON form of a device key bundle, used by the snapshot code.
 */
#pragma once
#include "quoralin/crypto/identity.hpp"
#include "strict_json.hpp"

namespace quoralin::crypto {
json::Ordered bundle_to_json(const DeviceKeyBundle& bundle);
Result<DeviceKeyBundle> bundle_from_json(const json::Json& value);
}  // namespace quoralin::crypto
