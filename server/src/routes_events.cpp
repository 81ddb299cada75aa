// Event relay into per-device mailboxes, and the mailbox feed with cursors.
#include <algorithm>
#include <set>

#include <openssl/crypto.h>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/records/sync.hpp>

#include "model.hpp"
#include "quoralin/primitives/sha256.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace {

// A group of 64 accounts with two devices each, less the sending device; one roster per account.
constexpr std::size_t kMaxEnvelopes = 127;
// Measured on the base64url text, not the decoded bytes: 1048576 characters carry at most 786432
// bytes.
constexpr std::size_t kMaxCiphertext = 1024 * 1024;
constexpr std::size_t kMaxRosters = 64;
constexpr std::int64_t kMaxPage = 500;

// The device id is part of the message, which ties a position to one mailbox. Only the first 16
// bytes of the HMAC are kept, and a cursor made under a different cursor_secret no longer matches.
std::string cursor_mac(const Context& ctx, const std::string& device, std::int64_t position) {
    const std::string message = device + "|" + std::to_string(position);
    const auto mac = primitives::hmac_sha256(device_trust::as_bytes(ctx.cursor_secret), device_trust::as_bytes(message));
    return records::base64url_encode(std::span(mac.data(), 16));
}

// Cursors are signed positions: a device cannot forge one or use another device's.
std::string make_cursor(const Context& ctx, const std::string& device, std::int64_t position) {
    return std::to_string(position) + "." + cursor_mac(ctx, device, position);
}

// Gives the position only if the text has the form made by make_cursor and its MAC fits this
// device; every other input yields nullopt, which the callers turn into the stale answer.
std::optional<std::int64_t> read_cursor(const Context& ctx, const std::string& device, const std::string& cursor) {
    const auto dot = cursor.find('.');
    // At most 18 digits may stand before the dot. The largest such number, 999999999999999999,
    // fits in an int64, so the sum below cannot overflow.
    if (dot == 0 || dot == std::string::npos || dot > 18) return std::nullopt;
    std::int64_t position = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (cursor[i] < '0' || cursor[i] > '9') return std::nullopt;
        position = position * 10 + (cursor[i] - '0');
    }
    const auto expected = cursor_mac(ctx, device, position);
    const auto given = cursor.substr(dot + 1);
    // The sizes are compared first because CRYPTO_memcmp reads given.size() bytes from both
    // buffers. It takes the same time wherever the bytes differ, so timing does not show how much
    // of a guess was right.
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
        return std::nullopt;
    return position;
}

// Being noreturn, it lets callers dereference the optional position right after the check. A
// client gets out of this state through sync_recover, which needs no cursor.
[[noreturn]] void stale() { refuse(409, "cursor_stale", "cursor is no longer valid; recover it"); }

// Falls back to 0 when the device has no row, which makes a sync start from the beginning of the
// mailbox.
std::int64_t acked_position(Db& db, const std::string& device) {
    Stmt q(db, "SELECT acked_position FROM devices WHERE device_id = ?");
    q.bind(1, device);
    return q.step() ? q.i64(0) : 0;
}

// Ranges are spelled out so the result does not depend on the locale. Capitals, spaces and
// non-ASCII bytes are refused, as is an empty kind.
bool valid_kind(const std::string& kind) {
    if (kind.empty() || kind.size() > 64) return false;
    return std::all_of(kind.begin(), kind.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

// The rosters recorded with an event, kept as a JSON array of the roster records.
std::string rosters_text(const std::vector<records::V2EventRoster>& rosters) {
    auto list = records::Value::array();
    for (const auto& r : rosters) list.push_back(records::to_value(r));
    auto text = records::write_value(list);
    // These records came in with the request, so a failure is the sender's and gives a BadRequest.
    // stored_rosters reads the server's own text back and reports a failure as a DbError.
    if (!text) throw BadRequest{"rosters do not write: " + text.error().full()};
    return std::move(*text);
}

std::vector<records::V2EventRoster> stored_rosters(const std::string& text) {
    auto list = records::parse_value(text);
    if (!list || !list->is_array()) throw DbError("stored rosters do not read");
    std::vector<records::V2EventRoster> out;
    for (const auto& v : *list) {
        auto r = records::from_value<records::V2EventRoster>(v);
        if (!r) throw DbError("stored roster does not read: " + r.error().full());
        out.push_back(std::move(*r));
    }
    return out;
}

// New and repeated sends both answer 200; only the duplicate flag tells them apart.
Response send_response(std::int64_t sequence, std::int64_t order, bool duplicate,
                       std::vector<records::V2EventRoster> rosters) {
    return record_response(200, records::SendV2EventResponse{static_cast<std::uint64_t>(sequence),
                                                             static_cast<std::uint64_t>(order), duplicate,
                                                             std::move(rosters)});
}

}  // namespace

// Checks the request's form before taking the lock, then does everything that depends on stored
// state in one transaction: membership, repeat detection, roster and recipient checks, numbering
// and the inserts. One bad envelope refuses the whole event, so no recipient gets a part of it.
Response send_event(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    auto body = read_body<records::SendV2EventRequest>(req.body);
    const auto client_event_id = id_text(body.client_event_id);
    const auto conversation_id = id_text(body.conversation_id);
    if (!valid_kind(body.event_kind)) throw BadRequest{"event_kind is not a valid kind"};
    const auto sender = id_text(me.device);

    if (body.envelopes.empty() || body.envelopes.size() > kMaxEnvelopes)
        throw BadRequest{"envelopes must be a non-empty array"};
    std::set<std::string> seen;
    for (const auto& e : body.envelopes) {
        const auto recipient = id_text(e.recipient_device_id);
        // Decoding only proves the text is valid; the ciphertext is stored and relayed exactly as
        // it arrived.
        if (e.ciphertext.empty() || e.ciphertext.size() > kMaxCiphertext || !records::base64url_decode(e.ciphertext))
            throw BadRequest{"envelope ciphertext is not base64url"};
        if (recipient == sender) throw BadRequest{"an envelope is addressed to the sender"};
        if (!seen.insert(recipient).second) throw BadRequest{"a recipient is listed twice"};
    }
    if (body.rosters.empty() || body.rosters.size() > kMaxRosters) throw BadRequest{"rosters must be a non-empty array"};
    for (const auto& r : body.rosters)
        if (!records::base64url_decode_exact(r.head_hash, 32))
            throw BadRequest{"head_hash is not a 32-byte base64url value"};

    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    if (!account_in_conversation(ctx.db, conversation_id, id_text(me.user)))
        refuse(404, "not_found", "conversation is not available");
    {
        // A client that lost the answer sends the same client_event_id again. It gets the
        // sequence, order and rosters stored the first time, not those of the new request, and
        // nothing is written. This must stay ahead of the roster and recipient checks: otherwise a
        // retry would fail once a recipient had left, although its event was already delivered.
        Stmt q(ctx.db, "SELECT sender_device_id, conversation_id, server_sequence, event_order, rosters "
                       "FROM events WHERE client_event_id = ?");
        q.bind(1, client_event_id);
        if (q.step()) {
            if (q.text(0) != sender || q.text(1) != conversation_id)
                refuse(409, "event_id_conflict", "client_event_id belongs to another event");
            return send_response(q.i64(2), q.i64(3), true, stored_rosters(q.text(4)));
        }
    }
    for (const auto& roster : body.rosters)
        if (!account_in_conversation(ctx.db, conversation_id, id_text(roster.account_id)))
            throw BadRequest{"a roster names an account outside the conversation"};
    // Built from the same conversation_roster that delivery_roster serves, so a client working
    // from a current roster passes. A 409 tells it that its list is out of date.
    std::set<std::string> deliverable;
    for (const auto& account : conversation_roster(ctx.db, conversation_id))
        for (const auto& d : account.devices) deliverable.insert(d.device_id);
    for (const auto& env : body.envelopes)
        if (!deliverable.contains(id_text(env.recipient_device_id)))
            refuse(409, "recipient_unavailable", "a recipient is not a device of the conversation");

    // The event takes the counter's value from before the increment: with next_order at 7 this
    // event gets 7 and the row moves to 8. Reading and raising it under the lock and in one
    // transaction keeps two events of a conversation from sharing a number.
    std::int64_t order = 0;
    {
        Stmt q(ctx.db, "SELECT next_order FROM conversations WHERE conversation_id = ?");
        q.bind(1, conversation_id);
        if (!q.step()) throw DbError("conversation vanished");
        order = q.i64(0);
    }
    Stmt(ctx.db, "UPDATE conversations SET next_order = next_order + 1 WHERE conversation_id = ?")
        .bind(1, conversation_id)
        .run();
    const auto rosters_json = rosters_text(body.rosters);
    Stmt(ctx.db, "INSERT INTO events(client_event_id, conversation_id, sender_device_id, event_kind, event_order, "
                 "created_at_ms, rosters) VALUES(?, ?, ?, ?, ?, ?, ?)")
        .bind(1, client_event_id)
        .bind(2, conversation_id)
        .bind(3, sender)
        .bind(4, body.event_kind)
        .bind(5, order)
        .bind(6, now_ms())
        .bind(7, rosters_json)
        .run();
    // Must be read before the mailbox inserts, which would replace it with an id of their own. It
    // links each mailbox row to the event, and sync joins on it.
    const auto sequence = ctx.db.last_insert_id();
    for (const auto& env : body.envelopes)
        Stmt(ctx.db, "INSERT INTO mailbox(device_id, server_sequence, ciphertext) VALUES(?, ?, ?)")
            .bind(1, id_text(env.recipient_device_id))
            .bind(2, sequence)
            .bind(3, env.ciphertext)
            .run();
    tx.commit();
    // Notified only after the commit, so a device that is woken finds its entry. ctx.mutex is
    // still held during these calls.
    if (ctx.notifier)
        for (const auto& env : body.envelopes) ctx.notifier->mailbox_grew(env.recipient_device_id);
    return send_response(sequence, order, false, std::move(body.rosters));
}

// Reads without changing anything: entries stay in the mailbox until sync_ack removes them, so a
// page whose answer was lost can be asked for again.
Response sync(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto device = id_text(me.device);
    std::int64_t limit = 250;
    if (auto it = req.query.find("limit"); it != req.query.end()) {
        const auto& s = it->second;
        // Four digits at most keep std::stoll within range; values such as 0 or 501 get this far
        // and are refused by the range check.
        if (s.empty() || s.size() > 4 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw BadRequest{"limit must be a number"};
        limit = std::stoll(s);
        if (limit < 1 || limit > kMaxPage) throw BadRequest{"limit out of range"};
    }
    std::lock_guard lock(ctx.mutex);
    const auto acked = acked_position(ctx.db, device);
    // Without a cursor, reading starts right after the last acknowledged entry.
    std::int64_t start = acked;
    if (auto it = req.query.find("cursor"); it != req.query.end()) {
        if (it->second.size() > 1024) throw BadRequest{"cursor is too long"};
        // A cursor equal to the acknowledged position is still good. With acked at 40, cursor 39
        // is stale, while cursor 40 goes on with the first entry after it.
        auto position = read_cursor(ctx, device, it->second);
        // Entries at or before the acknowledged position are gone: the cursor cannot resume.
        if (!position || *position < acked) stale();
        start = *position;
    }
    Stmt q(ctx.db,
           "SELECT m.position, e.server_sequence, e.event_order, e.conversation_id, e.sender_device_id, "
           "e.client_event_id, e.event_kind, e.created_at_ms, m.ciphertext FROM mailbox m "
           "JOIN events e ON e.server_sequence = m.server_sequence WHERE m.device_id = ? AND m.position > ? "
           "ORDER BY m.position LIMIT ?");
    // One row more than the page is fetched to learn whether anything follows: for a limit of 250
    // up to 251 rows are read, and the last one only sets has_more.
    q.bind(1, device).bind(2, start).bind(3, limit + 1);
    records::SyncV2Response out;
    // Starts at the given position, so an empty page returns a cursor for the same place and the
    // client can keep polling with it.
    std::int64_t last = start;
    while (q.step()) {
        if (out.events.size() == static_cast<std::size_t>(limit)) {
            out.has_more = true;
            break;
        }
        // The cursor follows the mailbox position, not the server_sequence sent with the event.
        // The break above comes before this line, so the extra row is not skipped and opens the
        // next page.
        last = q.i64(0);
        out.events.push_back(records::SyncV2Event{static_cast<std::uint64_t>(q.i64(1)),
                                                  static_cast<std::uint64_t>(q.i64(2)), parse_id(q.text(3)),
                                                  parse_id(q.text(4)), parse_id(q.text(5)), q.text(6),
                                                  instant(q.i64(7)), q.text(8)});
    }
    out.next_cursor = make_cursor(ctx, device, last);
    return record_response(200, out);
}

Response sync_ack(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto device = id_text(me.device);
    const auto cursor = read_body<records::SyncAckRequest>(req.body).cursor;
    if (cursor.size() > 1024) throw BadRequest{"cursor is too long"};
    std::lock_guard lock(ctx.mutex);
    auto position = read_cursor(ctx, device, cursor);
    if (!position) stale();
    Tx tx(ctx.db);
    // Acknowledging never moves backwards: with 40 stored, a late cursor for 35 leaves 40 in
    // place.
    const auto acked = std::max(acked_position(ctx.db, device), *position);
    Stmt(ctx.db, "UPDATE devices SET acked_position = ? WHERE device_id = ?").bind(1, acked).bind(2, device).run();
    // Shares the transaction with the new mark, so entries are not deleted without the mark that
    // makes older cursors stale. Only this device's mailbox rows go; the events row stays and
    // still answers repeated sends.
    Stmt(ctx.db, "DELETE FROM mailbox WHERE device_id = ? AND position <= ?").bind(1, device).bind(2, acked).run();
    tx.commit();
    // Answered like a recovery; the client does not read it.
    return record_response(200, records::RecoverCursorResponse{make_cursor(ctx, device, acked),
                                                               static_cast<std::uint64_t>(acked)});
}

// Gives a device without a usable cursor a fresh one at its acknowledged position. Entries it had
// received but not acknowledged come again on the next sync, so the client has to cope with
// repeats.
Response sync_recover(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto device = id_text(me.device);
    // The client sends an empty object; any object is taken, anything else refused.
    if (!req.body.empty()) {
        auto value = records::parse_value(req.body);
        if (!value) throw BadRequest{value.error().full()};
        if (!value->is_object()) throw BadRequest{"body must be a JSON object"};
    }
    std::lock_guard lock(ctx.mutex);
    const auto acked = acked_position(ctx.db, device);
    return record_response(200, records::RecoverCursorResponse{make_cursor(ctx, device, acked),
                                                               static_cast<std::uint64_t>(acked)});
}

}  // namespace quoralin::server::routes
