/*
 * Hashes with OpenSSL and computes HMAC with libsodium. The one-shot sha256() falls back to
 * libsodium when OpenSSL fails, whereas the incremental class has no fallback and reports the
 * failure through its state. In that class ok_ is true only between a successful start() and the
 * next refusal or finish(), and update() and finish() act only while it is true.
 */
#include "quoralin/primitives/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

namespace quoralin::primitives {
namespace {

// Fetched once: an implicit fetch on every digest costs more than hashing a short message.
const EVP_MD* openssl_sha256() {
    // A failed fetch is remembered as null for the life of the process, so callers check for it.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

Digest32 sha256(ByteView data) {
    Digest32 out{};
    unsigned int length = 0;
    if (const EVP_MD* md = openssl_sha256();
        md && EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) == 1 && length == out.size())
        return out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { start(); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

bool Sha256::start() {
    failure_.clear();
    // The context is null when its allocation failed in the constructor; that is reported here
    // like any other refused start.
    ok_ = ctx_ && openssl_sha256() && EVP_DigestInit_ex2(ctx_, openssl_sha256(), nullptr) == 1;
    if (!ok_) refuse("init");
    return ok_;
}

void Sha256::refuse(const char* step) {
    ok_ = false;
    char text[256] = "no OpenSSL error";
    // Takes the oldest entry off this thread's OpenSSL error queue; with an empty queue the
    // default text stays.
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    failure_ = std::string(step) + " failed: " + text;
}

Sha256& Sha256::update(ByteView data) {
    // Once a step was refused, later updates are skipped, so the first failure's text is kept.
    if (ok_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) refuse("update");
    return *this;
}

std::optional<Digest32> Sha256::finish() {
    if (!ok_) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1 || size != Digest32{}.size()) {
        refuse("final");
        return std::nullopt;
    }
    // A finished context takes no more data until it is started again.
    ok_ = false;
    Digest32 out{};
    std::copy(digest, digest + size, out.begin());
    return out;
}

Digest32 hmac_sha256(ByteView key, ByteView message) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    Digest32 out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state is derived from the key, so it is wiped before the stack memory is reused.
    sodium_memzero(&state, sizeof state);
    return out;
}

}  // namespace quoralin::primitives
