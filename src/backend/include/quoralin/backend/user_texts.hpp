#pragma once
// The window's words for what the core libraries report as codes.
#include <optional>
#include <string>
#include <system_error>

#include <quoralin/service/target.hpp>
#include <quoralin/sync/sync_loop.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/preview.hpp>

namespace quoralin::backend {

std::string failure_text(client_core::Failure failure);
// The refusals name the answer's HTTP status.
std::string failure_text(const client_core::ServiceFailure& failure);
std::string failure_text(const client_core::store::MediaDirFailure& failure);
// Why the store at `path` did not open, and where it lies.
std::string failure_text(const client_core::store::StoreOpenFailure& failure, const std::filesystem::path& path);
std::string failure_text(const client_core::CredentialFailure& failure);
// A stopped sync loop's status line.
std::string failure_text(const client_core::RefreshFailure& failure);
// A failed store write's own text after a fixed prefix: a full disk in words, anything else as
// the store put it.
std::string store_error_text(const Error& error);
// The worded failure over its cause, for a layer that passes errors on as they are.
Error worded_error(const client_core::CredentialFailure& failure);

// The status line after a sync pass.
std::string pass_status_text(const client_core::PassStatus& status);

// A conversation's title as the list, the header and a toast show it.
std::string title_text(const client_core::store::Title& title);

// What a message row, a list preview or a toast shows.
std::string shown_text(const client_core::store::ShownText& shown);
// A toast's text: the message's, or none when previews are off.
std::string notice_text(const std::optional<client_core::store::ShownText>& shown);

// A device link's failure as the joining device shows it: the account's device limit in the
// window's words, anything else as the core says it.
std::string link_failure_text(std::string_view failure);

// An operating-system failure in the window's words for the common cases (no permission, no
// space, not found, read-only file system, file too large); the system's own text otherwise.
std::string os_error_text(std::error_code error);
std::string os_error_text(int errno_value);

}  // namespace quoralin::backend
