#pragma once
// Load → change → store of the crypto state, under the process-wide lock and the store's
// compare-and-swap. Callers fetch whatever they need from the network before calling this.
#include <functional>
#include <optional>

#include "quoralin/crypto/client.hpp"
#include "quoralin/store/account.hpp"

namespace quoralin::crypto {

struct LoadedState {
    crypto::DeviceCryptoState state;
    client_core::store::SnapshotExpectation expected;
};

// Runs `work` on a freshly loaded state while holding the lock. `work` ends with its own store
// transaction (which checks the expectation). A snapshot replaced by another process meanwhile
// makes the whole sequence run again from the new snapshot, a few times at most.
Status with_crypto_state(const CryptoClient& client, const std::function<Status(LoadedState&)>& work);

Result<LoadedState> load_state(const CryptoClient& client);

}  // namespace quoralin::crypto
