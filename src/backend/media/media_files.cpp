/*
 * Puts attachment files on disk for the offline queue and for saving, and derives types and
 * extensions from file names. Both writing paths work alike: fill a hidden temporary file beside
 * the target, flush it, close it, then rename it, so a reader of the final name finds a whole
 * file. Staging copies a source file under the event id and must finish before the queue row is
 * added. The sweep later compares the staged names with the queue and removes what no row claims.
 */
#include "quoralin/backend/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <quoralin/platform/data_folder.hpp>
#include <quoralin/records/uuid.hpp>
#include <quoralin/store/queues.hpp>

#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

namespace fs = std::filesystem;

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

fs::path staged_path(const fs::path& folder, const client_core::store::Uuid& id, const std::string& extension) {
    // The id comes first and, being hyphenated, holds no dot, which lets the sweep recover it by
    // cutting the name at the first dot.
    return folder / (id.to_string() + "." + extension);
}

// ".<final name>.<random UUID>.part", as write_file_atomically names its temporary files.
constexpr std::string_view kPartSuffix = ".part";

fs::path staging_temporary(const fs::path& target) {
    return target.parent_path() /
           ("." + target.filename().string() + "." + records::Uuid::random_v4().to_string() + std::string(kPartSuffix));
}

bool is_staging_temporary(std::string_view name) {
    // At least one character must stand between the leading dot and the suffix: "..part" has 6
    // characters and is refused, ".a.part" has 7 and passes.
    return name.size() > 1 + kPartSuffix.size() && name.front() == '.' && name.ends_with(kPartSuffix);
}

// Copies until the end of `in`; the number of bytes copied, or the system's message.
OperationResult<std::uint64_t> copy_bytes(int in, int out) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(os_error_text(errno));
        if (n == 0) return total;
        std::size_t done = 0;
        // A write may take only part of the buffer: if 1000 bytes were read and 600 written, the
        // next round starts at offset 600 with 400 left.
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            // A write of zero bytes sets no errno and could repeat forever, so it is reported as
            // an I/O error.
            if (w <= 0) return tl::unexpected(os_error_text(w < 0 ? errno : EIO));
            done += static_cast<std::size_t>(w);
        }
        total += static_cast<std::uint64_t>(n);
    }
}

std::optional<std::string> sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error_text(errno);
    const bool synced = ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!synced) return os_error_text(error);
    return std::nullopt;
}

}  // namespace

std::string mime_type_for_path(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".png" gets the general type, while
    // "a.PNG" is lowered to "png" and gives image/png.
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

// Returns the final path, named after the event id. An earlier file of that name is replaced by
// the rename, and each failure after the temporary file is created tries to remove what was made.
OperationResult<fs::path> stage_attachment_file(const client_core::store::ClientStore& store,
                                                const client_core::store::Uuid& client_event_id, const fs::path& source,
                                                const std::string& extension) {
    auto folder = client_core::store::outbox_media_dir(store.path());
    if (!folder) return tl::unexpected(failure_text(folder.error()));
    // The copies are the user's files in the clear.
    ::chmod(folder->c_str(), 0700);
    const fs::path target = staged_path(*folder, client_event_id, extension);
    std::error_code ec;
    // Measured before the copy and compared with the bytes copied, so a source that grows or
    // shrinks meanwhile is refused: 5000 expected and 4200 copied is a failure.
    const auto length = fs::file_size(source, ec);
    if (ec) return tl::unexpected("Исходный файл: " + os_error_text(ec));

    // Copied under a name of its own and renamed into place only once complete and on disk: a
    // process killed mid-copy leaves a temporary file, never a short one under the final name,
    // and the start-up sweep removes both it and a complete copy whose queue row never came.
    const fs::path temporary = staging_temporary(target);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return tl::unexpected("Копия для офлайн-очереди: " + os_error_text(errno));
    // O_EXCL refuses a name that already exists, so the copy cannot overwrite another file, and
    // 0600 keeps it readable by the owner alone.
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return tl::unexpected("Копия для офлайн-очереди: " + os_error_text(error));
    }
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    const auto copied = copy_bytes(in, out);
    ::close(in);
    if (!copied) {
        ::close(out);
        discard();
        return tl::unexpected("Копия для офлайн-очереди: " + copied.error());
    }
    if (*copied != length) {
        ::close(out);
        discard();
        return tl::unexpected(std::string("Копия файла в очереди неполная"));
    }
    const bool synced = ::fsync(out) == 0;
    // Each error is kept at once, because the close and the removal in discard may change errno.
    // The flush error is reported first when both calls fail.
    const int sync_error = errno;
    const bool closed = ::close(out) == 0;
    const int close_error = errno;
    if (!synced || !closed) {
        discard();
        return tl::unexpected("Фиксация файла очереди: " + os_error_text(!synced ? sync_error : close_error));
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        discard();
        return tl::unexpected("Копия для офлайн-очереди: " + os_error_text(ec));
    }
    // The queue row will name the final name: the rename is made durable before it.
    if (auto failed = sync_folder(*folder)) {
        // After the rename the temporary name is gone, so the file to remove is the target itself.
        std::error_code ignored;
        fs::remove(target, ignored);
        return tl::unexpected("Фиксация файла очереди: " + *failed);
    }
    return target;
}

// Run it before any staging starts: it removes temporary files whatever their age, and a finished
// copy whose row is not yet stored looks like an orphan. Returns the number of files removed.
std::size_t sweep_unqueued_staged_files(const client_core::store::ClientStore& store) {
    if (!store.path().has_parent_path()) return 0;
    const fs::path folder = store.path().parent_path() / "outbox-media";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    // Files are collected first and deleted after the scan, so the folder does not change under
    // the iterator and a failed queue read can still leave everything in place.
    std::vector<fs::path> orphans;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        if (is_staging_temporary(name)) {
            orphans.push_back(it->path());
            continue;
        }
        const auto dot = name.find('.');
        if (dot == std::string::npos) continue;  // not a name staging makes
        const auto id = client_core::store::Uuid::parse_hyphenated(std::string_view(name).substr(0, dot));
        if (!id) continue;
        auto row = client_core::store::pending_upload_staged_path(store, *id);
        if (!row) return 0;  // the queue cannot be read: nothing is known to be an orphan
        // Only file names are compared, so a row that gives another folder still claims its file.
        // If the row names "<id>.jpg", a leftover "<id>.png" is removed.
        if (!*row || fs::path(**row).filename() != it->path().filename()) orphans.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& orphan : orphans) {
        std::error_code ignored;
        if (fs::remove(orphan, ignored)) ++removed;
    }
    return removed;
}

fs::path media_cache_dir(const client_core::store::ClientStore& store) {
    const fs::path parent = store.path().parent_path();
    // A store path without a folder, such as "store.db", gives "./media-cache".
    return (parent.empty() ? fs::path(".") : parent) / "media-cache";
}

// Gives an extension fit for a file name: 1 to 12 ASCII letters or digits, case kept, otherwise
// "media". "photo.JPG" gives "JPG", "a.tar.gz" gives "gz", and "name." or ".hidden" gives "media".
std::string cache_extension(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "media";
    const std::string ext = file_name.substr(dot + 1);
    if (ext.empty() || ext.size() > 12) return "media";
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "media";
    return ext;
}

// `write` produces the content by calling the sink, which returns false once the system refuses
// bytes. Until the rename an existing destination stays untouched, so a failed write leaves the
// old file as it was.
OperationResult<void> write_file_atomically(const fs::path& destination,
                                            const std::function<OperationResult<void>(const FileSink&)>& write,
                                            FileAccess access) {
    // The temporary file shares the destination's folder because a rename cannot cross file
    // systems.
    const fs::path temporary =
        destination.parent_path() / ("." + destination.filename().string() + "." + records::Uuid::random_v4().to_string() + ".part");
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return tl::unexpected(os_error_text(errno));
    // The process makes private files by default; a file saved where the user chose gets the
    // permissions the user's own mask gives it.
    if (access == FileAccess::as_new_file) {
        // fchmod ignores the process mask, unlike open: 0666 under a user mask of 022 becomes
        // 0644. Without a known user mask the mode given by open stands.
        if (const auto user_mode = platform::mode_under_user_mask(mode)) ::fchmod(fd, static_cast<mode_t>(*user_mode));
    }
    std::optional<std::string> io_failure;
    const FileSink sink = [&](std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                io_failure = os_error_text(n < 0 ? errno : EIO);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    auto written = write(sink);
    // A writer may ignore the sink's false and still report success; the recorded failure
    // overrides that, so a short file is not renamed into place.
    if (written && io_failure) written = tl::unexpected(*io_failure);
    // Flushed before the rename: after a crash the final name never holds a short file.
    if (written && ::fsync(fd) != 0) written = tl::unexpected(os_error_text(errno));
    const bool closed = ::close(fd) == 0;
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    if (!written) {
        discard();
        // The system's error is preferred, as the writer's own error may only be a consequence of
        // it.
        return tl::unexpected(io_failure ? *io_failure : written.error());
    }
    if (!closed) {
        discard();
        return tl::unexpected(os_error_text(errno));
    }
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec) {
        discard();
        return tl::unexpected(os_error_text(ec));
    }
    return {};
}

}  // namespace quoralin::backend
