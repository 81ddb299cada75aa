// Event relay into per-device mailboxes, and the mailbox feed with cursors.
#include <algorithm>
#include <set>

#include <openssl/crypto.h>

#include "model.hpp"
#include "quoralin/trust/crypto_util.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace {

constexpr std::size_t kMaxEnvelopes = 64;
constexpr std::size_t kMaxCiphertext = 1024 * 1024;
constexpr std::size_t kMaxRosters = 16;
constexpr std::int64_t kMaxPage = 500;

std::string cursor_mac(const Context& ctx, const std::string& device, std::int64_t position) {
    const std::string message = device + "|" + std::to_string(position);
    const auto mac = crypto_util::hmac_sha256(device_trust::as_bytes(ctx.cursor_secret), device_trust::as_bytes(message));
    return wire::base64url(mac.data(), 16);
}

// Cursors are signed positions: a device cannot forge one or use another device's.
std::string make_cursor(const Context& ctx, const std::string& device, std::int64_t position) {
    return std::to_string(position) + "." + cursor_mac(ctx, device, position);
}

std::optional<std::int64_t> read_cursor(const Context& ctx, const std::string& device, const std::string& cursor) {
    const auto dot = cursor.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 18) return std::nullopt;
    std::int64_t position = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (cursor[i] < '0' || cursor[i] > '9') return std::nullopt;
        position = position * 10 + (cursor[i] - '0');
    }
    const auto expected = cursor_mac(ctx, device, position);
    const auto given = cursor.substr(dot + 1);
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
        return std::nullopt;
    return position;
}

[[noreturn]] void stale() { refuse(409, "cursor_stale", "cursor is no longer valid; recover it"); }

std::int64_t acked_position(Db& db, const std::string& device) {
    Stmt q(db, "SELECT acked_position FROM devices WHERE device_id = ?");
    q.bind(1, device);
    return q.step() ? q.i64(0) : 0;
}

bool valid_kind(const std::string& kind) {
    if (kind.empty() || kind.size() > 64) return false;
    return std::all_of(kind.begin(), kind.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

Response send_response(std::int64_t sequence, std::int64_t order, bool duplicate, const std::string& rosters) {
    nlohmann::ordered_json out;
    out["server_sequence"] = sequence;
    out["event_order"] = order;
    out["duplicate"] = duplicate;
    out["rosters"] = nlohmann::ordered_json::parse(rosters);
    return json_response(200, out.dump());
}

struct Envelope {
    std::string recipient;
    std::string ciphertext;
};

}  // namespace

Response send_event(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto body = wire::parse_object(req.body);
    const auto client_event_id = wire::uuid_string(wire::uuid(body, "client_event_id"));
    const auto conversation_id = wire::uuid_string(wire::uuid(body, "conversation_id"));
    const auto event_kind = wire::text(body, "event_kind", 64);
    if (!valid_kind(event_kind)) throw wire::BadRequest{"event_kind is not a valid kind"};
    const auto sender = wire::uuid_string(me.device);

    const auto& env_json = wire::member(body, "envelopes");
    if (!env_json.is_array() || env_json.empty() || env_json.size() > kMaxEnvelopes)
        throw wire::BadRequest{"envelopes must be a non-empty array"};
    std::vector<Envelope> envelopes;
    std::set<std::string> seen;
    for (const auto& e : env_json) {
        if (!e.is_object()) throw wire::BadRequest{"an envelope must be an object"};
        Envelope env{wire::uuid_string(wire::uuid(e, "recipient_device_id")), wire::text(e, "ciphertext", kMaxCiphertext)};
        if (env.ciphertext.empty() || !wire::from_base64url(env.ciphertext))
            throw wire::BadRequest{"envelope ciphertext is not base64url"};
        if (env.recipient == sender) throw wire::BadRequest{"an envelope is addressed to the sender"};
        if (!seen.insert(env.recipient).second) throw wire::BadRequest{"a recipient is listed twice"};
        envelopes.push_back(std::move(env));
    }
    const auto& rosters_json = wire::member(body, "rosters");
    if (!rosters_json.is_array() || rosters_json.empty() || rosters_json.size() > kMaxRosters)
        throw wire::BadRequest{"rosters must be a non-empty array"};
    auto rosters = nlohmann::ordered_json::array();
    std::vector<std::string> roster_accounts;
    for (const auto& r : rosters_json) {
        if (!r.is_object()) throw wire::BadRequest{"a roster must be an object"};
        nlohmann::ordered_json entry;
        entry["account_id"] = wire::uuid_string(wire::uuid(r, "account_id"));
        entry["sequence"] = wire::u64(r, "sequence");
        const auto head = wire::text(r, "head_hash", 64);
        auto decoded = wire::from_base64url(head);
        if (!decoded || decoded->size() != 32) throw wire::BadRequest{"head_hash is not a 32-byte base64url value"};
        entry["head_hash"] = head;
        entry["revocation_epoch"] = wire::u64(r, "revocation_epoch");
        roster_accounts.push_back(entry["account_id"].get<std::string>());
        rosters.push_back(std::move(entry));
    }

    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    if (!account_in_conversation(ctx.db, conversation_id, wire::uuid_string(me.user)))
        refuse(404, "not_found", "conversation is not available");
    {
        Stmt q(ctx.db, "SELECT sender_device_id, conversation_id, server_sequence, event_order, rosters "
                       "FROM events WHERE client_event_id = ?");
        q.bind(1, client_event_id);
        if (q.step()) {
            if (q.text(0) != sender || q.text(1) != conversation_id)
                refuse(409, "event_id_conflict", "client_event_id belongs to another event");
            return send_response(q.i64(2), q.i64(3), true, q.text(4));
        }
    }
    for (const auto& account : roster_accounts)
        if (!account_in_conversation(ctx.db, conversation_id, account))
            throw wire::BadRequest{"a roster names an account outside the conversation"};
    std::set<std::string> deliverable;
    for (const auto& account : conversation_roster(ctx.db, conversation_id))
        for (const auto& d : account.devices) deliverable.insert(d.device_id);
    for (const auto& env : envelopes)
        if (!deliverable.contains(env.recipient))
            refuse(409, "recipient_unavailable", "a recipient is not a device of the conversation");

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
    const auto rosters_text = rosters.dump();
    Stmt(ctx.db, "INSERT INTO events(client_event_id, conversation_id, sender_device_id, event_kind, event_order, "
                 "created_at_ms, rosters) VALUES(?, ?, ?, ?, ?, ?, ?)")
        .bind(1, client_event_id)
        .bind(2, conversation_id)
        .bind(3, sender)
        .bind(4, event_kind)
        .bind(5, order)
        .bind(6, wire::now_ms())
        .bind(7, rosters_text)
        .run();
    const auto sequence = ctx.db.last_insert_id();
    for (const auto& env : envelopes)
        Stmt(ctx.db, "INSERT INTO mailbox(device_id, server_sequence, ciphertext) VALUES(?, ?, ?)")
            .bind(1, env.recipient)
            .bind(2, sequence)
            .bind(3, env.ciphertext)
            .run();
    tx.commit();
    if (ctx.notifier)
        for (const auto& env : envelopes) ctx.notifier->mailbox_grew(wire::uuid_text(env.recipient));
    return send_response(sequence, order, false, rosters_text);
}

Response sync(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto device = wire::uuid_string(me.device);
    std::int64_t limit = 250;
    if (auto it = req.query.find("limit"); it != req.query.end()) {
        const auto& s = it->second;
        if (s.empty() || s.size() > 4 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw wire::BadRequest{"limit must be a number"};
        limit = std::stoll(s);
        if (limit < 1 || limit > kMaxPage) throw wire::BadRequest{"limit out of range"};
    }
    std::lock_guard lock(ctx.mutex);
    const auto acked = acked_position(ctx.db, device);
    std::int64_t start = acked;
    if (auto it = req.query.find("cursor"); it != req.query.end()) {
        if (it->second.size() > 1024) throw wire::BadRequest{"cursor is too long"};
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
    q.bind(1, device).bind(2, start).bind(3, limit + 1);
    auto events = nlohmann::ordered_json::array();
    std::int64_t last = start;
    bool has_more = false;
    while (q.step()) {
        if (static_cast<std::int64_t>(events.size()) == limit) {
            has_more = true;
            break;
        }
        last = q.i64(0);
        nlohmann::ordered_json e;
        e["server_sequence"] = q.i64(1);
        e["event_order"] = q.i64(2);
        e["conversation_id"] = q.text(3);
        e["sender_device_id"] = q.text(4);
        e["client_event_id"] = q.text(5);
        e["event_kind"] = q.text(6);
        e["created_at"] = wire::rfc3339_ms(q.i64(7));
        e["ciphertext"] = q.text(8);
        events.push_back(std::move(e));
    }
    nlohmann::ordered_json out;
    out["events"] = std::move(events);
    out["next_cursor"] = make_cursor(ctx, device, last);
    out["has_more"] = has_more;
    return json_response(200, out.dump());
}

Response sync_ack(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto device = wire::uuid_string(me.device);
    const auto body = wire::parse_object(req.body);
    const auto cursor = wire::text(body, "cursor", 1024);
    std::lock_guard lock(ctx.mutex);
    auto position = read_cursor(ctx, device, cursor);
    if (!position) stale();
    Tx tx(ctx.db);
    const auto acked = std::max(acked_position(ctx.db, device), *position);
    Stmt(ctx.db, "UPDATE devices SET acked_position = ? WHERE device_id = ?").bind(1, acked).bind(2, device).run();
    Stmt(ctx.db, "DELETE FROM mailbox WHERE device_id = ? AND position <= ?").bind(1, device).bind(2, acked).run();
    tx.commit();
    nlohmann::ordered_json out;
    out["cursor"] = make_cursor(ctx, device, acked);
    out["acknowledged_event_order"] = acked;
    return json_response(200, out.dump());
}

Response sync_recover(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto device = wire::uuid_string(me.device);
    if (!req.body.empty()) wire::parse_object(req.body);
    std::lock_guard lock(ctx.mutex);
    const auto acked = acked_position(ctx.db, device);
    nlohmann::ordered_json out;
    out["cursor"] = make_cursor(ctx, device, acked);
    out["acknowledged_event_order"] = acked;
    return json_response(200, out.dump());
}

}  // namespace quoralin::server::routes
