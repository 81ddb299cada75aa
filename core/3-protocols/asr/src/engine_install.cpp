// The engine: whisper-cli and its shared libraries, taken from a downloaded ZIP archive whose
// digest is checked first. Each file is written as "<name>.part" and renamed when complete;
// the engine itself is renamed into place last, so an installation cut off at any point
// leaves no engine that counts as ready.
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <quoralin/lazy_library/lazy_library.hpp>
#include <quoralin/store/text.hpp>

#include "download.hpp"
#include "files.hpp"
#include "quoralin/asr/asr.hpp"

namespace quoralin::asr {
namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view text) { return std::string(text); }

// libzip is opened when an engine archive is first unpacked.
#define QUORALIN_ZIP_FUNCTIONS(X)                                                                   \
    X(libzip, zip_discard) X(libzip, zip_fclose) X(libzip, zip_error_init) X(libzip, zip_error_fini) \
    X(libzip, zip_source_buffer_create) X(libzip, zip_open_from_source) X(libzip, zip_source_free)   \
    X(libzip, zip_file_get_external_attributes) X(libzip, zip_fread) X(libzip, zip_get_num_entries)  \
    X(libzip, zip_fopen_index) X(libzip, zip_get_name)

// Holds one function pointer per name in the list above, under libzip's own names. A libzip
// function used in this code has to be added to that list first.
struct Zip {
    QUORALIN_ZIP_FUNCTIONS(QUORALIN_LAZY_FIELD)
};

Result<Zip> resolve() {
    // Static, so the library object outlives the pointers bound from it.
    static LazyLibrary libzip("libzip.so.4");
    Zip table;
    QUORALIN_ZIP_FUNCTIONS(QUORALIN_LAZY_BIND_TABLE)
    return table;
}

const Result<Zip>& zip_library() { return resolved_once<&resolve>(); }

// For code that runs only once zip_library() has succeeded.
const Zip& zip() { return *zip_library(); }

// Discarding closes the archive without writing anything back, which fits one that is only read.
struct ZipCloser {
    void operator()(zip_t* z) const { zip().zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip().zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// The zero passed to zip_source_buffer_create leaves the buffer with the caller: libzip reads
// straight from body, so body must outlive the returned Archive. ensure_asr_engine declares body
// first, hence it is destroyed last.
Archive open_archive(const std::string& body) {
    zip_error_t error;
    zip().zip_error_init(&error);
    zip_source_t* source = zip().zip_source_buffer_create(body.data(), body.size(), 0, &error);
    if (!source) return nullptr;
    zip_t* archive = zip().zip_open_from_source(source, ZIP_RDONLY, &error);
    zip().zip_error_fini(&error);
    // An opened archive owns its source; after a failed open the source is still ours to free.
    if (!archive) {
        zip().zip_source_free(source);
        return nullptr;
    }
    return Archive(archive);
}

// The stored name's last component, "/" and "\" both separating; nothing for a folder entry
// or a name that ends in "..".
std::optional<std::string> last_component(const char* stored) {
    const std::string_view raw(stored ? stored : "");
    // "build/bin/whisper-cli" gives "whisper-cli" and "build/bin/" gives nothing. Dropping the
    // folders flattens the archive, so entries land directly in the engine folder.
    const auto cut = raw.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? raw : raw.substr(cut + 1);
    if (last.empty() || last == "..") return std::nullopt;
    return client_core::store::text::decode_lossy(files::as_bytes(last));
}

bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip().zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    // Archives made on Unix keep the file mode in the upper 16 bits of the attributes. A link with
    // mode 0120777 has 0xA1FF there, and masking with S_IFMT leaves 0xA000, which is S_IFLNK.
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

enum class Copy { done, create_failed, copy_failed };

// Streams the entry through a 64 KiB buffer. Failing to create the file is told apart from failing
// to fill it because the caller has a different text for each. A partly written file stays behind;
// the next create_new_file on that name removes it.
Copy copy_entry(zip_file_t* entry, const fs::path& target, unsigned mode) {
    const int fd = files::create_new_file(target, mode);
    if (fd < 0) return Copy::create_failed;
    bool ok = true;
    char buffer[65536];
    while (ok) {
        // libzip checks the entry's CRC when its end is read.
        const zip_int64_t n = zip().zip_fread(entry, buffer, sizeof buffer);
        if (n <= 0) {
            // Zero is the regular end of the entry; a negative count is a read or checksum error.
            ok = n == 0;
            break;
        }
        ok = files::write_all(fd, {reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n)});
    }
    // close stands first in the condition so that the descriptor is closed even after a failed
    // copy. Its own error counts too, since it may report a write that failed late.
    ok = ::close(fd) == 0 && ok;
    return ok ? Copy::done : Copy::copy_failed;
}

// A library link to a file beside it ("libggml.so" -> "libggml.so.1"); links that lead
// anywhere else are skipped.
std::optional<std::string> link_target(zip_file_t* entry) {
    char buffer[256];
    const zip_int64_t n = zip().zip_fread(entry, buffer, sizeof buffer);
    // The content of a link entry is its target. A completely filled buffer may hold a cut-off
    // target, so 255 bytes is the longest one accepted.
    if (n <= 0 || n >= static_cast<zip_int64_t>(sizeof buffer)) return std::nullopt;
    const std::string target(buffer, static_cast<std::size_t>(n));
    if (target == "." || target == ".." || target.find_first_of("/\\") != std::string::npos ||
        target.find('\0') != std::string::npos || !client_core::store::text::is_valid_utf8(target))
        return std::nullopt;
    return target;
}

// Appends to the whole name and keeps the extension: "libggml.so.1" becomes "libggml.so.1.part".
fs::path part_of(const fs::path& file) {
    fs::path p = file;
    p += ".part";
    return p;
}

}  // namespace

bool is_engine_library_name(std::string_view name) {
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Tries each ".so" in turn, because the first may be part of a longer word: in "x.sound.so"
    // the first leaves "und.so" and the second leaves nothing, which matches. "libggml.so.1.2"
    // matches with ".1.2", while "a.so.conf" and "a.so." do not.
    for (std::size_t at = lower.find(".so"); at != std::string::npos; at = lower.find(".so", at + 1)) {
        const std::string_view rest = std::string_view(lower).substr(at + 3);
        if (rest.empty()) return true;
        if (rest.size() > 1 && rest[0] == '.' && rest.find_first_not_of("0123456789.") == std::string_view::npos)
            return true;
    }
    return false;
}

// Looks only at the engine file. Its presence stands for the libraries too, because
// ensure_asr_engine renames it into place after them.
bool asr_engine_installed(const AsrSettings& s) {
    std::error_code ec;
    return !s.data_folder.empty() && fs::is_regular_file(engine_path(s), ec);
}

AsrResult<fs::path> ensure_asr_engine(const AsrSettings& s) {
    const fs::path engine = engine_path(s);
    std::error_code ec;
    if (!s.data_folder.empty() && fs::is_regular_file(engine, ec)) return engine;
    const fs::path folder = engine.parent_path();
    if (s.data_folder.empty() || !files::make_private_folders(folder)) return tl::unexpected(failure("Не удалось создать каталог ASR-движка"));
    auto lock = files::FolderLock::acquire(folder);
    if (!lock) return tl::unexpected(failure("Не удалось создать каталог ASR-движка"));
    // Looks again under the lock: another installer may have finished while this call waited, and
    // then nothing needs downloading.
    if (fs::is_regular_file(engine, ec)) return engine;

    // Checked before the download, so that a machine without libzip fails without fetching the
    // archive, and before the first use of zip(), which relies on this success.
    if (const auto& lib = zip_library(); !lib)
        return tl::unexpected(failure("Не удалось загрузить libzip: ") + lib.error().message());
    auto body = download_whole(s, s.engine_archive_url, s.engine_download_limit, s.engine_archive_max_bytes);
    if (!body) {
        switch (body.error()) {
            case DownloadFailure::client: return tl::unexpected(failure("Не удалось подготовить загрузку ASR-движка"));
            case DownloadFailure::no_response: return tl::unexpected(failure("Не удалось загрузить ASR-движок"));
            case DownloadFailure::status: return tl::unexpected(failure("Сервер ASR-движка вернул ошибку"));
            case DownloadFailure::broke_off: return tl::unexpected(failure("Загрузка ASR-движка прервана"));
            // An archive over the size limit gets the same text as one with a wrong digest.
            case DownloadFailure::too_large: break;
        }
        return tl::unexpected(failure("Архив ASR-движка повреждён"));
    }
    // The digest covers the whole archive and is compared before libzip parses any of it.
    if (!files::digest_matches(*body, s.engine_archive_sha256)) return tl::unexpected(failure("Архив ASR-движка повреждён"));
    Archive archive = open_archive(*body);
    if (!archive) return tl::unexpected(failure("Архив ASR-движка повреждён"));

    bool engine_extracted = false;
    const zip_int64_t count = zip().zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // Declared inside the loop, so each entry is closed before the archive is discarded, on
        // the early returns as well. An entry that cannot be opened ends the installation, even
        // one whose name would have been skipped.
        Entry entry(zip().zip_fopen_index(archive.get(), index, 0));
        if (!entry) return tl::unexpected(failure("Архив ASR-движка не читается"));
        // ZIP_FL_ENC_RAW hands out the name's bytes as stored, which is why last_component does
        // the decoding.
        const auto name = last_component(zip().zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW));
        if (!name) continue;
        const bool is_engine = *name == kEngineFileName;
        if (!is_engine && !is_engine_library_name(*name)) continue;
        const fs::path target = folder / *name;
        const fs::path part = part_of(target);
        if (is_symlink_entry(archive.get(), index)) {
            // The engine itself is not accepted as a link. Such an entry is skipped, and unless
            // another entry supplies the engine the call ends with kEngineMissingText.
            const auto points_to = is_engine ? std::nullopt : link_target(entry.get());
            if (!points_to) continue;
            // symlink fails on a name that exists, so a ".part" left by an interrupted
            // installation is removed first.
            if ((::unlink(part.c_str()) != 0 && errno != ENOENT) || ::symlink(points_to->c_str(), part.c_str()) != 0)
                return tl::unexpected(failure("Не удалось установить ASR-движок"));
        } else {
            // The engine has to be executable by its owner; for the libraries, read permission is
            // enough for the loader.
            const Copy copied = copy_entry(entry.get(), part, is_engine ? 0700 : 0600);
            if (copied == Copy::create_failed) return tl::unexpected(failure("Не удалось установить ASR-движок"));
            if (copied == Copy::copy_failed) return tl::unexpected(failure("Не удалось распаковать ASR-движок"));
        }
        if (is_engine) {
            // Only noted here: libraries may still follow in the archive, and the engine must not
            // appear under its final name before them.
            engine_extracted = true;
            continue;
        }
        fs::rename(part, target, ec);
        if (ec) return tl::unexpected(failure("Не удалось установить ASR-движок"));
    }
    if (engine_extracted) {
        fs::rename(part_of(engine), engine, ec);
        if (ec) return tl::unexpected(failure("Не удалось установить ASR-движок"));
    }
    if (!fs::is_regular_file(engine, ec)) return tl::unexpected(std::string(kEngineMissingText));
    return engine;
}

}  // namespace quoralin::asr
