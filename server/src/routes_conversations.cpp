// Conversation directory, creation and the delivery roster.
#include <algorithm>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/records/sync.hpp>

#include "model.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace {

// The picker offers at most 63 members beside the creator.
constexpr std::size_t kMaxMembers = 63;
// Compared with title->size(), a count of bytes, so a title in a script that takes several UTF-8
// bytes per character reaches the limit sooner than an ASCII one.
constexpr std::size_t kMaxTitle = 200;

// Position 0 is the creating device, because create_conversation numbers its list from the creator
// on. The query does not look at revocation, so a device revoked later is still listed here; an id
// without member rows gives an empty list.
std::vector<Uuid> member_ids(Db& db, const std::string& conversation_id) {
    std::vector<Uuid> ids;
    Stmt q(db, "SELECT device_id FROM conversation_members WHERE conversation_id = ? ORDER BY position");
    q.bind(1, conversation_id);
    while (q.step()) ids.push_back(parse_id(q.text(0)));
    return ids;
}

// Both callers pass an id they have just read or inserted while holding ctx.mutex, so a missing
// row means broken server state and is thrown as a DbError instead of being answered as a 404.
records::Conversation conversation_record(Db& db, const std::string& id) {
    Stmt q(db, "SELECT kind, created_at_ms FROM conversations WHERE conversation_id = ?");
    q.bind(1, id);
    if (!q.step()) throw DbError("conversation vanished");
    const auto kind = q.text(0) == "group" ? records::ConversationKind::group : records::ConversationKind::direct;
    return records::Conversation{parse_id(id), kind, member_ids(db, id), instant(q.i64(1))};
}

}  // namespace

// Membership is decided by account, not by device: a device sees a conversation as soon as some
// member row carries its user id, even if its own id is not listed. EXISTS returns a conversation
// once even when the account has two devices in it, and the id in the ORDER BY settles equal
// creation times, so the order stays the same between calls.
Response list_conversations(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    std::lock_guard lock(ctx.mutex);
    records::V2ConversationsResponse out;
    Stmt q(ctx.db,
           "SELECT c.conversation_id, c.kind, c.title, c.created_at_ms FROM conversations c "
           "WHERE EXISTS (SELECT 1 FROM conversation_members m WHERE m.conversation_id = c.conversation_id "
           "AND m.user_id = ?) ORDER BY c.created_at_ms, c.conversation_id");
    q.bind(1, id_text(me.user));
    while (q.step()) {
        const auto id = q.text(0);
        // member_ids steps a second statement while q is still open on its own row, which costs
        // one extra query per conversation.
        out.conversations.push_back(
            records::V2Conversation{parse_id(id), q.text(1), q.opt_text(2), member_ids(ctx.db, id), instant(q.i64(3))});
    }
    return record_response(200, out);
}

Response create_conversation(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto body = read_body<records::CreateConversationRequest>(req.body);
    const bool direct = body.kind == records::ConversationKind::direct;
    if (body.member_device_ids.empty() || body.member_device_ids.size() > kMaxMembers)
        throw BadRequest{"member count out of range"};
    // The creator has to go in first: the loop compares each requested id with members.front(),
    // and the index in this list later becomes the stored position.
    std::vector<std::string> members{id_text(me.device)};
    for (const auto& member : body.member_device_ids) {
        const auto id = id_text(member);
        if (id == members.front()) throw BadRequest{"the creating device is a member already"};
        if (std::find(members.begin(), members.end(), id) != members.end()) throw BadRequest{"member listed twice"};
        members.push_back(id);
    }
    const auto& title = body.title;
    if (direct) {
        // The count includes the creator: one requested device makes two and passes, two requested
        // devices make three and are refused.
        if (members.size() != 2) throw BadRequest{"a direct conversation has exactly one other member"};
        if (title) throw BadRequest{"a direct conversation has no title"};
    } else if (title && (title->size() > kMaxTitle || has_control_chars(*title))) {
        throw BadRequest{"title is too long or holds control characters"};
    }

    std::lock_guard lock(ctx.mutex);
    // Device lookups, the search for an existing direct conversation and the inserts share one
    // transaction under the lock. The refusal and the early return below both leave before the
    // first insert, so neither has anything to commit.
    Tx tx(ctx.db);
    // Runs parallel to members: users[i] is the account that owns members[i], and the insert loop
    // at the end pairs them by index.
    std::vector<std::string> users;
    for (const auto& id : members) {
        Stmt q(ctx.db, "SELECT user_id FROM devices WHERE device_id = ? AND revoked = 0");
        q.bind(1, id);
        if (!q.step()) refuse(404, "unknown_device", "a member device is unknown");
        users.push_back(q.text(0));
    }
    std::optional<std::string> direct_key;
    // Putting the smaller id first makes the key independent of who asks: device b creating with
    // a, and a creating with b, both get a:b.
    if (direct) {
        // One direct conversation per pair of devices: creating it again returns the same one.
        direct_key = std::min(members[0], members[1]) + ":" + std::max(members[0], members[1]);
        Stmt q(ctx.db, "SELECT conversation_id FROM conversations WHERE direct_key = ?");
        q.bind(1, *direct_key);
        // Answers 200 where a new conversation answers 201, and hands back the stored record, so
        // repeating the request is harmless to the caller.
        if (q.step()) return record_response(200, records::CreateConversationResponse{conversation_record(ctx.db, q.text(0))});
    }
    const auto id = id_text(Uuid::random_v4());
    Stmt insert(ctx.db, "INSERT INTO conversations(conversation_id, kind, title, created_at_ms, direct_key) "
                        "VALUES(?, ?, ?, ?, ?)");
    insert.bind(1, id).bind(2, records::to_string(body.kind)).bind(4, now_ms());
    if (title) insert.bind(3, *title); else insert.bind_null(3);
    // Groups store null here, since several groups may hold the same devices.
    if (direct_key) insert.bind(5, *direct_key); else insert.bind_null(5);
    insert.run();
    for (std::size_t i = 0; i < members.size(); ++i) {
        Stmt(ctx.db, "INSERT INTO conversation_members(conversation_id, position, device_id, user_id) "
                     "VALUES(?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, members[i])
            .bind(4, users[i])
            .run();
    }
    tx.commit();
    // Read back after the commit but with the mutex still held, so the answer shows the stored row
    // and its timestamp.
    return record_response(201, records::CreateConversationResponse{conversation_record(ctx.db, id)});
}

Response delivery_roster(Context& ctx, const Request& req, const std::string& conversation_text) {
    const auto me = require_auth(ctx, req);
    // Parsing and formatting again gives the id in the same text form that create_conversation
    // stored, whatever spelling the path used.
    const auto conversation = parse_id(conversation_text);
    const auto conversation_id = id_text(conversation);
    std::lock_guard lock(ctx.mutex);
    // Not a member and no such conversation look alike, so ids cannot be probed.
    if (!account_in_conversation(ctx.db, conversation_id, id_text(me.user)))
        refuse(404, "not_found", "conversation is not available");
    records::DeliveryRoster out{conversation, {}};
    for (const auto& a : conversation_roster(ctx.db, conversation_id)) {
        // The head hash is kept as raw bytes and leaves as base64url, the encoding send_event
        // expects for head_hash when a client sends rosters back.
        records::DeliveryAccount account{parse_id(a.user_id),
                                         {a.head.sequence, records::base64url_encode(a.head.hash), a.head.revocation_epoch},
                                         {}};
        for (const auto& d : a.devices) {
            // The device is listed even if its signed JSON does not parse; device_key_bundle then
            // simply stays empty.
            records::DeliveryDevice device{parse_id(d.device_id), records::base64url_encode(d.bundle), std::nullopt};
            // Relayed as published (checked then), so a peer can pin the signed identity.
            if (auto signed_bundle = records::parse<records::DeviceKeyBundle>(
                    std::string_view(reinterpret_cast<const char*>(d.signed_json.data()), d.signed_json.size())))
                device.device_key_bundle = std::move(*signed_bundle);
            account.devices.push_back(std::move(device));
        }
        out.accounts.push_back(std::move(account));
    }
    return record_response(200, out);
}

}  // namespace quoralin::server::routes
