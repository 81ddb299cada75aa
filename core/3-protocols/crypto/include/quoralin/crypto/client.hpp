#pragma once
// What the encrypting operations need from outside: the store, this device, the state key, a
// way to reach the server, and the locally verified devices of this account.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quoralin/crypto/identity.hpp"
#include "quoralin/store/client_store.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::crypto {

// The store keeps its own UUID type; the records' one is used everywhere else.

struct HttpRequest {
    std::string method;  // "GET", "PUT"
    std::string path;    // below the service origin, starting with '/'
    std::string body;    // JSON, empty for none
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::optional<Error> body_error;  // the connection broke while the body was read
};

// The authenticated HTTPS client stands behind this; tests put a fake endpoint here.
class ServiceEndpoint {
public:
    virtual ~ServiceEndpoint() = default;
    // A transport failure (connection, TLS, timeout) is an error; any status is a response.
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
    // True when the error's kind says no server was reached in time (see Error::is_network).
    static bool is_network_error(const Error& error) { return error.is_network(); }
};

// A device of this account as the local trust state verified it.
struct VerifiedOwnDevice {
    crypto::Uuid device_id;
    crypto::DeliveryKeyBundle bundle;
};

struct OwnAccountTrust {
    crypto::Uuid account_id;
    std::function<Result<std::vector<VerifiedOwnDevice>>()> verified_devices;
    // Fetches and verifies the account's trust chain again (network).
    std::function<Status()> refresh;
};

struct CryptoClient {
    client_core::store::ClientStore store;
    crypto::Uuid device_id;
    crypto::PickleKey pickle_key;
    ServiceEndpoint* endpoint = nullptr;
    OwnAccountTrust own_trust;
};

// One lock per process for the whole load → Olm → store sequence of the crypto state, so two
// operations never both start from the same snapshot. Never held across a network wait.
std::mutex& crypto_state_mutex();

}  // namespace quoralin::crypto

namespace quoralin::client_core {

using crypto::CryptoClient;
using crypto::crypto_state_mutex;
using crypto::HttpRequest;
using crypto::HttpResponse;
using crypto::OwnAccountTrust;
using crypto::ServiceEndpoint;
using crypto::VerifiedOwnDevice;

}  // namespace quoralin::client_core
