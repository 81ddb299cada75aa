// Runs one device's sync loop in a process of its own, so a test can kill it mid-flush.
// Arguments: store path, origin, CA file, access token, device id, state key (hex), clock offset ms.
#include <chrono>
#include <cstdio>
#include <string>

#include <quoralin/records/encoding.hpp>
#include <quoralin/sync/sync_loop.hpp>
#include <quoralin/store/types.hpp>

int main(int argc, char** argv) {
    using namespace quoralin;
    if (argc != 8) {
        std::fprintf(stderr, "usage: sync_driver STORE ORIGIN CA TOKEN DEVICE KEY OFFSET_MS\n");
        return 2;
    }
    auto store = client_core::store::open_local_store(argv[1]);
    auto device = client_core::store::Uuid::parse(argv[5]);
    auto key = records::hex_decode(argv[6]);
    if (!store || !device || !key || key->size() != 32) return 2;
    const std::int64_t offset = std::stoll(argv[7]);

    service::SyncConfig config;
    config.store = *store;
    config.target = service::ServiceTarget{argv[2], {}};
    config.target.base.ca_file = argv[3];
    config.access_token = argv[4];
    config.device_id = device->bytes();
    std::copy(key->begin(), key->end(), config.pickle_key.begin());
    config.app_visible = std::make_shared<std::atomic<bool>>(true);
    config.timings.online_idle = std::chrono::milliseconds(200);
    config.timings.sends_pending = std::chrono::milliseconds(100);
    config.timings.offline = std::chrono::milliseconds(100);
    config.now_ms = [offset] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count() + offset;
    };
    config.callbacks.progress = [](const std::string& status, bool) {
        std::printf("%s\n", status.c_str());
        std::fflush(stdout);
        return true;
    };
    service::run_sync_worker(std::move(config));
    return 0;
}
