// Stages one picked file into the offline queue of a data folder in the order the send
// operation does (the copy, then its queue row), so tests can kill it part way:
//   quoralin_staging_child <data folder> <source file> copy|queue
// "copy" stops after the copy and waits to be killed; "queue" also writes the row and ends.
// Each step done is told on standard output.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <quoralin/store/client_store.hpp>
#include <quoralin/store/queues.hpp>

#include "quoralin/backend/media_files.hpp"

namespace store = quoralin::client_core::store;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <data folder> <source file> copy|queue\n", argv[0]);
        return 2;
    }
    const std::filesystem::path data = argv[1];
    const std::string_view mode = argv[3];
    auto opened = store::open_local_store(data / "client.sqlite3");
    if (!opened) {
        std::fprintf(stderr, "store: %s\n", opened.error().full().c_str());
        return 1;
    }
    const auto id = store::Uuid::random_v4();
    std::printf("copying %s\n", id.to_string().c_str());
    std::fflush(stdout);
    auto staged = quoralin::backend::stage_attachment_file(*opened, id, argv[2], "file");
    if (!staged) {
        std::fprintf(stderr, "staging: %s\n", staged.error().c_str());
        return 1;
    }
    std::printf("staged %s\n", staged->c_str());
    std::fflush(stdout);
    if (mode == "copy") {
        for (;;) ::pause();
    }
    static constexpr std::string_view kPreview = "{}";
    const std::span<const std::uint8_t> preview(reinterpret_cast<const std::uint8_t*>(kPreview.data()), kPreview.size());
    auto queued = store::enqueue_pending_upload(*opened, id, store::Uuid::random_v4(), "attachment", *staged, "big.bin",
                                                "application/octet-stream", std::nullopt, preview, 1);
    if (!queued) {
        std::fprintf(stderr, "queue: %s\n", queued.error().full().c_str());
        return 1;
    }
    std::printf("queued\n");
    return 0;
}
