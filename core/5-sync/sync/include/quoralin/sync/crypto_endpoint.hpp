#pragma once
// The crypto library's view of the server: its requests go through the general client,
// blocking on that client's own runtime.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <quoralin/crypto/client.hpp>
#include <quoralin/service/service_client.hpp>

namespace quoralin::client_core::inline sync {

// The endpoint borrows `general`, which must outlive it.
std::unique_ptr<client_core::ServiceEndpoint> make_crypto_endpoint(const ServiceClient& general);

struct DeviceCryptoConfig {
    client_core::store::ClientStore store{{}, {}};
    std::string origin;
    std::string access_token;
    DeviceId device_id{};
    DeviceId account_id{};  // the local account's user id
    std::array<std::uint8_t, 32> pickle_key{};
    std::string ca_file;  // trusted beside the system store by the trust sessions
};

// The crypto client of this device, as the sync loop and the message workers both use it: the
// server endpoint over `general`, and the own account's trust through multi-device sessions of
// its own. The endpoint borrows `general`; the client borrows the endpoint.
struct DeviceCrypto {
    std::unique_ptr<client_core::ServiceEndpoint> endpoint;
    client_core::CryptoClient client;
};
Result<DeviceCrypto> make_device_crypto(const ServiceClient& general, const DeviceCryptoConfig& config);

}  // namespace quoralin::client_core::inline sync
