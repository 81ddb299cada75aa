#pragma once
// This device's crypto client for one worker: the general client for the server, the crypto
// client over it for the local account, set up the same way for the message and call workers.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <quoralin/common/result.hpp>

#include <quoralin/service/service_client.hpp>
#include <quoralin/service/target.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/types.hpp>
#include <quoralin/sync/crypto_endpoint.hpp>

namespace quoralin::backend {

struct WorkerCrypto {
    // Borrowed by `device`'s endpoint, so it stays at one address and outlives it.
    std::unique_ptr<client_core::ServiceClient> general;
    client_core::DeviceCrypto device;
};

struct WorkerCryptoFailure {
    bool client = false;  // a client could not be built, as opposed to the store failing
    Error error;
};

Result<WorkerCrypto, WorkerCryptoFailure> open_worker_crypto(const client_core::ServiceTarget& target,
                                                                   const client_core::store::ClientStore& store,
                                                                   const std::string& access_token,
                                                                   const client_core::store::Uuid& device_id,
                                                                   const std::array<std::uint8_t, 32>& e2ee_key);

}  // namespace quoralin::backend
