#include "random.hpp"

#include <cstdlib>

#include <openssl/rand.h>

namespace quoralin::media {

std::uint32_t random_u32() {
    std::uint32_t value = 0;
    // Without the system's random source nothing here is safe to run.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) std::abort();
    return value;
}

std::string random_letters(std::size_t n) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // 52 letters: reject bytes of 208 and above so every letter is equally likely.
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) std::abort();
        if (byte < 208) out += letters[byte % 52];
    }
    return out;
}

}  // namespace quoralin::media
