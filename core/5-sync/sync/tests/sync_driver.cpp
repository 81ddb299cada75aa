// One device's client in a process of its own, so a test can kill it mid-send or start a second
// one on the same data folder. Like the app it first locks the folder (the store's folder) and
// takes back the queue claims of an earlier run, then runs the sync loop. Given a burst it also
// types messages "m01", "m02", … the way the backend's send operations do: the plaintext is
// queued, then a worker of its own encrypts what is due and flushes the outbox, and wakes the
// loop when work is left.
// Arguments: store path, origin, CA file, access token, device id, state key (hex), clock offset
// ms; for a burst also: chat id, first and last number, gap ms, and the number queued instead as
// an outbox row that can never be sent (0: none).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <quoralin/crypto/outgoing.hpp>
#include <quoralin/platform/folder_lock.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/queues.hpp>
#include <quoralin/store/types.hpp>
#include <quoralin/sync/crypto_endpoint.hpp>
#include <quoralin/sync/outbox_flush.hpp>
#include <quoralin/sync/sync_loop.hpp>

namespace {

using namespace quoralin;
namespace cs = client_core::store;

struct Burst {
    cs::Uuid chat;
    int first = 0, last = 0, gap_ms = 0, unsendable = 0;
};

struct Device {
    cs::ClientStore store;
    client_core::ServiceTarget target;
    std::string token;
    cs::Uuid device;
    client_core::PickleKey key{};
    std::int64_t offset_ms = 0;

    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count() + offset_ms;
    }

    Result<client_core::ServiceClient> client(std::chrono::seconds connect, std::chrono::seconds whole,
                                          std::optional<client_core::DeviceIdentity> identity) const {
        auto options = target.base;
        options.connect_timeout = connect;
        options.request_timeout = whole;
        auto http = client_core::net::HttpClient::build(std::move(options));
        if (!http) return fail(http.error().to_error());
        return client_core::ServiceClient{store, target.origin, token, std::move(*http), std::move(identity)};
    }
};

void report(const char* what, const Error& error) { std::fprintf(stderr, "%s: %s\n", what, error.full().c_str()); }

// The two steps of a send operation's worker, with the operation's start as "now".
void send_worker(const Device& d, std::int64_t started_at) {
    auto general = d.client(std::chrono::seconds(15), std::chrono::seconds(180),
                            client_core::DeviceIdentity{d.device, d.key});
    if (!general) return report("general client", general.error());
    auto account = cs::load_local_account(d.store);
    if (!account) return report("local account", account.error());
    if (!*account) return report("local account", Error("none"));
    auto crypto = client_core::make_device_crypto(
        *general, client_core::DeviceCryptoConfig{d.store, d.target.origin, d.token, d.device,
                                              (*account)->user_id, d.key, d.target.base.ca_file});
    if (!crypto) return report("crypto client", crypto.error());
    if (auto promoted = client_core::encrypt_pending_plaintexts(crypto->client, started_at, 32); !promoted)
        report("encrypt pending", promoted.error());
    auto sender = d.client(std::chrono::seconds(10), std::chrono::seconds(45), std::nullopt);
    if (!sender) return report("sender client", sender.error());
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, client_core::flush_outbox(*sender, started_at), [](std::exception_ptr e, auto flushed) {
        if (e) std::fprintf(stderr, "flush threw\n");
        else if (!flushed) report("flush", flushed.error());
    });
    io.run();
}

// An event already in the outbox whose payload no server can take (a row from the direct path).
bool queue_unsendable(const Device& d, const cs::Uuid& chat, const std::string& text) {
    std::lock_guard guard(client_core::crypto_state_mutex());  // the workers' encryption writes the snapshot too
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto snapshot = cs::load_crypto_snapshot(d.store);
        if (!snapshot || !*snapshot) return false;
        auto queued = cs::enqueue_outbox_event(d.store, cs::Uuid::random_v4(), chat, "m.olm.v2.outbox",
                                               cs::to_bytes("{not a payload"), "text", cs::to_bytes(text),
                                               cs::SnapshotExpectation::from_loaded(*snapshot), **snapshot, d.now());
        if (queued) return true;
    }
    return false;
}

void type_burst(const Device& d, const Burst& burst, const std::shared_ptr<client_core::SyncControl>& control) {
    for (int n = burst.first; n <= burst.last; ++n) {
        const std::string text = (n < 10 ? "m0" : "m") + std::to_string(n);
        const std::int64_t now = d.now();
        if (n == burst.unsendable) {
            if (!queue_unsendable(d, burst.chat, text)) std::fprintf(stderr, "cannot queue %s\n", text.c_str());
        } else if (!cs::enqueue_pending_plaintext(d.store, cs::Uuid::random_v4(), burst.chat, "text",
                                                  cs::to_bytes(text), now)) {
            std::fprintf(stderr, "cannot queue %s\n", text.c_str());
            continue;
        }
        std::printf("typed %s\n", text.c_str());
        std::fflush(stdout);
        std::thread([&d, now, control] {
            send_worker(d, now);
            if (auto left = cs::pending_send_count(d.store); !left || *left > 0) control->wake();
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(burst.gap_ms));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 13) {
        std::fprintf(stderr,
                     "usage: sync_driver STORE ORIGIN CA TOKEN DEVICE KEY OFFSET_MS [CHAT FIRST LAST GAP_MS UNSENDABLE]\n");
        return 2;
    }
    const std::filesystem::path store_path = argv[1];
    auto acquired = platform::DataFolderLock::acquire(store_path.parent_path());
    if (!acquired) {
        std::fprintf(stderr, "%s\n", acquired.error().full().c_str());
        return 2;
    }
    if (auto* busy = std::get_if<platform::DataFolderLock::Busy>(&*acquired)) {
        std::fprintf(stderr, "%s\n", platform::folder_in_use_text(store_path.parent_path(), *busy).c_str());
        return 3;
    }
    auto store = cs::open_local_store(store_path);
    auto device = cs::Uuid::parse(argv[5]);
    auto key = records::hex_decode(argv[6]);
    if (!store || !device || !key || key->size() != 32) return 2;
    auto taken = cs::return_abandoned_claims(*store);
    if (!taken) return 2;
    std::printf("took back %zu\n", *taken);
    std::fflush(stdout);

    Device d{*store, client_core::ServiceTarget{argv[2], {}}, argv[4], *device, {}, std::stoll(argv[7])};
    d.target.base.ca_file = argv[3];
    std::copy(key->begin(), key->end(), d.key.begin());

    auto control = std::make_shared<client_core::SyncControl>();
    client_core::SyncConfig config;
    config.store = d.store;
    config.target = d.target;
    config.access_token = d.token;
    config.device_id = d.device;
    config.pickle_key = d.key;
    config.control = control;
    config.app_visible = std::make_shared<std::atomic<bool>>(true);
    config.timings.online_idle = std::chrono::milliseconds(200);
    config.timings.sends_pending = std::chrono::milliseconds(100);
    config.timings.offline = std::chrono::milliseconds(100);
    config.now_ms = [&d] { return d.now(); };
    config.callbacks.progress = [](const client_core::PassStatus& status) {
        std::printf("%s\n", std::string(client_core::describe(status.state)).c_str());
        std::fflush(stdout);
        return true;
    };
    std::thread loop([config = std::move(config)]() mutable { client_core::run_sync_worker(std::move(config)); });
    if (argc == 13) {
        auto chat = cs::Uuid::parse(argv[8]);
        if (!chat) return 2;
        type_burst(d, Burst{*chat, std::stoi(argv[9]), std::stoi(argv[10]), std::stoi(argv[11]), std::stoi(argv[12])},
                   control);
    }
    loop.join();
    return 0;
}
