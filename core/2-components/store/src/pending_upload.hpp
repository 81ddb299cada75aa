#pragma once
#include "quoralin/store/sqlite.hpp"

namespace quoralin::client_core::store {

// The conversation's pending uploads (parameter 1: the conversation id), oldest first:
// client_event_id, content_kind, preview_body, created_at_ms, attempt_count, last_error, staged_path.
Result<sql::Statement> pending_upload_listing(sql::Connection& conn);

}  // namespace quoralin::client_core::store
