#pragma once
// The server's own narrow reading and writing of request and response fields. The shared
// records library is not available to the server yet; this is the one place to swap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quoralin/trust/bytes.hpp"

namespace quoralin::server::wire {

using Bytes = std::vector<std::uint8_t>;
using Uuid = device_trust::Uuid;

// Thrown for a body that does not have the expected shape; answered with 400.
struct BadRequest {
    std::string message;
};

// One JSON object; duplicate keys, deep nesting and trailing data are refused.
nlohmann::json parse_object(std::string_view body);

const nlohmann::json& member(const nlohmann::json& object, const char* key);
std::string text(const nlohmann::json& object, const char* key, std::size_t max_bytes);
std::optional<std::string> opt_text(const nlohmann::json& object, const char* key, std::size_t max_bytes);
std::uint64_t u64(const nlohmann::json& object, const char* key);
bool boolean(const nlohmann::json& object, const char* key);
Uuid uuid(const nlohmann::json& object, const char* key);
Uuid uuid_text(std::string_view text);
// Array of numbers 0..255.
Bytes byte_array(const nlohmann::json& object, const char* key, std::size_t max_len);

std::string uuid_string(const Uuid& id);
Uuid random_uuid();

std::string base64url(const std::uint8_t* data, std::size_t n);
inline std::string base64url(const Bytes& b) { return base64url(b.data(), b.size()); }
template <std::size_t N>
std::string base64url(const std::array<std::uint8_t, N>& a) {
    return base64url(a.data(), N);
}
// Unpadded, zero trailing bits; nullopt otherwise.
std::optional<Bytes> from_base64url(std::string_view text);
// Standard alphabet; padded form required when padded is true, else padding optional.
std::optional<Bytes> from_base64(std::string_view text, bool require_padding);

std::string rfc3339_ms(std::int64_t unix_ms);
std::int64_t now_ms();

bool has_control_chars(std::string_view text);

}  // namespace quoralin::server::wire
