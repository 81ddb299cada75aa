#pragma once
// The model reload: both lists and everything derived from them, re-read from the store on the
// GUI thread, with the Markdown of unchanged messages kept and the rest rendered off-thread.
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/chat_backend_state.hpp"

namespace quoralin::backend {

inline constexpr std::size_t kMaxMessageWindow = 10000;

// GUI thread. Does nothing without a store.
void reload_models(ChatBackend& backend);
// After a change that touches the conversation rows alone (a read marker moved): reads them
// again and, while they are the same conversations in the same order, announces only them;
// anything else reloads the models.
void reload_conversation_rows(ChatBackend& backend);

// Puts up to `count` messages older than the loaded ones in front of them, read alone, without
// re-reading the rows already held. False when this cannot be done (a search narrows the
// list, nothing delivered is loaded yet, the window is full, the store fails): reload then.
bool page_in_older_messages(ChatBackend& backend, std::size_t count);
// Reads the page page_in_older_messages would read next on a worker, so that page takes it
// instead of reading it on the GUI thread. Does nothing while that page is read or ready.
void read_older_messages_ahead(ChatBackend& backend, std::size_t count);

// Keeps only the entries of messages whose body is unchanged between the two lists.
void prune_markdown_cache(MarkdownCache& cache, const std::vector<store::LocalMessage>& old_messages,
                          const std::vector<store::LocalMessage>& new_messages);

struct MarkdownPrerenderJob {
    std::vector<store::LocalMessage> messages;
    GuiQueue queue;
    std::uint64_t generation = 0;
};

// Body of the pre-render thread: renders the job's text messages and posts them, to be added
// to the cache when no reload came in between.
void markdown_prerender_worker(MarkdownPrerenderJob job);

// Installs a pre-render result unless a newer reload happened meanwhile.
void apply_markdown_cache(ChatBackend& backend, MarkdownCache cache, std::uint64_t generation);

// Trimmed and lower-cased, as both searches compare.
QString normalise_query(const QString& query);

// The message search filter; rows in input order.
bool message_matches_search(const QString& normalised_query, bool fuzzy, const store::LocalMessage& row);
std::vector<store::LocalMessage> filter_messages(const std::vector<store::LocalMessage>& rows,
                                                 const QString& normalised_query, bool fuzzy);

// Index of the newest call invitation from another device that is valid at now_ms and not
// yet answered, rejected or hung up by a later row.
std::optional<std::size_t> find_active_call_offer(const std::vector<store::LocalMessage>& rows, std::int64_t now_ms);

// Invitations from another device that ran out by now_ms with no later answer, decline or
// hang-up of their call among the rows: missed calls, shown as such in the timeline and the list.
void mark_missed_calls(std::vector<store::LocalMessage>& rows, std::int64_t now_ms);
void mark_missed_calls(std::vector<store::ConversationRow>& rows, std::int64_t now_ms);
// Marks the hang-ups of calls that ended here without their audio connecting (`unconnected`,
// this device's record of them), so the timeline and the list say so.
void mark_unconnected_calls(std::vector<store::LocalMessage>& rows, const std::vector<store::Uuid>& unconnected);
void mark_unconnected_calls(std::vector<store::ConversationRow>& rows, const std::vector<store::Uuid>& unconnected);

// A saved scroll position as read back.
struct MessagePosition {
    double offset = 0.0;
    std::optional<store::Uuid> id;
    std::uint64_t limit = 50;
};
MessagePosition parse_message_position(const std::optional<std::string>& text);

// Milliseconds since the epoch, 0 when the clock reads earlier.
std::int64_t now_epoch_ms();

}  // namespace quoralin::backend
