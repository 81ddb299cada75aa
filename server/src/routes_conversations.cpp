// Conversation directory, creation and the delivery roster.
#include <algorithm>

#include "model.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace {

constexpr std::size_t kMaxMembers = 16;
constexpr std::size_t kMaxTitle = 200;

nlohmann::ordered_json member_ids(Db& db, const std::string& conversation_id) {
    auto ids = nlohmann::ordered_json::array();
    Stmt q(db, "SELECT device_id FROM conversation_members WHERE conversation_id = ? ORDER BY position");
    q.bind(1, conversation_id);
    while (q.step()) ids.push_back(q.text(0));
    return ids;
}

nlohmann::ordered_json conversation_record(Db& db, const std::string& id) {
    Stmt q(db, "SELECT kind, created_at_ms FROM conversations WHERE conversation_id = ?");
    q.bind(1, id);
    if (!q.step()) throw DbError("conversation vanished");
    nlohmann::ordered_json c;
    c["id"] = id;
    c["kind"] = q.text(0);
    c["member_device_ids"] = member_ids(db, id);
    c["created_at"] = wire::rfc3339_ms(q.i64(1));
    return c;
}

}  // namespace

Response list_conversations(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    std::lock_guard lock(ctx.mutex);
    auto list = nlohmann::ordered_json::array();
    Stmt q(ctx.db,
           "SELECT c.conversation_id, c.kind, c.title, c.created_at_ms FROM conversations c "
           "WHERE EXISTS (SELECT 1 FROM conversation_members m WHERE m.conversation_id = c.conversation_id "
           "AND m.user_id = ?) ORDER BY c.created_at_ms, c.conversation_id");
    q.bind(1, wire::uuid_string(me.user));
    while (q.step()) {
        nlohmann::ordered_json c;
        const auto id = q.text(0);
        c["conversation_id"] = id;
        c["kind"] = q.text(1);
        if (auto title = q.opt_text(2))
            c["title"] = *title;
        else
            c["title"] = nullptr;
        c["member_device_ids"] = member_ids(ctx.db, id);
        c["created_at"] = wire::rfc3339_ms(q.i64(3));
        list.push_back(std::move(c));
    }
    nlohmann::ordered_json out;
    out["conversations"] = std::move(list);
    return json_response(200, out.dump());
}

Response create_conversation(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto body = wire::parse_object(req.body);
    const auto kind = wire::text(body, "kind", 16);
    if (kind != "direct" && kind != "group") throw wire::BadRequest{"kind must be direct or group"};
    const auto& ids_json = wire::member(body, "member_device_ids");
    if (!ids_json.is_array()) throw wire::BadRequest{"member_device_ids must be an array"};
    if (ids_json.empty() || ids_json.size() > kMaxMembers) throw wire::BadRequest{"member count out of range"};
    std::vector<std::string> members{wire::uuid_string(me.device)};
    for (const auto& v : ids_json) {
        if (!v.is_string()) throw wire::BadRequest{"member ids must be UUID strings"};
        const auto id = wire::uuid_string(wire::uuid_text(v.get<std::string>()));
        if (id == members.front()) throw wire::BadRequest{"the creating device is a member already"};
        if (std::find(members.begin(), members.end(), id) != members.end())
            throw wire::BadRequest{"member listed twice"};
        members.push_back(id);
    }
    auto title = wire::opt_text(body, "title", kMaxTitle);
    if (kind == "direct") {
        if (members.size() != 2) throw wire::BadRequest{"a direct conversation has exactly one other member"};
        if (title) throw wire::BadRequest{"a direct conversation has no title"};
    } else if (title && wire::has_control_chars(*title)) {
        throw wire::BadRequest{"title holds control characters"};
    }

    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    std::vector<std::string> users;
    for (const auto& id : members) {
        Stmt q(ctx.db, "SELECT user_id FROM devices WHERE device_id = ? AND revoked = 0");
        q.bind(1, id);
        if (!q.step()) refuse(404, "unknown_device", "a member device is unknown");
        users.push_back(q.text(0));
    }
    std::optional<std::string> direct_key;
    if (kind == "direct") {
        // One direct conversation per pair of devices: creating it again returns the same one.
        direct_key = std::min(members[0], members[1]) + ":" + std::max(members[0], members[1]);
        Stmt q(ctx.db, "SELECT conversation_id FROM conversations WHERE direct_key = ?");
        q.bind(1, *direct_key);
        if (q.step()) {
            nlohmann::ordered_json out;
            out["conversation"] = conversation_record(ctx.db, q.text(0));
            return json_response(200, out.dump());
        }
    }
    const auto id = wire::uuid_string(wire::random_uuid());
    Stmt insert(ctx.db, "INSERT INTO conversations(conversation_id, kind, title, created_at_ms, direct_key) "
                        "VALUES(?, ?, ?, ?, ?)");
    insert.bind(1, id).bind(2, kind).bind(4, wire::now_ms());
    if (title) insert.bind(3, *title); else insert.bind_null(3);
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
    nlohmann::ordered_json out;
    out["conversation"] = conversation_record(ctx.db, id);
    return json_response(201, out.dump());
}

Response delivery_roster(Context& ctx, const Request& req, const std::string& conversation_text) {
    const auto me = require_auth(ctx, req);
    const auto conversation_id = wire::uuid_string(wire::uuid_text(conversation_text));
    std::lock_guard lock(ctx.mutex);
    // Not a member and no such conversation look alike, so ids cannot be probed.
    if (!account_in_conversation(ctx.db, conversation_id, wire::uuid_string(me.user)))
        refuse(404, "not_found", "conversation is not available");
    auto accounts = nlohmann::ordered_json::array();
    for (const auto& a : conversation_roster(ctx.db, conversation_id)) {
        nlohmann::ordered_json account;
        account["account_id"] = a.user_id;
        account["boundary"]["sequence"] = a.head.sequence;
        account["boundary"]["head_hash"] = wire::base64url(a.head.hash);
        account["boundary"]["revocation_epoch"] = a.head.revocation_epoch;
        auto devices = nlohmann::ordered_json::array();
        for (const auto& d : a.devices) {
            nlohmann::ordered_json device;
            device["device_id"] = d.device_id;
            device["key_bundle"] = wire::base64url(d.bundle);
            devices.push_back(std::move(device));
        }
        account["devices"] = std::move(devices);
        accounts.push_back(std::move(account));
    }
    nlohmann::ordered_json out;
    out["conversation_id"] = conversation_id;
    out["accounts"] = std::move(accounts);
    return json_response(200, out.dump());
}

}  // namespace quoralin::server::routes
