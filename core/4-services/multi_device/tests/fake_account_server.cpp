/*
 * Answers the account trust requests from memory, so multi-device code can be tested without a
 * network. send() checks origin and token, routes to trust(), devices() or genesis(), and lets the
 * tamper hook alter the answer last. The three handlers share chain: genesis() founds it, the
 * other two read it, and tests may also fill it directly. Sequence, head hash and epoch are not
 * stored but recomputed by verifying the chain on each answer, so a chain placed there by a test
 * has to verify.
 */
#include "fake_account_server.hpp"

#include <nlohmann/json.hpp>

#include "quoralin/multi_device/trust_names.hpp"

namespace quoralin::multi_device::test {
namespace {

using records::base64url_encode;

net::Response json_answer(int status, const nlohmann::json& body) { return net::Response{status, {}, body.dump()}; }

nlohmann::json summary(const TrustCheckpoint& head) {
    return {{"sequence", head.sequence}, {"head_hash", base64url_encode(head.head_hash)},
            {"revocation_epoch", head.revocation_epoch}};
}

}  // namespace

Result<net::Response> FakeAccountServer::send(net::Request request) {
    std::lock_guard lock(mutex_);
    // Counted before the offline check, so a refused connection still raises requests(), while
    // paths_ records only requests that reached the right origin.
    ++requests_;
    if (offline) return fail(ErrorKind::offline, "connection failed: refused");
    const std::string prefix = kOrigin;
    if (request.url.rfind(prefix, 0) != 0) return fail(ErrorKind::offline, "connection failed: unknown host");
    std::string path = request.url.substr(prefix.size());
    std::string query;
    // Splits "/v2/account/trust?after_sequence=0" into the bare path and "after_sequence=0". The
    // query is copied out first because resize() cuts it off.
    if (auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    paths_.push_back(request.method + " " + path + (query.empty() ? "" : "?" + query));
    net::Response response{401, {}, R"({"error":"unauthorized"})"};
    bool authorised = false;
    // The right token is not enough: the header must also be marked sensitive, otherwise the
    // answer stays the 401 set above.
    for (const auto& h : request.headers)
        if (h.name == "authorization" && h.value == std::string("Bearer ") + kToken) authorised = h.sensitive;
    if (authorised) {
        // "after_sequence=" is 15 characters long, so substr(15) leaves just the number.
        if (request.method == "GET" && path == "/v2/account/trust" && query.rfind("after_sequence=", 0) == 0)
            response = trust(std::stoull(query.substr(15)));
        else if (request.method == "GET" && path == "/v2/account/devices")
            response = devices();
        else if (request.method == "POST" && path == "/v2/account/trust/genesis")
            response = genesis(request.body.value_or(""));
        else
            response = json_answer(404, {{"error", "not_found"}});
    }
    // Comes last, so a handler's changes to the chain remain even if the hook replaces the answer.
    // It sees 401 and 404 answers too, but not offline failures, and runs with mutex_ still held.
    if (tamper) tamper(path, response);
    return response;
}

// The after value filters only the transitions; the head fields describe the whole chain. With two
// transitions and after = 1, the list holds just sequence 2 and the head is still 2.
net::Response FakeAccountServer::trust(std::uint64_t after) const {
    if (chain.empty()) return json_answer(404, {{"error", "no_trust_chain"}});
    auto roster = verify_trust_chain(chain, std::nullopt);
    nlohmann::json transitions = nlohmann::json::array();
    for (const auto& t : chain)
        if (t.record.sequence > after)
            transitions.push_back({{"signed_bytes", base64url_encode(device_trust::encode_transition(t.record))},
                                   {"signature", base64url_encode(t.signature)}});
    const auto& head = roster->checkpoint;
    return json_answer(200, {{"account_id", account_.to_string()},
                             {"sequence", head.sequence},
                             {"head_hash", base64url_encode(head.head_hash)},
                             {"revocation_epoch", head.revocation_epoch},
                             {"transitions", transitions}});
}

net::Response FakeAccountServer::devices() const {
    if (chain.empty()) return json_answer(404, {{"error", "no_trust_chain"}});
    auto roster = verify_trust_chain(chain, std::nullopt);
    nlohmann::json list = nlohmann::json::array();
    // Gives the devices distinct, repeatable times: 1000, 1001 and so on in roster order.
    std::int64_t added = 1000;
    // Revoked devices stay in the list with their state. The platform is fixed and does not
    // reflect what the genesis body named.
    for (const auto& [id, d] : roster->devices) {
        auto name = names.find(id);
        list.push_back({{"device_id", id.to_string()},
                        {"name", name == names.end() ? "Device" : name->second},
                        {"platform", "windows"},
                        {"state", d.state == AccountDeviceState::active ? "active" : "revoked"},
                        {"added_at_ms", added++},
                        {"last_seen_at_ms", nullptr},
                        {"current", id == me_}});
    }
    return json_answer(200, {{"account_id", account_.to_string()},
                             {"current_device_id", me_.to_string()},
                             {"trust", summary(roster->checkpoint)},
                             {"devices", list}});
}

net::Response FakeAccountServer::genesis(const std::string& body) {
    // Kept before any check, so a test can read the body even when the genesis is refused.
    last_genesis_body = body;
    if (refuse_genesis) return json_answer(503, {{"error", "unavailable"}});
    // With exceptions turned off, malformed JSON comes back as a discarded value and becomes a 400
    // instead of throwing.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return json_answer(400, {{"error", "bad_request"}});
    // The null test must come first, as the later ones read through t. The signed record must name
    // this server's account and device, so a valid genesis from another device gets 403.
    auto t = decode_trust_transition(json.value("transition_body", ""), json.value("transition_signature", ""));
    if (!t || t->record.kind != device_trust::TransitionKind::Genesis || t->record.account_id != account_ ||
        t->record.actor_device_id != me_ || !device_trust::verify_transition_signature(*t))
        return json_answer(403, {{"error", "forbidden"}});
    // Repeating the identical genesis succeeds without adding a second entry, which makes a retry
    // harmless; a different one gets 409 and leaves the chain alone.
    if (!chain.empty() && !(chain.front() == *t)) return json_answer(409, {{"error", "trust_exists"}});
    if (chain.empty()) chain.push_back(*t);
    names[me_] = json.value("name", "");
    auto roster = verify_trust_chain(chain, std::nullopt);
    return json_answer(200, {{"account_id", account_.to_string()}, {"trust", summary(roster->checkpoint)}});
}

std::shared_ptr<FakeAccountServer> make_server(const Uuid& account, const Uuid& me) {
    return std::make_shared<FakeAccountServer>(account, me);
}

MultiDeviceSession session_for(const client_core::store::ClientStore& store, const Uuid& me,
                               std::shared_ptr<HttpTransport> transport) {
    auto s = MultiDeviceSession::create(store, FakeAccountServer::kOrigin, FakeAccountServer::kToken, me,
                                        std::move(transport));
    // Throwing lets the helper return a plain session, and gtest reports the exception as a
    // failure of the calling test.
    if (!s) throw std::runtime_error(s.error().full());
    return std::move(*s);
}

}  // namespace quoralin::multi_device::test
