/*
 * Implements the Noise XX handshake and the ciphers it ends in, on libsodium primitives. Both
 * sides feed the same bytes and key agreements, in the same order, into a running hash and a
 * chaining key; each agreement also re-keys the handshake cipher. write_message and read_message
 * mirror each other step by step, and an error while processing a message leaves the state failed.
 * After three messages split() turns the chaining key into one cipher per direction, each counting
 * its own nonces from zero.
 */
#include "quoralin/noise/noise.hpp"

#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace quoralin::noise {
namespace {

using Hash = std::array<std::uint8_t, 32>;

// The static local makes the initialisation run once, even with several threads. sodium_init
// returns 1 when the library is already set up, hence the test for >= 0.
void init_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();  // nothing random or constant-time could be trusted
}

// sodium_memzero is not optimised away, as a plain memset before the end of a lifetime may be.
void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

// Authenticates a followed by b, as if they were one buffer.
Hash hmac(const Hash& key, ByteView a, ByteView b = {}) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, a.data(), a.size());
    if (!b.empty()) crypto_auth_hmacsha256_update(&state, b.data(), b.size());
    Hash out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    wipe(&state, sizeof state);
    return out;
}

// HKDF with two outputs, as the handshake's MixKey and Split use it.
std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, ByteView ikm) {
    // temp = HMAC(ck, ikm), first = HMAC(temp, 0x01), second = HMAC(temp, first || 0x02). Both
    // peers must compute exactly this to reach the same keys.
    Hash temp = hmac(chaining_key, ikm);
    const std::uint8_t one = 1, two = 2;
    Hash first = hmac(temp, ByteView(&one, 1));
    Hash second = hmac(temp, first, ByteView(&two, 1));
    wipe(temp.data(), temp.size());
    return {first, second};
}

// Four zero bytes, then the counter in little-endian order: counter 258 (0x0102) gives out[4] = 2
// and out[5] = 1.
void nonce_bytes(std::uint64_t counter, std::uint8_t (&out)[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
    std::memset(out, 0, sizeof out);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

Key32 draw_key() {
    init_sodium();
    Key32 key{};
    randombytes_buf(key.data(), key.size());
    return key;
}

}  // namespace

Status check_protocol_name(std::string_view name) {
    if (name != kProtocolName) return fail("unsupported Noise protocol name");
    return {};
}

Key32 public_key_of(const Key32& private_key) {
    init_sodium();
    Key32 pub{};
    crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
    return pub;
}

// The source loses its key, so two objects never encrypt with the same key and counter. Re-key a
// moved-from state before using it, since a keyless one passes text through unchanged.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_) {
    wipe(other.key_.data(), other.key_.size());
    other.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    // Without this check a self-move would wipe its own key.
    if (this != &other) {
        key_ = other.key_;
        has_key_ = other.has_key_;
        nonce_ = other.nonce_;
        wipe(other.key_.data(), other.key_.size());
        other.has_key_ = false;
    }
    return *this;
}

CipherState::~CipherState() { wipe(key_.data(), key_.size()); }

// Restarts the counter, so the key must be a fresh one: repeating a key and nonce pair breaks
// ChaCha20-Poly1305.
void CipherState::initialize_key(const Key32& key) {
    key_ = key;
    has_key_ = true;
    nonce_ = 0;
}

Result<Bytes> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
    if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
    // The all-ones counter is reserved: a state that reached it can send nothing more.
    if (nonce_ == UINT64_MAX) return fail("Noise nonce exhausted");
    // The tag counts towards the message limit, so at most 65535 - 16 = 65519 bytes of plaintext
    // fit.
    if (plaintext.size() > kMaxMessage - kTagSize) return fail("Noise plaintext too long");
    init_sodium();
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    nonce_bytes(nonce_, nonce);
    Bytes out(plaintext.size() + kTagSize);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ad.data(),
                                              ad.size(), nullptr, nonce, key_.data());
    out.resize(static_cast<std::size_t>(written));
    ++nonce_;
    return out;
}

Result<Bytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
    if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
    if (nonce_ == UINT64_MAX) return fail("Noise nonce exhausted");
    if (ciphertext.size() < kTagSize) return fail("Noise ciphertext too short");
    init_sodium();
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    nonce_bytes(nonce_, nonce);
    // The length check above keeps this subtraction from wrapping around.
    Bytes out(ciphertext.size() - kTagSize);
    unsigned long long written = 0;
    // Failure returns before the counter moves, so the next attempt uses the same nonce.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                  ad.data(), ad.size(), nonce, key_.data()) != 0)
        return fail("Noise decryption failed");
    out.resize(static_cast<std::size_t>(written));
    ++nonce_;
    return out;
}

Result<HandshakeState> HandshakeState::create(std::string_view protocol_name, Role role, ByteView prologue,
                                              const HandshakeKeys& keys) {
    if (auto ok = check_protocol_name(protocol_name); !ok) return fail(std::move(ok.error()));
    init_sodium();
    HandshakeState state;
    state.role_ = role;
    // The name is exactly 32 bytes: it is h itself, without hashing.
    static_assert(kProtocolName.size() == 32);
    std::memcpy(state.h_.data(), protocol_name.data(), 32);
    // Copied before the prologue is mixed in: the prologue affects only h. Peers with different
    // prologues notice when the initiator fails to decrypt the static key in message 2.
    state.ck_ = state.h_;
    state.mix_hash(prologue);
    state.s_ = keys.static_private;
    state.s_pub_ = public_key_of(state.s_);
    state.fixed_e_ = keys.ephemeral_private;
    return state;
}

// The handshake cipher wipes its own key in its destructor. Moving a state copies these arrays, so
// the moved-from object needs this wipe as well.
HandshakeState::~HandshakeState() {
    wipe(ck_.data(), ck_.size());
    wipe(s_.data(), s_.size());
    wipe(e_.data(), e_.size());
    if (fixed_e_) wipe(fixed_e_->data(), fixed_e_->size());
}

// h becomes SHA-256(h || data), which binds everything mixed so far, and its order, into one
// value.
void HandshakeState::mix_hash(ByteView data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, h_.data(), h_.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, h_.data());
}

// Replaces the chaining key and re-keys the cipher, which sets its nonce back to 0.
Status HandshakeState::mix_key(ByteView ikm) {
    auto [ck, temp_k] = hkdf2(ck_, ikm);
    ck_ = ck;
    cipher_.initialize_key(temp_k);
    wipe(ck.data(), ck.size());
    wipe(temp_k.data(), temp_k.size());
    return {};
}

// The hash from before this field is the associated data; the ciphertext is mixed in afterwards.
// The reader can repeat both steps from the bytes it receives.
Result<Bytes> HandshakeState::encrypt_and_hash(ByteView plaintext) {
    auto out = cipher_.encrypt_with_ad(h_, plaintext);
    if (!out) return out;
    mix_hash(*out);
    return out;
}

Result<Bytes> HandshakeState::decrypt_and_hash(ByteView ciphertext) {
    auto out = cipher_.decrypt_with_ad(h_, ciphertext);
    if (!out) return out;
    // Mixes the ciphertext, not the plaintext, to match the hash on the writing side.
    mix_hash(ciphertext);
    return out;
}

Status HandshakeState::dh_mix(const Key32& private_key, const Key32& public_key) {
    Key32 shared{};
    // libsodium refuses a result of all zeros (a low-order peer key).
    if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) != 0)
        return fail("Noise key agreement failed");
    auto mixed = mix_key(shared);
    wipe(shared.data(), shared.size());
    return mixed;
}

// At step 1 initiator_turn is false, so the responder gets false == false and writes, while the
// initiator gets true == false and reads.
bool HandshakeState::my_turn_to_write() const {
    // Messages 1 and 3 are the initiator's, message 2 the responder's.
    const bool initiator_turn = step_ != 1;
    return (role_ == Role::initiator) == initiator_turn;
}

Result<Bytes> HandshakeState::write_message(ByteView payload) {
    if (failed_) return fail("Noise handshake state is no longer usable");
    if (step_ >= 3 || !my_turn_to_write()) return fail("Noise handshake message out of turn");
    Bytes out;
    // 32 bytes for the ephemeral key and 48 for the encrypted static key (32 + 16). Message 2 uses
    // all of it: with an empty payload it is 96 bytes long.
    out.reserve(32 + 48 + payload.size() + kTagSize);
    auto append = [&out](ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    auto write_e = [&] {
        // e_ stays in the state because later key agreements in read_message need its private
        // half.
        e_ = fixed_e_ ? *fixed_e_ : draw_key();
        e_pub_ = public_key_of(e_);
        append(e_pub_);
        mix_hash(e_pub_);
    };
    // A key agreement has come before each use, so the static key goes out encrypted. In message 3
    // it uses nonce 1, because the payload of message 2 took nonce 0 under the same key.
    auto write_s = [&]() -> Status {
        auto enc = encrypt_and_hash(s_pub_);
        if (!enc) return fail(std::move(enc.error()));
        append(*enc);
        return {};
    };
    Status ok;
    if (step_ == 0) {
        write_e();
    } else if (step_ == 1) {
        write_e();
        ok = dh_mix(e_, *re_);                       // ee
        if (ok) ok = write_s();                      // s
        if (ok) ok = dh_mix(s_, *re_);               // es (responder: s with re)
    } else {
        ok = write_s();                              // s
        if (ok) ok = dh_mix(s_, *re_);               // se (initiator: s with re)
    }
    // The hash, chaining key or cipher may already have advanced, so the message cannot be
    // retried.
    if (!ok) {
        failed_ = true;
        return fail(std::move(ok.error()));
    }
    // Runs for an empty payload too: the hash still advances, and messages 2 and 3 still carry a
    // tag. In message 1 there is no key yet, so the payload travels in the clear.
    auto body = encrypt_and_hash(payload);
    if (!body) {
        failed_ = true;
        return fail(std::move(body.error()));
    }
    append(*body);
    // The cipher limits only its own input; this covers the whole message. Message 1 leaves 65535
    // - 32 = 65503 bytes for the payload.
    if (out.size() > kMaxMessage) {
        failed_ = true;
        return fail("Noise message too long");
    }
    ++step_;
    return out;
}

Result<Bytes> HandshakeState::read_message(ByteView message, std::size_t payload_capacity) {
    if (failed_) return fail("Noise handshake state is no longer usable");
    // Checked before the state is marked failed, so a call out of turn does not spend it.
    if (step_ >= 3 || my_turn_to_write()) return fail("Noise handshake message out of turn");
    // Whatever goes wrong from here on, the state is spent.
    failed_ = true;
    if (message.size() > kMaxMessage) return fail("Noise message too long");
    std::size_t pos = 0;
    auto take = [&](std::size_t n) -> std::optional<ByteView> {
        // pos never passes the end, so the subtraction cannot wrap.
        if (message.size() - pos < n) return std::nullopt;
        ByteView part = message.subspan(pos, n);
        pos += n;
        return part;
    };
    auto read_e = [&]() -> Status {
        auto e = take(32);
        if (!e) return fail("Noise message too short");
        Key32 re{};
        std::memcpy(re.data(), e->data(), 32);
        re_ = re;
        mix_hash(*e);
        return {};
    };
    auto read_s = [&]() -> Status {
        auto enc = take(cipher_.has_key() ? 32 + kTagSize : 32);
        if (!enc) return fail("Noise message too short");
        auto plain = decrypt_and_hash(*enc);
        if (!plain) return fail(std::move(plain.error()));
        Key32 rs{};
        std::memcpy(rs.data(), plain->data(), 32);
        rs_ = rs;
        return {};
    };
    Status ok;
    if (step_ == 0) {
        ok = read_e();
    } else if (step_ == 1) {
        ok = read_e();
        if (ok) ok = dh_mix(e_, *re_);               // ee
        if (ok) ok = read_s();                       // s
        // The peer computes the same secret from the opposite halves, its static private key and
        // our ephemeral public key. read_s must come first because it fills rs_.
        if (ok) ok = dh_mix(e_, *rs_);               // es (initiator: e with rs)
    } else {
        ok = read_s();                               // s
        if (ok) ok = dh_mix(e_, *rs_);               // se (responder: e with rs)
    }
    if (!ok) return fail(std::move(ok.error()));
    const std::size_t body_size = message.size() - pos;
    const std::size_t tag = cipher_.has_key() ? kTagSize : 0;
    // Must precede the subtraction below, which would wrap otherwise. A 90-byte message 2 leaves
    // 10 bytes after the 80 of keys, less than a tag, and is refused.
    if (body_size < tag) return fail("Noise message too short");
    if (body_size - tag > payload_capacity) return fail("Noise payload larger than the buffer");
    auto payload = decrypt_and_hash(message.subspan(pos));
    if (!payload) return fail(std::move(payload.error()));
    // Reached only when every field has been verified; this makes the state usable again.
    failed_ = false;
    ++step_;
    return payload;
}

Result<TransportPair> HandshakeState::split() {
    if (failed_ || split_done_) return fail("Noise handshake state is no longer usable");
    if (step_ != 3) return fail("Noise handshake is not finished");
    // Derives both keys from the chaining key alone, with empty input. The sides assign them
    // crosswise, so one side's send key is the other's receive key.
    auto [k1, k2] = hkdf2(ck_, {});
    TransportPair pair;
    // The initiator sends with the first key, the responder with the second.
    if (role_ == Role::initiator) {
        pair.send.initialize_key(k1);
        pair.receive.initialize_key(k2);
    } else {
        pair.send.initialize_key(k2);
        pair.receive.initialize_key(k1);
    }
    wipe(k1.data(), k1.size());
    wipe(k2.data(), k2.size());
    // Only the chaining key is erased here; h_ stays, so handshake_hash() still works after the
    // split. A second split would derive keys from zeros, which split_done_ prevents.
    wipe(ck_.data(), ck_.size());
    split_done_ = true;
    return pair;
}

}  // namespace quoralin::noise
