/*
 * Parses a raw body into a JSON value and looks up string members, reporting failure as an empty
 * result without a reason.
 */
#include <quoralin/records/json_members.hpp>

namespace quoralin::records {

std::optional<Value> parse_body(std::span<const std::uint8_t> body) {
    auto value = parse_value(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!value) return std::nullopt;
    return std::move(*value);
}

const std::string* string_member(const Value& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    // The pointer refers into value, so it must not outlive it.
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace quoralin::records
