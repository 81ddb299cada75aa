/*
 * Wraps libsodium's XChaCha20-Poly1305 and small helpers for the content encryption code. seal and
 * open are a matching pair on separate buffers, while seal_in_place gives the same bytes as seal
 * inside the caller's buffer. Keys and nonces start in draw_key_and_nonce and come back from text
 * through decode_secret, which checks their length; the cipher functions take bare pointers and
 * cannot.
 */
#include "content_common.hpp"

#include <sodium.h>

#include <quoralin/primitives/sha256.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>

namespace quoralin::crypto {

namespace content_detail {

Result<Bytes> seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                   const std::uint8_t* key, const std::uint8_t* nonce) {
    Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    // The null argument is libsodium's unused secret nonce. The output does not contain the nonce,
    // so the caller has to keep it.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                   aad.data(), aad.size(), nullptr, nonce, key) != 0)
        return fail("cipher refused");
    out.resize(static_cast<std::size_t>(written));
    return out;
}

Status seal_in_place(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> aad, const std::uint8_t* key,
                     const std::uint8_t* nonce) {
    // Keeps the subtraction below from wrapping. A buffer of exactly the tag's size passes and
    // seals an empty plaintext.
    if (buffer.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail("cipher refused");
    // The stream is XORed over the bytes where they lie and the tag written into the room after them.
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data(), &written, buffer.data(),
                                                   buffer.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES,
                                                   aad.data(), aad.size(), nullptr, nonce, key) != 0 ||
        written != buffer.size()) {
        // A failed call may leave plaintext and ciphertext mixed, so the whole buffer is erased
        // and the plaintext is gone.
        wipe(buffer.data(), buffer.size());
        return fail("cipher refused");
    }
    return {};
}

bool open(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> aad, const std::uint8_t* key,
          const std::uint8_t* nonce, Bytes& plaintext) {
    if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return false;
    // A 116-byte input with its 16-byte tag yields 100 bytes. If the tag does not verify, the
    // vector is emptied again.
    plaintext.assign(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, 0);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, ciphertext.data(),
                                                   ciphertext.size(), aad.data(), aad.size(), nonce, key) != 0) {
        plaintext.clear();
        return false;
    }
    plaintext.resize(static_cast<std::size_t>(written));
    return true;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return records::hex_encode(primitives::sha256(bytes)); }

void draw_key_and_nonce(ContentKey& key, ContentNonce& nonce) {
    random_fill(key);
    random_fill(nonce);
}

Result<SecretBuffer> decode_secret(std::string_view text, std::size_t size, std::string_view label,
                                   std::string_view length_text) {
    auto decoded = records::base64_decode_unpadded(text);
    if (!decoded) return fail(std::move(decoded.error()).context("decode " + std::string(label)));
    // The decoder's buffer holds the secret as well, so it is erased once copied, before the
    // length check can return.
    SecretBuffer out(decoded->data(), decoded->size());
    wipe(*decoded);
    if (out.size() != size) return fail(std::string(length_text));
    return out;
}

Result<std::string> json_string(std::string_view text) {
    return records::write_value(records::Value(std::string(text)));
}

}  // namespace content_detail
}  // namespace quoralin::crypto
