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

// What a read of the newest page was made of, so that the same page read again fetches only what
// changed: delivered events join at the newest end, and a plaintext written later for one of them
// gets a newer row id than any before it.
struct MessagePageWindow {
    Uuid conversation_id;
    Uuid local_device_id;
    std::size_t limit = 0;
    std::vector<std::int64_t> sequences;  // the delivered events read, edits and deletions too, ascending
    std::int64_t plaintext_mark = 0;      // the newest plaintext's row id before they were read
    std::int64_t event_count = 0;         // the conversation's stored events then
    bool refreshable = false;             // false: unsent edits or rows without a time shaped the page
};

struct MessagePageRefresh {
    std::vector<LocalMessage> page;
    // The held rows that left the page or changed, as they were held; all of them when whole.
    std::vector<LocalMessage> replaced;
    bool whole = false;
    // Unless whole: the delivered rows from this sequence on and the unsent ones were read again,
    // and held rows before it changed only when held_edited (a fresh edit or deletion named one).
    std::int64_t read_from = 0;
    bool held_edited = false;
};

// The page of load_message_page again. held is the page the window describes: only the delivered
// rows after it, those whose plaintext was written since and the unsent items are read, the rest
// is taken from held. The whole page is read whenever that could give other rows (another
// conversation, device or limit, events that joined below the newest, rows without a time, unsent
// edits). On success held is taken and window describes the new page. A failed read leaves held as
// it was, or, when only the ordering failed, holding the rows gathered so far.
Result<MessagePageRefresh> refresh_message_page(const ClientStore& store, const Uuid& conversation_id,
                                                const Uuid& local_device_id, std::size_t limit,
                                                std::vector<LocalMessage>& held, MessagePageWindow& window);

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
