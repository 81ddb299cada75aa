#pragma once
// What every route handler shares: settings, the database and the change-feed hook.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db.hpp"
#include "faults.hpp"
#include "http_types.hpp"
#include "wire.hpp"

namespace quoralin::server {

// The STUN and TURN servers calls are told to use. TURN credentials are the relay server's
// time-limited REST form, made from the secret it shares with us; the secret comes from a file.
struct IceSettings {
    std::vector<std::string> stun_urls;
    std::vector<std::string> turn_urls;
    std::string turn_secret;
    std::int64_t ttl_s = 3600;
};

struct Config {
    std::filesystem::path data_dir;
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 8443;
    bool test_control = false;
    int threads = 4;
    // Sessions from a refresh expire after access_ttl; activation sessions carry no refresh
    // path on the client, so they live for activation_ttl instead.
    std::int64_t access_ttl_s = 3600;
    std::int64_t refresh_ttl_s = 30LL * 24 * 3600;
    std::int64_t activation_ttl_s = 365LL * 24 * 3600;
    // Longest life of a device link (and its relay); a request asks for 120 s.
    std::int64_t device_link_ttl_ms = 120000;
    // The speech model and engine archive clients install on first use, each served only
    // when its file has the digest given here.
    struct Download {
        std::filesystem::path file;
        std::string sha256;
    };
    std::optional<Download> asr_model;
    std::optional<Download> asr_engine;
    IceSettings ice;
    // The server cannot read which blobs a message names; a blob counts as named once its uploader
    // has sent an event into its conversation after it. One that stays unnamed this long (an
    // upload whose message never came), and a blob file without a row, is removed.
    std::int64_t blob_grace_s = 7LL * 24 * 3600;
    std::int64_t blob_sweep_interval_ms = 3600LL * 1000;
};

// Implemented by the network layer: wakes the change feed of a device.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void mailbox_grew(const Uuid& device) = 0;
    virtual bool online(const Uuid& device) = 0;
    // The device's tokens changed (revoked, rotated): its open sockets check their session again.
    virtual void session_changed(const Uuid& device) = 0;
};

struct Principal {
    Uuid device{};
    Uuid user{};
};

struct Context {
    Context(Config config, std::filesystem::path db_file);

    Config config;
    Db db;
    std::mutex mutex;  // one writer at a time; SQLite itself serialises the invite command
    Notifier* notifier = nullptr;
    FaultTable faults;
    std::string cursor_secret;
    // Read and checked once at start; throws when a file is missing or has another digest.
    std::shared_ptr<const std::string> asr_model;
    std::shared_ptr<const std::string> asr_engine;
    // Blobs being written and not yet named by a row; the sweep leaves their files alone. Under `mutex`.
    std::set<std::string> blobs_in_flight;
};

// Creates tables on first use; shared by `serve` and `invite`.
void create_schema(Db& db);
std::string issue_invite(Db& db);

// Bearer check; records when the device was last seen.
std::optional<Principal> authenticate(Context& ctx, const Request& request);
// When the device's session runs out (ms since the epoch), or nothing when it has none any more:
// the device is revoked, or every token of it is revoked or expired. A rotation keeps it alive.
std::optional<std::int64_t> session_expiry(Context& ctx, const Uuid& device);
std::string hash_token(std::string_view token);
std::string random_token();

// Removes what the blob grace allows as of `now` (ms since the epoch); answers how many blobs and
// stray files went.
std::size_t sweep_orphan_blobs(Context& ctx, std::int64_t now);

}  // namespace quoralin::server
