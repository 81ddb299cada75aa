#pragma once
// Files of the media operations: the offline staging folder, the media cache and the MIME type
// of a picked file. Failures are the Russian texts the status line shows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include <quoralin/store/client_store.hpp>
#include <quoralin/store/types.hpp>

#include "quoralin/backend/worker_runtime.hpp"

namespace quoralin::backend {

// By the extension of the last path component, ASCII letters lowered.
std::string mime_type_for_path(const std::filesystem::path& path);

// Copies the picked file to "<id>.<extension>" in the offline-queue folder (outbox_media_dir)
// and forces the copy to disk.
OperationResult<std::filesystem::path> stage_attachment_file(const client_core::store::ClientStore& store,
                                                             const client_core::store::Uuid& client_event_id,
                                                             const std::filesystem::path& source,
                                                             const std::string& extension);

// "media-cache" beside the database file ("." when the path has no parent folder).
std::filesystem::path media_cache_dir(const client_core::store::ClientStore& store);
// The file name's extension when it is 1..12 ASCII letters or digits, else "media".
std::string cache_extension(const std::string& file_name);

// Writes `destination` through a unique temporary name beside it, renamed into place only after
// `write` succeeded, so an interrupted write never leaves a file that looks complete. The
// temporary file is flushed to disk before the rename and deleted on every failure. `write` gets a sink that appends to the file.
using FileSink = std::function<bool(std::span<const std::uint8_t>)>;
OperationResult<void> write_file_atomically(const std::filesystem::path& destination,
                                            const std::function<OperationResult<void>(const FileSink&)>& write);

}  // namespace quoralin::backend
