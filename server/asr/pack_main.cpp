// Packs the development engine and its model the way the client installs them, and writes
// each package's SHA-256 beside it as "<file>.sha256".
//   quoralin-asr-pack model OUT ACOUSTIC_DIR LANGUAGE_MODEL DICTIONARY
//   quoralin-asr-pack engine OUT ENGINE [NAME=LIBRARY]...
// Entries carry a fixed time, so the same inputs give the same bytes.
#include <sys/stat.h>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <quoralin/common/hex.hpp>
#include <quoralin/primitives/sha256.hpp>

namespace fs = std::filesystem;

namespace {

constexpr time_t kEntryTime = 1704067200;  // 2024-01-01

// One archive member, either a file to read or literal text. main fills it by position, so the
// field order matters.
struct Entry {
    std::string name;
    fs::path source;  // empty: `text` is the content
    std::string text;
    zip_uint32_t mode = 0644;
};

// Replaces `out` with an archive holding the entries in the order given. False when the archive
// cannot be opened, a source cannot be read, or adding or the final write fails.
bool write_zip(const fs::path& out, const std::vector<Entry>& entries, bool compress) {
    // ZIP_EXCL refuses an existing file, so an earlier package has to go first.
    fs::remove(out);
    int error = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!z) return false;
    std::vector<std::string> contents;
    // libzip keeps pointers into these strings until zip_close. Without the reserve, a growing
    // vector would move them, and a short string's characters move with it.
    contents.reserve(entries.size());
    for (const auto& e : entries) {
        if (e.source.empty()) {
            contents.push_back(e.text);
        } else {
            std::ifstream in(e.source, std::ios::binary);
            if (!in) {
                std::cerr << "cannot read " << e.source << "\n";
                zip_discard(z);
                return false;
            }
            contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // The final 0 leaves ownership of the bytes with `contents`.
        zip_source_t* source = zip_source_buffer(z, contents.back().data(), contents.back().size(), 0);
        const zip_int64_t index = zip_file_add(z, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // The archive takes over the source only when the add succeeds; after a failure it is
        // still ours to free.
        if (index < 0) {
            zip_source_free(source);
            zip_discard(z);
            return false;
        }
        const auto at = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(z, at, compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        zip_file_set_mtime(z, at, kEntryTime, 0);
        // The upper 16 bits hold the Unix type and mode: 0755 becomes 0100755 before the shift,
        // which is how the engine's executable bit is recorded.
        zip_file_set_external_attributes(z, at, 0, ZIP_OPSYS_UNIX, (S_IFREG | e.mode) << 16);
    }
    // The members are read and written here, so `contents` must still be alive.
    return zip_close(z) == 0;
}

// Hashes the finished package as read back from disk, so it has to run after write_zip has closed
// it.
bool write_digest(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto digest = quoralin::primitives::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    std::string hex;
    for (auto b : digest) {
        // High half first: 0x3c picks digit 3, then digit 12.
        hex += quoralin::kHexDigits[b >> 4];
        hex += quoralin::kHexDigits[b & 15];
    }
    std::ofstream(file.string() + ".sha256") << hex << "\n";
    std::cout << file.filename().string() << ": " << bytes.size() << " bytes, sha256 " << hex << "\n";
    return true;
}

int usage() {
    std::cerr << "usage: quoralin-asr-pack model OUT ACOUSTIC_DIR LANGUAGE_MODEL DICTIONARY\n"
                 "       quoralin-asr-pack engine OUT ENGINE [NAME=LIBRARY]...\n";
    return 2;
}

}  // namespace

// Exit codes: 2 for wrong arguments, 1 when packing fails, 0 once the digest step is done.
int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string kind = argv[1];
    const fs::path out = argv[2];
    std::vector<Entry> entries;
    if (kind == "model" && argc == 6) {
        // Same name as kBundleMarker. The source is empty, so the text becomes the content.
        entries.push_back({"QUORALIN-SPHINX-EN-US", {}, "pocketsphinx en-us model bundle 1\n"});
        std::vector<fs::path> acoustic;
        for (const auto& f : fs::directory_iterator(argv[3]))
            if (f.is_regular_file()) acoustic.push_back(f.path());
        // Directory order is unspecified; sorting keeps the archive's bytes the same from run to
        // run.
        std::sort(acoustic.begin(), acoustic.end());
        for (const auto& f : acoustic) entries.push_back({"acoustic/" + f.filename().string(), f});
        entries.push_back({"language.lm.bin", argv[4]});
        entries.push_back({"dictionary.dict", argv[5]});
        // Stored: the engine unpacks the model on every run.
        if (!write_zip(out, entries, false)) return 1;
    } else if (kind == "engine") {
        // A release folder as the client meets it: the engine and its libraries.
        entries.push_back({"Release/whisper-cli", argv[3], {}, 0755});
        for (int i = 4; i < argc; ++i) {
            const std::string pair = argv[i];
            // Splits at the first '=', so a path may hold more of them: "a.so=/x/b=c" gives the
            // name "a.so" and the path "/x/b=c".
            const auto eq = pair.find('=');
            if (eq == std::string::npos) return usage();
            entries.push_back({"Release/" + pair.substr(0, eq), pair.substr(eq + 1)});
        }
        if (!write_zip(out, entries, true)) return 1;
    } else {
        return usage();
    }
    return write_digest(out) ? 0 : 1;
}
