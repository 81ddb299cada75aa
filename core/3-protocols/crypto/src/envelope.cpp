/*
 * Wraps bound content in Olm envelopes for one device and opens such envelopes again. Sending
 * picks or creates a session, encrypts content that names conversation, devices and event, and
 * writes the envelope around it. Receiving checks the outer envelope against the expected sender,
 * decrypts, then checks the same facts inside the plaintext. Both directions change the sessions
 * in the caller's DeviceCryptoState, so the caller has to persist that state for the change to
 * last.
 */
#include "quoralin/crypto/envelope.hpp"

namespace quoralin::crypto {
namespace {

olm::Message to_olm(const OlmMessage& m) { return {static_cast<std::size_t>(m.type), m.body}; }

}  // namespace

Result<OlmEnvelope> read_olm_envelope(std::string_view text) {
    auto e = records::parse<OlmEnvelope>(text);
    if (!e) return e;
    auto& m = e->olm_message;
    // Olm has two message types: 0 is a pre-key message, which can open a session, and 1 is a
    // normal message.
    if (m.type > 1) return fail("invalid Olm message type " + std::to_string(m.type));
    auto raw = decode_standard_base64(m.body);
    if (!raw) return fail(std::move(raw.error()).context("invalid Olm message body"));
    // A pre-key message starts with version 3 like a normal one; both need more than a few bytes.
    if (raw->size() < 8 || (*raw)[0] != 3) return fail("invalid Olm message body");
    // libolm reads unpadded base64, so a body that came with padding is rewritten here and both
    // spellings look the same from now on.
    m.body = key_text(*raw);
    return e;
}

// Existing sessions get the first try, and only a pre-key message that none of them can read may
// create a new one. The new session joins the state after it has decrypted this very message, so a
// bad pre-key message adds nothing to the peer's list.
Result<SecretBuffer> decrypt_olm_message(DeviceCryptoState& state, const Uuid& peer_device_id,
                                         std::string_view peer_curve25519, const OlmMessage& message) {
    const auto m = to_olm(message);
    auto list = state.sessions.find(peer_device_id);
    if (list != state.sessions.end()) {
        // New sessions are appended, so walking backwards tries the newest first. A session that
        // cannot decrypt is passed over without an error.
        for (auto it = list->second.rbegin(); it != list->second.rend(); ++it) {
            auto plain = it->decrypt(m);
            if (plain) return plain;
        }
    }
    // A normal message does not carry the keys needed to set up a session, so there is nothing
    // left to try.
    if (message.type != 0) return fail("no Olm session can decrypt the normal message");
    if (auto key = parse_curve25519_key(peer_curve25519); !key)
        return fail(std::move(key.error()).context("invalid peer Curve25519 identity"));
    // With a fallback key a pre-key message can open a fresh session again and again; one that a
    // session of ours already came from is a replay, not a new session.
    if (list != state.sessions.end()) {
        for (const auto& s : list->second)
            if (s.matches_inbound_from(peer_curve25519, m)) return fail("replayed Olm pre-key message refused");
    }
    auto session = olm::Session::inbound_from(state.account, peer_curve25519, m);
    if (!session) return fail(std::move(session.error()).context("create inbound Olm session"));
    auto plain = session->decrypt(m);
    if (!plain) return fail(std::move(plain.error()).context("create inbound Olm session"));
    // The index operator creates the list when this is the peer's first session.
    state.sessions[peer_device_id].push_back(std::move(*session));
    return plain;
}

// The binding is checked twice because the outer envelope is readable and unencrypted, while the
// conversation and event ids stand only in the encrypted content. The sender key is taken from the
// delivery bundle and never from the envelope itself.
Result<BoundContent> decrypt_trusted_envelope(DeviceCryptoState& state, const DeliveryKeyBundle& sender,
                                              std::string_view envelope_json, const Uuid& conversation_id,
                                              const Uuid& client_event_id) {
    const std::string pinned = key_text(sender.curve25519);
    auto envelope = read_olm_envelope(envelope_json);
    if (!envelope) return fail(std::move(envelope.error()).context("decode trusted-device Olm envelope"));
    // Keys are compared as text, so the envelope must carry the unpadded form that key_text
    // writes. Checking before decryption keeps a misaddressed envelope from advancing a session.
    if (envelope->version != 1 || envelope->sender_device_id != sender.device_id ||
        envelope->recipient_device_id != state.device_id || envelope->sender_curve25519 != pinned ||
        envelope->recipient_curve25519 != state.public_bundle.curve25519)
        return fail("trusted-device Olm envelope identity binding mismatch");
    auto plain = decrypt_olm_message(state, sender.device_id, pinned, envelope->olm_message);
    if (!plain) return fail(std::move(plain.error()));
    auto content = records::parse<BoundContent>({reinterpret_cast<const char*>(plain->data()), plain->size()});
    if (!content) return fail(std::move(content.error()).context("decode trusted bound E2EE content"));
    // The ids are compared with those the caller holds for the event, so a valid ciphertext moved
    // to another event or conversation is refused.
    if (content->version != 1 || content->conversation_id != conversation_id ||
        content->sender_device_id != envelope->sender_device_id || content->recipient_device_id != state.device_id ||
        content->client_event_id != client_event_id)
        return fail("trusted decrypted E2EE content binding mismatch");
    return content;
}

// Uses the peer's newest session, or builds one from the identity and fallback keys when the peer
// has no entry yet. Since body is taken by value, the function owns that buffer and clears it on
// the way out.
Result<std::string> encrypt_for_trusted_device(DeviceCryptoState& state, const DeliveryKeyBundle& recipient,
                                               const Uuid& conversation_id, const Uuid& client_event_id,
                                               std::string_view content_kind, crypto::Bytes body) {
    using namespace crypto;
    // Holds a reference to the parameter, so the early returns below clear it as well.
    struct WipeOnExit {
        Bytes& b;
        ~WipeOnExit() { wipe(b); }
    } wipe_body{body};
    if (recipient.device_id == state.device_id || body.empty()) return fail("invalid trusted-device encryption target");
    const std::string recipient_key = key_text(recipient.curve25519);
    // A new session is kept only once the message was made, so a failure leaves the state unchanged.
    std::optional<olm::Session> created;
    auto list = state.sessions.find(recipient.device_id);
    if (list == state.sessions.end()) {
        auto s = olm::Session::outbound(state.account, recipient_key, key_text(recipient.fallback_key));
        if (!s) return fail(std::move(s.error()).context("create trusted-device outbound Olm session"));
        created = std::move(*s);
    }
    // content receives its own copy of body, which has to be wiped separately once it is
    // serialised. The serialised string is wiped in turn after SecretBuffer has taken its
    // contents.
    BoundContent content{1, conversation_id, state.device_id, recipient.device_id, client_event_id,
                         std::string(content_kind), body};
    auto plain = records::write(content);
    wipe(content.body);
    if (!plain) return fail(std::move(plain.error()).context("encode bound E2EE content"));
    SecretBuffer plaintext(*plain);
    wipe(*plain);
    olm::Session* session = nullptr;
    if (created) session = &*created;
    else if (!list->second.empty()) session = &list->second.back();
    if (session == nullptr) return fail("trusted-device Olm session missing after creation");
    auto message = session->encrypt(plaintext.span());
    if (!message) return fail("encrypt trusted-device bound content with Olm");
    OlmEnvelope envelope{1, state.device_id, state.public_bundle.curve25519, recipient.device_id, recipient_key,
                         {message->type, message->body}};
    auto text = records::write(envelope);
    if (!text) return fail(std::move(text.error()).context("encode trusted-device Olm envelope"));
    if (created) state.sessions[recipient.device_id].push_back(std::move(*created));
    return text;
}

Result<std::string> encrypt_for_roster_device(DeviceCryptoState& state, const DeliveryKeyBundle& recipient,
                                              const Uuid& conversation_id, const Uuid& client_event_id,
                                              std::string content_kind, crypto::Bytes body) {
    // Moving body passes on the buffer itself, so the callee's wipe does not leave a second copy
    // behind here.
    return encrypt_for_trusted_device(state, recipient, conversation_id, client_event_id, content_kind,
                                      std::move(body));
}

}  // namespace quoralin::crypto
