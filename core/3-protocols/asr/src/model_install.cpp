// The recognition model: one file, taken only at a size in the accepted range and with the
// configured digest, written beside its final name and renamed into place.
#include <system_error>

#include "download.hpp"
#include "files.hpp"
#include "quoralin/asr/asr.hpp"

namespace quoralin::asr {
namespace fs = std::filesystem;

// Names the paths under the data folder and puts the model file in place. A model already there is
// accepted by its size alone. Otherwise ensure_asr_model creates the folder, takes the lock inside
// it, looks again, downloads into memory, checks size and digest, and only then writes to disk. A
// refused download therefore leaves the installed file as it was.
fs::path model_path(const AsrSettings& s) { return s.data_folder / "models" / std::string(kModelFileName); }
fs::path engine_path(const AsrSettings& s) { return s.data_folder / "asr" / std::string(kEngineFileName); }
fs::path work_root(const AsrSettings& s) { return s.data_folder / "asr-work"; }

namespace {

// Both ends of the range count as ready. A missing file sets ec and is simply not ready. The
// digest is not looked at here, only when a download arrives.
bool model_ready(const AsrSettings& s, const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size >= s.model_min_bytes && size <= s.model_max_bytes;
}

}  // namespace

bool asr_model_installed(const AsrSettings& s) { return !s.data_folder.empty() && model_ready(s, model_path(s)); }

AsrResult<fs::path> ensure_asr_model(const AsrSettings& s) {
    const fs::path model = model_path(s);
    if (!s.data_folder.empty() && model_ready(s, model)) return model;
    const fs::path folder = model.parent_path();
    if (s.data_folder.empty() || !files::make_private_folders(folder))
        return tl::unexpected(std::string("Не удалось создать каталог локальной ASR-модели"));
    // One installation per folder: whoever waited here finds the model the other one put in place.
    auto lock = files::FolderLock::acquire(folder);
    if (!lock) return tl::unexpected(std::string("Не удалось создать каталог локальной ASR-модели"));
    if (model_ready(s, model)) return model;

    auto body = download_whole(s, s.model_url, s.model_download_limit, s.model_max_bytes);
    if (!body) {
        switch (body.error()) {
            case DownloadFailure::client: return tl::unexpected(std::string("Не удалось подготовить загрузку ASR-модели"));
            case DownloadFailure::no_response: return tl::unexpected(std::string("Не удалось загрузить локальную ASR-модель"));
            case DownloadFailure::status: return tl::unexpected(std::string("Сервер модели вернул ошибку"));
            case DownloadFailure::broke_off: return tl::unexpected(std::string("Загрузка ASR-модели прервана"));
            // Leaves the switch for the message below, the same one a body of a wrong size or
            // digest gets.
            case DownloadFailure::too_large: break;
        }
        return tl::unexpected(std::string("Загруженная ASR-модель имеет неверный размер"));
    }
    // The size is tested first, so a body outside the range is never hashed.
    if (body->size() < s.model_min_bytes || body->size() > s.model_max_bytes || !files::digest_matches(*body, s.model_sha256))
        return tl::unexpected(std::string("Загруженная ASR-модель имеет неверный размер"));

    // The partial file lies in the model's own folder, so the rename stays within one file system
    // and swaps the name in one step: a reader sees the old file or the whole new one.
    fs::path partial = model;
    partial += ".download";
    if (!files::write_new_file(partial, files::as_bytes(*body), 0600))
        return tl::unexpected(std::string("Не удалось сохранить локальную ASR-модель"));
    std::error_code ec;
    fs::rename(partial, model, ec);
    if (ec) return tl::unexpected(std::string("Не удалось завершить установку ASR-модели"));
    return model;
}

}  // namespace quoralin::asr
