#include "quoralin/crypto/secure.hpp"

#include <sodium.h>

#include <cstdlib>

namespace quoralin::crypto {
namespace {
void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) std::abort();  // no random source: nothing here can work safely
        return true;
    }();
    (void)ready;
}
}  // namespace

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void random_fill(std::span<std::uint8_t> out) {
    ensure_sodium();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Result<PickleKey> PickleKey::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != size_bytes) return fail("crypto state key must be 32 bytes");
    std::array<std::uint8_t, size_bytes> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    PickleKey out(key);
    wipe(key.data(), key.size());
    return out;
}

PickleKey PickleKey::random() {
    std::array<std::uint8_t, size_bytes> key{};
    random_fill(key);
    PickleKey out(key);
    wipe(key.data(), key.size());
    return out;
}

}  // namespace quoralin::crypto
