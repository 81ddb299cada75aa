#include "model_bundle.hpp"

#include <sys/stat.h>

#include <zip.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace quoralin::dev_engine {
namespace fs = std::filesystem;

namespace {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Names inside the bundle are ours: a known top part and plain file names.
bool safe_part(const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find_first_of("/\\") == std::string::npos;
}

}  // namespace

std::optional<UnpackedModel> unpack_model(const fs::path& bundle, const fs::path& into, std::string& why) {
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(bundle.c_str(), ZIP_RDONLY, &error));
    if (!z) {
        why = "the model file is not a model bundle";
        return std::nullopt;
    }
    if (zip_name_locate(z.get(), kBundleMarker, 0) < 0) {
        why = "the model file is not a model bundle for this engine";
        return std::nullopt;
    }
    if (::mkdir(into.c_str(), 0700) != 0 || ::mkdir((into / "acoustic").c_str(), 0700) != 0) {
        why = "cannot unpack the model";
        return std::nullopt;
    }
    UnpackedModel model{into / "acoustic", into / "language.lm.bin", into / "dictionary.dict"};
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        fs::path target;
        if (name == "language.lm.bin" || name == "dictionary.dict") target = into / name;
        else if (name.starts_with("acoustic/") && safe_part(name.substr(9))) target = model.acoustic / name.substr(9);
        else continue;
        zip_file_t* entry = zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        bool ok = entry && out;
        while (ok) {
            const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            ok = static_cast<bool>(out.write(buffer.data(), n));
        }
        if (entry) zip_fclose(entry);
        if (!ok || !out.flush()) {
            why = "cannot unpack the model";
            return std::nullopt;
        }
    }
    std::error_code ec;
    if (!fs::is_regular_file(model.language, ec) || !fs::is_regular_file(model.dictionary, ec) ||
        !fs::is_regular_file(model.acoustic / "mdef", ec)) {
        why = "the model bundle is incomplete";
        return std::nullopt;
    }
    return model;
}

}  // namespace quoralin::dev_engine
