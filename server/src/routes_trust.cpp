// The account trust chain: genesis registration, chain pages and the device list.
#include "model.hpp"
#include "quoralin/trust/link_records.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace dt = device_trust;

namespace {

nlohmann::ordered_json summary(const TrustHead& head) {
    nlohmann::ordered_json s;
    s["sequence"] = head.sequence;
    s["head_hash"] = wire::base64url(head.hash);
    s["revocation_epoch"] = head.revocation_epoch;
    return s;
}

std::string clean_label(const std::string& text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < max_chars; ++chars) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c >= 0x20 && c != 0x7F) out.append(text, i, len);
        i += len;
    }
    return out;
}

}  // namespace

Response trust_genesis(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto body = wire::parse_object(req.body);
    wire::uuid(body, "idempotency_key");
    const auto body_bytes = wire::from_base64url(wire::text(body, "transition_body", 512));
    const auto sig_bytes = wire::from_base64url(wire::text(body, "transition_signature", 128));
    const auto name = clean_label(wire::text(body, "name", 1024), 80);
    const auto platform = clean_label(wire::text(body, "platform", 256), 32);
    if (!body_bytes || !sig_bytes || sig_bytes->size() != 64) throw wire::BadRequest{"transition is not base64url"};
    auto record = dt::decode_transition(*body_bytes);
    if (!record) throw wire::BadRequest{"transition is not canonical"};
    dt::SignedTransition signed_transition{*record, {}};
    std::copy(sig_bytes->begin(), sig_bytes->end(), signed_transition.signature.begin());
    if (record->kind != dt::TransitionKind::Genesis || record->sequence != 1 || record->account_id != me.user ||
        record->actor_device_id != me.device || record->subject_device_id != me.device)
        refuse(403, "forbidden", "genesis is not bound to this account and device");
    if (!dt::verify_transition_signature(signed_transition))
        throw wire::BadRequest{"genesis signature does not verify"};
    const auto head_hash = dt::transition_hash(signed_transition);

    const auto user = wire::uuid_string(me.user);
    const auto device = wire::uuid_string(me.device);
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    if (auto head = trust_head(ctx.db, user)) {
        // The same genesis sent again is answered alike; any other one is a conflict.
        Stmt q(ctx.db, "SELECT head_hash FROM trust_transitions WHERE user_id = ? AND sequence = 1");
        q.bind(1, user);
        if (!q.step() || q.blob(0) != wire::Bytes(head_hash.begin(), head_hash.end()))
            refuse(409, "trust_exists", "the account already has a trust chain");
    } else {
        Stmt q(ctx.db, "SELECT bundle_canonical FROM devices WHERE device_id = ?");
        q.bind(1, device);
        if (q.step() && !q.is_null(0)) {
            auto bundle = dt::decode_bundle(q.blob(0));
            if (!bundle || bundle->signing_key != record->subject_signing_key || bundle->olm_key != record->subject_olm_key)
                refuse(409, "keys_conflict", "genesis keys differ from the published key bundle");
        }
        Stmt(ctx.db, "INSERT INTO trust_transitions(user_id, sequence, body, signature, head_hash, revocation_epoch) "
                     "VALUES(?, 1, ?, ?, ?, ?)")
            .bind(1, user)
            .bind_blob(2, *body_bytes)
            .bind_blob(3, *sig_bytes)
            .bind_blob(4, wire::Bytes(head_hash.begin(), head_hash.end()))
            .bind(5, static_cast<std::int64_t>(record->revocation_epoch))
            .run();
        Stmt(ctx.db, "UPDATE devices SET name = ?, platform = ? WHERE device_id = ?")
            .bind(1, name)
            .bind(2, platform)
            .bind(3, device)
            .run();
    }
    const auto head = trust_head(ctx.db, user);
    tx.commit();
    nlohmann::ordered_json out;
    out["account_id"] = user;
    out["trust"] = summary(*head);
    return json_response(200, out.dump());
}

Response trust_chain(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    auto it = req.query.find("after_sequence");
    if (it == req.query.end() || it->second.empty() || it->second.size() > 19 ||
        it->second.find_first_not_of("0123456789") != std::string::npos)
        throw wire::BadRequest{"after_sequence must be a number"};
    const auto after = std::stoll(it->second);
    const auto user = wire::uuid_string(me.user);
    std::lock_guard lock(ctx.mutex);
    auto head = trust_head(ctx.db, user);
    if (!head) refuse(404, "no_trust_chain", "the account has no trust chain");
    auto transitions = nlohmann::ordered_json::array();
    Stmt q(ctx.db, "SELECT body, signature FROM trust_transitions WHERE user_id = ? AND sequence > ? ORDER BY sequence");
    q.bind(1, user).bind(2, after);
    while (q.step()) {
        nlohmann::ordered_json t;
        t["signed_bytes"] = wire::base64url(q.blob(0));
        t["signature"] = wire::base64url(q.blob(1));
        transitions.push_back(std::move(t));
    }
    nlohmann::ordered_json out;
    out["account_id"] = user;
    out["sequence"] = head->sequence;
    out["head_hash"] = wire::base64url(head->hash);
    out["revocation_epoch"] = head->revocation_epoch;
    out["transitions"] = std::move(transitions);
    return json_response(200, out.dump());
}

Response account_devices(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto user = wire::uuid_string(me.user);
    std::lock_guard lock(ctx.mutex);
    auto head = trust_head(ctx.db, user);
    if (!head) refuse(404, "no_trust_chain", "the account has no trust chain");
    auto devices = nlohmann::ordered_json::array();
    for (const auto& d : chain_devices(ctx.db, user)) {
        const auto id = wire::uuid_string(d.device_id);
        Stmt q(ctx.db, "SELECT name, platform, added_at_ms, last_seen_ms FROM devices WHERE device_id = ?");
        q.bind(1, id);
        if (!q.step()) continue;
        nlohmann::ordered_json e;
        e["device_id"] = id;
        e["name"] = q.text(0);
        e["platform"] = q.text(1);
        e["state"] = d.active ? "active" : "revoked";
        e["added_at_ms"] = q.i64(2);
        if (q.i64(3) > 0) e["last_seen_at_ms"] = q.i64(3); else e["last_seen_at_ms"] = nullptr;
        e["current"] = d.device_id == me.device;
        devices.push_back(std::move(e));
    }
    nlohmann::ordered_json out;
    out["account_id"] = user;
    out["current_device_id"] = wire::uuid_string(me.device);
    out["trust"] = summary(*head);
    out["devices"] = std::move(devices);
    return json_response(200, out.dump());
}

}  // namespace quoralin::server::routes
