#pragma once
// Message pages: a conversation's newest delivered events followed by its unsent items, with
// duplicates removed, edits and deletions applied, in display order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quoralin/store/client_store.hpp"
#include "quoralin/store/preview.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

struct LocalMessage {
    Uuid client_event_id;
    Uuid sender_device_id;
    ShownText body;            // what the row shows
    std::string content_kind;  // "text" when nothing better is known
    Bytes raw_body;            // decrypted plaintext, else ciphertext; queued body for unsent items
    std::int64_t created_at_ms = 0;
    bool own = false;
    bool pending = false;
    bool failed = false;
    std::optional<std::string> last_error;
    bool edited = false;
    std::optional<std::int64_t> edited_at_ms;
    std::optional<std::int64_t> server_sequence;
    std::optional<std::string> staged_path;  // a pending upload's staged copy of its file
    friend bool operator==(const LocalMessage&, const LocalMessage&) = default;
};

// limit caps the delivered events only; every unsent item is included.
Result<std::vector<LocalMessage>> load_message_page(const ClientStore& store, const Uuid& conversation_id,
                                                    const Uuid& local_device_id, std::size_t limit);

// The page before a delivered row: the messages among the limit delivered events older than
// before_sequence, with the edits and deletions of any later event applied to them, in display
// order; reaching further back past events that show nothing, so it is empty only when nothing
// older shows. Unsent items are on the newest page only.
Result<std::vector<LocalMessage>> load_older_message_page(const ClientStore& store, const Uuid& conversation_id,
                                                          const Uuid& local_device_id, std::int64_t before_sequence,
                                                          std::size_t limit);

// Cached events plus unsent items of the conversation (edits, deletions and duplicates included).
Result<std::uint64_t> conversation_message_count(const ClientStore& store, const Uuid& conversation_id);

// A delivered call event (an invitation, answer, decline or hang-up) of any conversation, with
// its decrypted body.
struct CallEventRow {
    Uuid conversation_id;
    Uuid client_event_id;
    Uuid sender_device_id;
    std::string content_kind;
    Bytes body;
    std::int64_t server_sequence = 0;
    friend bool operator==(const CallEventRow&, const CallEventRow&) = default;
};

// The newest delivered call events of all conversations, newest first, at most `limit`: an
// invitation rings, and a call's replies arrive, whatever conversation is open.
Result<std::vector<CallEventRow>> recent_call_events(const ClientStore& store, std::size_t limit);

// Calls this device answered or placed that ended without their audio ever connecting: known
// here only (the hang-up event that ends them has a fixed shape), so this side's timeline tells
// them from calls that were held. The newest 1000 are kept.
Status record_unconnected_call(const ClientStore& store, const Uuid& call_id, std::int64_t ended_at_ms);
Result<std::vector<Uuid>> unconnected_calls(const ClientStore& store);

}  // namespace quoralin::client_core::store
