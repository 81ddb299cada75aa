#pragma once
// Devices with their own data folders running the real sync loop against the real local
// account server, which can be stopped and started again on the same port and data.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <quoralin/platform/credential_store.hpp>
#include <quoralin/records/sync.hpp>
#include <quoralin/sync/sync_loop.hpp>
#include <quoralin/store/messages.hpp>

#include "support/temp_dir.hpp"

namespace quoralin::server {
class Server;
}

namespace quoralin::testing {

namespace cs = client_core::store;

class LocalServer {
public:
    LocalServer();
    ~LocalServer();
    // Servers made after this call run as that program (quoralin-server) instead of in this
    // process, so that measuring this process's memory sees the clients alone.
    static void run_as_program(std::filesystem::path server_binary);
    void stop();
    void start();  // again on the same port and data
    std::string origin() const;
    client_core::ServiceTarget target() const;
    std::string invite();
    void fault(const nlohmann::json& script);
    void clear_faults();
    // How many requests the server has seen on a route key ("POST /v2/events") since it started.
    std::int64_t requests(const std::string& route) const;
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_.path; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<server::Server> server_;
    int program_ = -1;  // the server program's process id
    void start_program();
};

// Short waits so the tests run quickly; the feed tests raise the idle wait.
client_core::SyncTimings quick_timings();

class Device {
public:
    Device(LocalServer& server, std::string name);
    ~Device();

    void start(client_core::SyncTimings timings = quick_timings(), std::function<std::int64_t()> now = {});
    void stop();  // ends the loop and joins its thread

    cs::Uuid device_id() const { return account_.device_id; }
    const std::string& token() const { return account_.access_token; }
    const cs::ClientStore& store() const { return store_; }
    const client_core::PickleKey& key() const { return key_; }
    const std::filesystem::path& dir() const { return dir_.path; }
    client_core::SyncControl& control() { return *control_; }
    platform::MemoryCredentialStore& credentials() { return *creds_; }

    // Asks the server for a direct chat with `peer` and stores it here.
    cs::Uuid create_direct_chat(const Device& peer);
    cs::Uuid queue_text(const cs::Uuid& conversation, const std::string& text);
    std::vector<cs::LocalMessage> messages(const cs::Uuid& conversation) const;

    // Waits (up to `limit`) until the predicate holds; checked after every callback and every 50 ms.
    bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool wait_for_status(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool wait_for_message(const cs::Uuid& conversation, const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

    // What the loop reported, under the lock.
    struct Seen {
        std::vector<std::string> statuses;
        std::vector<client_core::PassStatus> passes;  // the same passes' figures
        std::vector<client_core::SyncNotice> notices;
        std::vector<std::chrono::steady_clock::time_point> pass_starts;
        std::vector<std::chrono::steady_clock::time_point> status_times;
        // The loop thread's CPU time at the same moments, in milliseconds.
        std::vector<double> pass_start_cpu_ms, status_cpu_ms;
        int e2ee_ready = 0, e2ee_failed = 0, trust_unavailable = 0, ended = 0;
    };
    Seen seen() const;
    std::shared_ptr<std::atomic<bool>> visible = std::make_shared<std::atomic<bool>>(false);

private:
    LocalServer& server_;
    TempDir dir_;
    cs::ClientStore store_;
    std::shared_ptr<platform::MemoryCredentialStore> creds_;
    records::ActivateResponse account_;
    client_core::PickleKey key_{};
    std::shared_ptr<client_core::SyncControl> control_;
    std::thread worker_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Seen seen_;
};

std::int64_t wall_ms();

// Two started devices with a direct chat both know. A's clock is the wall clock plus an offset,
// or a fixed time once `a_fixed` is set.
struct DevicePair {
    LocalServer server;
    Device a{server, "Анна"}, b{server, "Борис"};
    std::shared_ptr<std::atomic<std::int64_t>> a_offset = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> a_fixed = std::make_shared<std::atomic<std::int64_t>>(0);
    cs::Uuid chat;

    DevicePair();
    void start_a(client_core::SyncTimings timings = quick_timings());
    // Copies of a received text in `d`'s view of the chat.
    std::size_t copies(const Device& d, const std::string& text) const;
    // Waits for `n` more passes of `d`.
    static bool more_passes(Device& d, std::size_t n);
};

}  // namespace quoralin::testing
