#pragma once
// Reading a conversation's title columns: default_title ('direct', 'group' or NULL) and title.
#include <optional>
#include <string>
#include <string_view>

#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

Title stored_title(const std::optional<std::string>& default_title, std::string title,
                   std::string_view conversation_id);

}  // namespace quoralin::client_core::store
