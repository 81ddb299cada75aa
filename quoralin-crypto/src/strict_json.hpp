#pragma once
// A narrow strict reader for the few records this library owns, over nlohmann::json:
// one value and only whitespace after it, no key twice, bounded nesting, object or array form.
// Stands in until the shared records reader offers these records.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quoralin/crypto/secure.hpp"
#include "quoralin/result.hpp"
#include "quoralin/store/uuid.hpp"

namespace quoralin::crypto::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using Uuid = client_core::store::Uuid;

Result<Json> parse(std::string_view text);

// Compact text; a value that cannot be written (invalid UTF-8) is an error.
Result<std::string> write(const Ordered& value);

// The members of one record, by declared position.
class Fields {
public:
    static Result<Fields> read(const Json& value, std::string_view type, std::initializer_list<const char*> names);
    const Json& operator[](std::size_t i) const { return *values_[i]; }

private:
    std::vector<const Json*> values_;
};

Result<std::uint8_t> as_u8(const Json& v);
Result<std::uint64_t> as_u64(const Json& v);
Result<std::string> as_string(const Json& v);
Result<Uuid> as_uuid(const Json& v);
Result<Bytes> as_byte_array(const Json& v);
Result<const Json::array_t*> as_array(const Json& v);

Ordered byte_array(std::span<const std::uint8_t> bytes);

}  // namespace quoralin::crypto::json
