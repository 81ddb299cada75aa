// The account trust chain: genesis registration, chain pages and the device list.
#include <charconv>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/trust.hpp>

#include "model.hpp"
#include "quoralin/device_trust/link_records.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace dt = device_trust;

namespace {

// Puts a trust head into its wire form, with the hash as base64url text.
records::TrustSummary summary(const TrustHead& head) {
    return {head.sequence, records::base64url_encode(head.hash), head.revocation_epoch};
}

// Cuts a label to max_chars UTF-8 characters and drops ASCII control characters. Dropped ones
// still count towards the limit: two tabs followed by abc with a limit of 3 give just a.
std::string clean_label(const std::string& text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < max_chars; ++chars) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the character, so a cut never splits one: 0x41 takes
        // one byte, 0xC3 two, 0xE2 three and 0xF0 four.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c >= 0x20 && c != 0x7F) out.append(text, i, len);
        i += len;
    }
    return out;
}

}  // namespace

// Starts the account's trust chain with a record signed by the device. Decoding, binding and
// signature are checked before the lock; under it the record either becomes sequence 1 or is
// compared with the one already there.
Response trust_genesis(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto body = read_body<records::TrustGenesisRequest>(req.body);
    // Limits the raw input in bytes. The labels are cut by characters afterwards, and 80
    // characters need at most 320 bytes.
    if (body.transition_body.size() > 512 || body.name.size() > 1024 || body.platform.size() > 256)
        throw BadRequest{"field is too long"};
    const auto body_bytes = records::base64url_decode(body.transition_body);
    const auto sig_bytes = records::base64url_decode_exact(body.transition_signature, 64);
    const auto name = clean_label(body.name, 80);
    const auto platform = clean_label(body.platform, 32);
    if (!body_bytes || !sig_bytes) throw BadRequest{"transition is not base64url"};
    auto record = dt::decode_transition(*body_bytes);
    if (!record) throw BadRequest{"transition is not canonical"};
    dt::SignedTransition signed_transition{*record, {}};
    std::copy(sig_bytes->begin(), sig_bytes->end(), signed_transition.signature.begin());
    // Actor and subject must both be the calling device, since at the start of a chain no other
    // device could vouch for it.
    if (record->kind != dt::TransitionKind::Genesis || record->sequence != 1 || record->account_id != me.user ||
        record->actor_device_id != me.device || record->subject_device_id != me.device)
        refuse(403, "forbidden", "genesis is not bound to this account and device");
    if (!dt::verify_transition_signature(signed_transition))
        throw BadRequest{"genesis signature does not verify"};
    // Stored as the head hash of sequence 1, and also what a repeated genesis is recognised by.
    const auto head_hash = dt::transition_hash(signed_transition);

    const auto user = id_text(me.user);
    const auto device = id_text(me.device);
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    // The comparison uses sequence 1 and not the current head, because the chain may have grown
    // since. A late repeat then still gets 200, with today's head, and leaves name and platform
    // alone.
    if (auto head = trust_head(ctx.db, user)) {
        // The same genesis sent again is answered alike; any other one is a conflict.
        Stmt q(ctx.db, "SELECT head_hash FROM trust_transitions WHERE user_id = ? AND sequence = 1");
        q.bind(1, user);
        if (!q.step() || q.blob(0) != std::vector<std::uint8_t>(head_hash.begin(), head_hash.end()))
            refuse(409, "trust_exists", "the account already has a trust chain");
    } else {
        Stmt q(ctx.db, "SELECT bundle_canonical FROM devices WHERE device_id = ?");
        q.bind(1, device);
        // Counterpart of the chain check in publish_keys: whichever of bundle and genesis arrives
        // second is compared with the first. With no bundle yet there is nothing to compare.
        if (q.step() && !q.is_null(0)) {
            auto bundle = dt::decode_bundle(q.blob(0));
            // A stored bundle that cannot be decoded counts as a conflict as well.
            if (!bundle || bundle->signing_key != record->subject_signing_key || bundle->olm_key != record->subject_olm_key)
                refuse(409, "keys_conflict", "genesis keys differ from the published key bundle");
        }
        // Body and signature are stored as the bytes received, and trust_chain hands out those
        // same bytes.
        Stmt(ctx.db, "INSERT INTO trust_transitions(user_id, sequence, body, signature, head_hash, revocation_epoch) "
                     "VALUES(?, 1, ?, ?, ?, ?)")
            .bind(1, user)
            .bind_blob(2, *body_bytes)
            .bind_blob(3, *sig_bytes)
            .bind_blob(4, std::vector<std::uint8_t>(head_hash.begin(), head_hash.end()))
            .bind(5, static_cast<std::int64_t>(record->revocation_epoch))
            .run();
        Stmt(ctx.db, "UPDATE devices SET name = ?, platform = ? WHERE device_id = ?")
            .bind(1, name)
            .bind(2, platform)
            .bind(3, device)
            .run();
    }
    // Read for both branches, and always present: it was either found above or has just been
    // inserted.
    const auto head = trust_head(ctx.db, user);
    tx.commit();
    return record_response(200, records::TrustGenesisResponse{me.user, summary(*head)});
}

Response trust_chain(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    auto it = req.query.find("after_sequence");
    // Digits only, so a sign or a space is refused. Nineteen digits is the length of the largest
    // int64 value.
    if (it == req.query.end() || it->second.empty() || it->second.size() > 19 ||
        it->second.find_first_not_of("0123456789") != std::string::npos)
        throw BadRequest{"after_sequence must be a number"};
    std::int64_t after = 0;
    const auto& text = it->second;
    // Still needed after the length check: 9999999999999999999 has nineteen digits but does not
    // fit.
    if (std::from_chars(text.data(), text.data() + text.size(), after).ec != std::errc{})
        throw BadRequest{"after_sequence is out of range"};
    const auto user = id_text(me.user);
    std::lock_guard lock(ctx.mutex);
    auto head = trust_head(ctx.db, user);
    if (!head) refuse(404, "no_trust_chain", "the account has no trust chain");
    // The whole suffix in one answer: the client requires it to start right after after_sequence.
    records::TrustResponse out{me.user, head->sequence, records::base64url_encode(head->hash), head->revocation_epoch, {}};
    // The bound is exclusive: 0 returns the chain from genesis, and with the head at 5 a value of
    // 3 returns 4 and 5. At or beyond the head the list is empty. Head and transitions are read
    // under one lock, so they agree.
    Stmt q(ctx.db, "SELECT body, signature FROM trust_transitions WHERE user_id = ? AND sequence > ? ORDER BY sequence");
    q.bind(1, user).bind(2, after);
    while (q.step()) out.transitions.push_back({records::base64url_encode(q.blob(0)), records::base64url_encode(q.blob(1))});
    return record_response(200, out);
}

// The chain decides which devices are listed and whether they are active; the devices table only
// adds name, platform and times. Revoked devices stay in the list, while a device without a chain
// entry does not appear.
Response account_devices(Context& ctx, const Request& req) {
    const auto me = require_auth(ctx, req);
    const auto user = id_text(me.user);
    std::lock_guard lock(ctx.mutex);
    auto head = trust_head(ctx.db, user);
    if (!head) refuse(404, "no_trust_chain", "the account has no trust chain");
    records::DevicesResponse out{me.user, me.device, summary(*head), {}};
    for (const auto& d : chain_devices(ctx.db, user)) {
        const auto id = d.device_id;
        Stmt q(ctx.db, "SELECT name, platform, added_at_ms, last_seen_ms FROM devices WHERE device_id = ?");
        q.bind(1, id_text(id));
        if (!q.step()) continue;
        std::optional<std::int64_t> last_seen;
        // A stored time of 0 is sent as no value, not as a date in 1970.
        if (q.i64(3) > 0) last_seen = q.i64(3);
        out.devices.push_back({id, q.text(0), q.text(1),
                               d.active ? records::AccountDeviceState::active : records::AccountDeviceState::revoked,
                               q.i64(2), last_seen, id == me.device});
    }
    return record_response(200, out);
}

}  // namespace quoralin::server::routes
