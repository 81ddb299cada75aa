#pragma once
// The pieces of one sync pass, shared by the loop and its tests. Asio stays in these files.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quoralin/crypto/client.hpp>
#include <quoralin/common/result.hpp>
#include <quoralin/sync/crypto_endpoint.hpp>
#include <quoralin/sync/outbox_flush.hpp>
#include <quoralin/service/service_client.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/sync/sync_loop.hpp>

namespace quoralin::client_core::inline sync {

inline constexpr std::size_t kPageLimit = 250;
inline constexpr std::size_t kPagesPerPass = 4;
inline constexpr const char* kCursorKey = "v2_sync_cursor";
inline constexpr const char* kCursorValidKey = "v2_server_sequence_cache_v1";

struct Received {
    std::size_t events = 0;
    bool has_more = false;
    std::string cursor;  // the last page's next_cursor
};

// Discovery, starting cursor and up to four pages, each stored as it arrives (on `scope` when
// given).
boost::asio::awaitable<Result<Received>> fetch_pages(const ServiceClient& events_client,
                                                     client_core::store::IngestScope* scope = nullptr);

// POST /v2/sync/ack, then the cursor and its validity mark.
boost::asio::awaitable<Status> acknowledge(const ServiceClient& events_client, const std::string& cursor);

struct Decrypted {
    std::size_t stored = 0;   // plaintexts stored
    std::size_t skipped = 0;  // left undecrypted for reasons of their own
    std::size_t held = 0;     // left undecrypted with their conversation, whose senders could not be had
};

// Every stored envelope for this device that decrypts is stored with the new crypto state. A
// failure of one event leaves it undecrypted, and a conversation whose roster or sender bundles
// cannot be had leaves all of its events so; only state and store failures fail the step.
// Read and saved on `scope` when given.
Result<Decrypted> decrypt_pending(const client_core::CryptoClient& crypto,
                                  client_core::store::IngestScope* scope = nullptr);

// Hands the store's new notification events to the callback, as the flags and visibility say.
void raise_notifications(const client_core::store::ClientStore& store, const DeviceId& device_id,
                         const std::shared_ptr<std::atomic<bool>>& app_visible,
                         const std::function<void(const SyncNotice&)>& notify);

// What one pass did, and the status line and online flag it shows.
struct PassResults {
    Result<std::size_t> prepared = 0;
    Result<FlushOutcome> flush = FlushOutcome{};
    Result<Received> received = Received{};
    Result<std::size_t> decrypted = 0;
};
PassStatus pass_status(const PassResults& results);
// The context of a page the store refused to take (the cursor stays before it).
inline constexpr const char* kStoreRefusedPage = "store the received events";
bool store_refused_page(const Error& error);
// The outbox or the sync pages were refused for the session's credentials (401, 403).
bool session_refused(const PassResults& results);

// A wait of `length` that a wake-up cuts short. True when woken.
boost::asio::awaitable<bool> wait_or_wake(SyncControl& control, std::chrono::milliseconds length);

// The change feed: reconnects for as long as the runtime lives; text frames wake the loop.
boost::asio::awaitable<void> run_realtime_channel(std::string origin, std::string ca_file, std::string access_token,
                                                  std::shared_ptr<SyncControl> control,
                                                  std::chrono::milliseconds reconnect);

}  // namespace quoralin::client_core::inline sync
