#pragma once
// Activation, conversations and the sync feed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/time.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

enum class ConversationKind { direct, group };
std::string_view to_string(ConversationKind kind);  // "direct", "group"

// One event of a sync page.
struct SyncV2Event {
    std::uint64_t server_sequence = 0;
    std::uint64_t event_order = 0;
    Uuid conversation_id;
    Uuid sender_device_id;
    Uuid client_event_id;
    std::string event_kind;  // any text
    UtcDateTime created_at;
    std::string ciphertext;  // unpadded base64url, decoded by the sync loop
    bool operator==(const SyncV2Event&) const = default;
};

// Answer of GET /v2/sync.
struct SyncV2Response {
    std::vector<SyncV2Event> events;
    std::string next_cursor;
    bool has_more = false;
    bool operator==(const SyncV2Response&) const = default;
};

// Body of a refused GET /v2/sync (409).
struct SyncErrorResponse {
    std::string code;
    std::string message;
    bool retryable = false;
    bool operator==(const SyncErrorResponse&) const = default;
};

// Body of POST /v2/sync/ack. The client writes it as a generic object with this one key.
struct SyncAckRequest {
    std::string cursor;
    bool operator==(const SyncAckRequest&) const = default;
};

// Answer of POST /v2/sync/cursor/recover.
struct RecoverCursorResponse {
    std::string cursor;
    std::uint64_t acknowledged_event_order = 0;
    bool operator==(const RecoverCursorResponse&) const = default;
};

// One entry of the conversation directory.
struct V2Conversation {
    Uuid conversation_id;
    std::string kind;                  // free text; discovery takes "direct" and "group"
    std::optional<std::string> title;  // absent or null: none
    std::vector<Uuid> member_device_ids;
    UtcDateTime created_at;
    bool operator==(const V2Conversation&) const = default;
};

// Answer of GET /v2/conversations.
struct V2ConversationsResponse {
    std::vector<V2Conversation> conversations;
    bool operator==(const V2ConversationsResponse&) const = default;
};

struct Conversation {
    Uuid id;
    ConversationKind kind = ConversationKind::direct;
    std::vector<Uuid> member_device_ids;
    UtcDateTime created_at;
    bool operator==(const Conversation&) const = default;
};

// Answer of POST /v2/conversations.
struct CreateConversationResponse {
    Conversation conversation;
    bool operator==(const CreateConversationResponse&) const = default;
};

// Body of POST /v2/conversations; a missing title is written as null.
struct CreateConversationRequest {
    ConversationKind kind = ConversationKind::direct;
    std::vector<Uuid> member_device_ids;
    std::optional<std::string> title;
    bool operator==(const CreateConversationRequest&) const = default;
};

// Body of POST /v1/activate; the key is written as an array of byte values.
struct ActivateRequest {
    std::string invite_token;
    std::string display_name;
    Bytes device_public_key;
    bool operator==(const ActivateRequest&) const = default;
};

// Answer of POST /v1/activate.
struct ActivateResponse {
    Uuid user_id;
    Uuid device_id;
    std::string access_token;
    bool operator==(const ActivateResponse&) const = default;
};

}  // namespace quoralin::records
