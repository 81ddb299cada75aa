/*
 * Exchanges a refresh token for a new session and keeps the stored session in step. The stored
 * variant takes a process-wide lock, reloads the session, and contacts the server only if the
 * token is still the one the caller held. It then saves the new session before returning it. The
 * plain variant just validates, sends and decodes, and touches no stored state.
 */
#include <quoralin/service/session_refresh.hpp>

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quoralin/credentials/credentials.hpp>
#include <quoralin/net/async.hpp>
#include <quoralin/device_trust/origin.hpp>

namespace quoralin::client_core::inline service {

namespace asio = boost::asio;

namespace {

// The refresh lock. Callers run on different threads and runtimes, so a waiter polls on its
// own timer instead of being woken by the holder: waiting suspends only the task, and a task
// dropped while waiting or holding leaves nothing behind on another runtime.
std::atomic<bool> refresh_lock_held{false};

// Owns the shared flag for the life of the object. Declared as a local in a coroutine, it is
// released on each way out, including when the coroutine is destroyed while suspended.
class RefreshLock {
public:
    RefreshLock() = default;
    RefreshLock(const RefreshLock&) = delete;
    RefreshLock& operator=(const RefreshLock&) = delete;
    ~RefreshLock() {
        // A waiter dropped before it got the lock has held_ false, so it must not clear the flag
        // that another task holds. The release store pairs with the acquire in the exchange, so
        // the next holder sees what this one wrote.
        if (held_) refresh_lock_held.store(false, std::memory_order_release);
    }

    asio::awaitable<void> acquire() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            // Reset on each round, because a failed exchange writes the current value, true, into
            // it; without the reset the next exchange would match a held lock.
            bool expected = false;
            if (refresh_lock_held.compare_exchange_strong(expected, true, std::memory_order_acquire)) break;
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
        }
        held_ = true;
    }

private:
    bool held_ = false;
};

}  // namespace

asio::awaitable<Result<records::RefreshedSession>> refresh_session(const ServiceTarget& target,
                                                                   std::string refresh_token,
                                                                   std::chrono::milliseconds timeout) {
    // The origin and the token length are checked before a client is built, so a token is never
    // sent to an origin that fails the check.
    if (auto canonical = device_trust::check_canonical_origin(target.origin); !canonical)
        co_return tl::unexpected(device_trust::to_error(canonical.error()).context("session server origin must be canonical HTTPS"));
    if (refresh_token.empty() || refresh_token.size() > kMaxRefreshTokenBytes)
        co_return tl::unexpected(Error("refresh token has invalid length"));

    auto options = target.base;
    options.request_timeout = timeout;
    auto http = net::HttpClient::build(std::move(options));
    if (!http) co_return tl::unexpected(http.error().to_error());

    auto request = records::refresh_session_request(target.origin, refresh_token);
    if (!request) co_return tl::unexpected(std::move(request.error()).context("refresh device session"));
    auto response = co_await net::async_send(*http, to_net_request(*request));
    if (!response) co_return tl::unexpected(response.error().to_error().context("refresh device session"));
    // Statuses below 400 go on to the parser, so an unexpected one fails there unless its body is
    // a valid session.
    if (response->status >= 400)
        co_return tl::unexpected(Error(kind_of_status(response->status), "HTTP " + std::to_string(response->status)).context("device session refresh rejected"));
    auto refreshed = records::parse<records::RefreshedSession>(response->body);
    if (!refreshed) co_return tl::unexpected(std::move(refreshed.error()).context("decode refreshed device session"));
    co_return std::move(*refreshed);
}

std::string describe(const RefreshFailure& failure) {
    return failure.credentials ? describe(*failure.credentials) : failure.text;
}

// The lock must be taken before the load and kept until after the save. Suppose two callers hold
// token A: the first stores B, and the second then loads B, sees that it differs from A, and
// returns it without a request.
asio::awaitable<Result<records::StoredSession, RefreshFailure>> refresh_stored_session(
    const ServiceTarget& target, platform::CredentialStore& credentials, const records::StoredSession& current,
    std::chrono::milliseconds timeout) {
    if (current.refresh_token.empty())
        co_return tl::unexpected(RefreshFailure{"Session expired and cannot be refreshed", std::nullopt});
    // Copied before the wait, so the later comparison uses the token the caller came with.
    const std::string expected = current.refresh_token;

    RefreshLock lock;
    co_await lock.acquire();

    auto stored = load_stored_session(credentials);
    if (!stored) co_return tl::unexpected(RefreshFailure{{}, std::move(stored.error())});
    // Another refresh already exchanged this token: its result is the session to use.
    if (stored->refresh_token != expected) co_return std::move(*stored);

    auto refreshed = co_await refresh_session(target, stored->refresh_token, timeout);
    // The stored session is left as it was, and the error kind is passed on so the caller can tell
    // causes apart.
    if (!refreshed)
        co_return tl::unexpected(RefreshFailure{"Session refresh failed: " + refreshed.error().message(), std::nullopt,
                                                refreshed.error().kind()});

    records::StoredSession next{1, refreshed->access_token, refreshed->refresh_token, refreshed->access_expires_at,
                                refreshed->refresh_expires_at};
    if (auto saved = save_stored_session(credentials, next); !saved)
        co_return tl::unexpected(RefreshFailure{{}, std::move(saved.error())});
    co_return next;
}

}  // namespace quoralin::client_core::inline service
