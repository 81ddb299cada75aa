// Health, activation by invite, and refresh-token rotation.
#include <quoralin/records/session.hpp>
#include <quoralin/records/sync.hpp>

#include "routes.hpp"

namespace quoralin::server {

// Creates an access and refresh token pair for a device. Only hashes are stored, so the returned
// struct is the one place the token texts can be had. Lifetimes come in seconds and are kept as
// milliseconds: 900 becomes now + 900000. It takes no lock and opens no transaction; activate and
// refresh do both around it.
IssuedSession issue_session(Db& db, const std::string& device_id, std::int64_t now, std::int64_t access_ttl_s,
                            std::int64_t refresh_ttl_s) {
    IssuedSession s{random_token(), random_token(), now + access_ttl_s * 1000, now + refresh_ttl_s * 1000};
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

// Marks rows instead of deleting them, because refresh recognises a replayed token by its used
// flag. It hits every token of the device, so a new pair must be issued after this call, not
// before.
void revoke_device_tokens(Db& db, const std::string& device_id) {
    Stmt(db, "UPDATE access_tokens SET revoked = 1 WHERE device_id = ?").bind(1, device_id).run();
    Stmt(db, "UPDATE refresh_tokens SET used = 1 WHERE device_id = ?").bind(1, device_id).run();
}


namespace routes {


Response health(Context&, const Request&) { return Response{200, "text/plain", "ok"}; }

// Trades an invite for a new account, its first device and a session, all in one transaction, so a
// failure before the commit does not use up the invite.
Response activate(Context& ctx, const Request& req) {
    const auto body = read_body<records::ActivateRequest>(req.body);
    if (body.invite_token.size() > 256 || body.display_name.size() > 256) throw BadRequest{"field is too long"};
    if (body.device_public_key.size() != 32) throw BadRequest{"device_public_key must hold 32 bytes"};
    // The search finds nothing both for an empty name and for one made only of spaces and tabs.
    if (body.display_name.find_first_not_of(" \t") == std::string::npos || has_control_chars(body.display_name))
        throw BadRequest{"display_name must be a non-empty line of text"};

    const auto now = now_ms();
    const auto user = Uuid::random_v4();
    const auto device = Uuid::random_v4();
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    // Checks and claims the invite in one statement: an unknown or used one matches no row. Two
    // activations cannot both claim it.
    Stmt(ctx.db, "UPDATE invites SET used_by = ? WHERE token_hash = ? AND used_by IS NULL")
        .bind(1, id_text(device))
        .bind(2, hash_token(body.invite_token))
        .run();
    // Has to follow the UPDATE directly, since the next write would replace the count.
    if (ctx.db.changes() != 1) refuse(401, "invite_invalid", "invite is unknown or already used");
    Stmt(ctx.db, "INSERT INTO accounts(user_id, display_name, created_at_ms) VALUES(?, ?, ?)")
        .bind(1, id_text(user))
        .bind(2, body.display_name)
        .bind(3, now)
        .run();
    Stmt(ctx.db, "INSERT INTO devices(device_id, user_id, public_key, added_at_ms) VALUES(?, ?, ?, ?)")
        .bind(1, id_text(device))
        .bind(2, id_text(user))
        .bind_blob(3, body.device_public_key)
        .bind(4, now)
        .run();
    // The first access token lives for activation_ttl_s, and the maximum keeps the refresh token
    // from ending before it. With 3600 and 600 both last 3600 seconds.
    const auto s = issue_session(ctx.db, id_text(device), now, ctx.config.activation_ttl_s,
                                 std::max(ctx.config.activation_ttl_s, ctx.config.refresh_ttl_s));
    tx.commit();

    // The three fields the client reads, then the refresh grant for a client that keeps one.
    auto out = record_response(200, records::ActivateResponse{user, device, s.access_token});
    const auto grant = records::write_value(records::Value{
        {"refresh_token", s.refresh_token},
        {"access_expires_at", records::format_rfc3339(instant(s.access_expires_ms))},
        {"refresh_expires_at", records::format_rfc3339(instant(s.refresh_expires_ms))}});
    if (!grant) throw std::runtime_error("refresh grant not written");
    // Joins two JSON objects as text: the closing brace of the first is dropped, then a comma and
    // the second without its opening brace are added. {"a":1} and {"b":2} become {"a":1,"b":2}.
    // This needs both to be non-empty objects with no trailing whitespace.
    out.body.pop_back();
    out.body += "," + grant->substr(1);
    return out;
}

// Each refresh token works once: a successful call ends all tokens of the device, access tokens
// included, and issues a new pair.
Response refresh(Context& ctx, const Request& req) {
    const auto token = read_body<records::RefreshSessionRequest>(req.body).refresh_token;
    if (token.empty() || token.size() > 4096) throw BadRequest{"refresh_token is empty or too long"};
    const auto now = now_ms();
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    Stmt q(ctx.db,
           "SELECT r.device_id, r.expires_at_ms, r.used, d.revoked FROM refresh_tokens r "
           "JOIN devices d ON d.device_id = r.device_id WHERE r.token_hash = ?");
    q.bind(1, hash_token(token));
    if (!q.step()) refuse(401, "refresh_invalid", "refresh token is unknown");
    const std::string device_id = q.text(0);
    // Tested before expiry, so replaying a used token ends the sessions even when that token has
    // also expired.
    if (q.i64(2) != 0) {
        // A rotated token presented again means it leaked: end every session of the device.
        revoke_device_tokens(ctx.db, device_id);
        // The refusal below leaves the function, so the revocation must be committed first or it
        // would not take effect.
        tx.commit();
        if (ctx.notifier) ctx.notifier->session_changed(parse_id(device_id));
        refuse(401, "refresh_reused", "refresh token was already used");
    }
    // A token is already expired at its exact expiry time. A revoked device gets the same answer.
    if (q.i64(1) <= now || q.i64(3) != 0) refuse(401, "refresh_expired", "refresh token has expired");
    revoke_device_tokens(ctx.db, device_id);
    const auto s = issue_session(ctx.db, device_id, now, ctx.config.access_ttl_s, ctx.config.refresh_ttl_s);
    tx.commit();
    // Told only after the commit, when the new token state is in place.
    if (ctx.notifier) ctx.notifier->session_changed(parse_id(device_id));

    return record_response(200, records::RefreshedSession{s.access_token, s.refresh_token,
                                                          records::format_rfc3339(instant(s.access_expires_ms)),
                                                          records::format_rfc3339(instant(s.refresh_expires_ms))});
}

}  // namespace routes
}  // namespace quoralin::server
