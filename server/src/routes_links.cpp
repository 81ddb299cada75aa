// Device links up to the eight words: presence challenges, link creation, status and
// cancellation, and the relay that carries the handshake between the two devices.
#include <sodium.h>

#include <quoralin/records/device_link.hpp>
#include <quoralin/records/encoding.hpp>

#include "link_model.hpp"
#include "model.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/origin.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace dt = device_trust;
using namespace links;

namespace {

// Two minutes from issue. create_device_link refuses a challenge from the very millisecond it
// expires.
constexpr std::int64_t kChallengeTtlMs = 120000;
// Numbers start at 1 and have no gaps, so this is also the most frames one side can store for a
// link.
constexpr std::int64_t kMaxFrameSequence = 12;
// Limits the decoded frame, not its longer base64url text.
constexpr std::size_t kMaxFrameBytes = 65536;

// Who speaks for a relay call: the issuer by its bearer token, the target by the link's
// capability. The role always comes from the credential, never from the body. The bearer is
// checked before the caller takes the database lock (the check takes it too).
struct RelayCaller {
    // relay_caller fills exactly one of the two. relay_role relies on that and reads the issuer
    // unchecked when there is no capability.
    std::optional<Principal> issuer;
    std::optional<dt::Key32> capability;
};

// A capability, when present, decides the caller kind and the bearer token is not looked at. Here
// it is only decoded; whether it fits the link is settled in relay_role, which needs the link row.
RelayCaller relay_caller(Context& ctx, const Request& req) {
    RelayCaller out;
    if (req.link_capability) {
        auto capability = records::base64url_decode_exact(*req.link_capability, 32);
        if (!capability) refuse(401, "unauthorized", "malformed link capability");
        dt::Key32 cap{};
        std::copy(capability->begin(), capability->end(), cap.begin());
        out.capability = cap;
    } else {
        out.issuer = require_auth(ctx, req);
    }
    return out;
}

// Turns the credential into a role for one particular link, so it runs after load_link and under
// the lock. A failed match is refused, so a returned role is a proven one.
std::string relay_role(const RelayCaller& caller, const Link& link) {
    if (caller.capability) {
        // The link row holds only the hash. Account and link ids go into it, so a capability for
        // one link does not match the hash of another.
        const auto expected =
            dt::capability_hash(parse_id(link.user_id), parse_id(link.link_id), *caller.capability);
        if (to_blob(expected) != link.capability_hash) refuse(401, "unauthorized", "wrong link capability");
        return std::string(dt::kTargetRole);
    }
    // Compares the device, not the user: another device of the same account may not relay as
    // issuer.
    if (id_text(caller.issuer->device) != link.issuer_device_id)
        refuse(403, "forbidden", "only the issuing device relays as issuer");
    return std::string(dt::kIssuerRole);
}

// Gives the receiver the frames of the other side, never its own. The bound is exclusive: with
// peer frames 1 to 4 stored and after at 2, frames 3 and 4 are returned.
Response relay_answer(Db& db, const Link& link, const std::string& receiver_role, std::int64_t after) {
    const std::string peer = receiver_role == dt::kIssuerRole ? std::string(dt::kTargetRole) : std::string(dt::kIssuerRole);
    records::NoiseRelayResponse out;
    out.protocol_version = 1;
    out.capability_hash = records::base64url_encode(link.capability_hash);
    out.origin_hash = records::base64url_encode(link.origin_hash);
    out.expires_at = records::format_rfc3339(instant(link.expires_at_ms));
    Stmt q(db, "SELECT frame_sequence, frame FROM link_frames WHERE link_id = ? AND sender_role = ? "
               "AND frame_sequence > ? ORDER BY frame_sequence");
    q.bind(1, link.link_id).bind(2, peer).bind(3, after);
    // The narrowing cast loses nothing, because post_relay_frame stores only numbers 1 to 12.
    while (q.step())
        out.peer_frames.push_back({peer, static_cast<std::uint16_t>(q.i64(0)), records::base64url_encode(q.blob(1))});
    return record_response(200, out);
}

}  // namespace

// Issues random bytes that the device must sign to show its user is present. The row is bound to
// the calling device, and create_device_link later looks it up by both challenge and device and
// marks it used.
Response presence_challenge(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    // An empty body counts as an empty object. The body must be an object, but none of its members
    // are read.
    const auto body = records::parse_value(req.body.empty() ? "{}" : req.body);
    if (!body || !body->is_object()) throw BadRequest{"body must be a JSON object"};
    Blob message(32);
    randombytes_buf(message.data(), message.size());
    const auto id = Uuid::random_v4();
    // One clock reading serves both the row and the answer, so the expiry the client sees is the
    // one that is enforced.
    const auto issued = now_ms();
    {
        std::lock_guard lock(ctx.mutex);
        Stmt(ctx.db, "INSERT INTO presence_challenges(challenge_id, device_id, message, issued_at_ms, expires_at_ms) "
                     "VALUES(?, ?, ?, ?, ?)")
            .bind(1, id_text(id))
            .bind(2, id_text(me.device))
            .bind_blob(3, message)
            .bind(4, issued)
            .bind(5, issued + kChallengeTtlMs)
            .run();
    }
    records::PresenceChallengeResponse out{id, records::base64url_encode(message),
                                           records::format_rfc3339(instant(issued)),
                                           records::format_rfc3339(instant(issued + kChallengeTtlMs))};
    return record_response(200, out);
}

// A new link must pass the challenge, chain, head and device limit checks and is then inserted. A
// repeated request skips all of that, and both paths answer from the stored row.
Response create_device_link(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    auto parsed = records::parse_value(req.body);
    if (!parsed || !parsed->is_object()) throw BadRequest{"body must be a JSON object"};
    const auto& body = *parsed;
    // Parsing and formatting again rejects a malformed id and yields the text form that the id
    // columns are compared with.
    const auto idempotency = id_text(parse_id(text_member(body, "idempotency_key")));
    const auto link_id = id_text(parse_id(text_member(body, "link_id")));
    const auto capability_hash = exact_member(body, "capability_hash", 32);
    const auto origin_hash = exact_member(body, "origin_hash", 32);
    // Sequence, head hash and revocation epoch describe the trust head the issuer believes is
    // current; all three are compared with the real one below.
    const auto sequence = number_member(body, "expected_sequence");
    const auto head = exact_member(body, "expected_head_hash", 32);
    const auto epoch = number_member(body, "expected_revocation_epoch");
    const auto lifetime_s = number_member(body, "expires_in_seconds");
    const auto challenge_id = id_text(parse_id(text_member(body, "challenge_id")));
    const auto signature = exact_member(body, "presence_signature", 64);
    // This is the limit on the request. The server's own configured lifetime can shorten it
    // further when the link is inserted.
    if (lifetime_s < 1 || lifetime_s > 120) throw BadRequest{"expires_in_seconds must be 1..120"};

    const auto user = id_text(me.user);
    const auto device = id_text(me.device);
    const auto now = now_ms();
    // Held from the first lookup to the read-back, so no other holder of the lock can use the
    // challenge or move the trust head between check and insert.
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    {
        // The same request again gets the same link.
        Stmt q(ctx.db, "SELECT link_id FROM device_links WHERE issuer_device_id = ? AND idempotency_key = ?");
        q.bind(1, device).bind(2, idempotency);
        // No row means a new key, and a row with the same link id means a repeat; both go on.
        if (q.step() && q.text(0) != link_id) refuse(409, "idempotency_conflict", "idempotency key names another link");
    }
    auto existing = load_link(ctx.db, link_id);
    if (existing && existing->issuer_device_id != device) refuse(409, "link_exists", "link id is taken");
    // A repeat must not reach these checks: its challenge was used up by the first call, so a
    // client that lost the answer could never get it again.
    if (!existing) {
        Stmt q(ctx.db, "SELECT message, expires_at_ms, used FROM presence_challenges WHERE challenge_id = ? AND device_id = ?");
        q.bind(1, challenge_id).bind(2, device);
        // An unknown challenge, one of another device, a used one and an expired one all get the
        // same refusal.
        if (!q.step() || q.i64(2) != 0 || now >= q.i64(1))
            refuse(403, "presence_required", "no fresh user-presence challenge for this device");
        const auto message = q.blob(0);
        const auto chain = chain_devices(ctx.db, user);
        // The signing key is taken from the active chain entry, so a device that is revoked or not
        // yet in the chain cannot issue links.
        const auto self = std::find_if(chain.begin(), chain.end(), [&](const ChainDevice& d) {
            return d.active && id_text(d.device_id) == device;
        });
        if (self == chain.end()) refuse(403, "forbidden", "only a device of the verified chain issues links");
        // libsodium returns 0 for a valid signature and reads 64 signature bytes, the length
        // requested from exact_member above.
        if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), self->signing_key.data()) != 0)
            refuse(403, "presence_required", "user-presence signature does not verify");
        const auto current = trust_head(ctx.db, user);
        // An account without any trust head is refused here too. The link records these values, so
        // they have to describe the present chain.
        if (!current || current->sequence != sequence || to_blob(current->hash) != head ||
            current->revocation_epoch != epoch)
            refuse(409, "trust_head_changed", "the account's trust head is not the expected one");
        // The device to be linked is not counted yet, so reaching the limit exactly already leaves
        // no room for it.
        if (active_chain_devices(ctx.db, user) >= kMaxActiveDevices)
            refuse(409, "device_limit_reached", "active device limit reached");
        // Marked only after every check has passed, so a request refused for a stale trust head
        // leaves the challenge usable until it expires. It commits together with the new link.
        Stmt(ctx.db, "UPDATE presence_challenges SET used = 1 WHERE challenge_id = ?").bind(1, challenge_id).run();
        // The shorter lifetime wins. A request for 90 seconds gives 90000 ms, but with
        // device_link_ttl_ms at 60000 the link ends after 60000. The cast gives std::min two
        // arguments of one type.
        const auto expires = now + std::min<std::int64_t>(static_cast<std::int64_t>(lifetime_s) * 1000,
                                                          ctx.config.device_link_ttl_ms);
        Stmt(ctx.db, "INSERT INTO device_links(link_id, user_id, issuer_device_id, idempotency_key, capability_hash, "
                     "origin_hash, trust_sequence, trust_head_hash, revocation_epoch, state, created_at_ms, "
                     "expires_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)")
            .bind(1, link_id)
            .bind(2, user)
            .bind(3, device)
            .bind(4, idempotency)
            .bind_blob(5, capability_hash)
            .bind_blob(6, origin_hash)
            .bind(7, static_cast<std::int64_t>(sequence))
            .bind_blob(8, head)
            .bind(9, static_cast<std::int64_t>(epoch))
            .bind(10, now)
            .bind(11, expires)
            .run();
    }
    tx.commit();
    // Read back instead of using the locals, so a repeat gets the expiry and trust values of the
    // first call and not those of its own request.
    Stmt q(ctx.db, "SELECT state, expires_at_ms, trust_sequence, trust_head_hash, revocation_epoch FROM device_links "
                   "WHERE link_id = ?");
    q.bind(1, link_id);
    q.step();
    records::CreateDeviceLinkResponse out;
    out.link_id = parse_id(link_id);
    out.state = records::DeviceLinkStatus::pending;
    out.expires_at = records::format_rfc3339(instant(q.i64(1)));
    out.trust = {static_cast<std::uint64_t>(q.i64(2)), records::base64url_encode(q.blob(3)),
                 static_cast<std::uint64_t>(q.i64(4))};
    return record_response(200, out);
}

// The state is worked out from the row and the current time, so a link can show as expired without
// anything having updated its row.
Response get_device_link(Context& ctx, const Request& req, const std::string& segment) {
    const auto me = require_auth(ctx, req);
    const auto link_id = link_id_of(segment);
    std::lock_guard lock(ctx.mutex);
    const auto link = owned_link(ctx.db, me, link_id);
    records::Value out{{"link_id", link.link_id},
                       {"state", effective_state(link, now_ms())},
                       {"expires_at", records::format_rfc3339(instant(link.expires_at_ms))}};
    add_admission_fields(ctx.db, link_id, out);
    return value_response(200, out);
}

// Cancels by state and keeps the row, so the link id stays taken and later relay calls are
// answered 410 instead of 404.
Response delete_device_link(Context& ctx, const Request& req, const std::string& segment) {
    const auto me = require_auth(ctx, req);
    const auto link_id = link_id_of(segment);
    std::lock_guard lock(ctx.mutex);
    const auto link = owned_link(ctx.db, me, link_id);
    // Looks at the stored state, not the effective one, so a link that has merely run out passes
    // this check.
    if (link.state == "consumed") refuse(409, "link_consumed", "a consumed link cannot be cancelled");
    Stmt(ctx.db, "UPDATE device_links SET state = 'cancelled' WHERE link_id = ?").bind(1, link_id).run();
    Stmt(ctx.db, "DELETE FROM link_frames WHERE link_id = ?").bind(1, link_id).run();
    return json_response(200, "{}");
}

// Stores one frame of the caller and answers with the frames of the peer, so a single call both
// sends and receives. Credentials are read before the lock, while role and link state are checked
// under it.
Response post_relay_frame(Context& ctx, const Request& req, const std::string& segment) {
    const auto link_id = link_id_of(segment);
    const auto frame = read_body<records::NoiseRelayFrame>(req.body);
    const auto caller = relay_caller(ctx, req);
    std::lock_guard lock(ctx.mutex);
    auto link = load_link(ctx.db, link_id);
    if (!link) refuse(404, "not_found", "no such device link");
    const auto role = relay_role(caller, *link);
    // The body's role is only compared with the proven one; the insert below uses the latter.
    if (frame.sender_role != role) refuse(403, "forbidden", "sender role does not match the credential");
    const auto state = effective_state(*link, now_ms());
    if (state == "expired" || state == "cancelled" || state == "consumed")
        refuse(410, "link_gone", "the device link is " + state);
    if (frame.frame_sequence < 1 || frame.frame_sequence > kMaxFrameSequence)
        throw BadRequest{"frame_sequence must be 1..12"};
    auto bytes = records::base64url_decode(frame.frame);
    // Checked after decoding, so text that is not base64url and a frame of zero bytes fail alike.
    if (!bytes || bytes->empty() || bytes->size() > kMaxFrameBytes) throw BadRequest{"frame must be 1..65536 bytes"};
    Tx tx(ctx.db);
    // Reading from the number before this one answers three questions in one pass: is the
    // predecessor there, is this number taken, is there a later one. With 1 and 2 stored, posting
    // 3 finds 2 and is inserted, posting 2 is a repeat, and posting 4 finds nothing and is
    // refused.
    Stmt last(ctx.db, "SELECT frame_sequence, frame FROM link_frames WHERE link_id = ? AND sender_role = ? "
                      "AND frame_sequence >= ? ORDER BY frame_sequence");
    last.bind(1, link_id).bind(2, role).bind(3, static_cast<std::int64_t>(frame.frame_sequence) - 1);
    // Frame 1 has no predecessor, so it starts out as satisfied.
    bool previous = frame.frame_sequence == 1, same = false, later = false;
    while (last.step()) {
        const auto n = last.i64(0);
        if (n == frame.frame_sequence - 1) previous = true;
        if (n == frame.frame_sequence) {
            // A frame sent again is answered alike; other bytes under its number are refused.
            if (last.blob(1) != *bytes) refuse(409, "frame_conflict", "that frame number holds other bytes");
            same = true;
        }
        if (n > frame.frame_sequence) later = true;
    }
    // A repeat skips the order check and the insert, so it is answered even when later frames have
    // already followed.
    if (!same) {
        // Each side's frames are numbered without gaps.
        if (!previous || later) refuse(409, "frame_out_of_order", "frames are numbered 1, 2, 3, ... per side");
        Stmt(ctx.db, "INSERT INTO link_frames(link_id, sender_role, frame_sequence, frame) VALUES(?, ?, ?, ?)")
            .bind(1, link_id)
            .bind(2, role)
            .bind(3, static_cast<std::int64_t>(frame.frame_sequence))
            .bind_blob(4, *bytes)
            .run();
    }
    tx.commit();
    // Starting from 0 returns every stored peer frame, not just those since the last call.
    return relay_answer(ctx.db, *link, role, 0);
}

// Read-only counterpart of post_relay_frame: the caller names its own role and the last peer frame
// it has, and gets what came after.
Response poll_relay(Context& ctx, const Request& req, const std::string& segment) {
    const auto link_id = link_id_of(segment);
    auto role_it = req.query.find("receiver_role");
    auto after_it = req.query.find("after_sequence");
    if (role_it == req.query.end() || (role_it->second != dt::kIssuerRole && role_it->second != dt::kTargetRole))
        throw BadRequest{"receiver_role must be issuer or target"};
    // A missing after_sequence is not taken as 0; it ends in the same refusal as a malformed one.
    const auto after = after_it == req.query.end() ? std::nullopt : dt::parse_decimal_u16(after_it->second);
    if (!after) throw BadRequest{"after_sequence must be 0..65535"};
    const auto caller = relay_caller(ctx, req);
    std::lock_guard lock(ctx.mutex);
    auto link = load_link(ctx.db, link_id);
    if (!link) refuse(404, "not_found", "no such device link");
    const auto role = relay_role(caller, *link);
    if (role_it->second != role) refuse(403, "forbidden", "receiver role does not match the credential");
    const auto state = effective_state(*link, now_ms());
    // Unlike posting, polling still works on a consumed link, so a side can fetch peer frames that
    // remain stored.
    if (state == "expired" || state == "cancelled") refuse(410, "link_gone", "the device link is " + state);
    return relay_answer(ctx.db, *link, role, *after);
}

}  // namespace quoralin::server::routes
