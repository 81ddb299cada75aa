#pragma once
// Pieces shared by the attachment, voice-note and call-frame encryption.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quoralin/crypto/content.hpp"

namespace quoralin::crypto::content_detail {

// XChaCha20-Poly1305; the tag follows the ciphertext.
Result<Bytes> seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                   const std::uint8_t* key, const std::uint8_t* nonce);
// The same in place: `buffer` is the plaintext and then the tag's room; it holds the ciphertext
// and its tag afterwards.
Status seal_in_place(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> aad, const std::uint8_t* key,
                     const std::uint8_t* nonce);
// Empty optional-like failure: the tag did not verify.
bool open(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> aad, const std::uint8_t* key,
          const std::uint8_t* nonce, Bytes& plaintext);

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A fresh key, then a fresh nonce.
void draw_key_and_nonce(ContentKey& key, ContentNonce& nonce);

// Unpadded standard base64 of exactly `size` bytes: "decode <label>" with the decoder's error as
// cause, or `length_text` for another length.
Result<SecretBuffer> decode_secret(std::string_view text, std::size_t size, std::string_view label,
                                   std::string_view length_text);

// A JSON string by the record writer's escaping; fails on text that is not UTF-8.
Result<std::string> json_string(std::string_view text);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quoralin::crypto::content_detail
