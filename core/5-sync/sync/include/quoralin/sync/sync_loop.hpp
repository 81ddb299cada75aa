#pragma once
// The background sync of one device: session, trust and identity at start, then passes that
// encrypt, flush the outbox, fetch, decrypt and acknowledge sync pages and raise notifications,
// with waits cut short by the WebSocket change feed. The backend runs it on its sync thread and
// hears back only through the callbacks; it never touches the backend's state itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/crypto/client.hpp>
#include <quoralin/platform/credential_store.hpp>
#include <quoralin/common/result.hpp>
#include <quoralin/credentials/credentials.hpp>
#include <quoralin/service/service_client.hpp>
#include <quoralin/service/target.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/preview.hpp>
#include <quoralin/records/trust.hpp>

namespace quoralin::client_core::inline sync {

// Wake-up and stop for a running loop, shared with whoever started it (any thread). A wake-up
// given while the loop is busy is kept and ends its next wait at once; several give one.
class SyncControl {
public:
    void wake();
    // The loop ends at its next wait or pass boundary; requests in flight finish first.
    void request_stop();
    bool stop_requested() const { return stop_.load(); }

    // For the loop's waits: registers the one waiter, or runs it at once when a wake-up is pending.
    void set_waiter(std::function<void()> waiter);
    void clear_waiter();

private:
    std::mutex mutex_;
    bool pending_ = false;
    std::function<void()> waiter_;
    std::atomic<bool> stop_{false};
};

struct SyncTimings {
    std::chrono::milliseconds more_pages{25};
    std::chrono::milliseconds sends_pending{2000};
    std::chrono::milliseconds online_idle{30000};
    std::chrono::milliseconds offline{5000};
    std::chrono::milliseconds feed_reconnect{2000};
};

// One toast and its sound, decided by the loop from the store's notification flags.
struct SyncNotice {
    client_core::store::Title title;
    std::optional<client_core::store::ShownText> text;  // none when previews are off
    bool is_call = false;
    std::string sound;  // "call_ring" or "message_in"
};


// How a pass ended, for the status line; the window words it.
enum class PassState {
    queued_offline,   // plaintexts could not be encrypted: they wait in the queue
    disk_full,        // the store had no room for what the pass would write: it all waits
    receive_stopped,  // the store refused the received events: the cursor stays before them
    offline,          // the outbox or the sync feed could not be reached
    session_revoked,  // the server refused the session
    decrypt_failed,   // a received event could not be decrypted
    moved,            // something was prepared, sent, received or decrypted
    more_to_load,     // nothing moved, the feed has more pages
    active,           // nothing to do
};
struct PassStatus {
    PassState state = PassState::active;
    // Of a pass that moved something.
    std::size_t prepared = 0, sent = 0, received = 0, decrypted = 0;
    bool online = false;
    // Of receive_stopped: the store's reason.
    std::string detail;
    friend bool operator==(const PassStatus&, const PassStatus&) = default;
};
// For logs and tests: the state's name ("offline").
std::string_view describe(PassState state);

// Every callback runs on the sync thread and may be empty; the backend posts them to the GUI
// thread. Each run ends with exactly one of `restart_with_token`, `stopped` or `ended`, after
// which the running mark may be cleared.
struct SyncCallbacks {
    // Start of every pass (before any of its work).
    std::function<void()> pass_started;
    // End of every pass: how it ended. False: the GUI is gone and the loop ends.
    std::function<bool(const PassStatus& status)> progress;
    // After a pass that stored, sent or decrypted something: the models need a reload.
    std::function<void()> models_changed;
    std::function<void()> e2ee_ready;
    std::function<void()> e2ee_init_failed;
    std::function<void()> device_trust_unavailable;
    // The session cannot be refreshed: the text for the status line. The loop has ended.
    std::function<void(const client_core::RefreshFailure& why)> stopped;
    // A refresh inside a pass gave a new token: start a fresh loop with it. The loop has ended.
    std::function<void(const std::string& access_token)> restart_with_token;
    std::function<void(const SyncNotice&)> notify;
    // The account's devices as the loop fetched and stored them: at its first pass, and when a
    // message came from a device the list did not name, before that message is announced.
    std::function<void(const std::vector<records::AccountDevice>& devices)> account_devices;
    // The loop has ended for any other reason: stop requested, GUI gone, or an unexpected
    // failure. Start failures do not end it; it retries them after its waits.
    std::function<void()> ended;
};

struct SyncConfig {
    client_core::store::ClientStore store{{}, {}};
    ServiceTarget target = default_target();
    std::shared_ptr<platform::CredentialStore> credentials;  // the session entry
    std::string access_token;  // used when the stored session cannot be read
    DeviceId device_id{};
    PickleKey pickle_key{};
    std::shared_ptr<std::atomic<bool>> app_visible;  // true while the window shows
    std::shared_ptr<SyncControl> control;           // none: the loop makes its own
    SyncCallbacks callbacks;
    SyncTimings timings;
    std::function<std::int64_t()> now_ms;  // none: the system clock (0 before 1970)
    // Staged media uploads of one pass (limit 8) over the loop's general and encrypting
    // clients; none: nothing to upload.
    std::function<Result<std::size_t>(const ServiceClient& general, const client_core::CryptoClient& crypto,
                                      std::int64_t now_ms)>
        upload_media;
};

// Runs the loop on a fresh single-threaded runtime on the calling thread until it ends.
void run_sync_worker(SyncConfig config);

}  // namespace quoralin::client_core::inline sync
