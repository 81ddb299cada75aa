#include <quoralin/sync/outbox_flush.hpp>

#include <algorithm>
#include <string>
#include <string_view>

#include <quoralin/records/outbox.hpp>
#include <quoralin/net/async.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/queues.hpp>

namespace quoralin::client_core::inline sync {

namespace asio = boost::asio;
namespace cs = client_core::store;

namespace {

std::string_view as_text(const cs::Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }


const char* transport_text(const net::NetError& error) {
    if (error.is_timeout()) return "network timeout";
    if (error.is_connect()) return "connection failed";
    return "network request failed";
}

// Why a 2xx answer cannot settle the row, or nothing when it can.
std::optional<std::string> check_answer(const Result<records::SendV2EventResponse>& answer) {
    if (!answer) return "decode v2 send acknowledgement: " + answer.error().message();
    if (answer->rosters.empty()) return "v2 send acknowledgement omitted roster boundaries";
    return std::nullopt;
}

}  // namespace

namespace {

// One claimed batch. Its items come as runs per conversation in typed order; once an item does
// not go out, the rest of its conversation's run is not sent in this flush. Whatever is left
// unsettled when the batch ends, on any path, goes back to the queue untouched, so it does not
// sit out its lease behind the item that stopped it.
class Batch {
public:
    Batch(const cs::ClientStore& store, std::vector<cs::OutboxClaim> items)
        : store_(store), items_(std::move(items)), settled_(items_.size(), false) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Only on a path that fails already; rows not given back here return when their lease ends.
    ~Batch() {
        if (auto s = give_back(); !s) cs::store_log("outbox flush: give back unsent rows: " + s.error().full());
    }

    const std::vector<cs::OutboxClaim>& items() const { return items_; }
    bool held(std::size_t i) const {
        return std::find(stopped_.begin(), stopped_.end(), items_[i].conversation_id) != stopped_.end();
    }
    // Settled, and the rest of its conversation may still go.
    void settled(std::size_t i) { settled_[i] = true; }
    // Settled without going out: the rest of its conversation waits behind it.
    void stopped_at(std::size_t i) {
        settled_[i] = true;
        stopped_.push_back(items_[i].conversation_id);
    }
    Status give_back() {
        std::vector<cs::QueueLease> leases;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!settled_[i]) {
                leases.push_back(items_[i].lease());
                settled_[i] = true;
            }
        auto released = cs::release_outbox_claims(store_, leases);
        if (!released) return fail(std::move(released.error()));
        return {};
    }

private:
    const cs::ClientStore& store_;
    std::vector<cs::OutboxClaim> items_;
    std::vector<bool> settled_;
    std::vector<cs::Uuid> stopped_;
};

}  // namespace

asio::awaitable<Result<FlushOutcome>> flush_outbox(const ServiceClient& client, std::int64_t now_ms) {
    // Without the account no row could be marked sent: find out before anything is claimed.
    auto account = cs::load_local_account(client.store);
    if (!account) co_return fail(std::move(account.error()).context("local account is unavailable"));
    if (!*account) co_return fail("local account is unavailable");
    const cs::Uuid own_device = (*account)->device_id;

    FlushOutcome outcome;
    // A batch that sent something may have freed items of the same conversation held behind it
    // (queued meanwhile by another worker): claim again, a few times at most.
    for (int round = 0; round < kFlushRounds && !outcome.authorization_refused; ++round) {
        auto claimed = cs::claim_outbox_batch(client.store, now_ms, kOutboxBatch);
        if (!claimed) co_return fail(std::move(claimed.error()));
        if (claimed->empty()) break;
        Batch batch(client.store, std::move(*claimed));
        const std::size_t sent_before = outcome.sent;
        auto give_back = [&](std::size_t i, std::string_view text) -> Status {
            ++outcome.failed;
            batch.stopped_at(i);
            auto recorded = cs::record_outbox_failure(client.store, batch.items()[i].lease(), now_ms, text);
            if (!recorded) return fail(std::move(recorded.error()));
            return {};
        };
        // A row that can never be sent is failed for good at once rather than holding the rest of
        // its conversation through ten attempts.
        auto retire = [&](std::size_t i, std::string_view text) -> Status {
            ++outcome.failed;
            batch.settled(i);
            auto recorded = cs::retire_outbox_item(client.store, batch.items()[i].lease(), now_ms, text);
            if (!recorded) return fail(std::move(recorded.error()));
            return {};
        };

        for (std::size_t i = 0; i < batch.items().size(); ++i) {
            if (batch.held(i)) continue;
            const auto& item = batch.items()[i];
            if (item.event_kind != "m.olm.v2.outbox") {
                if (auto s = retire(i, "legacy outbox payload blocked: v2 re-encryption required"); !s)
                    co_return fail(std::move(s.error()));
                continue;
            }
            auto payload = records::parse<records::V2OutboxPayload>(as_text(item.ciphertext));
            if (!payload) {
                if (auto s = retire(i, "decode v2 outbox payload"); !s) co_return fail(std::move(s.error()));
                continue;
            }
            auto body = records::write_value(
                records::send_v2_event_body(item.client_event_id, item.conversation_id, *payload));
            if (!body) {
                if (auto s = retire(i, "encode v2 event: " + body.error().message()); !s)
                    co_return fail(std::move(s.error()));
                continue;
            }
            auto request = client.request("POST", "/v2/events");
            request.json(std::move(*body));
            auto response = co_await net::async_send(client.http, std::move(request));
            if (!response) {
                ++outcome.failed;
                batch.stopped_at(i);
                auto deferred =
                    cs::defer_outbox_item(client.store, item.lease(), now_ms, transport_text(response.error()));
                if (!deferred) co_return fail(std::move(deferred.error()));
                continue;
            }
            if (response->success()) {
                auto answer = records::parse<records::SendV2EventResponse>(response->body);
                // The server may hold the event already; a later resend is answered as a duplicate.
                if (auto problem = check_answer(answer)) {
                    if (auto s = give_back(i, *problem); !s) co_return fail(std::move(s.error()));
                    continue;
                }
                cs::CachedEvent sent;
                sent.server_sequence = answer->server_sequence;
                sent.conversation_id = item.conversation_id;
                sent.sender_device_id = own_device;
                sent.client_event_id = item.client_event_id;
                sent.event_kind = "message.olm.v1";
                sent.ciphertext = item.ciphertext;
                sent.created_at = records::UtcDateTime::from_unix_ms(now_ms);
                if (auto marked = cs::mark_outbox_sent(client.store, item.client_event_id, sent); !marked)
                    co_return fail(std::move(marked.error()));
                batch.settled(i);
                ++outcome.sent;
                continue;
            }
            if (response->status == 401 || response->status == 403) {
                if (auto s = give_back(i, "authorization failed"); !s) co_return fail(std::move(s.error()));
                outcome.authorization_refused = true;
                break;
            }
            if (auto s = give_back(i, "server returned HTTP " + std::to_string(response->status)); !s)
                co_return fail(std::move(s.error()));
        }
        if (auto s = batch.give_back(); !s) co_return fail(std::move(s.error()));
        if (outcome.sent == sent_before) break;
    }
    co_return outcome;
}

}  // namespace quoralin::client_core::inline sync
