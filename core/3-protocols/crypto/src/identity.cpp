/*
 * Creates a device's Olm identity, publishes its public keys as a signed bundle, and checks the
 * bundles of other devices. Signer and verifier both rebuild the signed text through
 * unsigned_bundle_json, so the two sides must serialise the same fields in the same way. The
 * remaining functions read an existing DeviceCryptoState: they export its keys, sign with it, or
 * derive a code for comparing two identities.
 */
#include "quoralin/crypto/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include <quoralin/primitives/sha256.hpp>

namespace quoralin::crypto {
namespace {

// Moves the error out of r, so r must not be used for its error afterwards.
template <typename T>
tl::unexpected<Error> wrap(Result<T>& r, const char* text) {
    return fail(std::move(r.error()).context(text));
}

}  // namespace

// This text is what gets signed. A change in field order or formatting would make existing
// signatures fail to verify.
Result<std::string> unsigned_bundle_json(const UnsignedDeviceKeyBundle& b) { return records::write(b); }

Result<DeviceCryptoState> create_device_identity(const Uuid& device_id) {
    auto account = olm::Account::create();
    if (!account) return wrap(account, "create Olm account");
    if (auto s = account->generate_fallback_key(); !s) return fail(std::move(s.error()).context("generate fallback key"));
    auto fallbacks = account->unpublished_fallback_keys();
    if (!fallbacks) return wrap(fallbacks, "list fallback keys");
    if (fallbacks->empty()) return fail("Olm account generated no fallback key");
    auto curve = account->curve25519_key();
    if (!curve) return wrap(curve, "read Olm identity keys");
    auto ed = account->ed25519_key();
    if (!ed) return wrap(ed, "read Olm identity keys");

    // The signature covers everything in the bundle except itself, which is why the unsigned form
    // is a separate type.
    UnsignedDeviceKeyBundle unsigned_bundle{1, device_id, *curve, *ed, fallbacks->front()};
    auto text = unsigned_bundle_json(unsigned_bundle);
    if (!text) return wrap(text, "encode unsigned key bundle");
    auto signature = account->sign(records::as_bytes(*text));
    if (!signature) return wrap(signature, "sign key bundle");

    DeviceKeyBundle bundle{1, device_id, *curve, *ed, fallbacks->front(), *signature};
    // libolm stops listing the fallback key as unpublished after this call, so the key has to be
    // read before it.
    account->mark_keys_as_published();
    return DeviceCryptoState{std::move(*account), std::move(bundle), {}, {}, device_id};
}

// The signature is checked with the Ed25519 key inside the bundle. Success therefore shows that
// the holder of that key signed these fields, not that the key belongs to a particular person. The
// cheap binding and format checks come first.
Status verify_device_key_bundle(const DeviceKeyBundle& b, const Uuid& expected_device_id) {
    if (b.version != 1 || b.device_id != expected_device_id) return fail("device key bundle binding mismatch");
    if (auto k = parse_curve25519_key(b.curve25519); !k) return wrap(k, "invalid Curve25519 identity key");
    if (auto k = parse_curve25519_key(b.fallback_key); !k) return wrap(k, "invalid Curve25519 fallback key");
    auto ed = parse_ed25519_key(b.ed25519);
    if (!ed) return wrap(ed, "invalid Ed25519 identity key");
    auto sig = parse_signature(b.signature);
    if (!sig) return wrap(sig, "invalid bundle signature");
    // The key strings go in exactly as received. Decoding and re-encoding them could change the
    // padding and with it the signed bytes.
    auto text = unsigned_bundle_json({1, b.device_id, b.curve25519, b.ed25519, b.fallback_key});
    if (!text) return wrap(text, "encode key bundle for verification");
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text->data()), text->size(),
                                    ed->data()) != 0)
        return fail("device key bundle signature verification failed");
    return {};
}

// Gives the local device the same decoded form that peers have, with each key parsed again from
// the text in the public bundle.
Result<DeliveryKeyBundle> local_identity_keys(const DeviceCryptoState& state) {
    DeliveryKeyBundle out;
    auto ed = parse_ed25519_key(state.public_bundle.ed25519);
    if (!ed) return wrap(ed, "invalid local Ed25519 identity key");
    auto curve = parse_curve25519_key(state.public_bundle.curve25519);
    if (!curve) return wrap(curve, "invalid local Curve25519 identity key");
    auto fallback = parse_curve25519_key(state.public_bundle.fallback_key);
    if (!fallback) return wrap(fallback, "invalid local fallback key");
    out.ed25519 = *ed;
    out.curve25519 = *curve;
    out.fallback_key = *fallback;
    out.device_id = state.device_id;
    return out;
}

Result<std::string> public_bundle_json(const DeviceCryptoState& state) {
    auto text = records::write(state.public_bundle);
    if (!text) return wrap(text, "encode public device key bundle");
    return text;
}

Signature64 sign_with_device_key(const DeviceCryptoState& state, std::span<const std::uint8_t> message) {
    auto text = state.account.sign(message);
    // The account returns the signature as base64 text, so it is decoded to its 64 raw bytes here.
    auto sig = text ? parse_signature(*text) : Result<Signature64>(fail("sign"));
    if (!sig) std::abort();  // libolm signing only fails on a too-small buffer, which we size ourselves
    return *sig;
}

// Works only for a peer with a pinned bundle, since the code is derived from the pinned key and
// not from a freshly fetched one.
Result<std::string> safety_code(const DeviceCryptoState& state, const Uuid& peer_device_id) {
    auto pin = state.peer_pins.find(peer_device_id);
    if (pin == state.peer_pins.end()) return fail("peer identity is not pinned");
    std::string a = state.public_bundle.ed25519, b = pin->second.ed25519;
    // Sorting the two keys makes the result independent of the side: the device with key A and the
    // device with key B both hash the same joined string.
    if (b < a) std::swap(a, b);
    std::string joined = a + b;
    const primitives::Digest32 digest = primitives::sha256(records::as_bytes(joined));
    std::string out;
    for (int i = 0; i < 6; ++i) {
        if (i != 0) out.push_back(' ');
        // Each group shows two digest bytes as four hex digits. For i = 5 these are bytes 10 and
        // 11, so the code uses 12 of the 32 bytes and is 29 characters long with its five spaces.
        out += records::hex_encode(std::span<const std::uint8_t>(digest.data() + 2 * i, 2));
    }
    return out;
}

}  // namespace quoralin::crypto
