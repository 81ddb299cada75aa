#pragma once
// The loop's state for one run: the session, its two clients, the crypto context and the feed.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sync_parts.hpp"

namespace quoralin::client_core::inline sync {

std::int64_t system_now_ms();
// A transport failure of the refresh request may pass; a refused or unusable session will not.
bool refresh_may_recover(const client_core::RefreshFailure& failure);

class Loop {
public:
    explicit Loop(SyncConfig config);
    boost::asio::awaitable<void> run();
    bool terminal_sent() const { return terminal_sent_; }

private:
    enum class Start { ready, retry_offline, retry_idle, end };

    boost::asio::awaitable<Start> start();
    boost::asio::awaitable<void> passes();
    // One pass; true when the loop must end (its terminal callback already sent).
    boost::asio::awaitable<bool> pass();

    void load_session();
    bool refresh_due() const;
    boost::asio::awaitable<Result<StoredSession, client_core::RefreshFailure>> refresh();
    // True when the loop ends: a new token (restart) or a session that cannot be refreshed.
    boost::asio::awaitable<bool> refresh_and_end();
    Status ensure_identity();
    Status build_crypto();
    Result<ServiceClient> build_client(std::chrono::milliseconds connect, std::chrono::milliseconds whole,
                                       std::optional<DeviceIdentity> device) const;

    // Fetches the account's devices at the first pass, and again when an event came from a
    // device that neither the list nor its conversation names, so the account's own messages
    // are told apart before they are counted or announced. Each such sender is looked up once.
    void refresh_account_devices_if_unlisted();

    void finish_stopped(const client_core::RefreshFailure& why);
    void finish_restart(const std::string& token);
    void finish_ended();

    SyncConfig cfg_;
    std::shared_ptr<SyncControl> control_;
    StoredSession session_;
    // Read from the credential store once per loop: the loop is its only writer from then on,
    // and a retry every few seconds offline would ask the Secret Service each time.
    bool session_read_ = false;
    std::optional<ServiceClient> events_;
    std::optional<ServiceClient> general_;
    std::unique_ptr<client_core::ServiceEndpoint> endpoint_;
    std::optional<client_core::CryptoClient> crypto_;
    bool feed_started_ = false;
    bool devices_fetched_ = false;
    std::int64_t senders_read_through_ = 0;
    std::set<std::string> senders_looked_up_;
    bool terminal_sent_ = false;
};

}  // namespace quoralin::client_core::inline sync
