#pragma once
#include <filesystem>
#include <string>

#include "quoralin/crypto/identity.hpp"

namespace quoralin::crypto::test {

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

DeviceCryptoState new_identity(const Uuid& id = Uuid::random_v4());

}  // namespace quoralin::crypto::test

namespace quoralin::crypto::test {
// The delivery record of a state's own keys, as a roster would carry it.
DeliveryKeyBundle delivery_of(const DeviceCryptoState& state);
Bytes to_bytes(std::string_view s);
std::string to_string(std::span<const std::uint8_t> b);
}  // namespace quoralin::crypto::test
