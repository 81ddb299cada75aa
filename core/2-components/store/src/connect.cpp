#include "connect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "schema.hpp"

namespace quoralin::client_core::store {
namespace fs = std::filesystem;

namespace {
std::mutex log_mutex;
std::function<void(std::string_view)>& log_sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

// The database holds the messages in the clear: made for this user alone, before SQLite would
// create it under the process's mask. SQLite gives its -wal and -shm files the database file's
// mode, so they follow; ones an earlier version left open to others are closed too.
void keep_database_files_private(const fs::path& path) {
    if (path.empty() || path == ":memory:") return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const fs::path side = path.string() + suffix;
        struct stat st {};
        if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600)
            ::chmod(side.c_str(), 0600);
    }
}

Result<sql::Connection> open_configured(const fs::path& path, int busy_timeout_ms) {
    auto conn = sql::Connection::open(path.native());
    if (!conn) return fail(open_error_context(std::move(conn.error()), path));
    QS_TRY(conn->configure(busy_timeout_ms));
    return std::move(*conn);
}
}  // namespace

Error open_error_context(Error cause, const fs::path& path) {
    return std::move(cause).context("open client SQLite " + path.string());
}

struct SharedConnection::Held {
    fs::path path;
    sql::Connection conn;
    dev_t device = 0;
    ino_t inode = 0;
    bool deferred = false;  // synchronous = NORMAL set on it
};

namespace {

// The shared connections of this thread.
thread_local std::vector<SharedConnection::Held*> shared_here;

std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// This thread's shared connection to the store, when it has one that is free and still opens
// the file at the path (a file removed and made again is another database).
SharedConnection::Held* free_shared(const ClientStore& store) {
    for (auto* held : shared_here) {
        if (held->conn.lent() || held->path != store.path()) continue;
        const auto identity = file_identity(store.path());
        if (!identity || identity->first != held->device || identity->second != held->inode) continue;
        return held;
    }
    return nullptr;
}

Result<sql::Connection> lend_shared(SharedConnection::Held& held, const ClientStore& store, Durability durability) {
    const bool deferred = durability == Durability::deferred;
    if (held.deferred != deferred) {
        QS_TRY(set_durability(held.conn, durability));
        held.deferred = deferred;
    }
    QS_TRY(held.conn.set_busy_timeout(store.options().busy_timeout_ms));
    return held.conn.lend();
}

}  // namespace

Result<sql::Connection> connect_own(const ClientStore& store) {
    return open_configured(store.path(), store.options().busy_timeout_ms);
}

bool free_shared_connection(const ClientStore& store) { return free_shared(store) != nullptr; }

Result<sql::Connection> connect(const ClientStore& store) {
    if (auto* held = free_shared(store)) return lend_shared(*held, store, Durability::synced);
    return open_configured(store.path(), store.options().busy_timeout_ms);
}

Result<sql::Connection> connect(const ClientStore& store, Durability durability) {
    if (auto* held = free_shared(store)) return lend_shared(*held, store, durability);
    QS_ASSIGN(auto conn, open_configured(store.path(), store.options().busy_timeout_ms));
    if (durability == Durability::deferred) QS_TRY(conn.exec("PRAGMA synchronous = NORMAL"));
    return conn;
}

SharedConnection::SharedConnection(std::unique_ptr<Held> held) : held_(std::move(held)) {
    shared_here.push_back(held_.get());
}

SharedConnection::~SharedConnection() { std::erase(shared_here, held_.get()); }

Result<std::unique_ptr<SharedConnection>> share_connection(const ClientStore& store) {
    QS_ASSIGN(auto conn, open_configured(store.path(), store.options().busy_timeout_ms));
    const auto identity = file_identity(store.path());
    if (!identity) return fail(open_error_context(Error("the database file is not there"), store.path()));
    auto held = std::make_unique<SharedConnection::Held>(
        SharedConnection::Held{store.path(), std::move(conn), identity->first, identity->second, false});
    return std::make_unique<SharedConnection>(std::move(held));
}

Status set_durability(sql::Connection& conn, Durability durability) {
    QS_TRY(conn.exec(durability == Durability::deferred ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL"));
    // A shared connection keeps the setting past this operation: the next one sets its own.
    for (auto* held : shared_here)
        if (conn.lent_from(held->conn)) held->deferred = durability == Durability::deferred;
    return {};
}

KeptOpen::KeptOpen(std::unique_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}
KeptOpen::KeptOpen(KeptOpen&&) noexcept = default;
KeptOpen& KeptOpen::operator=(KeptOpen&&) noexcept = default;
KeptOpen::~KeptOpen() = default;

Result<KeptOpen> keep_open(const ClientStore& store) {
    // Its own, never a shared one: it stays idle for as long as it is kept.
    QS_ASSIGN(auto conn, connect_own(store));
    // A read joins the write-ahead log; from then on this connection counts among its users.
    QS_ASSIGN(auto st, conn.prepare("PRAGMA schema_version"));
    QS_TRY(st.step());
    return KeptOpen(std::make_unique<sql::Connection>(std::move(conn)));
}

std::int64_t system_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

using Problem = StoreOpenFailure::Problem;

tl::unexpected<StoreOpenFailure> refused(Problem problem, Error error, int found_version = 0) {
    return tl::unexpected(StoreOpenFailure{problem, std::move(error), found_version});
}

// A failure the file's own state explains comes first; an I/O failure with next to no room left
// on the device is the full disk, whatever code SQLite gave it.
tl::unexpected<StoreOpenFailure> classified(Error error, const fs::path& path) {
    if (error.kind() == ErrorKind::corrupt_input) return refused(Problem::unreadable, std::move(error));
    if (is_disk_full_error(error)) return refused(Problem::disk_full, std::move(error));
    const std::string& cause = error.root();
    if (cause.rfind("SQLITE_IOERR", 0) == 0 || cause.rfind("SQLITE_CANTOPEN", 0) == 0) {
        std::error_code ec;
        const auto space = fs::space(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
        if (!ec && space.available < (std::uintmax_t{1} << 20)) return refused(Problem::disk_full, std::move(error));
    }
    return refused(Problem::other, std::move(error));
}

Result<std::int64_t> stored_format(sql::Connection& conn) {
    QS_ASSIGN(auto st, conn.prepare("PRAGMA user_version"));
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::int64_t{0};
    return st.integer(0);
}

Status set_up(sql::Connection& conn, int busy_timeout_ms, std::int64_t found) {
    QS_TRY(conn.configure(busy_timeout_ms));
    QS_TRY(create_schema(conn));
    QS_TRY(migrate_trust_checkpoint_roster_hash(conn));
    QS_TRY(migrate_default_titles_v1(conn));
    QS_TRY(migrate_read_state_v1(conn, system_now_ms()));
    QS_TRY(migrate_summary_projection_v1(conn));
    QS_TRY(migrate_message_page_projection_v1(conn));
    QS_TRY(migrate_account_unread_v1(conn));
    QS_TRY(create_call_event_index(conn));
    QS_TRY(backfill_peer_devices(conn));
    // Stamped last: a set-up that stopped half-way runs again in full at the next start.
    if (found < kStoreFormatVersion)
        QS_TRY(conn.exec(("PRAGMA user_version = " + std::to_string(kStoreFormatVersion)).c_str()));
    return {};
}

}  // namespace

Result<ClientStore, StoreOpenFailure> open_client_store(const fs::path& path, StoreOptions options) {
    ClientStore store(path, options);
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            Error error = Error(ec.message()).context("create client data directory " + path.parent_path().string());
            return refused(ec == std::errc::no_space_on_device ? Problem::disk_full : Problem::other, std::move(error));
        }
    }
    {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (!ec && fs::exists(status) && !fs::is_regular_file(status))
            return refused(Problem::not_a_file, open_error_context(Error("not a file"), path));
    }
    keep_database_files_private(path);
    auto conn = sql::Connection::open(path.native());
    if (!conn) return classified(open_error_context(std::move(conn.error()), path), path);
    // The stamp is read before anything writes: the journal mode, the schema and the migrations
    // all change the file. Reading it also reads the header, so SQLite refuses a file it cannot use.
    if (auto set = conn->set_busy_timeout(options.busy_timeout_ms); !set) return classified(std::move(set.error()), path);
    auto found = stored_format(*conn);
    if (!found) return classified(std::move(found.error()), path);
    if (*found > kStoreFormatVersion || *found < 0)
        return refused(Problem::newer_format,
                       open_error_context(Error("written by a newer version (format " + std::to_string(*found) +
                                                ", this version writes " + std::to_string(kStoreFormatVersion) + ")"),
                                          path),
                       static_cast<int>(std::min<std::int64_t>(*found, INT32_MAX)));
    if (auto ready = set_up(*conn, options.busy_timeout_ms, *found); !ready) return classified(std::move(ready.error()), path);
    return store;
}

Result<ClientStore> open_local_store(const fs::path& path, StoreOptions options) {
    auto opened = open_client_store(path, options);
    if (!opened) return fail(std::move(opened.error().error));
    return std::move(*opened);
}

bool is_disk_full_error(const Error& error) {
    const std::string no_space = std::make_error_code(std::errc::no_space_on_device).message();
    for (const auto& part : error.chain())
        if (part.rfind("SQLITE_FULL", 0) == 0 || part == no_space) return true;
    return false;
}

bool is_busy_error(const Error& error) { return error.kind() == ErrorKind::busy; }

void set_store_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(log_mutex);
    log_sink() = std::move(sink);
}

void store_log(std::string_view line) {
    std::lock_guard lock(log_mutex);
    if (log_sink()) log_sink()(line);
    else std::fprintf(stderr, "quoralin store: %.*s\n", static_cast<int>(line.size()), line.data());
}

Result<fs::path, MediaDirFailure> outbox_media_dir(const fs::path& store_path) {
    if (!store_path.has_parent_path())
        return tl::unexpected(MediaDirFailure{MediaDirFailure::Problem::no_parent_folder, {}});
    fs::path dir = store_path.parent_path() / "outbox-media";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return tl::unexpected(MediaDirFailure{MediaDirFailure::Problem::not_created, ec.message()});
    return dir;
}

}  // namespace quoralin::client_core::store
