/*
 * Claims one batch of queued events and posts them one after another, settling a row in the store
 * before the next one is started. A row passes the kind check, payload parse, body encoding and
 * POST in that order, and the first step that fails is recorded against it. Only a successful
 * answer that parses and names rosters marks it sent. A store failure ends the flush with an
 * error, while a 401 or 403 ends it normally with a flag set.
 */
#include <quoralin/sync/outbox_flush.hpp>

#include <string>
#include <string_view>

#include <quoralin/records/outbox.hpp>
#include <quoralin/net/async.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/queues.hpp>

namespace quoralin::service {

namespace asio = boost::asio;
namespace cs = client_core::store;

namespace {

// The view borrows the bytes and is valid only as long as they are.
std::string_view as_text(const cs::Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

records::Uuid to_records(const cs::Uuid& id) { return records::Uuid(id.bytes()); }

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

asio::awaitable<Result<FlushOutcome>> flush_outbox(const ServiceClient& client, std::int64_t now_ms) {
    // Without the account no row could be marked sent: find out before anything is claimed.
    auto account = cs::load_local_account(client.store);
    // A failed load and a store that holds no account are separate cases, and both stop the flush
    // here.
    if (!account) co_return fail(std::move(account.error()).context("local account is unavailable"));
    if (!*account) co_return fail("local account is unavailable");
    const cs::Uuid own_device = (*account)->device_id;

    // The flush works through this one batch and does not claim again; rows beyond it wait for
    // another call.
    auto claimed = cs::claim_outbox_batch(client.store, now_ms, kOutboxBatch);
    if (!claimed) co_return fail(std::move(claimed.error()));

    FlushOutcome outcome;
    // Puts a row back with the reason and counts it. The returned status speaks of the store write
    // alone, so callers go on to the next row unless that write failed.
    auto give_back = [&](const cs::OutboxClaim& item, std::string_view text) -> Status {
        ++outcome.failed;
        auto recorded = cs::record_outbox_failure(client.store, item.lease(), now_ms, text);
        if (!recorded) return fail(std::move(recorded.error()));
        return {};
    };

    for (const auto& item : *claimed) {
        // Rows of another kind are given back without being sent, because the code below can only
        // build a v2 body.
        if (item.event_kind != "m.olm.v2.outbox") {
            if (auto s = give_back(item, "legacy outbox payload blocked: v2 re-encryption required"); !s)
                co_return fail(std::move(s.error()));
            continue;
        }
        auto payload = records::parse<records::V2OutboxPayload>(as_text(item.ciphertext));
        if (!payload) {
            if (auto s = give_back(item, "decode v2 outbox payload"); !s) co_return fail(std::move(s.error()));
            continue;
        }
        auto body = records::write_value(
            records::send_v2_event_body(to_records(item.client_event_id), to_records(item.conversation_id), *payload));
        if (!body) {
            if (auto s = give_back(item, "encode v2 event: " + body.error().message()); !s)
                co_return fail(std::move(s.error()));
            continue;
        }
        auto request = client.request("POST", "/v2/events");
        request.json(std::move(*body));
        auto response = co_await net::async_send(client.http, std::move(request));
        // No answer leaves open whether the server took the event. The row is deferred with a
        // short fixed text, and it still counts as failed in the outcome.
        if (!response) {
            ++outcome.failed;
            auto deferred = cs::defer_outbox_item(client.store, item.lease(), now_ms, transport_text(response.error()));
            if (!deferred) co_return fail(std::move(deferred.error()));
            continue;
        }
        if (response->success()) {
            auto answer = records::parse<records::SendV2EventResponse>(response->body);
            // The server may hold the event already; a later resend is answered as a duplicate.
            if (auto problem = check_answer(answer)) {
                if (auto s = give_back(item, *problem); !s) co_return fail(std::move(s.error()));
                continue;
            }
            // The event as the local store keeps it once sent: the sequence comes from the server,
            // the ids and ciphertext from the row, and the time from now_ms, which is the same for
            // the whole batch.
            cs::CachedEvent sent;
            sent.server_sequence = answer->server_sequence;
            sent.conversation_id = item.conversation_id;
            sent.sender_device_id = own_device;
            sent.client_event_id = item.client_event_id;
            sent.event_kind = "message.olm.v1";
            sent.ciphertext = item.ciphertext;
            sent.created_at = cs::from_epoch_ms(now_ms);
            if (auto marked = cs::mark_outbox_sent(client.store, item.client_event_id, sent); !marked)
                co_return fail(std::move(marked.error()));
            ++outcome.sent;
            continue;
        }
        // The following rows would go out through the same client, so the loop ends here instead
        // of collecting the same refusal for each. Rows sent earlier stay counted.
        if (response->status == 401 || response->status == 403) {
            if (auto s = give_back(item, "authorization failed"); !s) co_return fail(std::move(s.error()));
            outcome.authorization_refused = true;
            break;
        }
        // Any other status, such as 429 or 500, concerns this row alone, and the loop goes on.
        if (auto s = give_back(item, "server returned HTTP " + std::to_string(response->status)); !s)
            co_return fail(std::move(s.error()));
    }
    co_return outcome;
}

}  // namespace quoralin::service
