/*
 * Gives the UI its per-message reads, mostly by row index, by forwarding each call through
 * bridge_call to a function of the same name in quoralin::backend. The wrappers hold no row
 * between calls, so each call resolves its index afresh. Most are const and hand over a const
 * backend; load_reply_target and message_row_changes are not, and hand over one that can be
 * changed.
 */
#include "messages/message_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

// Dropping the namespace from the inner call would make it look up this member instead, and the
// extra *this argument would not compile.
QString ChatBackend::message_at(int index) const {
    return bridge_call("ChatBackend::message_at", [&] { return quoralin::backend::message_at(*this, index); });
}

// The HTML, plain text and Markdown source of a message come from three separate functions;
// nothing is converted from one form to another here.
QString ChatBackend::message_markdown_html(int index) const {
    return bridge_call("ChatBackend::message_markdown_html", [&] { return quoralin::backend::message_markdown_html(*this, index); });
}

QString ChatBackend::message_plain_text(int index) const {
    return bridge_call("ChatBackend::message_plain_text", [&] { return quoralin::backend::message_plain_text(*this, index); });
}

QString ChatBackend::message_markdown_source(int index) const {
    return bridge_call("ChatBackend::message_markdown_source", [&] { return quoralin::backend::message_markdown_source(*this, index); });
}

// Works on the link text itself, with no row involved, so the answer does not depend on which
// message the link came from.
bool ChatBackend::is_safe_external_link(const QString& link) const {
    return bridge_call("ChatBackend::is_safe_external_link", [&] { return quoralin::backend::is_safe_external_link(*this, link); });
}

// The lambda declares no return type, so it returns by value: even if the called function gave a
// reference, a copy would come back.
bool ChatBackend::message_is_own(int index) const {
    return bridge_call("ChatBackend::message_is_own", [&] { return quoralin::backend::message_is_own(*this, index); });
}

bool ChatBackend::message_is_pending(int index) const {
    return bridge_call("ChatBackend::message_is_pending", [&] { return quoralin::backend::message_is_pending(*this, index); });
}

bool ChatBackend::message_is_failed(int index) const {
    return bridge_call("ChatBackend::message_is_failed", [&] { return quoralin::backend::message_is_failed(*this, index); });
}

// Separate from message_is_failed: nothing here checks that the message failed before asking for
// its error text.
QString ChatBackend::message_send_error(int index) const {
    return bridge_call("ChatBackend::message_send_error", [&] { return quoralin::backend::message_send_error(*this, index); });
}

bool ChatBackend::message_is_voice(int index) const {
    return bridge_call("ChatBackend::message_is_voice", [&] { return quoralin::backend::message_is_voice(*this, index); });
}

bool ChatBackend::message_is_attachment(int index) const {
    return bridge_call("ChatBackend::message_is_attachment", [&] { return quoralin::backend::message_is_attachment(*this, index); });
}

bool ChatBackend::message_has_reply(int index) const {
    return bridge_call("ChatBackend::message_has_reply", [&] { return quoralin::backend::message_has_reply(*this, index); });
}

QString ChatBackend::message_reply_excerpt(int index) const {
    return bridge_call("ChatBackend::message_reply_excerpt", [&] { return quoralin::backend::message_reply_excerpt(*this, index); });
}

// Not const, unlike the getters around it, so the called function may change the backend. Making
// it const would pass a const backend instead.
bool ChatBackend::load_reply_target(int index) {
    return bridge_call("ChatBackend::load_reply_target", [&] { return quoralin::backend::load_reply_target(*this, index); });
}

QString ChatBackend::message_attachment_name(int index) const {
    return bridge_call("ChatBackend::message_attachment_name", [&] { return quoralin::backend::message_attachment_name(*this, index); });
}

QString ChatBackend::message_attachment_size(int index) const {
    return bridge_call("ChatBackend::message_attachment_size", [&] { return quoralin::backend::message_attachment_size(*this, index); });
}

QString ChatBackend::message_attachment_mime(int index) const {
    return bridge_call("ChatBackend::message_attachment_mime", [&] { return quoralin::backend::message_attachment_mime(*this, index); });
}

QString ChatBackend::message_attachment_media_kind(int index) const {
    return bridge_call("ChatBackend::message_attachment_media_kind", [&] { return quoralin::backend::message_attachment_media_kind(*this, index); });
}

// The whole data URL is returned as a string on each call, and nothing is kept here between calls.
QString ChatBackend::message_attachment_thumbnail_data_url(int index) const {
    return bridge_call("ChatBackend::message_attachment_thumbnail_data_url", [&] { return quoralin::backend::message_attachment_thumbnail_data_url(*this, index); });
}

bool ChatBackend::message_is_call_offer(int index) const {
    return bridge_call("ChatBackend::message_is_call_offer", [&] { return quoralin::backend::message_is_call_offer(*this, index); });
}

bool ChatBackend::message_is_call_event(int index) const {
    return bridge_call("ChatBackend::message_is_call_event", [&] { return quoralin::backend::message_is_call_event(*this, index); });
}

double ChatBackend::message_attachment_ratio(int index) const {
    return bridge_call("ChatBackend::message_attachment_ratio", [&] { return quoralin::backend::message_attachment_ratio(*this, index); });
}

// `index` picks the row and `bar` the place within it. Both are ints, so swapping them would still
// compile; keep the order the same in the call.
int ChatBackend::message_voice_peak(int index, int bar) const {
    return bridge_call("ChatBackend::message_voice_peak", [&] { return quoralin::backend::message_voice_peak(*this, index, bar); });
}

// An index may name another row once the list changes. A caller that needs to find a message again
// can keep its id and ask message_index_of for the present row.
QString ChatBackend::message_event_id(int index) const {
    return bridge_call("ChatBackend::message_event_id", [&] { return quoralin::backend::message_event_id(*this, index); });
}

QString ChatBackend::message_transcript(int index) const {
    return bridge_call("ChatBackend::message_transcript", [&] { return quoralin::backend::message_transcript(*this, index); });
}

QString ChatBackend::message_time(int index) const {
    return bridge_call("ChatBackend::message_time", [&] { return quoralin::backend::message_time(*this, index); });
}

QString ChatBackend::message_day_label(int index) const {
    return bridge_call("ChatBackend::message_day_label", [&] { return quoralin::backend::message_day_label(*this, index); });
}

bool ChatBackend::message_is_edited(int index) const {
    return bridge_call("ChatBackend::message_is_edited", [&] { return quoralin::backend::message_is_edited(*this, index); });
}

QString ChatBackend::message_sender_id(int index) const {
    return bridge_call("ChatBackend::message_sender_id", [&] { return quoralin::backend::message_sender_id(*this, index); });
}

// A double holds whole numbers exactly up to 9007199254740992. A 32-bit int stops at 2147483647,
// which a count of milliseconds passes in under 25 days.
double ChatBackend::message_created_at_ms(int index) const {
    return bridge_call("ChatBackend::message_created_at_ms", [&] { return quoralin::backend::message_created_at_ms(*this, index); });
}

QString ChatBackend::message_content_kind(int index) const {
    return bridge_call("ChatBackend::message_content_kind", [&] { return quoralin::backend::message_content_kind(*this, index); });
}

// Returns a map, so a caller can get several values of a row in one guarded call instead of one
// call for each.
QVariantMap ChatBackend::message_row_fields(int index) const {
    return bridge_call("ChatBackend::message_row_fields", [&] { return quoralin::backend::message_row_fields(*this, index); });
}

// Takes a number from the caller rather than a row index, and is not const, so the called function
// may update the backend while it works out the answer.
QString ChatBackend::message_row_changes(int held) {
    return bridge_call("ChatBackend::message_row_changes", [&] { return quoralin::backend::message_row_changes(*this, held); });
}

// Goes the other way from the getters: an id in, an int out. What comes back for an unknown id is
// decided by the called function.
int ChatBackend::message_index_of(const QString& event_id) const {
    return bridge_call("ChatBackend::message_index_of", [&] { return quoralin::backend::message_index_of(*this, event_id); });
}

// Calls a different function from message_event_id, so the two should not be merged without
// comparing what each returns.
QString ChatBackend::message_row_event_id(int index) const {
    return bridge_call("ChatBackend::message_row_event_id", [&] { return quoralin::backend::message_row_event_id(*this, index); });
}

// Takes no index, so the answer concerns the backend as a whole rather than one row.
QString ChatBackend::message_row_keys() const {
    return bridge_call("ChatBackend::message_row_keys", [&] { return quoralin::backend::message_row_keys(*this); });
}
