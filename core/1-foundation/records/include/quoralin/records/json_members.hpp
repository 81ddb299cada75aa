#pragma once
// Loose reading of message bodies: one parse, then single members picked out of the value.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quoralin/records/json.hpp>

namespace quoralin::records {

// The body as one JSON value; none when it is not one.
std::optional<Value> parse_body(std::span<const std::uint8_t> body);

// The string member `name` of an object; null when the value is no object or the member no string.
const std::string* string_member(const Value& value, std::string_view name);

}  // namespace quoralin::records
