#pragma once
// Request bodies in and response bodies out go through the shared service records; this holds
// the few server-side pieces around them.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <quoralin/records/json.hpp>
#include <quoralin/records/time.hpp>
#include <quoralin/records/uuid.hpp>

#include "http_types.hpp"
#include "quoralin/device_trust/bytes.hpp"

namespace quoralin::server {

using records::Uuid;

// Thrown for a body or path that does not have the expected shape; answered with 400.
struct BadRequest {
    std::string message;
};

// The whole body as one T, by the records' own reading rules.
template <typename T>
T read_body(std::string_view body) {
    auto record = records::parse<T>(body);
    if (!record) throw BadRequest{record.error().full()};
    return std::move(*record);
}

// Writing fails only for text that is not UTF-8; every text we write was read as UTF-8 or is ours.
template <typename T>
Response record_response(int status, const T& record) {
    auto text = records::write(record);
    if (!text) throw std::runtime_error("response not written: " + text.error().full());
    return json_response(status, std::move(*text));
}

Response value_response(int status, const records::Value& value);

// A UUID from a path segment or a stored text.
Uuid parse_id(std::string_view text);
inline std::string id_text(const Uuid& id) { return id.to_string(); }

std::int64_t now_ms();
inline records::UtcDateTime instant(std::int64_t unix_ms) { return records::UtcDateTime::from_unix_ms(unix_ms); }
bool has_control_chars(std::string_view text);

}  // namespace quoralin::server
