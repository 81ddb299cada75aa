/*
 * Makes call key records and seals or opens single signalling frames with libsodium. Sealing and
 * opening follow the same path: check sizes, decode the record's key into a self-wiping copy,
 * derive the nonce from call id, sender and sequence, build the authenticated JSON, then run the
 * cipher. No frame state is kept between calls, so the caller owns the numbering: a sender must
 * not seal two different plaintexts under one sequence number within a call, because both would
 * use the same key and nonce.
 */
#include "quoralin/call_crypto/call_keys.hpp"

#include <sodium.h>

#include <array>
#include <limits>

#include <quoralin/primitives/sha256.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json_writer.hpp>

namespace quoralin::crypto::inline call_crypto {

namespace {

// Both ends must hash this exact text; changing one character changes every nonce, and frames from
// a peer with the other text stop opening.
constexpr std::string_view kNonceLabel = "quoralin-call-nonce-v1";
constexpr std::int64_t kCallKeyLifetimeMs = 60000;

using CallKey = std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// The static local runs sodium_init once, even if several threads arrive together. Callers go
// through here before drawing random bytes or using the cipher.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

// Clears the working copy of the key on every way out.
struct KeyCopy {
    CallKey bytes{};
    ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Fills out only when the text decodes to exactly 32 bytes; otherwise out is left as it was and
// the caller must stop on the failure.
Status decode_key(const std::string& text, KeyCopy& out) {
    auto decoded = records::base64_decode_unpadded(text);
    if (!decoded) return fail(std::move(decoded.error()).context("decode call key"));
    const bool fits = decoded->size() == out.bytes.size();
    if (fits) std::copy(decoded->begin(), decoded->end(), out.bytes.begin());
    // The decoded vector is a second copy of the secret, so it is wiped before the length verdict
    // is returned, for a wrong-sized key too.
    sodium_memzero(decoded->data(), decoded->size());
    if (!fits) return fail("call key must contain exactly 32 bytes");
    return {};
}

// The 24-byte nonce is the first 16 bytes of SHA-256 over label, call id and sender, followed by
// the 8 sequence bytes as sent. Hashing the sender in keeps devices apart: two of them may use the
// same sequence number under the shared key without meeting on a nonce.
std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce_for(const records::Uuid& call_id,
                                                                                const records::Uuid& sender,
                                                                                std::span<const std::uint8_t, 8> sequence) {
    std::vector<std::uint8_t> input(kNonceLabel.begin(), kNonceLabel.end());
    input.insert(input.end(), call_id.bytes().begin(), call_id.bytes().end());
    input.insert(input.end(), sender.bytes().begin(), sender.bytes().end());
    const primitives::Digest32 digest = primitives::sha256(input);
    std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
    std::copy_n(digest.begin(), 16, nonce.begin());
    std::copy(sequence.begin(), sequence.end(), nonce.begin() + 16);
    return nonce;
}

std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    // Fills from the last byte backwards: 0x0102 puts 02 in out[7], 01 in out[6] and leaves the
    // rest zero.
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    return out;
}

}  // namespace

records::CallOfferContent create_call_key(const records::Uuid& conversation_id) {
    return create_call_key(conversation_id, std::chrono::system_clock::now());
}

records::CallOfferContent create_call_key(const records::Uuid& conversation_id,
                                          std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    return create_call_key_at(conversation_id, duration_cast<milliseconds>(now.time_since_epoch()).count());
}

records::CallOfferContent create_call_key_at(const records::Uuid& conversation_id, std::int64_t now_ms) {
    const std::int64_t issued = now_ms < 0 ? 0 : now_ms;
    ensure_sodium();
    CallKey key{};
    randombytes_buf(key.data(), key.size());
    records::CallOfferContent out;
    out.version = 1;
    out.call_id = records::Uuid::random_v4();
    out.conversation_id = conversation_id;
    out.key = records::base64_encode_unpadded(key);
    sodium_memzero(key.data(), key.size());
    out.issued_at_ms = issued;
    // Compares against the maximum minus the lifetime because issued + 60000 could itself
    // overflow. An issue time 59999 ms below the maximum expires at the maximum.
    out.expires_at_ms = issued > std::numeric_limits<std::int64_t>::max() - kCallKeyLifetimeMs
                            ? std::numeric_limits<std::int64_t>::max()
                            : issued + kCallKeyLifetimeMs;
    return out;
}

// Each end rebuilds this text instead of sending it, so key order, spacing and number form must
// match byte for byte or the tag check fails.
std::string call_frame_aad(const CallFrameAad& aad) {
    std::string out;
    records::JsonWriter(out)
        .begin_object()
        .integer("version", aad.version)
        .string("call_id", aad.call_id.to_string())
        .string("conversation_id", aad.conversation_id.to_string())
        .string("sender_device_id", aad.sender_device_id.to_string())
        .integer("sequence", aad.sequence)
        .end_object();
    return out;
}

Result<std::vector<std::uint8_t>> encrypt_call_frame(const records::CallOfferContent& key,
                                                     const records::Uuid& sender_device_id, std::uint64_t sequence,
                                                     std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() < kMinCallPlaintext || plaintext.size() > kMaxCallPlaintext || plaintext.size() % 2 != 0)
        return fail("call PCM frame must contain 2..=32768 aligned bytes");
    ensure_sodium();
    KeyCopy k;
    if (auto ok = decode_key(key.key, k); !ok) return fail(std::move(ok.error()));
    const auto seq = big_endian(sequence);
    const auto nonce = nonce_for(key.call_id, sender_device_id, seq);
    const std::string aad = call_frame_aad({key.version, key.call_id, key.conversation_id, sender_device_id, sequence});
    std::vector<std::uint8_t> frame(8 + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    std::copy(seq.begin(), seq.end(), frame.begin());
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(frame.data() + 8, &written, plaintext.data(), plaintext.size(),
                                                   reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                                   nullptr, nonce.data(), k.bytes.data()) != 0)
        return fail("encrypt call frame");
    frame.resize(8 + written);
    return frame;
}

Result<OpenedCallFrame> decrypt_call_frame(const records::CallOfferContent& key, const records::Uuid& sender_device_id,
                                           std::span<const std::uint8_t> frame) {
    // The shortest frame is 8 + 16 + 2 = 26 bytes. This check has to come first: the code below
    // reads eight sequence bytes, and the plaintext size subtraction would wrap around for a frame
    // under 24 bytes.
    if (frame.size() < 8 + crypto_aead_xchacha20poly1305_ietf_ABYTES + kMinCallPlaintext || key.version != 1)
        return fail("unsupported or truncated call frame");
    ensure_sodium();
    KeyCopy k;
    if (auto ok = decode_key(key.key, k); !ok) return fail(std::move(ok.error()));
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < 8; ++i) sequence = (sequence << 8) | frame[i];
    // The sequence is only a claim until the tag is checked. An altered one changes both the nonce
    // and the authenticated data, so decryption fails.
    const auto nonce = nonce_for(key.call_id, sender_device_id, frame.first<8>());
    const std::string aad = call_frame_aad({1, key.call_id, key.conversation_id, sender_device_id, sequence});
    OpenedCallFrame out;
    out.sequence = sequence;
    out.plaintext.resize(frame.size() - 8 - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.plaintext.data(), &length, nullptr, frame.data() + 8,
                                                   frame.size() - 8, reinterpret_cast<const unsigned char*>(aad.data()),
                                                   aad.size(), nonce.data(), k.bytes.data()) != 0)
        return fail("authenticate call frame");
    out.plaintext.resize(length);
    return out;
}

}  // namespace quoralin::crypto::inline call_crypto
