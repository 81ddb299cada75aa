#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

const char* kind_text(ConversationKind kind) { return kind == ConversationKind::group ? "group" : "direct"; }

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace quoralin::client_core::store
