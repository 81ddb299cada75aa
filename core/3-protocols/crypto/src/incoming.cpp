/*
 * Decrypts a batch of stored events on one loaded crypto state and saves the plaintexts together
 * with the changed state. An event that fails does not stop the batch; its error goes into its own
 * outcome. The function as a whole fails only when loading, encoding or saving does. Outcomes
 * follow the order of the input events.
 */
#include "quoralin/crypto/incoming.hpp"

#include "quoralin/crypto/peer_pins.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "state_io.hpp"

namespace quoralin::crypto {

namespace store = client_core::store;

Result<std::vector<DecryptOutcome>> decrypt_and_store_events(const CryptoClient& client, const SenderBundleMap& senders,
                                                             const std::vector<store::UndecryptedEvent>& events,
                                                             store::Durability durability, store::IngestScope* scope,
                                                             const std::optional<crypto::DeviceKeyBundle>& pin) {
    std::vector<DecryptOutcome> outcomes;
    auto status = with_crypto_state(client, [&](LoadedState& loaded) -> Status {
        // Starting from an empty list keeps outcomes of an earlier run out of the result should
        // the callback be run again.
        outcomes.clear();
        std::vector<store::DecryptedMessage> messages;
        for (const auto& event : events) {
            auto sender = senders.find(event.sender_device_id);
            Result<crypto::BoundContent> content =
                sender == senders.end()
                    ? Result<crypto::BoundContent>(fail("sender device is not in the verified delivery roster"))
                    : crypto::decrypt_trusted_envelope(
                          loaded.state, sender->second,
                          {reinterpret_cast<const char*>(event.ciphertext.data()), event.ciphertext.size()},
                          event.conversation_id, event.client_event_id);
            if (content && !content->body.empty())
                messages.push_back({event.client_event_id, content->content_kind, content->body});
            outcomes.push_back({event.client_event_id, std::move(content)});
        }
        // Without a message to store, neither snapshot nor pin is written, but the outcomes still
        // reach the caller.
        if (messages.empty()) return {};
        // The pin is part of the state, so it must be applied before the snapshot is encoded.
        apply_peer_pin(loaded.state, pin);
        auto snapshot = crypto::encode_crypto_snapshot(loaded.state, client.pickle_key);
        if (!snapshot) return fail(std::move(snapshot.error()));
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(snapshot->data()), snapshot->size());
        auto saved = scope ? scope->save_decryption_batch(messages, loaded.expected, bytes, durability)
                           : store::save_decryption_batch(client.store, messages, loaded.expected, bytes, durability);
        // Clears this batch's copies whether or not the save succeeded; the copies in outcomes
        // stay intact.
        for (auto& m : messages) crypto::wipe(m.plaintext);
        return saved;
    });
    if (!status) return fail(std::move(status.error()));
    return outcomes;
}

}  // namespace quoralin::crypto
