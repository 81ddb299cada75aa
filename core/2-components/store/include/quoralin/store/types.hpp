#pragma once
// Small value types shared by the store's operations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quoralin/records/time.hpp"
#include "quoralin/records/uuid.hpp"

namespace quoralin::client_core::store {

using records::Uuid;
using records::UuidHash;
using Bytes = std::vector<std::uint8_t>;

enum class ConversationKind { direct, group };
const char* kind_text(ConversationKind kind);  // "direct" or "group"

// What a conversation is called. One known only from its id (an event's, or discovery's without a
// title) has no name of its own: the layer that shows it words a default for direct or group chats.
enum class TitleKind : std::uint8_t { given, direct_default, group_default };

struct Title {
    TitleKind kind = TitleKind::given;
    std::string detail;  // the given title, or for a default the first eight characters of the id
    friend bool operator==(const Title&, const Title&) = default;
};

inline Title given_title(std::string text) { return Title{TitleKind::given, std::move(text)}; }

// A conversation as the server describes it: created on the server, or found by discovery.
struct Conversation {
    Uuid id;
    ConversationKind kind = ConversationKind::direct;
    std::vector<Uuid> member_device_ids;
    records::UtcDateTime created_at{};
};

Bytes to_bytes(std::string_view text);

}  // namespace quoralin::client_core::store
