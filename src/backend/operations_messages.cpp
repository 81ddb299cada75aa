// Message accessors. The message window is empty until the store is wired in, so every index
// is out of range and each accessor answers its out-of-range value.
#include "backend/backend_operations.hpp"

namespace quoralin::backend {

QString message_at(const ChatBackend&, int) { return {}; }
QString message_markdown_html(const ChatBackend&, int) { return {}; }
QString message_plain_text(const ChatBackend&, int) { return {}; }
QString message_markdown_source(const ChatBackend&, int) { return {}; }
// Fails closed until the link test exists: a link that is not known to be safe is not opened.
bool is_safe_external_link(const ChatBackend&, const QString&) { return false; }
bool message_is_own(const ChatBackend&, int) { return false; }
bool message_is_pending(const ChatBackend&, int) { return false; }
bool message_is_failed(const ChatBackend&, int) { return false; }
QString message_send_error(const ChatBackend&, int) { return {}; }
bool message_is_voice(const ChatBackend&, int) { return false; }
bool message_is_attachment(const ChatBackend&, int) { return false; }
bool message_has_reply(const ChatBackend&, int) { return false; }
QString message_reply_excerpt(const ChatBackend&, int) { return {}; }
bool load_reply_target(ChatBackend&, int) { return false; }
QString message_attachment_name(const ChatBackend&, int) { return {}; }
QString message_attachment_size(const ChatBackend&, int) { return {}; }
QString message_attachment_mime(const ChatBackend&, int) { return {}; }
QString message_attachment_media_kind(const ChatBackend&, int) { return {}; }
QString message_attachment_thumbnail_data_url(const ChatBackend&, int) { return {}; }
bool message_is_call_offer(const ChatBackend&, int) { return false; }
bool message_is_call_event(const ChatBackend&, int) { return false; }
double message_attachment_ratio(const ChatBackend&, int) { return 1.6; }
int message_voice_peak(const ChatBackend&, int, int) { return 3; }
QString message_event_id(const ChatBackend&, int) { return {}; }
QString message_transcript(const ChatBackend&, int) { return {}; }
QString message_time(const ChatBackend&, int) { return {}; }
QString message_day_label(const ChatBackend&, int) { return {}; }
bool message_is_edited(const ChatBackend&, int) { return false; }
QString message_sender_id(const ChatBackend&, int) { return {}; }
double message_created_at_ms(const ChatBackend&, int) { return 0.0; }
QString message_content_kind(const ChatBackend&, int) { return {}; }
QString message_row_keys(const ChatBackend&) { return QStringLiteral("[]"); }

}  // namespace quoralin::backend
