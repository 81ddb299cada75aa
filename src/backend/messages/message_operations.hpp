/*
 * Declares free functions that take the ChatBackend object as their first parameter. Members of
 * that class pass *this along with their own arguments, as chat_backend_timeline.cpp does for the
 * group on drafts, scrolling and paging. A const reference marks a function that can be called on
 * a const object; the others need a mutable one. Messages are addressed by an int index or by an
 * event id string, depending on the function.
 */
#pragma once
// The messages room's operations behind ChatBackend's invokables, one per invokable and of the
// same name. Each works on the object's state on the GUI thread.
#include <QString>
#include <QVariantMap>

// Declared outside the namespace because the class is global; inside it, the line would name a
// different class. References need no full definition, so this header does not include the class's
// own.
class ChatBackend;

namespace quoralin::backend {

// Message accessors, timeline row keys and Markdown.
QString message_at(const ChatBackend& backend, int index);
QString message_markdown_html(const ChatBackend& backend, int index);
QString message_plain_text(const ChatBackend& backend, int index);
QString message_markdown_source(const ChatBackend& backend, int index);
bool is_safe_external_link(const ChatBackend& backend, const QString& link);
bool message_is_own(const ChatBackend& backend, int index);
bool message_is_pending(const ChatBackend& backend, int index);
bool message_is_failed(const ChatBackend& backend, int index);
QString message_send_error(const ChatBackend& backend, int index);
bool message_is_voice(const ChatBackend& backend, int index);
bool message_is_attachment(const ChatBackend& backend, int index);
bool message_has_reply(const ChatBackend& backend, int index);
QString message_reply_excerpt(const ChatBackend& backend, int index);
// Needs a mutable backend, unlike the accessors around it, so it cannot be called from a const
// member.
bool load_reply_target(ChatBackend& backend, int index);
QString message_attachment_name(const ChatBackend& backend, int index);
QString message_attachment_size(const ChatBackend& backend, int index);
QString message_attachment_mime(const ChatBackend& backend, int index);
QString message_attachment_media_kind(const ChatBackend& backend, int index);
QString message_attachment_thumbnail_data_url(const ChatBackend& backend, int index);
bool message_is_call_offer(const ChatBackend& backend, int index);
bool message_is_call_event(const ChatBackend& backend, int index);
double message_attachment_ratio(const ChatBackend& backend, int index);
// Takes two positions: the row of the message and the bar within its waveform.
int message_voice_peak(const ChatBackend& backend, int index, int bar);
QString message_event_id(const ChatBackend& backend, int index);
QString message_transcript(const ChatBackend& backend, int index);
QString message_time(const ChatBackend& backend, int index);
QString message_day_label(const ChatBackend& backend, int index);
bool message_is_edited(const ChatBackend& backend, int index);
QString message_sender_id(const ChatBackend& backend, int index);
double message_created_at_ms(const ChatBackend& backend, int index);
QVariantMap message_row_fields(const ChatBackend& backend, int index);
QString message_content_kind(const ChatBackend& backend, int index);
QString message_row_keys(const ChatBackend& backend);
// Unlike message_row_keys this takes a mutable backend, and it needs a number from the caller as
// well.
QString message_row_changes(ChatBackend& backend, int held);
// Goes the opposite way to message_event_id: from an event id to an index.
int message_index_of(const ChatBackend& backend, const QString& event_id);
QString message_row_event_id(const ChatBackend& backend, int index);

// Conversation list, selection and message search.
QString conversation_title_at(const ChatBackend& backend, int index);
QString conversation_preview_at(const ChatBackend& backend, int index);
QString conversation_id_at(const ChatBackend& backend, int index);
QString conversation_peer_id_at(const ChatBackend& backend, int index);
int conversation_unread_at(const ChatBackend& backend, int index);
QString conversation_time_at(const ChatBackend& backend, int index);
void select_conversation(ChatBackend& backend, int index);
void search_conversations(ChatBackend& backend, const QString& query);
void search_messages(ChatBackend& backend, const QString& query, bool fuzzy);
void clear_message_search(ChatBackend& backend);
void open_saved_messages(ChatBackend& backend);

// Drafts, scroll anchors, paging and read marking.
void save_message_position(ChatBackend& backend, int index, bool at_bottom, double offset);
// save_message_position takes index and offset together, but they are read back by two calls, this
// one and restore_message_index, as each returns a single value.
double restore_message_offset(const ChatBackend& backend);
QString load_conversation_draft(const ChatBackend& backend, const QString& id);
bool draft_save_failed(const ChatBackend& backend);
// The bool is the answer to this one call; draft_save_failed is a separate query that takes no
// conversation id.
bool save_conversation_draft(ChatBackend& backend, const QString& id, const QString& value);
void mark_selected_read_through(ChatBackend& backend, const QString& event_id, bool at_tail);
void load_older_messages(ChatBackend& backend);
void read_older_messages_ahead(ChatBackend& backend);
int restore_message_index(const ChatBackend& backend);

// Conversation creation and the rename of the selected conversation.
void rename_selected_conversation(ChatBackend& backend, const QString& title);
void create_direct(ChatBackend& backend, const QString& peer_device_id, const QString& title);
// All members come in one string, where create_direct takes a single peer device id.
void create_group(ChatBackend& backend, const QString& member_device_ids, const QString& title);

// Sending, replies, edits, deletions and retries.
bool send_message(ChatBackend& backend, const QString& text);
bool send_reply(ChatBackend& backend, const QString& target_event_id, const QString& text);
// True once the edit is written (saved in notes, or queued to send).
bool edit_message(ChatBackend& backend, int index, const QString& text);
bool edit_message_by_id(ChatBackend& backend, const QString& event_id, const QString& text);
// Deleting and retrying return nothing, unlike sending and editing, so the caller cannot learn the
// outcome from the call itself.
void delete_message_by_id(ChatBackend& backend, const QString& event_id);
void retry_message_by_id(ChatBackend& backend, const QString& event_id);

}  // namespace quoralin::backend
