/*
 * Encrypts messages for every device in a verified delivery roster and puts the result into the
 * outbox. Queued plaintexts go through claims, while direct sends enter by encrypt_to_outbox; both
 * then share encrypt_all. Roster and bundles are prepared first, after which the work runs on a
 * loaded crypto state. Payload and new state snapshot are handed to the store in one call, because
 * ciphertext without its advanced ratchet, or the reverse, would put the sessions out of step.
 */
#include "quoralin/crypto/outgoing.hpp"

#include <algorithm>

#include "quoralin/crypto/envelope.hpp"
#include "quoralin/crypto/peer_pins.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/store/queues.hpp"
#include "state_io.hpp"

namespace quoralin::crypto {

namespace store = client_core::store;

namespace {

using crypto::Bytes;
using crypto::Uuid;
using records::as_bytes;

Status check_recipient_count(const VerifiedDeliveryRoster& roster) {
    // An empty roster would otherwise yield a payload without envelopes that nobody could read.
    if (roster.devices.empty() || roster.devices.size() > kMaxRecipientDevices)
        return fail("verified delivery roster has invalid recipient count");
    return {};
}

// Bundles are checked before the state is locked: nothing here needs it.
Result<std::vector<crypto::DeliveryKeyBundle>> recipient_bundles(const VerifiedDeliveryRoster& roster) {
    std::vector<crypto::DeliveryKeyBundle> out;
    out.reserve(roster.devices.size());
    for (const auto& device : roster.devices) {
        auto bytes = records::base64url_decode(device.key_bundle);
        if (!bytes) return fail(std::move(bytes.error()).context("decode verified delivery key bundle"));
        auto bundle = decode_delivery_bundle(*bytes);
        if (!bundle) return fail(std::move(bundle.error()));
        // The bundle names its own device, and that name must agree with the roster entry, or a
        // message would be encrypted for one device and addressed to another.
        if (bundle->device_id != device.device_id) return fail("delivery key bundle device binding mismatch");
        out.push_back(*bundle);
    }
    return out;
}

// Both strings come from the same pass over the state and belong together: the snapshot already
// contains the ratchet steps that produced the payload.
struct Encrypted {
    std::string payload;
    std::string snapshot;
};

// Encrypts for every recipient on the loaded state and encodes the changed state.
Result<Encrypted> encrypt_all(const CryptoClient& client, crypto::DeviceCryptoState& state,
                              const VerifiedDeliveryRoster& roster,
                              const std::vector<crypto::DeliveryKeyBundle>& bundles, const Uuid& conversation_id,
                              const Uuid& client_event_id, std::string_view content_kind,
                              std::span<const std::uint8_t> body, const std::optional<crypto::DeviceKeyBundle>& pin) {
    // The roster heads travel with the envelopes, tying the payload to the roster it was encrypted
    // for.
    V2OutboxPayload payload{roster.heads, {}};
    payload.envelopes.reserve(bundles.size());
    for (const auto& bundle : bundles) {
        // Each recipient gets a fresh copy of the body, since the callee wipes the one it is
        // given. One failing recipient fails the whole message, so no payload covers just part of
        // the roster.
        auto envelope = encrypt_for_roster_device(state, bundle, conversation_id, client_event_id,
                                                  std::string(content_kind), Bytes(body.begin(), body.end()));
        if (!envelope) return fail(std::move(envelope.error()));
        payload.envelopes.push_back({bundle.device_id, records::base64url_encode(as_bytes(*envelope))});
    }
    auto text = records::write(payload);
    if (!text) return fail(std::move(text.error()).context("encode outbox payload"));
    // Stored with the outbox row, so the pin holds exactly when the message was sent.
    apply_peer_pin(state, pin);
    // The snapshot must come after the last encryption and after the pin, as it records the state
    // as it stands at this point.
    auto snapshot = crypto::encode_crypto_snapshot(state, client.pickle_key);
    if (!snapshot) return fail(std::move(snapshot.error()));
    return Encrypted{std::move(*text), std::move(*snapshot)};
}

// Fetching the roster may need the network, so it happens before the crypto state is loaded. Its
// network errors reach the caller unchanged, and the caller uses them to tell being offline from a
// real failure.
Status encrypt_item(const CryptoClient& client, const store::PendingPlaintextClaim& claim) {
    auto roster = fetch_delivery_roster(client, claim.conversation_id);
    if (!roster) return fail(std::move(roster.error()));
    if (auto s = check_recipient_count(*roster); !s) return s;
    auto bundles = recipient_bundles(*roster);
    if (!bundles) return fail(std::move(bundles.error()));
    const auto pin = direct_peer_pin(client, claim.conversation_id, *roster);
    return with_crypto_state(client, [&](LoadedState& loaded) -> Status {
        auto out = encrypt_all(client, loaded.state, *roster, *bundles, claim.conversation_id,
                               claim.client_event_id, claim.content_kind, claim.plaintext, pin);
        if (!out) return fail(std::move(out.error()));
        // Takes the claim, the payload and the snapshot together, so the item leaves the pending
        // queue along with the state change that encrypted it.
        auto promoted = store::promote_pending_plaintext(client.store, claim, as_bytes(out->payload), loaded.expected,
                                                         as_bytes(out->snapshot));
        if (!promoted) return fail(std::move(promoted.error()));
        return {};
    });
}

}  // namespace

Result<crypto::DeviceCryptoState> load_e2ee_account(const CryptoClient& client) {
    auto loaded = load_state(client);
    if (!loaded) return fail(std::move(loaded.error()));
    return std::move(loaded->state);
}

// Returns the number of items promoted over all rounds. An item that cannot be encrypted is
// settled in the queue and does not make the function fail; errors come from the queue operations
// themselves. Items promoted before such an error stay promoted.
Result<std::size_t> encrypt_pending_plaintexts(const CryptoClient& client, std::int64_t now_ms, std::size_t limit) {
    std::size_t promoted = 0;
    // Each claim takes a conversation's items as a run in typed order. Once one of them cannot be
    // encrypted, the rest of its run is given back unencrypted: encrypting them ahead of it would
    // number their Olm messages out of the order they are sent in. A round that moved something
    // may have freed items held behind it, so the claim is repeated a few times.
    for (int round = 0; round < kEncryptRounds; ++round) {
        auto claims = store::claim_pending_plaintexts(client.store, now_ms, limit);
        if (!claims) return fail(std::move(claims.error()));
        // Lists the conversations that had a failure in this round. It starts empty each round, so
        // a conversation stopped earlier can be tried again if the store hands out its items.
        std::vector<store::Uuid> stopped;
        std::vector<store::QueueLease> given_back;
        std::size_t moved = 0;
        for (std::size_t i = 0; i < claims->size(); ++i) {
            const auto& claim = (*claims)[i];
            // For claims A1, A2, B1 where A1 fails, A2 is given back untouched while B1 is still
            // encrypted, since it belongs to another conversation.
            if (std::find(stopped.begin(), stopped.end(), claim.conversation_id) != stopped.end()) {
                given_back.push_back(claim.lease());
                continue;
            }
            auto done = encrypt_item(client, claim);
            if (done) {
                ++promoted;
                ++moved;
                continue;
            }
            stopped.push_back(claim.conversation_id);
            // Being offline is no fault of the item, so it is only deferred. Other errors are
            // recorded against the item with their message.
            auto settled = done.error().is_network()
                               ? store::defer_pending_plaintext(client.store, claim.lease(), now_ms,
                                                                "offline; waiting for network")
                               : store::record_pending_plaintext_failure(client.store, claim.lease(), now_ms,
                                                                         done.error().message());
            if (!settled) {
                // The loop ends early here, so the claims after i, which were not looked at yet,
                // join those already given back. Claim i is left out, because its own settling is
                // what failed.
                for (std::size_t j = i + 1; j < claims->size(); ++j) given_back.push_back((*claims)[j].lease());
                // The settle failure is the one returned; unreleased claims return when their lease ends.
                if (auto released = store::release_pending_plaintext_claims(client.store, given_back); !released)
                    store::store_log("encrypt pending: release claims: " + released.error().full());
                return fail(std::move(settled.error()));
            }
        }
        // Released before the next round, so that the next claim can pick these items up again.
        if (auto released = store::release_pending_plaintext_claims(client.store, given_back); !released)
            return fail(std::move(released.error()));
        // Without progress nothing new can have been freed, and another round would find the same
        // situation. This also ends the loop when there were no claims.
        if (moved == 0) break;
    }
    return promoted;
}

// Encrypts at once for a roster the caller has already fetched, without a pending claim. The
// roster is the one used for the recipient check, the bundles and the pin, so all three agree.
Status encrypt_to_outbox(VerifiedDeliveryRoster roster, const CryptoClient& client, std::string_view content_kind,
                         std::span<const std::uint8_t> body, const Uuid& conversation_id, const Uuid& client_event_id,
                         std::int64_t now_ms) {
    if (auto s = check_recipient_count(roster); !s) return s;
    auto bundles = recipient_bundles(roster);
    if (!bundles) return fail(std::move(bundles.error()));
    const auto pin = direct_peer_pin(client, conversation_id, roster);
    return with_crypto_state(client, [&](LoadedState& loaded) -> Status {
        auto out = encrypt_all(client, loaded.state, roster, *bundles, conversation_id, client_event_id, content_kind,
                               body, pin);
        if (!out) return fail(std::move(out.error()));
        // The plaintext body is passed along with the encrypted payload, and the expected and new
        // state go into the same call as the outbox row.
        return store::enqueue_outbox_event(client.store, client_event_id, conversation_id, kOutboxEventKind,
                                           as_bytes(out->payload), content_kind, body, loaded.expected,
                                           as_bytes(out->snapshot), now_ms);
    });
}

// Confirms that the chosen peer is in the current roster. The message is then encrypted for all
// devices in that roster, not just for this peer.
Status select_direct_peer(const CryptoClient& client, const Uuid& peer_device_id, const Uuid& conversation_id,
                          const Uuid& client_event_id, std::string_view content_kind,
                          std::span<const std::uint8_t> body, std::int64_t now_ms) {
    auto roster = fetch_delivery_roster(client, conversation_id);
    if (!roster) return fail(std::move(roster.error()));
    if (std::none_of(roster->devices.begin(), roster->devices.end(),
                     [&](const DeliveryDevice& d) { return d.device_id == peer_device_id; }))
        return fail("selected peer is absent from the verified delivery roster");
    return encrypt_to_outbox(std::move(*roster), client, content_kind, body, conversation_id, client_event_id, now_ms);
}

// Compares the local member list with a freshly fetched roster and refuses to send if a member is
// missing there. Nothing is encrypted or stored before this check has passed.
Status check_group_roster(const CryptoClient& client, const std::vector<Uuid>& local_member_device_ids,
                          const Uuid& conversation_id, const Uuid& client_event_id, std::string_view content_kind,
                          std::span<const std::uint8_t> body, std::int64_t now_ms) {
    auto roster = fetch_delivery_roster(client, conversation_id);
    if (!roster) return fail(std::move(roster.error()));
    for (const auto& member : local_member_device_ids) {
        // The local device is no recipient of its own messages: encrypting to itself is refused
        // further down, so its absence from the roster is expected.
        if (member == client.device_id) continue;
        if (std::none_of(roster->devices.begin(), roster->devices.end(),
                         [&](const DeliveryDevice& d) { return d.device_id == member; }))
            return fail("local group membership contradicts the verified delivery roster");
    }
    return encrypt_to_outbox(std::move(*roster), client, content_kind, body, conversation_id, client_event_id, now_ms);
}

}  // namespace quoralin::crypto
