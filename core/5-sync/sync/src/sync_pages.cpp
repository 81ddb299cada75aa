// Conversation discovery, the sync pages with stale-cursor recovery, and the acknowledgement.
#include <vector>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/request.hpp>
#include <quoralin/records/sync.hpp>
#include <quoralin/net/async.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/ingest.hpp>

#include "sync_parts.hpp"

namespace quoralin::client_core::inline sync {

namespace asio = boost::asio;
namespace cs = client_core::store;

namespace {


// Brings the local store up to date with the server, in bounded passes. fetch_pages() refreshes
// the conversation list, then reads pages from the stored cursor and stores each before it moves
// on to the next. acknowledge() is a separate step that reports a cursor to the server and
// afterwards records it as valid, which is what starting_cursor() looks for. All requests go
// through send(), which leaves HTTP error statuses for its callers to judge.
bool rejected(int status) { return status >= 400 && status <= 599; }

// Takes the request as a Result, so a request that could not be built comes back as an error
// without touching the network. An error here means that no response came; a 404 or 500 is still a
// value.
asio::awaitable<Result<net::Response>> send(const ServiceClient& client, Result<records::HttpRequest> request) {
    if (!request) co_return fail(std::move(request.error()));
    auto response = co_await net::async_send(client.http, to_net_request(*request));
    if (!response) co_return fail(response.error().to_error());
    co_return std::move(*response);
}

asio::awaitable<Status> discover(const ServiceClient& client) {
    auto request = records::start_request(records::Endpoint::list_conversations, client.base_url)
                       .bearer_auth(client.access_token)
                       .build();
    auto response = co_await send(client, std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    // Covers 400 to 599 only; a body under any other status goes to the parser, which must accept
    // it.
    if (rejected(response->status)) co_return fail(kind_of_status(response->status), "v2 conversation discovery rejected");
    auto listed = records::parse<records::V2ConversationsResponse>(response->body);
    if (!listed) co_return fail(std::move(listed.error()).context("decode v2 conversations"));
    std::vector<cs::DiscoveredConversation> entries;
    for (const auto& entry : listed->conversations) {
        cs::ConversationKind kind;
        if (entry.kind == "direct") kind = cs::ConversationKind::direct;
        else if (entry.kind == "group") kind = cs::ConversationKind::group;
        else continue;
        cs::Conversation conversation{entry.conversation_id, kind, {}, entry.created_at};
        for (const auto& member : entry.member_device_ids) conversation.member_device_ids.push_back(member);
        entries.push_back({std::move(conversation), entry.title});
    }
    co_return cs::apply_discovered_conversations(client.store, std::move(entries));
}

// The stored cursor counts only beside a validity mark of "1". Otherwise the result is an empty
// optional, not an error, and the first page is requested without a cursor.
Result<std::optional<std::string>> starting_cursor(const cs::ClientStore& store) {
    auto valid = cs::get_metadata(store, kCursorValidKey);
    if (!valid) return fail(std::move(valid.error()));
    if (*valid != "1") return std::optional<std::string>{};
    return cs::get_metadata(store, kCursorKey);
}

// The page's events in the store's form; one bad ciphertext refuses the whole page.
Result<std::vector<cs::CachedEvent>> page_events(const records::SyncV2Response& page) {
    std::vector<cs::CachedEvent> events;
    events.reserve(page.events.size());
    for (const auto& e : page.events) {
        auto bytes = records::base64url_decode(e.ciphertext);
        // Failing here, before anything of the page is stored, keeps the cursor from moving past
        // an event that could not be decoded.
        if (!bytes) return fail(std::move(bytes.error()).context("decode v2 event envelope"));
        events.push_back({e.server_sequence, e.conversation_id, e.sender_device_id,
                          e.client_event_id, e.event_kind, std::move(*bytes), e.created_at});
    }
    return events;
}

}  // namespace

// Returns the totals of the pass and the cursor of the last page stored. A failure at any point
// returns only the error, though pages stored earlier in the pass stay stored. With a null scope
// the pages go straight to the client's store.
asio::awaitable<Result<Received>> fetch_pages(const ServiceClient& client, cs::IngestScope* scope) {
    auto discovered = co_await discover(client);
    if (!discovered) co_return fail(std::move(discovered.error()));
    auto cursor = starting_cursor(client.store);
    if (!cursor) co_return fail(std::move(cursor.error()));

    Received received;
    std::size_t pages = 0;
    // Allows one cursor recovery per pass; a server that calls the recovered cursor stale as well
    // ends the pass with an error instead of a loop.
    bool recovered = false;
    for (;;) {
        auto response = co_await send(client, records::sync_page_request(client.base_url, client.access_token, *cursor));
        if (!response) co_return fail(std::move(response.error()));
        if (response->success()) {
            auto page = records::parse<records::SyncV2Response>(response->body);
            if (!page) co_return fail(std::move(page.error()).context("decode v2 sync page"));
            auto events = page_events(*page);
            if (!events) co_return fail(std::move(events.error()));
            // The pages are fetched again if lost, so only the last one of the pass waits for the
            // disk, and with it those before: all are there before the server hears the ack.
            const bool last = !page->has_more || pages + 1 >= kPagesPerPass;
            const auto durability = last ? cs::Durability::synced : cs::Durability::deferred;
            if (auto stored = scope ? scope->apply_sync_batch(*events, page->next_cursor, durability)
                                    : cs::apply_sync_batch(client.store, *events, page->next_cursor, durability);
                !stored)
                co_return fail(std::move(stored.error()).context(kStoreRefusedPage));
            // Counted only after the page is stored, so received does not include a page the store
            // refused.
            received.events += events->size();
            received.has_more = page->has_more;
            received.cursor = page->next_cursor;
            ++pages;
            // Agrees with the durability choice above, which used the count before the increment.
            // With a limit of 3, the third page has pages at 2 there, so 2 + 1 >= 3 makes it the
            // synced one; here pages is 3 and the pass ends, has_more still telling that more
            // waits.
            if (page->has_more && pages < kPagesPerPass) {
                *cursor = page->next_cursor;
                continue;
            }
            co_return received;
        }
        if (response->status == 409) {
            auto conflict = records::parse<records::SyncErrorResponse>(response->body);
            if (!conflict) co_return fail(std::move(conflict.error()).context("decode v2 sync conflict"));
            // Any other conflict code, or a second stale cursor, falls through to the error below,
            // which carries the server's code, message and retryable flag.
            if (conflict->code == "cursor_stale" && !recovered) {
                auto answer = co_await send(client, records::cursor_recover_request(client.base_url, client.access_token));
                if (!answer) co_return fail(std::move(answer.error()));
                if (rejected(answer->status))
                    co_return fail(kind_of_status(answer->status), "v2 sync cursor recovery rejected: HTTP " + std::to_string(answer->status));
                auto fresh = records::parse<records::RecoverCursorResponse>(answer->body);
                if (!fresh) co_return fail(std::move(fresh.error()).context("decode v2 cursor recovery"));
                recovered = true;
                *cursor = fresh->cursor;
                // Asks for the same page again with the recovered cursor. The page count and the
                // totals stand, since a refused request added nothing to them.
                continue;
            }
            co_return fail("v2 sync conflict " + conflict->code + ": " + conflict->message +
                           " (retryable=" + (conflict->retryable ? "true" : "false") + ")");
        }
        // Reached by each status that is neither a success nor 409, so a redirect fails here too,
        // although rejected() would let it by.
        co_return fail(kind_of_status(response->status), "v2 sync rejected: HTTP " + std::to_string(response->status));
    }
}

// The server hears the cursor first. If the request fails or is refused, nothing is written here;
// if the write afterwards fails, the caller gets an error although the server has accepted the
// acknowledgement.
asio::awaitable<Status> acknowledge(const ServiceClient& client, const std::string& cursor) {
    auto response = co_await send(client, records::sync_ack_request(client.base_url, client.access_token, cursor));
    if (!response) co_return fail(std::move(response.error()));
    if (rejected(response->status)) co_return fail(kind_of_status(response->status), "v2 sync acknowledgement rejected");
    // The cursor and its validity mark go together.
    co_return cs::set_metadata_values(client.store, {{kCursorKey, cursor}, {kCursorValidKey, "1"}});
}

}  // namespace quoralin::client_core::inline sync
