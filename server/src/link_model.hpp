#pragma once
// What the device-link route groups share: reading request members and the stored link.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/records/json.hpp>

#include "context.hpp"

namespace quoralin::server::links {

using Blob = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxActiveDevices = 2;

template <std::size_t N>
Blob to_blob(const std::array<std::uint8_t, N>& a) {
    return Blob(a.begin(), a.end());
}
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Blob& b) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(b.begin(), std::min(b.size(), N), out.begin());
    return out;
}

const records::Value& member(const records::Value& body, const char* key);
std::string text_member(const records::Value& body, const char* key);
std::uint64_t number_member(const records::Value& body, const char* key);
// A base64url member of exactly n bytes.
Blob exact_member(const records::Value& body, const char* key, std::size_t n);
records::Value object_body(const std::string& body);

struct Link {
    std::string link_id;
    std::string user_id;
    std::string issuer_device_id;
    Blob capability_hash;
    Blob origin_hash;
    std::string state;
    std::int64_t expires_at_ms = 0;
};

// The stored state, with "expired" once the link outlived its time unfinished.
std::string effective_state(const Link& link, std::int64_t now);
std::optional<Link> load_link(Db& db, const std::string& link_id);
std::string link_id_of(const std::string& segment);
// The caller's own link, else 404.
Link owned_link(Db& db, const Principal& me, const std::string& link_id);
void set_link_state(Db& db, const std::string& link_id, const char* state);

std::size_t active_chain_devices(Db& db, const std::string& user_id);
// A fresh, unused challenge of `device` signed by its chain key; marks it used. Refuses otherwise.
void spend_presence_challenge(Db& db, const std::string& user_id, const std::string& device,
                              const std::string& challenge_id, const Blob& signature, std::int64_t now);

}  // namespace quoralin::server::links
