#pragma once
// Receiving: sync pages into the event cache, the events still waiting for decryption,
// and the decrypted plaintexts stored together with the crypto snapshot.
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/store/account.hpp"
#include "quoralin/store/client_store.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

// One server event as the store caches it (ciphertext decoded to bytes).
struct CachedEvent {
    // As the server numbered it. Sequences above the signed 64-bit range cannot be stored.
    std::uint64_t server_sequence = 0;
    Uuid conversation_id;
    Uuid sender_device_id;
    Uuid client_event_id;
    std::string event_kind;
    Bytes ciphertext;
    records::UtcDateTime created_at{};
};

struct UndecryptedEvent {
    Uuid client_event_id;
    Uuid conversation_id;
    Uuid sender_device_id;
    std::string event_kind;
    Bytes ciphertext;
    friend bool operator==(const UndecryptedEvent&, const UndecryptedEvent&) = default;
};

struct DecryptedMessage {
    Uuid client_event_id;
    std::string content_kind;
    Bytes plaintext;  // not empty
};

struct SyncBatchOutcome {
    // Events left out because their sequence cannot be stored; the rest of the page was stored.
    std::size_t skipped_events = 0;
};

// Stores a page in one transaction. The cursor (1..=1024 bytes) is checked, not stored.
Result<SyncBatchOutcome> apply_sync_batch(const ClientStore& store, std::span<const CachedEvent> events,
                                          std::string_view next_cursor, Durability durability = Durability::synced);

// Cached events of this kind without a decrypted copy, oldest first.
Result<std::vector<UndecryptedEvent>> undecrypted_events_of_kind(const ClientStore& store, std::string_view event_kind);
// The same for several kinds in one read: those of the first kind, then those of the next.
Result<std::vector<UndecryptedEvent>> undecrypted_events_of_kinds(const ClientStore& store,
                                                                  std::initializer_list<std::string_view> kinds);

// Events grouped by conversation, conversations in byte order, events in input order.
std::map<Uuid, std::vector<UndecryptedEvent>> group_records_by_id(std::vector<UndecryptedEvent> events);

// The plaintexts and the snapshot that produced them, together or not at all.
Status save_decryption_batch(const ClientStore& store, std::span<const DecryptedMessage> messages,
                             const SnapshotExpectation& expected, std::span<const std::uint8_t> encrypted_snapshot,
                             Durability durability = Durability::synced);

// The receiving steps of a sync pass on one connection of their own: the events a page stores
// are still in its cache when they are read back for decryption and when the decrypted batch is
// saved, instead of being read from the disk again by a fresh connection. The same rules as the
// calls above; each step sees what is committed when it runs. One thread at a time.
class IngestScope {
public:
    static Result<IngestScope> open(const ClientStore& store);
    IngestScope(IngestScope&&) noexcept;
    IngestScope& operator=(IngestScope&&) noexcept;
    ~IngestScope();

    Result<SyncBatchOutcome> apply_sync_batch(std::span<const CachedEvent> events, std::string_view next_cursor,
                                              Durability durability);
    Result<std::vector<UndecryptedEvent>> undecrypted_events_of_kinds(std::initializer_list<std::string_view> kinds);
    Status save_decryption_batch(std::span<const DecryptedMessage> messages, const SnapshotExpectation& expected,
                                 std::span<const std::uint8_t> encrypted_snapshot, Durability durability);

private:
    struct Held;
    explicit IngestScope(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// False for "edit", "delete", "call_answer", "call_reject" and "call_hangup".
bool counts_as_unread(std::string_view content_kind);

}  // namespace quoralin::client_core::store
