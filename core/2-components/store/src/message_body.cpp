#include "quoralin/store/message_body.hpp"

#include <nlohmann/json.hpp>

namespace quoralin::client_core::store {

std::string text_message_body(std::string_view markdown) { return std::string(markdown); }

std::string targeted_message_body(const Uuid& target, const std::optional<std::string_view>& text) {
    nlohmann::json body = nlohmann::json::object();
    body["target"] = target.to_string();
    if (text) body["text"] = std::string(*text);
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quoralin::client_core::store
