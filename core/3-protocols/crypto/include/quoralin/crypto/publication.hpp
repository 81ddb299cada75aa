#pragma once
// Makes sure this device has an identity and that the server received its key bundle.
#include <string>

#include "quoralin/crypto/client.hpp"

namespace quoralin::crypto {

inline constexpr const char* kIdentityPublishedKey = "e2ee_identity_published";
// SHA-256 of the bundle that was published: the flag holds only for that identity.
inline constexpr const char* kPublishedBundleDigestKey = "e2ee_identity_published_bundle";

Status ensure_identity_published(const CryptoClient& client);
Result<std::string> peer_safety_code(const CryptoClient& client, const crypto::Uuid& peer_device_id);

}  // namespace quoralin::crypto

namespace quoralin::client_core {

using crypto::ensure_identity_published;
using crypto::peer_safety_code;

}  // namespace quoralin::client_core
