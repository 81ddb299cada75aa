/*
 * Shared helpers for the crypto tests: a temporary folder tied to an object's lifetime, new device
 * identities, and conversions between bytes and text.
 */
#include "support.hpp"

#include <gtest/gtest.h>

namespace quoralin::crypto::test {

TempDir::TempDir() {
    // The random id in the name keeps test processes that run side by side apart.
    path_ = std::filesystem::temp_directory_path() / ("quoralin-crypto-" + Uuid::random_v4().to_string());
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

DeviceCryptoState new_identity(const Uuid& id) {
    auto state = create_device_identity(id);
    if (!state) ADD_FAILURE() << state.error().full();
    return std::move(*state);
}

}  // namespace quoralin::crypto::test

namespace quoralin::crypto::test {
DeliveryKeyBundle delivery_of(const DeviceCryptoState& state) {
    auto keys = local_identity_keys(state);
    if (!keys) ADD_FAILURE() << keys.error().full();
    return *keys;
}
Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_string(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
}  // namespace quoralin::crypto::test
