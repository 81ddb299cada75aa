/*
 * Unpacks a zip model bundle into a new folder and returns the paths the recogniser needs. The
 * marker entry is looked up before anything is written, then the known entries are copied out one
 * by one, and at the end the required files are checked. On failure the reason goes into why and
 * files already written stay behind; the engine's main removes the folder in either case.
 */
#include "model_bundle.hpp"

#include <sys/stat.h>

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace quoralin::server::dev_engine {
namespace fs = std::filesystem;

namespace {

// The archive is only read, so it is closed by discarding, which writes nothing back.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Names inside the bundle are ours: a known top part and plain file names.
bool safe_part(const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find_first_of("/\\") == std::string::npos;
}

// The step that failed and the system's reason, so a failure on a loaded or full machine says
// which it was.
std::string unpack_failure(const std::string& what, int error) {
    // An error of 0 means there is no system reason, and the suffix is left off.
    return "cannot unpack the model: " + what + (error != 0 ? std::string(": ") + std::strerror(error) : "");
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
    // The outer folder has to come first. mkdir also fails when the folder exists, so unpacking
    // never mixes with older files; 0700 keeps it to the owner.
    for (const fs::path& folder : {into, into / "acoustic"}) {
        if (::mkdir(folder.c_str(), 0700) != 0) {
            why = unpack_failure("cannot make " + folder.string(), errno);
            return std::nullopt;
        }
    }
    UnpackedModel model{into / "acoustic", into / "language.lm.bin", into / "dictionary.dict"};
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        fs::path target;
        // "acoustic/mdef" goes to "mdef" in the acoustic folder. The folder entry "acoustic/"
        // leaves an empty name and is skipped, like entries of unknown name.
        if (name == "language.lm.bin" || name == "dictionary.dict") target = into / name;
        else if (name.starts_with("acoustic/") && safe_part(name.substr(9))) target = model.acoustic / name.substr(9);
        else continue;
        zip_file_t* entry = zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0);
        if (!entry) {
            why = unpack_failure("cannot read " + name + ": " + zip_strerror(z.get()), 0);
            return std::nullopt;
        }
        // Streams need not set errno, so it is cleared to keep an earlier error from being
        // reported as the cause.
        errno = 0;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        std::string failed;
        int cause = 0;
        auto fail_on = [&](std::string what, int code) {
            failed = std::move(what);
            cause = code;
        };
        if (!out) fail_on("cannot create " + target.string(), errno);
        // A non-empty failed is the stop signal, so an output file that could not be opened skips
        // the copying altogether.
        while (failed.empty()) {
            const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
            if (n < 0) fail_on("cannot read " + name + ": " + zip_file_strerror(entry), 0);
            if (n <= 0) break;
            if (!out.write(buffer.data(), n)) fail_on("cannot write " + target.string(), errno);
        }
        // A full disk may show only when buffered data is written; the stream's destructor would
        // lose that error.
        if (failed.empty() && !out.flush()) fail_on("cannot write " + target.string(), errno);
        // Closed before the failure check, so both outcomes release the entry.
        zip_fclose(entry);
        if (!failed.empty()) {
            why = unpack_failure(failed, cause);
            return std::nullopt;
        }
    }
    // The error_code overloads return false for a missing file instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(model.language, ec) || !fs::is_regular_file(model.dictionary, ec) ||
        !fs::is_regular_file(model.acoustic / "mdef", ec)) {
        why = "the model bundle is incomplete";
        return std::nullopt;
    }
    return model;
}

}  // namespace quoralin::server::dev_engine
