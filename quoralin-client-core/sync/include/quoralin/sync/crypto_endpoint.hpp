#pragma once
// The crypto library's view of the server: its requests go through the general client,
// blocking on that client's own runtime.
#include <memory>

#include <quoralin/crypto/client.hpp>
#include <quoralin/service/service_client.hpp>

namespace quoralin::service {

// The endpoint borrows `general`, which must outlive it.
std::unique_ptr<client_core::ServiceEndpoint> make_crypto_endpoint(const ServiceClient& general);

}  // namespace quoralin::service
