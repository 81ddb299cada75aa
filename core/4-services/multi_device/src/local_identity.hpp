/*
 * Turns the stored crypto snapshot into usable device state, and reduces such a state to its
 * public keys. The first helper needs the store and the pickle key; the second works on the
 * decoded state alone and reads nothing from disk.
 */
#pragma once
// This device's decrypted identity and its public bundle, as the link flows read them.
#include <string_view>

#include "quoralin/crypto/identity.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/common/result.hpp"
#include "quoralin/store/client_store.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/device_trust/link_records.hpp"

namespace quoralin::multi_device {

inline Result<crypto::DeviceCryptoState> load_identity(const client_core::store::ClientStore& store,
                                                       const crypto::PickleKey& key,
                                                       std::string_view missing = "local device identity is unavailable") {
    auto snapshot = client_core::store::load_crypto_snapshot(store);
    if (!snapshot) return fail(std::move(snapshot.error()));
    // A store without a snapshot is an error here, worded by the caller, while a failed read keeps
    // its own error.
    if (!*snapshot) return fail(std::string(missing));
    // This is a view into the snapshot's bytes, not a copy, so snapshot has to stay alive until
    // decoding returns.
    const std::string_view json(reinterpret_cast<const char*>((*snapshot)->data()), (*snapshot)->size());
    return crypto::decode_crypto_snapshot(json, key);
}

inline Result<device_trust::DeliveryKeyBundle> own_bundle(const crypto::DeviceCryptoState& state) {
    auto keys = crypto::local_identity_keys(state);
    if (!keys) return fail(std::move(keys.error()));
    return device_trust::DeliveryKeyBundle{keys->device_id, keys->ed25519, keys->curve25519, keys->fallback_key};
}

}  // namespace quoralin::multi_device
