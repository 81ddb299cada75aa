#pragma once
// Sending the encrypted events of the outbox, one POST /v2/events each, and recording in the
// store what became of every claimed row. Used by the sync loop's passes and by the send
// operations right after they queue an event.
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include <quoralin/common/result.hpp>
#include <quoralin/service/service_client.hpp>

namespace quoralin::client_core::inline sync {

inline constexpr std::size_t kOutboxBatch = 32;
// Claims per flush: a batch that sent something is followed by another claim, since it may have
// freed items held behind it.
inline constexpr int kFlushRounds = 4;

struct FlushOutcome {
    std::size_t sent = 0;
    std::size_t failed = 0;  // given back to the queue: refused, deferred or unreadable
    bool authorization_refused = false;  // 401/403: the flush stopped at that row
};

// A failure only when the account cannot be loaded or the queue cannot be read or written;
// a bad row or answer is recorded against that row and the flush goes on with the other
// conversations (the rest of that row's conversation waits behind it, in typed order). After a
// refused authorization the flush stops; rows it did not try go back to the queue at once.
boost::asio::awaitable<Result<FlushOutcome>> flush_outbox(const ServiceClient& client, std::int64_t now_ms);

}  // namespace quoralin::client_core::inline sync
