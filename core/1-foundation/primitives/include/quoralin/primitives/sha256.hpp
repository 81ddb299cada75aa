#pragma once
// SHA-256 and HMAC-SHA256. OpenSSL's SHA-256 uses the processor's SHA instructions: on an 8 MiB
// chunk it is several times faster than libsodium's portable one, which stays as the fallback.
#include <optional>
#include <string>

#include "quoralin/primitives/bytes.hpp"

struct evp_md_ctx_st;

namespace quoralin::primitives {

// Never fails: libsodium hashes when OpenSSL refuses.
Digest32 sha256(ByteView data);

// Incremental SHA-256 over OpenSSL, for hashing parts without joining them first. One object
// serves many messages, each begun by start() (the constructor begins the first). A refused
// OpenSSL step spoils the message: finish() gives nullopt and failure() says which step and why.
// Callers that cannot afford a failure use sha256().
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Drops what was added so far; false when OpenSSL refused to begin.
    bool start();
    Sha256& update(ByteView data);
    std::optional<Digest32> finish();
    // "<step> failed: <OpenSSL's error>" when the message in hand is spoilt, else empty.
    const std::string& failure() const { return failure_; }

private:
    void refuse(const char* step);

    evp_md_ctx_st* ctx_;
    bool ok_ = false;
    std::string failure_;
};

// HMAC-SHA256 with a key of any length.
Digest32 hmac_sha256(ByteView key, ByteView message);

}  // namespace quoralin::primitives
