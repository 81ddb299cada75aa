#pragma once
// Received envelopes: decrypted against the sender map of the conversation's roster and stored
// with the new crypto state in one transaction.
#include <optional>
#include <vector>

#include "quoralin/crypto/envelope.hpp"
#include "quoralin/crypto/roster.hpp"
#include "quoralin/store/ingest.hpp"

namespace quoralin::crypto {

struct DecryptOutcome {
    crypto::Uuid client_event_id;
    Result<crypto::BoundContent> content;
};

// One result per event, in order. Events whose sender is not in the map fail without touching
// the state. The state and the plaintexts are stored only when at least one event decrypted, on
// `scope` when given; `pin` (the direct peer's checked bundle) is pinned in that same state.
Result<std::vector<DecryptOutcome>> decrypt_and_store_events(
    const CryptoClient& client, const SenderBundleMap& senders,
    const std::vector<client_core::store::UndecryptedEvent>& events,
    client_core::store::Durability durability = client_core::store::Durability::synced,
    client_core::store::IngestScope* scope = nullptr, const std::optional<crypto::DeviceKeyBundle>& pin = std::nullopt);

}  // namespace quoralin::crypto

namespace quoralin::client_core {

using crypto::decrypt_and_store_events;

}  // namespace quoralin::client_core
