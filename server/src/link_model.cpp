/*
 * Turns request JSON into checked values and reads or changes the stored device links behind the
 * link routes. The member helpers throw BadRequest when a field is absent or of the wrong kind,
 * while ownership and presence checks go through refuse, so a handler can use each result without
 * testing it again. State lives in the database: load_link takes a snapshot, effective_state adds
 * the clock to it, and set_link_state writes back. Presence is judged against the replayed trust
 * chain.
 */
#include "link_model.hpp"

#include <sodium.h>

#include <quoralin/records/encoding.hpp>

#include "model.hpp"
#include "routes.hpp"

namespace quoralin::server::links {

// Returns a reference into body, so body must outlive the result. Only absence is refused here;
// the type is the caller's to check.
const records::Value& member(const records::Value& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end()) throw BadRequest{std::string("missing field ") + key};
    return *it;
}

std::string text_member(const records::Value& body, const char* key) {
    const auto& v = member(body, key);
    if (!v.is_string()) throw BadRequest{std::string(key) + " must be a string"};
    return v.get<std::string>();
}

std::uint64_t number_member(const records::Value& body, const char* key) {
    const auto& v = member(body, key);
    if (!v.is_number_unsigned()) throw BadRequest{std::string(key) + " must be an unsigned integer"};
    return v.get<std::uint64_t>();
}

// Text that is not base64url and text of the wrong length get the same refusal, so callers may
// rely on exactly n bytes.
Blob exact_member(const records::Value& body, const char* key, std::size_t n) {
    auto bytes = records::base64url_decode_exact(text_member(body, key), n);
    if (!bytes) throw BadRequest{std::string(key) + " must be " + std::to_string(n) + " bytes of base64url"};
    return *bytes;
}

records::Value object_body(const std::string& body) {
    auto parsed = records::parse_value(body);
    if (!parsed || !parsed->is_object()) throw BadRequest{"body must be a JSON object"};
    return std::move(*parsed);
}

// Nothing is written: expiry is worked out on each read. With expires_at_ms 1000, a pending link
// keeps its stored state at 999 and reads "expired" at 1000, while "consumed" and "cancelled" stay
// as they are.
std::string effective_state(const Link& link, std::int64_t now) {
    if (link.state != "consumed" && link.state != "cancelled" && now >= link.expires_at_ms) return "expired";
    return link.state;
}

std::optional<Link> load_link(Db& db, const std::string& link_id) {
    Stmt q(db, "SELECT user_id, issuer_device_id, capability_hash, origin_hash, state, expires_at_ms "
               "FROM device_links WHERE link_id = ?");
    q.bind(1, link_id);
    if (!q.step()) return std::nullopt;
    // The columns must stay in the order of Link's fields, as this fills the struct by position.
    return Link{link_id, q.text(0), q.text(1), q.blob(2), q.blob(3), q.text(4), q.i64(5)};
}

// Parsing and printing again gives the one spelling that lookups by link_id compare against.
std::string link_id_of(const std::string& segment) { return id_text(parse_id(segment)); }

Link owned_link(Db& db, const Principal& me, const std::string& link_id) {
    auto link = load_link(db, link_id);
    // Another account's link gets the same 404 as an absent one, so the answer does not reveal
    // that it exists.
    if (!link || link->user_id != id_text(me.user)) refuse(404, "not_found", "no such device link");
    return *link;
}

// The previous state is not looked at, so callers must check that the change is allowed first.
void set_link_state(Db& db, const std::string& link_id, const char* state) {
    Stmt(db, "UPDATE device_links SET state = ? WHERE link_id = ?").bind(1, std::string(state)).bind(2, link_id).run();
}

std::size_t active_chain_devices(Db& db, const std::string& user_id) {
    std::size_t n = 0;
    for (const auto& d : chain_devices(db, user_id)) n += d.active ? 1 : 0;
    return n;
}

void spend_presence_challenge(Db& db, const std::string& user_id, const std::string& device,
                              const std::string& challenge_id, const Blob& signature, std::int64_t now) {
    Stmt q(db, "SELECT message, expires_at_ms, used FROM presence_challenges WHERE challenge_id = ? AND device_id = ?");
    q.bind(1, challenge_id).bind(2, device);
    // The row is read only after step() found one. Absent, used and expired challenges share one
    // answer, and a challenge is already expired at its exact expiry time.
    if (!q.step() || q.i64(2) != 0 || now >= q.i64(1))
        refuse(403, "presence_required", "no fresh user-presence challenge for this device");
    const auto message = q.blob(0);
    const auto chain = chain_devices(db, user_id);
    const auto self = std::find_if(chain.begin(), chain.end(), [&](const ChainDevice& d) {
        return d.active && id_text(d.device_id) == device;
    });
    if (self == chain.end()) refuse(403, "forbidden", "only an active device of the chain may do this");
    // The length is checked first because the verify call reads crypto_sign_BYTES bytes whatever
    // the blob holds.
    if (signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(signature.data(), message.data(), message.size(), self->signing_key.data()) != 0)
        refuse(403, "presence_required", "user-presence signature does not verify");
    // Marked only after the signature verified, so a bad signature does not use up the challenge.
    Stmt(db, "UPDATE presence_challenges SET used = 1 WHERE challenge_id = ?").bind(1, challenge_id).run();
}

}  // namespace quoralin::server::links
