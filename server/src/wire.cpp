/*
 * Turns JSON values into responses, parses UUIDs, reads the wall clock and scans text for control
 * characters; an unwritable value raises runtime_error, a malformed UUID raises BadRequest.
 */
#include "wire.hpp"

#include <chrono>

namespace quoralin::server {

Response value_response(int status, const records::Value& value) {
    auto text = records::write_value(value);
    if (!text) throw std::runtime_error("response not written: " + text.error().full());
    return json_response(status, std::move(*text));
}

Uuid parse_id(std::string_view text) {
    auto id = Uuid::parse(text);
    if (!id) throw BadRequest{"invalid UUID: " + id.error().full()};
    return *id;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Looks at single bytes, unsigned so that UTF-8 bytes from 0x80 up pass; tab and newline count as
// control characters.
bool has_control_chars(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace quoralin::server
