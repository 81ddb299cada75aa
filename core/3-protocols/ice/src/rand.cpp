/*
 * Makes random ICE credentials, candidate ids and mDNS names, all drawn from the primitives random
 * source.
 */
#include <quoralin/ice/rand.hpp>

#include <array>
#include <cassert>
#include <cstdint>

#include <quoralin/common/hex.hpp>
#include <quoralin/primitives/random.hpp>

namespace quoralin::ice::rand {

std::string generate_crypto_random_string(std::size_t n, std::string_view alphabet) {
    // An empty alphabet leaves no character to draw; this is checked just in builds with asserts
    // on.
    assert(!alphabet.empty());
    std::string out;
    out.reserve(n);
    const auto size = static_cast<std::uint32_t>(alphabet.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[primitives::random_uniform(size)]);
    return out;
}

std::string generate_random_string(std::size_t n, std::string_view alphabet) {
    return generate_crypto_random_string(n, alphabet);
}

std::string generate_ufrag() { return generate_crypto_random_string(16, kLetters); }
std::string generate_pwd() { return generate_crypto_random_string(32, kLetters); }
std::string generate_cand_id() { return "candidate:" + generate_crypto_random_string(32, kCandidateIdChars); }

}  // namespace quoralin::ice::rand

namespace quoralin::ice::agent {

std::string format_mdns_name() {
    std::array<std::uint8_t, 16> b{};
    primitives::random_bytes(b);
    // Together with the next line this marks a version 4 UUID: 0xFF becomes 0x4F here, and 0xFF
    // becomes 0xBF there.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 group the hex digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHexDigits[b[i] >> 4];
        out += kHexDigits[b[i] & 0x0F];
    }
    return out + ".local";
}

}  // namespace quoralin::ice::agent
