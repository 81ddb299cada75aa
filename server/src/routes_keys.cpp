// Key bundle publication (signature and chain consistency checked) and presence.
#include "model.hpp"
#include "quoralin/trust/link_records.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace dt = device_trust;

namespace {

constexpr std::size_t kMaxBundleJson = 2048;

// A key text: standard base64, unpadded 43 characters or padded 44, exactly 32 bytes.
dt::Key32 key_text(const nlohmann::json& bundle, const char* field) {
    const auto text = wire::text(bundle, field, 44);
    if (text.size() != 43 && text.size() != 44) throw wire::BadRequest{std::string("invalid key text in ") + field};
    auto bytes = wire::from_base64(text, false);
    if (!bytes || bytes->size() != 32) throw wire::BadRequest{std::string("invalid key text in ") + field};
    dt::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

Response publish_keys(Context& ctx, const Request& req, const std::string& path_device) {
    const auto me = require_auth(ctx, req);
    const auto device_id = wire::uuid_text(path_device);
    if (device_id != me.device) refuse(403, "forbidden", "a device publishes only its own keys");
    const auto body = wire::parse_object(req.body);
    const auto json_bytes = wire::byte_array(body, "key_bundle", kMaxBundleJson);
    const auto bundle = wire::parse_object(std::string(json_bytes.begin(), json_bytes.end()));
    if (wire::u64(bundle, "version") != 1) throw wire::BadRequest{"device key bundle binding mismatch"};
    if (wire::uuid(bundle, "device_id") != device_id) throw wire::BadRequest{"device key bundle binding mismatch"};
    const auto curve = key_text(bundle, "curve25519");
    const auto fallback = key_text(bundle, "fallback_key");
    const auto ed = key_text(bundle, "ed25519");
    const auto sig_text = wire::text(bundle, "signature", 88);
    auto sig_bytes = wire::from_base64(sig_text, false);
    if (!sig_bytes || sig_bytes->size() != 64) throw wire::BadRequest{"invalid bundle signature"};
    dt::Signature64 signature{};
    std::copy(sig_bytes->begin(), sig_bytes->end(), signature.begin());

    // The signed text is rebuilt from the fields, key texts exactly as given.
    const std::string unsigned_json = "{\"version\":1,\"device_id\":\"" + wire::uuid_string(device_id) +
                                      "\",\"curve25519\":\"" + bundle["curve25519"].get<std::string>() +
                                      "\",\"ed25519\":\"" + bundle["ed25519"].get<std::string>() +
                                      "\",\"fallback_key\":\"" + bundle["fallback_key"].get<std::string>() + "\"}";
    if (!dt::verify_signature(ed, dt::as_bytes(unsigned_json), signature))
        throw wire::BadRequest{"device key bundle signature verification failed"};
    const auto canonical = dt::encode_bundle(dt::DeliveryKeyBundle{device_id, ed, curve, fallback});

    const auto id = wire::uuid_string(device_id);
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    {
        Stmt q(ctx.db, "SELECT bundle_canonical FROM devices WHERE device_id = ?");
        q.bind(1, id);
        if (!q.step()) throw DbError("device vanished");
        if (!q.is_null(0)) {
            // Identity keys never change; a different bundle would swap a device's keys.
            if (q.blob(0) != canonical) refuse(409, "keys_conflict", "this device already published other keys");
            return json_response(200, "{}");
        }
    }
    for (const auto& d : chain_devices(ctx.db, wire::uuid_string(me.user)))
        if (d.device_id == device_id && (d.signing_key != ed || d.olm_key != curve))
            refuse(409, "keys_conflict", "keys differ from the device's trust chain entry");
    Stmt(ctx.db, "UPDATE devices SET bundle_json = ?, bundle_canonical = ? WHERE device_id = ?")
        .bind_blob(1, json_bytes)
        .bind_blob(2, canonical)
        .bind(3, id)
        .run();
    tx.commit();
    return json_response(200, "{}");
}

Response presence(Context& ctx, const Request& req, const std::string& path_device) {
    const auto me = require_auth(ctx, req);
    const auto target = wire::uuid_string(wire::uuid_text(path_device));
    std::int64_t last_seen = 0;
    {
        std::lock_guard lock(ctx.mutex);
        // Only devices that share an account or a conversation with the asker are visible.
        Stmt q(ctx.db,
               "SELECT d.last_seen_ms FROM devices d WHERE d.device_id = ?1 AND (d.user_id = ?2 OR EXISTS ("
               "SELECT 1 FROM conversation_members a JOIN conversation_members b "
               "ON a.conversation_id = b.conversation_id WHERE a.user_id = ?2 AND b.device_id = ?1))");
        q.bind(1, target).bind(2, wire::uuid_string(me.user));
        if (!q.step()) refuse(404, "not_found", "device is not visible");
        last_seen = q.i64(0);
    }
    nlohmann::ordered_json out;
    out["online"] = ctx.notifier && ctx.notifier->online(wire::uuid_text(target));
    out["last_seen_ms"] = last_seen;
    return json_response(200, out.dump());
}

}  // namespace quoralin::server::routes
