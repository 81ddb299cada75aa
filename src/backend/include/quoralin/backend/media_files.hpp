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

// Copies the picked file to "<id>.<extension>" in the offline-queue folder (outbox_media_dir),
// mode 0600: through a temporary name, renamed into place once the copy is whole and on disk.
OperationResult<std::filesystem::path> stage_attachment_file(const client_core::store::ClientStore& store,
                                                             const client_core::store::Uuid& client_event_id,
                                                             const std::filesystem::path& source,
                                                             const std::string& extension);

// Deletes what a process that ended mid-staging left in the offline-queue folder: temporary
// copies, and staged files no queue row names. Run at start, while no staging can run; keeps
// everything when the queue cannot be read. Answers how many files went.
std::size_t sweep_unqueued_staged_files(const client_core::store::ClientStore& store);

// "media-cache" beside the database file ("." when the path has no parent folder).
std::filesystem::path media_cache_dir(const client_core::store::ClientStore& store);
// The file name's extension when it is 1..12 ASCII letters or digits, else "media".
std::string cache_extension(const std::string& file_name);

// Who may read a written file: the caches are this user's alone; a file saved where the user
// chose gets the permissions of any new file there (the umask applies).
enum class FileAccess { owner_only, as_new_file };

// Writes `destination` through a unique temporary name beside it, renamed into place only after
// `write` succeeded, so an interrupted write never leaves a file that looks complete and a file
// already there survives a failure. The temporary file is flushed to disk before the rename and
// deleted on every failure. `write` gets a sink that appends to the file.
using FileSink = std::function<bool(std::span<const std::uint8_t>)>;
OperationResult<void> write_file_atomically(const std::filesystem::path& destination,
                                            const std::function<OperationResult<void>(const FileSink&)>& write,
                                            FileAccess access = FileAccess::owner_only);

}  // namespace quoralin::backend
