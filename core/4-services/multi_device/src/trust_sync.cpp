// Genesis registration and the account trust refresh.
#include <algorithm>
#include <quoralin/records/json_writer.hpp>

#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/multi_device/trust_sync.hpp"
#include "quoralin/records/trust.hpp"
#include "quoralin/multi_device/trust_names.hpp"

namespace quoralin::multi_device {
namespace {

// One outer text for each stage at which call_json can fail, so the same helper gives every
// endpoint its own wording.
struct CallTexts {
    const char* transport;
    const char* rejected;
    const char* decode;
};

// One JSON call: transport failure, a status outside 2xx, or a body that is not a T each get
// their own outer text, with the cause kept under it.
template <typename T>
Result<T> call_json(const MultiDeviceSession& session, net::Request request, const CallTexts& texts) {
    auto response = session.transport->send(with_bearer_token(std::move(request), session));
    if (!response) return fail(std::move(response.error()).context(texts.transport));
    // The status becomes the inner cause and also decides the error kind. A 503 on the device list
    // reads "HTTP status 503" under "account devices rejected".
    if (!response->success())
        return fail(Error(kind_of_status(response->status), "HTTP status " + std::to_string(response->status)).context(texts.rejected));
    auto parsed = records::parse<T>(response->body);
    if (!parsed) return fail(std::move(parsed.error()).context(texts.decode));
    return std::move(*parsed);
}

// The path is appended to the origin as it stands, so it has to begin with a slash and carry its
// own query string.
net::Request get(const MultiDeviceSession& session, std::string path) {
    net::Request r;
    r.method = "GET";
    r.url = session.origin + path;
    return r;
}

// The display order is the order of the enumerators, so reordering AccountDeviceState also
// reorders the list that refresh_trust_chain returns.
int display_rank(AccountDeviceState s) { return static_cast<int>(s); }

// Compares the locally verified checkpoint with what both answers claim. They come from two
// separate requests, so if the chain grows in between, the refresh fails here instead of pairing a
// device list with an older chain.
Status check_server_head(const TrustCheckpoint& verified, const records::TrustResponse& trust,
                         const records::TrustSummary& devices_trust) {
    constexpr const char* kMismatch = "server trust checkpoint does not match verified chain";
    if (trust.account_id != verified.account_id || trust.sequence != verified.sequence ||
        trust.revocation_epoch != verified.revocation_epoch)
        return fail(kMismatch);
    // Decoded before comparing, so a malformed hash is reported with the decoder's error and not
    // as a mismatch.
    auto head = decode_hash32(trust.head_hash);
    if (!head) return fail(std::move(head.error()));
    if (*head != verified.head_hash) return fail(kMismatch);
    if (devices_trust.sequence != verified.sequence || devices_trust.revocation_epoch != verified.revocation_epoch)
        return fail(kMismatch);
    auto devices_head = decode_hash32(devices_trust.head_hash);
    if (!devices_head) return fail(std::move(devices_head.error()));
    if (*devices_head != verified.head_hash) return fail(kMismatch);
    return {};
}

// The server's word compared with the pin before the suffix is replayed: a head that moved
// sideways or backwards is named as what it is, so the caller can show a fork or a rollback
// instead of a plain mismatch.
Status check_against_pin(const TrustCheckpoint& pin, const records::TrustResponse& trust,
                         std::span<const SignedTransition> fetched) {
    if (trust.account_id != pin.account_id) return fail("trust account changed");
    // Checked before the fork cases. With a pin at sequence 5 and epoch 1, an answer of sequence 4
    // is a rollback, and so is sequence 6 with epoch 0.
    if (trust.sequence < pin.sequence || trust.revocation_epoch < pin.revocation_epoch)
        return fail(ErrorKind::trust_rollback, "trust rollback detected");
    // Two heads can be compared directly only at the same sequence. When the server is ahead, the
    // parent hash of the first fetched transition is tested instead.
    if (trust.sequence == pin.sequence) {
        auto head = decode_hash32(trust.head_hash);
        if (!head) return fail(std::move(head.error()));
        if (*head != pin.head_hash) return fail(ErrorKind::trust_fork, "trust fork detected");
    }
    // The caller has already checked that the first fetched transition is numbered one past the
    // pin, so its parent must be the pinned head; any other parent means the chain split there.
    if (!fetched.empty() && fetched.front().record.parent_hash != pin.head_hash)
        return fail(ErrorKind::trust_fork, "trust fork detected at pinned checkpoint");
    return {};
}

}  // namespace

// The idempotency key is the genesis nonce written as a UUID, so building the request again for
// the same genesis gives the same key.
Result<std::string> write_trust_genesis_request(const SignedTransition& genesis, std::string_view name,
                                                std::string_view platform) {
    std::string body;
    // The cleaner already turned invalid UTF-8 into U+FFFD; the writer replaces it regardless.
    records::JsonWriter(body)
        .begin_object()
        .string("idempotency_key", records::Uuid(genesis.record.nonce).to_string())
        .string("transition_body", records::base64url_encode(device_trust::encode_transition(genesis.record)))
        .string("transition_signature", records::base64url_encode(genesis.signature))
        .string_replacing_invalid("name", sanitize_device_label(name, kMaxDeviceNameChars))
        .string_replacing_invalid("platform", sanitize_device_label(platform, 32))
        .end_object();
    return body;
}

// Registers the genesis on the server and checks the answer; it writes nothing to the local store.
// The local checks come first, so a genesis for another device or with a bad signature is not
// sent.
Status create_trust_genesis(const MultiDeviceSession& session, const SignedTransition& genesis, std::string_view name,
                            std::string_view platform) {
    if (genesis.record.kind != device_trust::TransitionKind::Genesis ||
        genesis.record.actor_device_id != session.device_id)
        return fail("genesis is not bound to the current device");
    if (auto v = device_trust::verify_transition_signature(genesis); !v)
        return fail(device_trust::to_error(v.error()).context("invalid local genesis signature"));
    auto body = write_trust_genesis_request(genesis, name, platform);
    if (!body) return fail(std::move(body.error()).context("create account trust genesis"));
    net::Request request;
    request.method = "POST";
    request.url = session.origin + "/v2/account/trust/genesis";
    request.json(std::move(*body));
    auto answer = call_json<records::TrustGenesisResponse>(
        session, std::move(request),
        {"create account trust genesis", "account trust genesis rejected", "decode account trust genesis"});
    if (!answer) return fail(std::move(answer.error()));
    constexpr const char* kMismatch = "account trust genesis response mismatch";
    // A genesis is the first transition and revokes nothing, so the one acceptable answer is
    // sequence 1 with epoch 0 on the same account.
    if (answer->trust.sequence != 1 || answer->trust.revocation_epoch != 0 ||
        answer->account_id != genesis.record.account_id)
        return fail(kMismatch);
    auto head = decode_base64url_field(answer->trust.head_hash, 32);
    if (!head) return fail(std::move(head.error()));
    const auto expected = device_trust::transition_hash(genesis);
    // Both end iterators are passed, so a difference in length also counts as unequal.
    if (!std::equal(head->begin(), head->end(), expected.begin(), expected.end())) return fail(kMismatch);
    return {};
}

// Fetches what follows the pin, verifies it, and writes to the store only once the chain, the
// server's head and the device list agree. The one earlier write is a snapshot rebuilt from the
// transitions already stored.
Result<TrustRefreshResult> refresh_trust_chain(const MultiDeviceSession& session) {
    const auto& store = session.store;
    auto pinned = trust_store::load_trust_checkpoint(store);
    if (!pinned) return fail(std::move(pinned.error()));
    // A pin at sequence 4 asks for what comes after 4 and expects 5 first. Without a pin the value
    // is 0, so the answer must start at 1.
    const std::uint64_t after = *pinned ? (*pinned)->sequence : 0;

    auto trust = call_json<records::TrustResponse>(
        session, get(session, "/v2/account/trust?after_sequence=" + std::to_string(after)),
        {"fetch account trust chain", "account trust chain rejected", "decode account trust chain"});
    if (!trust) return fail(std::move(trust.error()));
    auto listed = call_json<records::DevicesResponse>(session, get(session, "/v2/account/devices"),
                                                      {"fetch account devices", "account devices rejected",
                                                       "decode account devices"});
    if (!listed) return fail(std::move(listed.error()));
    // Ties the two answers to one account and to this device before any of their contents are
    // used.
    if (listed->account_id != trust->account_id || listed->current_device_id != session.device_id)
        return fail("account device response binding mismatch");

    std::vector<TrustTransitionWire> wire;
    wire.reserve(trust->transitions.size());
    for (const auto& t : trust->transitions) wire.push_back({t.signed_bytes, t.signature});
    auto fetched = decode_trust_transitions(wire);
    if (!fetched) return fail(std::move(fetched.error()));
    // Looks at the first number only; an empty answer passes, as it is normal when nothing is new.
    // The store checks the numbering of the whole run again before writing.
    if (!fetched->empty() && fetched->front().record.sequence != after + 1)
        return fail("incremental trust response is not contiguous");

    VerifiedRoster roster;
    if (*pinned) {
        // Has to come before verify_trust_suffix, whose failure would hide whether the cause was a
        // fork or a rollback.
        if (auto s = check_against_pin(**pinned, *trust, *fetched); !s) return fail(std::move(s.error()));
        auto stored = trust_store::load_verified_roster(store, **pinned);
        if (!stored) return fail(std::move(stored.error()));
        // No usable snapshot for this pin: the roster is replayed from the stored transitions
        // instead, and fails if there are none to replay.
        if (!*stored) {
            auto rebuilt = trust_store::load_verified_trust_chain(store);
            if (!rebuilt) return fail(std::move(rebuilt.error()));
            if (!*rebuilt) return fail("verified roster state is unavailable");
            // Saved at once so the next refresh finds a snapshot. The commit reads `rebuilt`, so
            // the move into `stored` has to follow it.
            if (auto s = trust_store::commit_roster_snapshot(store, **rebuilt); !s) return fail(std::move(s.error()));
            stored = std::move(rebuilt);
        }
        auto extended = verify_trust_suffix(**stored, *fetched);
        if (!extended) return fail(std::move(extended.error()));
        roster = std::move(*extended);
    } else {
        auto whole = verify_trust_chain(*fetched, std::nullopt);
        if (!whole) return fail(std::move(whole.error()));
        roster = std::move(*whole);
    }
    // Done for both branches: the replayed result is compared with the server's claims, so an
    // answer that held back its newest transitions fails here.
    if (auto s = check_server_head(roster.checkpoint, *trust, listed->trust); !s) return fail(std::move(s.error()));

    std::vector<AccountDevice> devices;
    devices.reserve(listed->devices.size());
    for (const auto& d : listed->devices) devices.push_back(sanitize_device_metadata(d));
    if (auto s = reconcile_device_metadata(roster, devices); !s) return fail(std::move(s.error()));
    const auto current_count = std::count_if(devices.begin(), devices.end(), [](const AccountDevice& d) { return d.current; });
    const auto current = std::find_if(devices.begin(), devices.end(), [](const AccountDevice& d) { return d.current; });
    const auto in_roster = roster.devices.find(session.device_id);
    // The order of the tests matters. A count of 1 guarantees that `current` points at an element,
    // and the end() test protects the lookup of the state after it.
    if (current_count != 1 || current->device_id != session.device_id || in_roster == roster.devices.end() ||
        in_roster->second.state != AccountDeviceState::active)
        return fail("device roster has invalid current-device marker");

    // The pin read at the start is handed over as the expected value, so if another writer moved
    // it meanwhile, this refresh fails instead of overwriting the newer state.
    if (*pinned) {
        if (auto s = trust_store::append_trust_state(store, **pinned, roster, devices, *fetched); !s)
            return fail(std::move(s.error()));
    } else if (auto s = trust_store::replace_trust_state(store, roster, devices, *fetched); !s) {
        return fail(std::move(s.error()));
    }

    // Sorted after storing, so this affects only the returned list. This device comes first, then
    // the others by state, and devices of equal rank keep the server's order.
    std::stable_sort(devices.begin(), devices.end(), [](const AccountDevice& a, const AccountDevice& b) {
        if (a.current != b.current) return a.current;
        return display_rank(a.state) < display_rank(b.state);
    });
    return TrustRefreshResult{std::move(devices), std::move(roster)};
}

// Just two kinds have a state of their own. An error of any other kind, whatever its cause, is
// shown as "offline".
std::string_view trust_state_for_error(const Error& error) {
    switch (error.kind()) {
        case ErrorKind::trust_fork: return "fork";
        case ErrorKind::trust_rollback: return "rollback";
        default: return "offline";
    }
}

}  // namespace quoralin::multi_device
