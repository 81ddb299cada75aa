/*
 * Loads the stored crypto state together with the expectation its next save must meet, and runs a
 * caller's change on it under one process-wide lock.
 */
#include "state_io.hpp"

#include "quoralin/crypto/snapshot.hpp"

namespace quoralin::crypto {

namespace store = client_core::store;

std::mutex& crypto_state_mutex() {
    static std::mutex m;
    return m;
}

Result<LoadedState> load_state(const CryptoClient& client) {
    auto bytes = store::load_crypto_snapshot(client.store);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return fail("E2EE identity is not initialized");
    auto state = crypto::decode_crypto_snapshot(
        std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()), client.pickle_key);
    if (!state) return fail(std::move(state.error()));
    return LoadedState{std::move(*state), store::SnapshotExpectation::of(**bytes)};
}

Status with_crypto_state(const CryptoClient& client, const std::function<Status(LoadedState&)>& work) {
    constexpr int attempts = 3;
    for (int i = 0;; ++i) {
        std::lock_guard<std::mutex> guard(crypto_state_mutex());
        auto loaded = load_state(client);
        if (!loaded) return fail(std::move(loaded.error()));
        auto done = work(*loaded);
        // Only a stale result is retried, and the third one is returned as it is. Since work can
        // run up to three times, it must start from the state it is given. The lock is released
        // between passes.
        if (done || done.error().kind() != ErrorKind::stale || i + 1 == attempts) return done;
    }
}

}  // namespace quoralin::crypto
