#pragma once
// Conversations, their member devices, discovery, and the conversation list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/store/client_store.hpp"
#include "quoralin/store/preview.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

struct ConversationRow {
    Title title;
    ShownText preview;    // new_conversation when the conversation has no item yet
    Uuid conversation_id;
    std::int64_t latest_sequence = 0;
    std::int64_t activity_at_ms = 0;
    std::uint32_t unread_count = 0;
    // A preview of call_offer: when that invitation stops ringing (ms since the epoch); 0 when
    // it cannot be read. Past it, nobody answered: the window shows a missed call.
    std::int64_t invitation_expires_at_ms = 0;
    // The call whose end the preview shows, when it shows one.
    std::optional<Uuid> preview_call_id;
    friend bool operator==(const ConversationRow&, const ConversationRow&) = default;
};

inline constexpr std::size_t kMaxListedConversations = 200;

// Newest activity first; the limit is clamped to 1..=200.
Result<std::vector<ConversationRow>> list_conversation_summaries(const ClientStore& store, std::size_t limit);
Result<std::vector<ConversationRow>> list_conversation_summaries_max(const ClientStore& store);

// A metadata key written together with a conversation.
struct MetadataEntry {
    std::string key;
    std::string value;
};

// Inserts or updates the conversation and replaces its members, in one transaction, which also
// writes `metadata` when given: either all of it is stored or nothing. A group never keeps a peer
// device.
Status save_conversation(const ClientStore& store, const Conversation& conversation, std::string_view title,
                         const std::optional<Uuid>& peer_device_id,
                         const std::optional<MetadataEntry>& metadata = std::nullopt);

// Stores a conversation found by discovery with a generated title. An existing row keeps its title
// and peer, except where an event created it with the wrong kind: then the kind is corrected, a
// group loses its peer, and a title still at the event's default takes the generated one.
Status insert_discovered_conversation(const ClientStore& store, const Conversation& conversation);

// First occurrence wins, order kept.
std::vector<Uuid> dedupe_member_devices(const std::vector<Uuid>& members);

// The discovery entry point for one directory entry of kind direct or group: de-duplicates the
// members, then saves a group with a usable title, or inserts the conversation as discovered.
Status apply_discovered_conversation(const ClientStore& store, Conversation conversation,
                                     const std::optional<std::string>& title);

// One directory entry and the title it carries.
struct DiscoveredConversation {
    Conversation conversation;
    std::optional<std::string> title;
};
// The same for a whole directory on one connection: entries the store already holds as listed
// are left alone, and the rest are written in one transaction.
Status apply_discovered_conversations(const ClientStore& store, std::vector<DiscoveredConversation> entries);

Status rename_conversation(const ClientStore& store, const Uuid& conversation_id, std::string_view title);
// Ordered by their text.
Result<std::vector<Uuid>> conversation_member_devices(const ClientStore& store, const Uuid& conversation_id);
Result<std::optional<Uuid>> conversation_peer_device(const ClientStore& store, const Uuid& conversation_id);

// A conversation's kind, and whether the metadata names it the notes conversation.
struct ConversationNature {
    ConversationKind kind = ConversationKind::direct;
    bool notes = false;
};

// A device of another account and the title the person gave their direct chat with it.
struct ContactName {
    Uuid device_id;
    std::string title;
};

}  // namespace quoralin::client_core::store
