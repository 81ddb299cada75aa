/*
 * Builds message bodies as strings: markdown passes through unchanged, while a targeted body is a
 * JSON object.
 */
#include "quoralin/store/message_body.hpp"

#include <quoralin/records/json_writer.hpp>

namespace quoralin::client_core::store {

std::string text_message_body(std::string_view markdown) { return std::string(markdown); }

std::string targeted_message_body(const Uuid& target, const std::optional<std::string_view>& text) {
    std::string body;
    records::JsonWriter w(body);
    w.begin_object().string("target", target.to_string());
    // An empty text still writes the member; only nullopt leaves it out.
    if (text) w.string_replacing_invalid("text", *text);
    w.end_object();
    return body;
}

}  // namespace quoralin::client_core::store
