/*
 * Wraps the wiping and random primitives so that empty input is skipped, and builds pickle keys
 * from given or random bytes.
 */
#include "quoralin/crypto/secure.hpp"

#include <quoralin/primitives/random.hpp>

namespace quoralin::crypto {
void wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) primitives::secure_wipe({static_cast<std::uint8_t*>(data), size});
}

void random_fill(std::span<std::uint8_t> out) {
    if (!out.empty()) primitives::random_bytes(out);
}

Result<PickleKey> PickleKey::from_bytes(std::span<const std::uint8_t> bytes) {
    // The copy below fills a fixed array, so a longer input would run past its end.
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
    // The local array is wiped once the PickleKey is built, so the key bytes do not stay on the
    // stack.
    wipe(key.data(), key.size());
    return out;
}

}  // namespace quoralin::crypto
