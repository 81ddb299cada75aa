#pragma once
// The handle of the local database. It holds only the database path (and the busy timeout);
// every operation opens a connection of its own, or takes the one its thread shares (see
// SharedConnection), so copies travel freely to other threads.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quoralin/common/result.hpp"

namespace quoralin::client_core::store {

namespace sql {
class Connection;
}

struct StoreOptions {
    // How long a writer waits for SQLite's write lock before it fails with the busy error.
    int busy_timeout_ms = 5000;
};

// Whether a commit waits for the disk. A deferred commit survives a crash of the process at once,
// and a power loss from the next synced commit on, since the write-ahead log is synced in order.
// Meant for writes the client can make again from what it keeps or fetches again.
enum class Durability { synced, deferred };

class ClientStore {
public:
    ClientStore(std::filesystem::path path, StoreOptions options) : path_(std::move(path)), options_(options) {}

    const std::filesystem::path& path() const { return path_; }
    const StoreOptions& options() const { return options_; }

private:
    std::filesystem::path path_;
    StoreOptions options_;
};

// The format this build writes, stamped into the database's user_version once it is set up. An
// unstamped file (0) is of the format before the stamp, which this build reads as its own.
inline constexpr int kStoreFormatVersion = 1;

// Why the store could not be opened, for the words the window shows.
struct StoreOpenFailure {
    enum class Problem {
        newer_format,  // stamped by a newer build: left as it is
        unreadable,    // not an SQLite database, or a damaged one: left as it is
        not_a_file,    // something other than a file stands at the path
        disk_full,     // no space left for the database or its journals
        other,
    } problem = Problem::other;
    Error error;
    int found_version = 0;  // of newer_format: the stamp found
};

// Creates the parent folder, opens the database, sets it up, creates the schema, runs the
// migrations and the peer repair, stamps the format and closes that first connection again.
// Nothing is written to a file stamped newer than this build or one SQLite cannot read. The
// database file and its journals are kept to mode 0600.
Result<ClientStore, StoreOpenFailure> open_client_store(const std::filesystem::path& path, StoreOptions options = {});
// The same, with the failure's error alone.
Result<ClientStore> open_local_store(const std::filesystem::path& path, StoreOptions options = {});

// True when the error, or one of its causes, is SQLite's or the system's "disk full".
bool is_disk_full_error(const Error& error);

// One idle connection held open for as long as this lives. The last connection to close
// checkpoints the write-ahead log into the database and waits for the disk; while this one is
// open, a worker's many per-call connections close without that and the log is checkpointed as it
// fills instead. It holds no transaction, so it never keeps a checkpoint or a writer waiting.
class KeptOpen {
public:
    KeptOpen(KeptOpen&&) noexcept;
    KeptOpen& operator=(KeptOpen&&) noexcept;
    ~KeptOpen();

private:
    friend Result<KeptOpen> keep_open(const ClientStore& store);
    explicit KeptOpen(std::unique_ptr<sql::Connection> conn);
    std::unique_ptr<sql::Connection> conn_;
};

Result<KeptOpen> keep_open(const ClientStore& store);

// While this lives, the store operations that its thread runs on that database share one
// connection, with the schema it has read and the statements it has prepared, instead of
// opening and closing one each: for a thread that runs many small operations, as the sync loop
// does. An operation that starts while another has the connection (nested) opens its own, as
// without this, and so does one on another thread. Made and dropped on the same thread.
class SharedConnection {
public:
    SharedConnection(const SharedConnection&) = delete;
    SharedConnection& operator=(const SharedConnection&) = delete;
    ~SharedConnection();

    // Made by share_connection().
    struct Held;
    explicit SharedConnection(std::unique_ptr<Held> held);

private:
    std::unique_ptr<Held> held_;
};

Result<std::unique_ptr<SharedConnection>> share_connection(const ClientStore& store);

// Why the staging folder for outgoing media is not there.
struct MediaDirFailure {
    enum class Problem { no_parent_folder, not_created } problem;
    std::string reason;  // the system's, when not created
    friend bool operator==(const MediaDirFailure&, const MediaDirFailure&) = default;
};

// The staging folder for outgoing media beside the database, created when missing.
Result<std::filesystem::path, MediaDirFailure> outbox_media_dir(const std::filesystem::path& store_path);

// True when an error came from SQLite's busy or locked state (a writer that timed out).
bool is_busy_error(const Error& error);

// Where the store writes its few log lines (an event it had to skip). Defaults to standard error.
void set_store_log_sink(std::function<void(std::string_view)> sink);
// One line to that sink; the layers above use it for a failure they cannot return.
void store_log(std::string_view line);

}  // namespace quoralin::client_core::store

