#pragma once
// The window's words for what the core libraries report as codes.
#include <optional>
#include <string>

#include <quoralin/service/target.hpp>
#include <quoralin/sync/sync_loop.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/preview.hpp>

namespace quoralin::backend {

std::string failure_text(service::Failure failure);
// The refusals name the answer's HTTP status.
std::string failure_text(const service::ServiceFailure& failure);
std::string failure_text(const client_core::store::MediaDirFailure& failure);

// The status line after a sync pass.
std::string pass_status_text(const service::PassStatus& status);

// What a message row, a list preview or a toast shows.
std::string shown_text(const client_core::store::ShownText& shown);
// A toast's text: the message's, or none when previews are off.
std::string notice_text(const std::optional<client_core::store::ShownText>& shown);

}  // namespace quoralin::backend
