// Runs one upload pass in a process of its own, so a test can kill it in the middle of a chunk.
// Arguments: store path, origin, CA file, access token, device id, state key (hex), now (ms).
#include <cstdio>
#include <string>

#include <quoralin/transfer/media_session.hpp>
#include <quoralin/transfer/uploads.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/store/types.hpp>

int main(int argc, char** argv) {
    using namespace quoralin;
    if (argc != 8) {
        std::fprintf(stderr, "usage: transfer_upload_driver STORE ORIGIN CA TOKEN DEVICE KEY NOW_MS\n");
        return 2;
    }
    auto store = client_core::store::open_local_store(argv[1]);
    auto device = client_core::store::Uuid::parse(argv[5]);
    auto key = records::hex_decode(argv[6]);
    if (!store || !device || !key || key->size() != 32) return 2;
    client_core::ServiceTarget target{argv[2], {}};
    target.base.ca_file = argv[3];
    client_core::PickleKey pickle{};
    std::copy(key->begin(), key->end(), pickle.begin());
    auto session = client_core::MediaSession::open(*store, target, argv[4], *device, pickle);
    if (!session) return 3;
    auto client = (*session)->client();
    if (!client) return 3;
    client_core::InFlightUploads in_flight;
    auto done = client_core::upload_pending_media(*client, in_flight, std::stoll(argv[7]), 8);
    std::printf("%zu\n", done ? *done : 0);
    return done ? 0 : 1;
}
