#pragma once
// The plaintext bodies a device queues for sending, by content kind. The sender writes them
// and every receiver stores them as they arrive, so anything that fills a store (the send
// path, seeded data folders) writes them here, in one form.
#include <optional>
#include <string>
#include <string_view>

#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

// "text": the Markdown source itself, unwrapped.
std::string text_message_body(std::string_view markdown);
// "reply", "edit" and "delete": a JSON object with sorted keys and no white space, holding the
// target message's id and, except for a deletion, the text. Invalid UTF-8 is replaced.
std::string targeted_message_body(const Uuid& target, const std::optional<std::string_view>& text);

}  // namespace quoralin::client_core::store
