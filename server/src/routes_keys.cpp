// Key bundle publication (signature and chain consistency checked) and presence.
#include <quoralin/records/e2ee.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/outbox.hpp>

#include "model.hpp"
#include "quoralin/device_trust/link_records.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace dt = device_trust;

namespace {

// Counts the bytes of the inner bundle JSON and is checked before they are parsed; exactly 2048
// bytes still pass.
constexpr std::size_t kMaxBundleJson = 2048;

// Standard base64 of exactly n bytes, padded or not.
template <std::size_t N>
std::array<std::uint8_t, N> key_bytes(const std::string& text, const char* field) {
    // A trailing '=' selects the padded decoder. For 32 bytes that means 43 characters without
    // padding or 44 with it, for 64 bytes 86 or 88.
    auto bytes = text.ends_with('=') ? records::base64_decode_padded(text) : records::base64_decode_unpadded(text);
    // The exact size must be settled here, because the copy below writes into a fixed array of N
    // bytes.
    if (!bytes || bytes->size() != N) throw BadRequest{std::string("invalid key text in ") + field};
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

// Parsing and signature checks run before the lock. Under it there are three outcomes: no keys
// stored yet leads to the chain check and a write, the same keys answer 200 without a write, and
// other keys give 409.
Response publish_keys(Context& ctx, const Request& req, const std::string& path_device) {
    const auto me = require_auth(ctx, req);
    const auto device = parse_id(path_device);
    if (device != me.device) refuse(403, "forbidden", "a device publishes only its own keys");
    // The request is JSON that carries a second JSON document as bytes, hence two parses. The
    // inner bytes are kept because they are stored as received.
    const auto json_bytes = read_body<records::PublishKeyBundleRequest>(req.body).key_bundle;
    if (json_bytes.size() > kMaxBundleJson) throw BadRequest{"key_bundle is too long"};
    const auto bundle = read_body<records::DeviceKeyBundle>(
        std::string_view(reinterpret_cast<const char*>(json_bytes.data()), json_bytes.size()));
    // Ties the bundle to the authenticated device, so a validly signed bundle of another device is
    // refused.
    if (bundle.version != 1 || bundle.device_id != device) throw BadRequest{"device key bundle binding mismatch"};
    const auto curve = key_bytes<32>(bundle.curve25519, "curve25519");
    const auto ed = key_bytes<32>(bundle.ed25519, "ed25519");
    const auto fallback = key_bytes<32>(bundle.fallback_key, "fallback_key");
    const auto signature = key_bytes<64>(bundle.signature, "signature");

    // The signed text is rebuilt from the fields, key texts exactly as given.
    auto unsigned_json = records::write(records::UnsignedDeviceKeyBundle{
        1, bundle.device_id, bundle.curve25519, bundle.ed25519, bundle.fallback_key});
    if (!unsigned_json) throw BadRequest{"device key bundle: " + unsigned_json.error().full()};
    // The key comes from the bundle itself, so this proves only that its holder signed. The match
    // with the account's trust chain is checked further down.
    if (!dt::verify_signature(ed, dt::as_bytes(*unsigned_json), signature))
        throw BadRequest{"device key bundle signature verification failed"};
    // Built from decoded keys, so the same keys sent once with and once without padding compare as
    // equal.
    const auto canonical = dt::encode_bundle(dt::DeliveryKeyBundle{device, ed, curve, fallback});

    const auto id = id_text(device);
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
    // A device without a chain entry passes, since genesis may come later; trust_genesis then
    // makes the same comparison from its side.
    for (const auto& d : chain_devices(ctx.db, id_text(me.user)))
        if (d.device_id == device && (d.signing_key != ed || d.olm_key != curve))
            refuse(409, "keys_conflict", "keys differ from the device's trust chain entry");
    // Both columns are set together, and a non-null bundle_canonical is what marks the device as
    // published.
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
    const auto target_id = parse_id(path_device);
    const auto target = id_text(target_id);
    std::int64_t last_seen = 0;
    {
        std::lock_guard lock(ctx.mutex);
        // Only devices that share an account or a conversation with the asker are visible.
        Stmt q(ctx.db,
               "SELECT d.last_seen_ms FROM devices d WHERE d.device_id = ?1 AND (d.user_id = ?2 OR EXISTS ("
               "SELECT 1 FROM conversation_members a JOIN conversation_members b "
               "ON a.conversation_id = b.conversation_id WHERE a.user_id = ?2 AND b.device_id = ?1))");
        q.bind(1, target).bind(2, id_text(me.user));
        // An unknown device and one the asker may not see get the same answer, so the reply does
        // not reveal which ids exist.
        if (!q.step()) refuse(404, "not_found", "device is not visible");
        last_seen = q.i64(0);
    }
    // The client reads presence as a generic value.
    return value_response(200, records::Value{{"online", ctx.notifier && ctx.notifier->online(target_id)},
                                              {"last_seen_ms", last_seen}});
}

}  // namespace quoralin::server::routes
