#include "quoralin/backend/media_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <quoralin/records/uuid.hpp>

#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

namespace fs = std::filesystem;

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string system_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// Opens for writing without truncating and flushes to stable storage.
std::optional<std::string> commit(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return system_message(errno);
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) return system_message(error);
    return std::nullopt;
}

fs::path staged_path(const fs::path& folder, const client_core::store::Uuid& id, const std::string& extension) {
    return folder / (id.to_string() + "." + extension);
}

}  // namespace

std::string mime_type_for_path(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    static const std::pair<const char*, const char*> kTypes[] = {
        {"md", "text/plain"},         {"txt", "text/plain"},        {"log", "text/plain"},
        {"json", "application/json"}, {"pdf", "application/pdf"},   {"zip", "application/zip"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"png", "image/png"},
        {"gif", "image/gif"},         {"webp", "image/webp"},       {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},         {"mov", "video/quicktime"},   {"mkv", "video/x-matroska"},
        {"webm", "video/webm"},       {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},
        {"aac", "audio/mp4"},         {"ogg", "audio/ogg"},         {"opus", "audio/ogg"},
        {"wav", "audio/wav"},
    };
    const std::string ext = lowered(name.substr(dot + 1));
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

OperationResult<fs::path> stage_attachment_file(const client_core::store::ClientStore& store,
                                                const client_core::store::Uuid& client_event_id, const fs::path& source,
                                                const std::string& extension) {
    auto folder = client_core::store::outbox_media_dir(store.path());
    if (!folder) return tl::unexpected(failure_text(folder.error()));
    const fs::path target = staged_path(*folder, client_event_id, extension);
    std::error_code ec;
    const auto length = fs::file_size(source, ec);
    if (ec) return tl::unexpected("Исходный файл: " + ec.message());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return tl::unexpected("Копия для офлайн-очереди: " + ec.message());
    }
    if (fs::file_size(target, ec) != length || ec) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return tl::unexpected(std::string("Копия файла в очереди неполная"));
    }
    if (auto failed = commit(target)) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return tl::unexpected("Фиксация файла очереди: " + *failed);
    }
    return target;
}

fs::path media_cache_dir(const client_core::store::ClientStore& store) {
    const fs::path parent = store.path().parent_path();
    return (parent.empty() ? fs::path(".") : parent) / "media-cache";
}

std::string cache_extension(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "media";
    const std::string ext = file_name.substr(dot + 1);
    if (ext.empty() || ext.size() > 12) return "media";
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "media";
    return ext;
}

OperationResult<void> write_file_atomically(const fs::path& destination,
                                            const std::function<OperationResult<void>(const FileSink&)>& write,
                                            FileAccess access) {
    const fs::path temporary =
        destination.parent_path() / ("." + destination.filename().string() + "." + records::Uuid::random_v4().to_string() + ".part");
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return tl::unexpected(system_message(errno));
    std::optional<std::string> io_failure;
    const FileSink sink = [&](std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                io_failure = system_message(n < 0 ? errno : EIO);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    auto written = write(sink);
    if (written && io_failure) written = tl::unexpected(*io_failure);
    // Flushed before the rename: after a crash the final name never holds a short file.
    if (written && ::fsync(fd) != 0) written = tl::unexpected(system_message(errno));
    const bool closed = ::close(fd) == 0;
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    if (!written) {
        discard();
        return tl::unexpected(io_failure ? *io_failure : written.error());
    }
    if (!closed) {
        discard();
        return tl::unexpected(system_message(errno));
    }
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec) {
        discard();
        return tl::unexpected(ec.message());
    }
    return {};
}

}  // namespace quoralin::backend
