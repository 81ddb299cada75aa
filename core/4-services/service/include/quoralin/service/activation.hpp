#pragma once
// Device activation by invitation, and the server health check. Each runs on its operation
// thread's runtime with a fresh HTTP client; results are plain values for the GUI thread.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/records/sync.hpp>
#include <quoralin/common/result.hpp>
#include <quoralin/service/target.hpp>
#include <quoralin/store/client_store.hpp>

namespace quoralin::client_core::inline service {

inline constexpr std::chrono::milliseconds kActivationTimeout{12000};
inline constexpr std::chrono::milliseconds kHealthTimeout{8000};

struct ActivationOutcome {
    records::ActivateResponse response;
    std::string display_name;            // as entered
    std::optional<ServiceFailure> warning;  // activated on the server, but not all of it stored here
};

// POST /v1/activate with the texts exactly as entered, then persist_activation.
boost::asio::awaitable<ServiceResult<ActivationOutcome>> activate_device(
    const ServiceTarget& target, platform::CredentialStore& credentials, std::string display_name,
    std::string invite, std::optional<client_core::store::ClientStore> store,
    std::chrono::milliseconds timeout = kActivationTimeout);

// Stores the session (no refresh token, no expiry) and then the local account. Nothing when all
// was stored, else what was not, with the keyring's or the store's error as its cause.
std::optional<ServiceFailure> persist_activation(platform::CredentialStore& credentials,
                                                 const std::optional<client_core::store::ClientStore>& store,
                                                 const records::ActivateResponse& response,
                                                 const std::string& display_name);

// GET /health: true for a 2xx whose body is exactly "ok", false for any other answer, a failure
// when no complete answer came.
boost::asio::awaitable<Result<bool>> check_server(const ServiceTarget& target,
                                                  std::chrono::milliseconds timeout = kHealthTimeout);

}  // namespace quoralin::client_core::inline service
