#pragma once
// Random texts of the agent: credentials, candidate ids, the default mDNS name. Every character is
// drawn uniformly from its alphabet by a cryptographically secure generator.
#include <cstddef>
#include <string>
#include <string_view>

namespace quoralin::ice::rand {

inline constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kCandidateIdChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";

// The alphabet must not be empty.
std::string generate_crypto_random_string(std::size_t n, std::string_view alphabet);
std::string generate_random_string(std::size_t n, std::string_view alphabet);
std::string generate_ufrag();    // 16 letters
std::string generate_pwd();      // 32 letters
std::string generate_cand_id();  // "candidate:" and 32 id characters

}  // namespace quoralin::ice::rand

namespace quoralin::ice::agent {
// A random version-4 UUID in lower-case hyphenated form followed by ".local" (42 characters).
std::string format_mdns_name();
}  // namespace quoralin::ice::agent
