#pragma once
// Read pointers and unread counts, the notification cursor, and local-only notes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/store/client_store.hpp"
#include "quoralin/store/preview.hpp"
#include "quoralin/store/sqlite.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

// Moves the read pointer up to the event (never back) and recounts the unread messages.
// True when the pointer moved or the stored count changed; false for an unknown event.
Result<bool> mark_conversation_read(const ClientStore& store, const Uuid& conversation_id,
                                    const Uuid& client_event_id, std::int64_t now_ms);

// Counts every conversation's unread messages again, on the caller's connection: after the
// account's list of devices changed, what they sent is no longer counted.
Status recount_all_unread(sql::Connection& conn);

struct NotificationEvent {
    Title conversation_title;
    // What a toast may show: the raw text of a "text" message, the display text of any other kind.
    ShownText text;
    std::string content_kind;
    Uuid client_event_id;
    friend bool operator==(const NotificationEvent&, const NotificationEvent&) = default;
};

// Hands out, once each and in server order, decrypted messages of other accounts that count as
// unread (edits, deletions and call control never do). The limit is clamped to 1..=100.
Result<std::vector<NotificationEvent>> take_notification_events(const ClientStore& store, const Uuid& local_device_id,
                                                                std::size_t limit,
                                                                Durability durability = Durability::synced);

inline constexpr std::int64_t kLocalSequenceStart = 9000000000000000000;

// Stores a note of the local-only notes conversation as an event of this device, never sent.
Result<Uuid> insert_local_event(const ClientStore& store, const Uuid& conversation_id, const Uuid& sender_device_id,
                                std::string_view content_kind, std::span<const std::uint8_t> plaintext);

}  // namespace quoralin::client_core::store
