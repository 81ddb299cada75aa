// Health, activation by invite, and refresh-token rotation.
#include "routes.hpp"

namespace quoralin::server::routes {

namespace {

struct Issued {
    std::string access_token;
    std::string refresh_token;
    std::int64_t access_expires_ms;
    std::int64_t refresh_expires_ms;
};

// Only hashes reach the database.
Issued issue_session(Db& db, const std::string& device_id, std::int64_t now, std::int64_t access_ttl_s,
                     std::int64_t refresh_ttl_s) {
    Issued s{random_token(), random_token(), now + access_ttl_s * 1000, now + refresh_ttl_s * 1000};
    Stmt(db, "INSERT INTO access_tokens(token_hash, device_id, expires_at_ms) VALUES(?, ?, ?)")
        .bind(1, hash_token(s.access_token))
        .bind(2, device_id)
        .bind(3, s.access_expires_ms)
        .run();
    Stmt(db, "INSERT INTO refresh_tokens(token_hash, device_id, expires_at_ms) VALUES(?, ?, ?)")
        .bind(1, hash_token(s.refresh_token))
        .bind(2, device_id)
        .bind(3, s.refresh_expires_ms)
        .run();
    return s;
}

void revoke_device_tokens(Db& db, const std::string& device_id) {
    Stmt(db, "UPDATE access_tokens SET revoked = 1 WHERE device_id = ?").bind(1, device_id).run();
    Stmt(db, "UPDATE refresh_tokens SET used = 1 WHERE device_id = ?").bind(1, device_id).run();
}

}  // namespace

Response health(Context&, const Request&) { return Response{200, "text/plain", "ok"}; }

Response activate(Context& ctx, const Request& req) {
    const auto body = wire::parse_object(req.body);
    const std::string invite = wire::text(body, "invite_token", 256);
    const std::string display_name = wire::text(body, "display_name", 256);
    const auto public_key = wire::byte_array(body, "device_public_key", 64);
    if (public_key.size() != 32) throw wire::BadRequest{"device_public_key must hold 32 bytes"};
    if (display_name.find_first_not_of(" \t") == std::string::npos || wire::has_control_chars(display_name))
        throw wire::BadRequest{"display_name must be a non-empty line of text"};

    const auto now = wire::now_ms();
    const auto user_id = wire::uuid_string(wire::random_uuid());
    const auto device_id = wire::uuid_string(wire::random_uuid());
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    Stmt(ctx.db, "UPDATE invites SET used_by = ? WHERE token_hash = ? AND used_by IS NULL")
        .bind(1, device_id)
        .bind(2, hash_token(invite))
        .run();
    if (ctx.db.changes() != 1) refuse(401, "invite_invalid", "invite is unknown or already used");
    Stmt(ctx.db, "INSERT INTO accounts(user_id, display_name, created_at_ms) VALUES(?, ?, ?)")
        .bind(1, user_id)
        .bind(2, display_name)
        .bind(3, now)
        .run();
    Stmt(ctx.db, "INSERT INTO devices(device_id, user_id, public_key, added_at_ms) VALUES(?, ?, ?, ?)")
        .bind(1, device_id)
        .bind(2, user_id)
        .bind_blob(3, public_key)
        .bind(4, now)
        .run();
    const auto s = issue_session(ctx.db, device_id, now, ctx.config.activation_ttl_s,
                                 std::max(ctx.config.activation_ttl_s, ctx.config.refresh_ttl_s));
    tx.commit();

    nlohmann::ordered_json out;
    out["user_id"] = user_id;
    out["device_id"] = device_id;
    out["access_token"] = s.access_token;
    // Beyond the three fields the client reads, so a client that keeps them can refresh.
    out["refresh_token"] = s.refresh_token;
    out["access_expires_at"] = wire::rfc3339_ms(s.access_expires_ms);
    out["refresh_expires_at"] = wire::rfc3339_ms(s.refresh_expires_ms);
    return json_response(200, out.dump());
}

Response refresh(Context& ctx, const Request& req) {
    const auto body = wire::parse_object(req.body);
    const std::string token = wire::text(body, "refresh_token", 4096);
    if (token.empty()) throw wire::BadRequest{"refresh_token is empty"};
    const auto now = wire::now_ms();
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    Stmt q(ctx.db,
           "SELECT r.device_id, r.expires_at_ms, r.used, d.revoked FROM refresh_tokens r "
           "JOIN devices d ON d.device_id = r.device_id WHERE r.token_hash = ?");
    q.bind(1, hash_token(token));
    if (!q.step()) refuse(401, "refresh_invalid", "refresh token is unknown");
    const std::string device_id = q.text(0);
    if (q.i64(2) != 0) {
        // A rotated token presented again means it leaked: end every session of the device.
        revoke_device_tokens(ctx.db, device_id);
        tx.commit();
        refuse(401, "refresh_reused", "refresh token was already used");
    }
    if (q.i64(1) <= now || q.i64(3) != 0) refuse(401, "refresh_expired", "refresh token has expired");
    revoke_device_tokens(ctx.db, device_id);
    const auto s = issue_session(ctx.db, device_id, now, ctx.config.access_ttl_s, ctx.config.refresh_ttl_s);
    tx.commit();

    nlohmann::ordered_json out;
    out["access_token"] = s.access_token;
    out["refresh_token"] = s.refresh_token;
    out["access_expires_at"] = wire::rfc3339_ms(s.access_expires_ms);
    out["refresh_expires_at"] = wire::rfc3339_ms(s.refresh_expires_ms);
    return json_response(200, out.dump());
}

}  // namespace quoralin::server::routes
