#pragma once
// Exchanging the refresh token for a new session, and the one process-wide lock under which
// the stored session is re-read, refreshed and stored again.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/records/session.hpp>
#include <quoralin/common/result.hpp>
#include <quoralin/service/target.hpp>

namespace quoralin::client_core::inline service {

inline constexpr std::chrono::milliseconds kRefreshTimeout{10000};
inline constexpr std::size_t kMaxRefreshTokenBytes = 4096;

// One POST /v2/sessions/refresh on a fresh client. The error's outermost text says which step
// failed ("refresh device session", "device session refresh rejected", ...).
boost::asio::awaitable<Result<records::RefreshedSession>> refresh_session(
    const ServiceTarget& target, std::string refresh_token, std::chrono::milliseconds timeout = kRefreshTimeout);

// The session to use from now on, or why not. All calls of the process are serialised;
// a call whose token another call has already exchanged returns the stored session without a
// request. A failure never changes the stored session.
boost::asio::awaitable<Result<records::StoredSession, RefreshFailure>> refresh_stored_session(
    const ServiceTarget& target, platform::CredentialStore& credentials, const records::StoredSession& current,
    std::chrono::milliseconds timeout = kRefreshTimeout);

}  // namespace quoralin::client_core::inline service
