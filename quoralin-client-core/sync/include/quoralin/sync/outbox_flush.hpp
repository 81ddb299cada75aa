#pragma once
// Sending the encrypted events of the outbox, one POST /v2/events each, and recording in the
// store what became of every claimed row. Used by the sync loop's passes and by the send
// operations right after they queue an event.
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include <quoralin/result.hpp>
#include <quoralin/service/service_client.hpp>

namespace quoralin::service {

inline constexpr std::size_t kOutboxBatch = 32;

struct FlushOutcome {
    std::size_t sent = 0;
    std::size_t failed = 0;  // given back to the queue: refused, deferred or unreadable
    bool authorization_refused = false;  // 401/403: the flush stopped at that row
};

// A failure only when the account cannot be loaded or the queue cannot be read or written;
// a bad row or answer is recorded against that row and the flush goes on.
boost::asio::awaitable<Result<FlushOutcome>> flush_outbox(const ServiceClient& client, std::int64_t now_ms);

}  // namespace quoralin::service
