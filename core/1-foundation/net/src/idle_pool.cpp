#include "idle_pool.hpp"

#include <poll.h>

#include <openssl/ssl.h>

namespace quoralin::client_core::net::detail {

boost::asio::execution_context::id AsyncIdlePools::id;

namespace {

// Nothing may be waiting on an idle connection: readable means the server closed it (or sent
// something unasked), and either way it must not carry the next request.
bool quiet(TlsStream& stream) {
    auto& socket = boost::beast::get_lowest_layer(stream).socket();
    if (!socket.is_open() || SSL_pending(stream.native_handle()) > 0) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace

std::optional<IdleConnection> IdlePool::take(const std::string& key) {
    std::vector<Entry> dropped;  // closed outside the lock
    std::optional<IdleConnection> found;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto it = entries_.end(); it != entries_.begin();) {
            --it;
            if (now - it->since > kIdleLimit || !quiet(*it->connection.stream)) {
                dropped.push_back(std::move(*it));
                it = entries_.erase(it);
                continue;
            }
            if (!found && it->key == key) {
                found = std::move(it->connection);
                it = entries_.erase(it);
            }
        }
    }
    return found;
}

void IdlePool::put(std::string key, IdleConnection connection) {
    std::optional<Entry> dropped;
    expire_at(boost::beast::get_lowest_layer(*connection.stream), std::nullopt);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxKept) {
        dropped = std::move(entries_.front());
        entries_.erase(entries_.begin());
    }
    entries_.push_back({std::move(key), std::move(connection), Clock::now()});
}

void IdlePool::clear() {
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
}

}  // namespace quoralin::client_core::net::detail
