// Device links after the eight words: the target's claim, the issuer's approval, the key
// set-up acknowledgement, the pending ADMIT, the consume that puts it into the chain, and the
// revocation of a device.
#include <sodium.h>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/device_link.hpp>
#include <quoralin/records/session.hpp>

#include "link_model.hpp"
#include "model.hpp"
#include "quoralin/primitives/sha256.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/link_frames.hpp"
#include "quoralin/device_trust/link_records.hpp"
#include "quoralin/device_trust/transition.hpp"
#include "routes.hpp"

namespace quoralin::server::routes {

namespace dt = device_trust;
using namespace links;

namespace {

// Two minutes from the approval. check_credential compares with >=, so a link approved at
// 1,000,000 ms takes its credential up to 1,119,999 ms. A repeated approval answers with the
// stored expiry and doesn't extend it.
constexpr std::int64_t kCredentialTtlMs = 120000;
// Limits on the raw bytes of a claim: 256 for the platform and four times that, 1024, for the
// name. clean_label later cuts both by characters.
constexpr std::size_t kMaxLabelBytes = 256;

// One row of link_admissions, filled in stages. The claim inserts the fields up to
// target_platform, the approval sets the approve, ADMIT and credential fields in one UPDATE, and
// the consume sets consume_key. An unset optional or an empty blob therefore tells that its stage
// hasn't happened.
struct Admission {
    std::string target_device_id;
    Blob target_bundle;
    Blob transcript_hash;
    Blob target_pop;
    // The claim request's body as received. A repeated claim is recognised by comparing these
    // bytes, so even different whitespace makes it another claim.
    std::string claim_body;
    std::string target_name;
    std::string target_platform;
    std::optional<std::string> approve_key;
    std::optional<std::string> approve_body;
    Blob admit_body;
    Blob admit_signature;
    // SHA-256 of the bootstrap credential, empty until the approval. check_credential refuses
    // while it is empty.
    Blob credential_hash;
    std::int64_t credential_expires_ms = 0;
    // The idempotency key of the consume that succeeded, which tells a repeat of it from another
    // consume.
    std::optional<std::string> consume_key;
};

// Returns nullopt while the link is unclaimed. The column numbers below follow the order of this
// SELECT, so a new column belongs at its end or the numbers must move with it.
std::optional<Admission> load_admission(Db& db, const std::string& link_id) {
    Stmt q(db, "SELECT target_device_id, target_bundle, transcript_hash, target_pop, claim_body, target_name, "
               "target_platform, approve_key, approve_body, admit_body, admit_signature, credential_hash, "
               "credential_expires_ms, consume_key FROM link_admissions WHERE link_id = ?");
    q.bind(1, link_id);
    if (!q.step()) return std::nullopt;
    // The claim binds a value to each of the first seven columns, so they are read without a null
    // test. The rest stay NULL until approval or consume and keep their empty defaults.
    Admission a{q.text(0), q.blob(1), q.blob(2), q.blob(3), q.text(4), q.text(5), q.text(6), {}, {}, {}, {}, {}, 0, {}};
    if (!q.is_null(7)) a.approve_key = q.text(7);
    if (!q.is_null(8)) a.approve_body = q.text(8);
    if (!q.is_null(9)) a.admit_body = q.blob(9);
    if (!q.is_null(10)) a.admit_signature = q.blob(10);
    if (!q.is_null(11)) a.credential_hash = q.blob(11);
    if (!q.is_null(12)) a.credential_expires_ms = q.i64(12);
    if (!q.is_null(13)) a.consume_key = q.text(13);
    return a;
}

// The claim decoded these bytes before storing them, so a failure here is a fault of the stored
// data and not of the request, hence DbError instead of BadRequest.
dt::DeliveryKeyBundle bundle_of(const Admission& a) {
    auto bundle = dt::decode_bundle(a.target_bundle);
    if (!bundle) throw DbError("stored target bundle does not decode");
    return *bundle;
}

// Needs an approved admission: before the approval admit_body is empty and there is no record to
// decode. consume_device_link tests for that first.
dt::SignedTransition admit_of(const Admission& a) {
    auto record = dt::decode_transition(a.admit_body);
    if (!record) throw DbError("stored ADMIT does not decode");
    return {*record, to_array<64>(a.admit_signature)};
}

// Cuts a label to max_chars UTF-8 characters and drops ASCII control characters. The length of a
// character is taken from its first byte, so the cut doesn't split a well-formed one. A dropped
// character still uses up a place: with max_chars 3, "a\nbc" becomes "ab".
std::string clean_label(const std::string& text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < max_chars; ++chars) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (c >= 0x20 && c != 0x7F) out.append(text, i, std::min(len, text.size() - i));
        i += len;
    }
    return out;
}

// The credential is derived from the server secret, so a repeated approval answers the same
// one while only its hash is stored.
dt::Key32 derive_credential(const Context& ctx, const std::string& link_id, const std::string& approve_key) {
    // The fixed first line keeps this message apart from other uses of the same secret. Link and
    // approve key both go in, so another link or another key gives another credential. If the
    // secret changed between an approval and its repeat, the credential answered would no longer
    // match the stored hash.
    const std::string message = "bootstrap-credential\n" + link_id + "\n" + approve_key;
    const auto& secret = ctx.cursor_secret;
    return primitives::hmac_sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// The credential the target presents, checked against the approved link; its bytes.
dt::Key32 check_credential(const Admission& a, const std::string& text, std::int64_t now) {
    auto bytes = records::base64url_decode_exact(text, 32);
    // Must come before the comparison, which reads 32 bytes of the stored hash and has none to
    // read on an unapproved link. Malformed, premature and wrong credentials get the same answer.
    if (!bytes || a.credential_hash.empty()) refuse(401, "unauthorized", "unknown bootstrap credential");
    const auto digest = primitives::sha256(*bytes);
    // sodium_memcmp takes the same time wherever the bytes differ, so timing doesn't tell how much
    // of the hash matched.
    if (sodium_memcmp(digest.data(), a.credential_hash.data(), 32) != 0)
        refuse(401, "unauthorized", "unknown bootstrap credential");
    // Tested after the hash, so a caller learns of the expiry only by presenting the right
    // credential.
    if (now >= a.credential_expires_ms) refuse(410, "credential_expired", "the bootstrap credential has expired");
    return to_array<32>(*bytes);
}

// Judges the link by its state at the given time, not just by the stored one. Passing means
// neither expired nor cancelled; callers still test link.state for the step they need. Approve and
// consume answer repeats before calling this, so a lost answer can be fetched again after the
// link's own expiry.
void require_live(const Link& link, std::int64_t now) {
    const auto state = effective_state(link, now);
    if (state == "expired" || state == "cancelled") refuse(410, "link_gone", "the device link is " + state);
}

// The signed transition with the highest sequence, which is the chain's head. The signature is
// returned too, because check_successor takes the head in its signed form.
dt::SignedTransition last_transition(Db& db, const std::string& user) {
    Stmt q(db, "SELECT body, signature FROM trust_transitions WHERE user_id = ? ORDER BY sequence DESC LIMIT 1");
    q.bind(1, user);
    if (!q.step()) refuse(409, "no_trust_chain", "the account has no trust chain");
    auto record = dt::decode_transition(q.blob(0));
    if (!record) throw DbError("stored trust transition does not decode");
    return {*record, to_array<64>(q.blob(1))};
}

// The chain's next transition must follow the stored head uniquely and be signed by an active
// device of the chain under the key the chain holds for it.
void check_next_transition(Db& db, const std::string& user, const dt::SignedTransition& t) {
    // This call gets nothing but the transition, so it shows that the record and its signature
    // agree, not that the key belongs to the account. The comparison with the chain's key further
    // down supplies that.
    if (!dt::verify_transition_signature(t)) throw BadRequest{"transition signature does not verify"};
    if (!dt::check_successor(t.record, last_transition(db, user)))
        refuse(409, "trust_head_changed", "the transition does not follow the account's trust head");
    const auto chain = chain_devices(db, user);
    const auto actor = std::find_if(chain.begin(), chain.end(),
                                    [&](const ChainDevice& d) { return d.device_id == t.record.actor_device_id; });
    if (actor == chain.end() || !actor->active || actor->signing_key != t.record.actor_signing_key)
        refuse(403, "forbidden", "the transition's actor is no active device of the chain");
}

// Checks nothing itself: the caller must have passed check_next_transition under the same lock and
// transaction, or another transition could have taken the place. The body is encoded afresh from
// the record, and revoke_account_device recognises a repeat by comparing these stored bytes with
// the request's, so the encoding has to reproduce the accepted bytes exactly.
void append_transition(Db& db, const std::string& user, const dt::SignedTransition& t) {
    const auto hash = dt::transition_hash(t);
    Stmt(db, "INSERT INTO trust_transitions(user_id, sequence, body, signature, head_hash, revocation_epoch) "
             "VALUES(?, ?, ?, ?, ?, ?)")
        .bind(1, user)
        .bind(2, static_cast<std::int64_t>(t.record.sequence))
        .bind_blob(3, dt::encode_transition(t.record))
        .bind_blob(4, to_blob(t.signature))
        .bind_blob(5, to_blob(hash))
        .bind(6, static_cast<std::int64_t>(t.record.revocation_epoch))
        .run();
}

// Tells the client where the chain stands after the transition. head_hash is the transition's own
// hash, the same value append_transition stores as the new head.
records::Value boundary_value(const dt::SignedTransition& t, std::int64_t committed_ms) {
    return records::Value{{"sequence", t.record.sequence},
                          {"head_hash", records::base64url_encode(dt::transition_hash(t))},
                          {"revocation_epoch", t.record.revocation_epoch},
                          {"committed_at", records::format_rfc3339(instant(committed_ms))}};
}

}  // namespace

// Leaves out unchanged while the link is unclaimed. Just the target's claim is copied; the
// approval, the ADMIT and the credential hash stay out of the link status.
void add_admission_fields(Db& db, const std::string& link_id, records::Value& out) {
    auto a = load_admission(db, link_id);
    if (!a) return;
    out["target_device_id"] = a->target_device_id;
    out["target_bundle"] = records::base64url_encode(a->target_bundle);
    out["transcript_hash"] = records::base64url_encode(a->transcript_hash);
    out["target_pop"] = records::base64url_encode(a->target_pop);
    out["target_name"] = a->target_name;
    out["target_platform"] = a->target_platform;
}

// The target has no session yet, so the link capability stands in for a bearer token. Parsing and
// the proof check are done before the lock is taken, which keeps bad requests and signature work
// from holding up other handlers.
Response claim_device_link(Context& ctx, const Request& req, const std::string& segment) {
    const auto link_id = link_id_of(segment);
    if (!req.link_capability) refuse(401, "unauthorized", "the link capability is required");
    auto capability = records::base64url_decode_exact(*req.link_capability, 32);
    if (!capability) refuse(401, "unauthorized", "malformed link capability");
    const auto body = object_body(req.body);
    const auto bundle_bytes = exact_member(body, "target_bundle", dt::kBundleSize);
    const auto transcript = exact_member(body, "transcript_hash", 32);
    const auto pop = exact_member(body, "target_pop", 64);
    const auto name = text_member(body, "name");
    const auto platform = text_member(body, "platform");
    if (name.size() > kMaxLabelBytes * 4 || platform.size() > kMaxLabelBytes) throw BadRequest{"label is too long"};
    auto bundle = dt::decode_bundle(bundle_bytes);
    if (!bundle) throw BadRequest{"target_bundle is not canonical"};
    // The proof is checked over the transcript hash and the bundle hash together, so neither can
    // be exchanged for another while keeping the same proof.
    if (!dt::verify_target_pop(to_array<32>(transcript), dt::bundle_hash(*bundle), to_array<64>(pop), *bundle))
        throw BadRequest{"target_pop does not verify"};

    const auto now = now_ms();
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    auto link = load_link(ctx.db, link_id);
    if (!link) refuse(404, "not_found", "no such device link");
    // The hash takes in the account and link ids as well, so a capability opens just the link it
    // was made for, and the database needs to hold no more than the hash.
    const auto expected =
        dt::capability_hash(parse_id(link->user_id), parse_id(link->link_id), to_array<32>(*capability));
    // Comes before the state tests, so a caller with the wrong capability isn't told what state
    // the link is in.
    if (to_blob(expected) != link->capability_hash) refuse(401, "unauthorized", "wrong link capability");
    require_live(*link, now);
    // Looked up before the test for "pending", which a repeat could not pass because the first
    // claim moved the state on. Nothing has been written at this point, so the return needs no
    // commit.
    if (auto a = load_admission(ctx.db, link_id)) {
        // The same claim again is answered alike; another one is refused.
        if (a->claim_body != req.body) refuse(409, "link_claimed", "the device link is already claimed");
        return json_response(200, "{\"state\":\"claimed\"}");
    }
    if (link->state != "pending") refuse(409, "link_not_pending", "the device link is " + link->state);
    const auto device = id_text(bundle->device_id);
    {
        // Revocation marks a device's row and doesn't delete it, so the id of a revoked device
        // stays taken.
        Stmt q(ctx.db, "SELECT 1 FROM devices WHERE device_id = ?");
        q.bind(1, device);
        if (q.step()) refuse(409, "device_exists", "the target device id is taken");
    }
    // Tested at claim, approval and consume, because other links may add devices between these
    // steps. The test at consume is the one that holds the limit; the earlier two spare the users
    // a link that can't finish.
    if (active_chain_devices(ctx.db, link->user_id) >= kMaxActiveDevices)
        refuse(409, "device_limit_reached", "active device limit reached");
    Stmt(ctx.db, "INSERT INTO link_admissions(link_id, target_device_id, target_bundle, transcript_hash, target_pop, "
                 "claim_body, target_name, target_platform) VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, link_id)
        .bind(2, device)
        .bind_blob(3, bundle_bytes)
        .bind_blob(4, transcript)
        .bind_blob(5, pop)
        .bind(6, req.body)
        .bind(7, clean_label(name, 80))
        .bind(8, clean_label(platform, 32))
        .run();
    set_link_state(ctx.db, link_id, "claimed");
    tx.commit();
    return json_response(200, "{\"state\":\"claimed\"}");
}

// The issuer's side: binds its approval and a signed ADMIT to the stored claim and hands back the
// bootstrap credential. The ADMIT is only stored here; the chain doesn't change until
// consume_device_link appends it.
Response approve_device_link(Context& ctx, const Request& req, const std::string& segment) {
    const auto me = require_auth(ctx, req);
    const auto link_id = link_id_of(segment);
    const auto body = object_body(req.body);
    const auto key = id_text(parse_id(text_member(body, "idempotency_key")));
    const auto approval = exact_member(body, "issuer_approval", 64);
    const auto admit_body = exact_member(body, "admit_transition_body", dt::kTransitionRecordSize);
    const auto admit_signature = exact_member(body, "admit_transition_signature", 64);
    const auto challenge_id = id_text(parse_id(text_member(body, "challenge_id")));
    const auto presence = exact_member(body, "presence_signature", 64);
    auto admit_record = dt::decode_transition(admit_body);
    if (!admit_record) throw BadRequest{"admit_transition_body is not canonical"};
    const dt::SignedTransition admit{*admit_record, to_array<64>(admit_signature)};

    const auto user = id_text(me.user);
    const auto now = now_ms();
    // Shared by the first approval and its repeats. The credential is derived again from link and
    // key, and the expiry is passed in, so a repeat can give the stored time.
    auto answer = [&](const std::string& approve_key, std::int64_t expires_ms) {
        const auto credential = derive_credential(ctx, link_id, approve_key);
        return record_response(200, records::BootstrapCredential{records::base64url_encode(credential),
                                                                 records::format_rfc3339(instant(expires_ms))});
    };
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    const auto link = owned_link(ctx.db, me, link_id);
    // owned_link is given the caller's identity, but the account may have several devices, so this
    // narrows the approval to the one that issued the link.
    if (link.issuer_device_id != id_text(me.device)) refuse(403, "forbidden", "only the issuing device approves");
    auto a = load_admission(ctx.db, link_id);
    // Has to come before the state tests and the presence challenge: after the first approval the
    // link is no longer "claimed" and the challenge is spent, so a repeat would fail on either.
    if (a && a->approve_key) {
        // A repeated approval gets the same credential; any other body under the link is refused.
        if (*a->approve_key != key || *a->approve_body != req.body)
            refuse(409, "link_approved", "the device link is already approved");
        return answer(key, a->credential_expires_ms);
    }
    require_live(link, now);
    if (!a || link.state != "claimed") refuse(409, "link_not_claimed", "the target has not claimed the link");
    const auto bundle = bundle_of(*a);
    const auto& r = admit.record;
    // Ties the ADMIT to the caller as actor and to the claim's device id, both of its keys and the
    // transcript. Without the key comparisons the chain could take in keys other than those in the
    // bundle the target proved.
    if (r.kind != dt::TransitionKind::Admit || r.account_id != me.user ||
        r.actor_device_id != me.device || r.subject_device_id != bundle.device_id ||
        r.subject_signing_key != bundle.signing_key || r.subject_olm_key != bundle.olm_key ||
        to_blob(r.transcript_hash) != a->transcript_hash)
        refuse(409, "admit_mismatch", "the ADMIT does not admit the device that claimed the link");
    // Run here to refuse early and again at consume, since the head may move in between. If an
    // ADMIT of sequence 5 is approved on head 4 and a revocation then takes 5, the consume is
    // refused with trust_head_changed.
    check_next_transition(ctx.db, user, admit);
    // Covers the claim's transcript and proof and the ADMIT's parent, so an approval can't be
    // carried over to another claim or another head. The actor key used to verify it was matched
    // with the chain by check_next_transition, which must therefore run first.
    const auto approval_hash = dt::issuer_approval_hash(to_array<32>(a->transcript_hash), to_array<64>(a->target_pop),
                                                        r.parent_hash);
    if (!dt::verify_signature(r.actor_signing_key, approval_hash, to_array<64>(approval)))
        refuse(403, "forbidden", "issuer approval does not verify");
    if (active_chain_devices(ctx.db, user) >= kMaxActiveDevices)
        refuse(409, "device_limit_reached", "active device limit reached");
    // Left until the other checks have passed, so a request refused by one of them doesn't use up
    // the challenge.
    spend_presence_challenge(ctx.db, user, id_text(me.device), challenge_id, presence, now);
    const auto credential = derive_credential(ctx, link_id, key);
    const auto expires = now + kCredentialTtlMs;
    Stmt(ctx.db, "UPDATE link_admissions SET approve_key = ?, approve_body = ?, admit_body = ?, admit_signature = ?, "
                 "credential_hash = ?, credential_expires_ms = ? WHERE link_id = ?")
        .bind(1, key)
        .bind(2, req.body)
        .bind_blob(3, admit_body)
        .bind_blob(4, admit_signature)
        .bind_blob(5, to_blob(primitives::sha256(credential)))
        .bind(6, expires)
        .bind(7, link_id)
        .run();
    set_link_state(ctx.db, link_id, "approved");
    tx.commit();
    return answer(key, expires);
}

// The target reports that both sides finished the key set-up. Nothing from the request is stored;
// the result is the move to "key_setup", which pending_admit and the first consume wait for.
Response key_setup_device_link(Context& ctx, const Request& req, const std::string& segment) {
    const auto link_id = link_id_of(segment);
    const auto body = object_body(req.body);
    const auto credential_text = text_member(body, "bootstrap_credential");
    const auto challenge = to_array<32>(exact_member(body, "challenge", 32));
    const auto issuer_proof = to_array<32>(exact_member(body, "issuer_proof", 32));
    const auto target_proof = to_array<32>(exact_member(body, "target_proof", 32));
    const auto signature = to_array<64>(exact_member(body, "target_signature", 64));
    const auto transcript = exact_member(body, "transcript_hash", 32);
    const auto now = now_ms();
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    auto link = load_link(ctx.db, link_id);
    auto a = load_admission(ctx.db, link_id);
    if (!link || !a) refuse(404, "not_found", "no such device link");
    // The returned bytes aren't needed here, just the refusal. An unapproved link is refused at
    // this point too, as it has no credential hash.
    check_credential(*a, credential_text, now);
    if (transcript != a->transcript_hash) refuse(409, "transcript_mismatch", "transcript hash differs from the claim");
    // "key_setup" is accepted as well, so the target can repeat the call if the 204 was lost. A
    // consumed link is refused and can't be set back.
    if (link->state != "approved" && link->state != "key_setup")
        refuse(409, "link_not_approved", "the device link is " + link->state);
    // The row is there, because load_link found the link under the same lock. The proofs are
    // computed over the trust head recorded with the link, not over the account's present one.
    Stmt q(ctx.db, "SELECT trust_head_hash FROM device_links WHERE link_id = ?");
    q.bind(1, link_id);
    q.step();
    const auto head = to_array<32>(q.blob(0));
    const auto th = to_array<32>(transcript);
    // The two proofs take the same inputs with the roles in opposite order, so one side's proof
    // can't pass for the other's.
    if (dt::key_setup_proof(th, challenge, head, dt::kIssuerRole, dt::kTargetRole) != issuer_proof ||
        dt::key_setup_proof(th, challenge, head, dt::kTargetRole, dt::kIssuerRole) != target_proof)
        refuse(409, "key_setup_mismatch", "key set-up proofs do not match the link");
    // The target signs the challenge and both proofs with the key from its claimed bundle, so
    // holding the credential alone is not enough to acknowledge.
    if (!dt::verify_signature(bundle_of(*a).signing_key, dt::key_setup_ack_hash(th, challenge, issuer_proof, target_proof),
                              signature))
        refuse(403, "forbidden", "target signature does not verify");
    set_link_state(ctx.db, link_id, "key_setup");
    tx.commit();
    return Response{204, "application/json", ""};
}

// Gives the target the approved ADMIT, which it must send back unchanged to consume_device_link.
// It only reads, so the lock is enough and no transaction is opened.
Response pending_admit(Context& ctx, const Request& req, const std::string& segment) {
    const auto link_id = link_id_of(segment);
    auto th = req.query.find("transcript_hash");
    if (th == req.query.end()) throw BadRequest{"transcript_hash is required"};
    if (!req.bootstrap_credential) refuse(401, "unauthorized", "the bootstrap credential is required");
    const auto now = now_ms();
    std::lock_guard lock(ctx.mutex);
    auto link = load_link(ctx.db, link_id);
    auto a = load_admission(ctx.db, link_id);
    if (!link || !a) refuse(404, "not_found", "no such device link");
    check_credential(*a, *req.bootstrap_credential, now);
    auto transcript = records::base64url_decode_exact(th->second, 32);
    if (!transcript || *transcript != a->transcript_hash)
        refuse(409, "transcript_mismatch", "transcript hash differs from the claim");
    // "consumed" is allowed too, so a target that lost the consume's answer can fetch the ADMIT
    // again and repeat the consume while its credential is valid.
    if (link->state != "key_setup" && link->state != "consumed")
        refuse(409, "key_setup_pending", "the key set-up is not acknowledged");
    return record_response(200, records::PendingAdmit{records::base64url_encode(a->admit_body),
                                                      records::base64url_encode(a->admit_signature)});
}

// Appends the approved ADMIT, creates the device and issues its first session in one transaction.
// The checks above the "consumed" branch apply to first calls and repeats alike; those after it
// suit a first consume alone.
Response consume_device_link(Context& ctx, const Request& req, const std::string& segment) {
    const auto link_id = link_id_of(segment);
    const auto body = object_body(req.body);
    const auto credential_text = text_member(body, "bootstrap_credential");
    const auto expected_head = exact_member(body, "expected_head_hash", 32);
    const auto expected_epoch = number_member(body, "expected_revocation_epoch");
    const auto expected_sequence = number_member(body, "expected_sequence");
    const auto key = id_text(parse_id(text_member(body, "idempotency_key")));
    const auto consume_signature = to_array<64>(exact_member(body, "target_consume_signature", 64));
    const auto transition_body = exact_member(body, "transition_body", dt::kTransitionRecordSize);
    const auto transition_signature = exact_member(body, "transition_signature", 64);
    const auto now = now_ms();
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    auto link = load_link(ctx.db, link_id);
    auto a = load_admission(ctx.db, link_id);
    if (!link || !a) refuse(404, "not_found", "no such device link");
    const auto credential = check_credential(*a, credential_text, now);
    // Compared byte for byte with what the issuer approved, so the target can't bring in a
    // transition of its own.
    if (a->admit_body.empty() || transition_body != a->admit_body || transition_signature != a->admit_signature)
        refuse(409, "admit_mismatch", "the transition is not the approved ADMIT");
    const auto admit = admit_of(*a);
    // The key is fixed by the ADMIT, so a correct repeat carries the same key without the target
    // having to remember one.
    if (key != id_text(Uuid(admit.record.nonce))) refuse(409, "idempotency_conflict", "idempotency key is not the ADMIT's");
    // The same digest the approval stored as credential_hash. The signature then covers the link
    // id, this digest and the ADMIT's hash, which ties the consume to one link and one approval.
    const auto ack = primitives::sha256(credential);
    if (!dt::verify_signature(bundle_of(*a).signing_key,
                              dt::target_consume_hash(parse_id(link_id), ack, dt::transition_hash(admit)),
                              consume_signature))
        refuse(403, "forbidden", "target consume signature does not verify");
    // The expected values name the head before the ADMIT: with an ADMIT of sequence 5 the target
    // must send 4 and the ADMIT's parent hash. The epoch is compared without a step, as the one
    // the ADMIT itself carries.
    if (expected_sequence + 1 != admit.record.sequence || to_array<32>(expected_head) != admit.record.parent_hash ||
        expected_epoch != admit.record.revocation_epoch)
        throw BadRequest{"expected head does not name the ADMIT's parent"};
    const auto& device = a->target_device_id;
    // Writes new tokens each time it runs, so it has to be called before the commit. The max keeps
    // the refresh token from expiring before the access token: with an activation time of 3600 s
    // and a refresh time of 600 s both get 3600 s.
    const auto answer = [&] {
        const auto s = issue_session(ctx.db, device, now, ctx.config.activation_ttl_s,
                                     std::max(ctx.config.activation_ttl_s, ctx.config.refresh_ttl_s));
        records::Value out{{"device_id", device},
                           {"access_token", s.access_token},
                           {"refresh_token", s.refresh_token},
                           {"access_expires_at", records::format_rfc3339(instant(s.access_expires_ms))},
                           {"refresh_expires_at", records::format_rfc3339(instant(s.refresh_expires_ms))},
                           {"boundary", boundary_value(admit, now)}};
        return value_response(200, out);
    };
    // Must precede check_next_transition: once consumed, the ADMIT is itself in the chain and
    // would no longer follow its head.
    if (link->state == "consumed") {
        // The same consume again (its answer was lost) hands out a fresh session of the device.
        if (a->consume_key != key) refuse(409, "link_consumed", "the device link is already consumed");
        // Before answer(), or the new session's tokens would be revoked along with the lost ones.
        revoke_device_tokens(ctx.db, device);
        auto out = answer();
        tx.commit();
        // After the commit, so that listeners don't hear of a change that could still be rolled
        // back. The notifier may be absent.
        if (ctx.notifier) ctx.notifier->session_changed(parse_id(device));
        return out;
    }
    require_live(*link, now);
    if (link->state != "key_setup") refuse(409, "key_setup_pending", "the key set-up is not acknowledged");
    check_next_transition(ctx.db, link->user_id, admit);
    if (active_chain_devices(ctx.db, link->user_id) >= kMaxActiveDevices)
        refuse(409, "device_limit_reached", "active device limit reached");
    // The chain entry, the device row, the consume key, the link state and the session are
    // committed together, so a failure midway doesn't leave a device in the chain without its row,
    // or the reverse.
    append_transition(ctx.db, link->user_id, admit);
    const auto bundle = bundle_of(*a);
    Stmt(ctx.db, "INSERT INTO devices(device_id, user_id, public_key, name, platform, added_at_ms) "
                 "VALUES(?, ?, ?, ?, ?, ?)")
        .bind(1, device)
        .bind(2, link->user_id)
        .bind_blob(3, to_blob(bundle.signing_key))
        .bind(4, a->target_name)
        .bind(5, a->target_platform)
        .bind(6, now)
        .run();
    Stmt(ctx.db, "UPDATE link_admissions SET consume_key = ? WHERE link_id = ?").bind(1, key).bind(2, link_id).run();
    set_link_state(ctx.db, link_id, "consumed");
    // The admission row stays, because a repeated consume and pending_admit still read it. Neither
    // reads the relay frames.
    Stmt(ctx.db, "DELETE FROM link_frames WHERE link_id = ?").bind(1, link_id).run();
    auto out = answer();
    tx.commit();
    return out;
}

// Appends a Revoke signed by the calling device, marks the subject's row and ends its tokens. The
// caller needs a bearer token and also a fresh presence signature.
Response revoke_account_device(Context& ctx, const Request& req, const std::string& segment) {
    const auto me = require_auth(ctx, req);
    const auto subject = parse_id(segment);
    const auto body = object_body(req.body);
    const auto key = id_text(parse_id(text_member(body, "idempotency_key")));
    const auto expected_sequence = number_member(body, "expected_sequence");
    const auto expected_head = exact_member(body, "expected_head_hash", 32);
    const auto expected_epoch = number_member(body, "expected_revocation_epoch");
    const auto transition_body = exact_member(body, "transition_body", dt::kTransitionRecordSize);
    const auto transition_signature = exact_member(body, "transition_signature", 64);
    const auto challenge_id = id_text(parse_id(text_member(body, "challenge_id")));
    const auto presence = exact_member(body, "presence_signature", 64);
    if (text_member(body, "reason") != "deactivate") throw BadRequest{"reason must be deactivate"};
    auto record = dt::decode_transition(transition_body);
    if (!record) throw BadRequest{"transition_body is not canonical"};
    const dt::SignedTransition revoke{*record, to_array<64>(transition_signature)};
    // With the nonce as key, one signed transition has one idempotency key.
    if (key != id_text(Uuid(record->nonce))) throw BadRequest{"idempotency key is not the transition's nonce"};

    const auto user = id_text(me.user);
    const auto now = now_ms();
    std::lock_guard lock(ctx.mutex);
    Tx tx(ctx.db);
    {
        // The same revocation again, once committed, is answered with its boundary.
        Stmt q(ctx.db, "SELECT body, signature FROM trust_transitions WHERE user_id = ? AND sequence = ?");
        // Looked up by the transition's own sequence before the head is compared, since the
        // committed revocation moved the head and a repeat would otherwise get trust_head_changed.
        q.bind(1, user).bind(2, static_cast<std::int64_t>(record->sequence));
        if (q.step() && q.blob(0) == transition_body && q.blob(1) == transition_signature)
            return value_response(200, records::Value{{"boundary", boundary_value(revoke, now)}});
    }
    // Binds the signed record to the request: the subject must be the device in the path and the
    // actor the caller, so a transition signed for another device can't be sent here.
    if (record->kind != dt::TransitionKind::Revoke || record->account_id != me.user ||
        record->actor_device_id != me.device || record->subject_device_id != subject)
        refuse(409, "transition_mismatch", "the transition does not revoke this device by the caller");
    const auto head = trust_head(ctx.db, user);
    // If the client expects sequence 7 and another transition has made it 8, it gets a 409 and has
    // to sign a new transition on the new head.
    if (!head || head->sequence != expected_sequence || to_blob(head->hash) != expected_head ||
        head->revocation_epoch != expected_epoch)
        refuse(409, "trust_head_changed", "the account's trust head is not the expected one");
    check_next_transition(ctx.db, user, revoke);
    const auto chain = chain_devices(ctx.db, user);
    const auto target = std::find_if(chain.begin(), chain.end(),
                                     [&](const ChainDevice& d) { return d.device_id == subject; });
    // Judged by the chain and not by the devices table, so a device the chain already lists as
    // inactive gets a 404.
    if (target == chain.end() || !target->active) refuse(404, "not_found", "no such active device");
    spend_presence_challenge(ctx.db, user, id_text(me.device), challenge_id, presence, now);
    append_transition(ctx.db, user, revoke);
    // The flag and the token removal are in the same transaction as the chain entry, so the
    // subject doesn't keep a working session once the chain has revoked it.
    Stmt(ctx.db, "UPDATE devices SET revoked = 1 WHERE device_id = ?").bind(1, id_text(subject)).run();
    revoke_device_tokens(ctx.db, id_text(subject));
    tx.commit();
    // Sent after the commit, so a listener that looks the device up finds its tokens already gone.
    if (ctx.notifier) ctx.notifier->session_changed(subject);
    return value_response(200, records::Value{{"boundary", boundary_value(revoke, now)}});
}

}  // namespace quoralin::server::routes
