// Message accessors: one value of one row of the loaded message window per call.
#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

#include <quoralin/store/account.hpp>
#include <quoralin/store/queues.hpp>

#include "quoralin/backend/attachment_memo.hpp"
#include "quoralin/backend/text_catalogue.hpp"
#include "messages/message_operations.hpp"
#include "quoralin/backend/message_content.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

using store::LocalMessage;

// A negative index is clamped to 0 and gives the first message, so callers that step to a
// neighbour must test the index themselves. The pointer refers into the loaded window and is not
// to be used after reload_models.
const LocalMessage* row_at(const ChatBackend& backend, int index) {
    const auto& rows = backend.state().timeline.messages;
    const auto i = static_cast<std::size_t>(std::max(index, 0));
    return i < rows.size() ? &rows[i] : nullptr;
}

// Gives nullopt when the milliseconds make no valid date, so callers can show nothing instead of a
// broken label.
std::optional<QDateTime> local_time(std::int64_t ms) {
    QDateTime at = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    if (!at.isValid()) return std::nullopt;
    return at;
}

template <typename T, typename F>
T with_row(const ChatBackend& backend, int index, T fallback, F read) {
    // T is deduced from the fallback alone, so 0.0 makes the result a double and 3 an int. read
    // runs only when the row exists and may take its reference for granted.
    const LocalMessage* row = row_at(backend, index);
    return row ? read(*row) : fallback;
}

}  // namespace

QString message_at(const ChatBackend& b, int i) {
    // The body is shown as stored, apart from the encoding repair. Markdown is not rendered here;
    // message_plain_text and message_markdown_html do that.
    return with_row(b, i, QString(), [](const LocalMessage& r) { return repair_mojibake(from_utf8(shown_text(r.body))); });
}
QString message_content_kind(const ChatBackend& b, int i) {
    return with_row(b, i, QString(), [](const LocalMessage& r) { return from_utf8(r.content_kind); });
}
QString message_event_id(const ChatBackend& b, int i) {
    return with_row(b, i, QString(), [](const LocalMessage& r) { return id_text(r.client_event_id); });
}
QString message_sender_id(const ChatBackend& b, int i) {
    return with_row(b, i, QString(), [](const LocalMessage& r) { return id_text(r.sender_device_id); });
}
double message_created_at_ms(const ChatBackend& b, int i) {
    // A double holds whole milliseconds exactly up to 2^53, so nothing is lost for real dates.
    return with_row(b, i, 0.0, [](const LocalMessage& r) { return static_cast<double>(r.created_at_ms); });
}
bool message_is_own(const ChatBackend& b, int i) { return with_row(b, i, false, [](const LocalMessage& r) { return r.own; }); }
bool message_is_pending(const ChatBackend& b, int i) { return with_row(b, i, false, [](const LocalMessage& r) { return r.pending; }); }
bool message_is_failed(const ChatBackend& b, int i) { return with_row(b, i, false, [](const LocalMessage& r) { return r.failed; }); }
bool message_is_edited(const ChatBackend& b, int i) { return with_row(b, i, false, [](const LocalMessage& r) { return r.edited; }); }
QString message_send_error(const ChatBackend& b, int i) {
    // Returns a stored error whatever the row's failed flag says; message_row_fields asks for it
    // only on failed rows.
    return with_row(b, i, QString(), [](const LocalMessage& r) { return r.last_error ? from_utf8(*r.last_error) : QString(); });
}
bool message_is_attachment(const ChatBackend& b, int i) {
    return with_row(b, i, false, [](const LocalMessage& r) { return r.content_kind == "attachment"; });
}
bool message_is_voice(const ChatBackend& b, int i) {
    return with_row(b, i, false, [](const LocalMessage& r) { return r.content_kind == "voice"; });
}
bool message_is_call_offer(const ChatBackend& b, int i) {
    return with_row(b, i, false, [](const LocalMessage& r) { return r.content_kind == "call_offer"; });
}
bool message_is_call_event(const ChatBackend& b, int i) {
    // The prefix covers "call_offer" too, so an offer answers true both here and in
    // message_is_call_offer.
    return with_row(b, i, false, [](const LocalMessage& r) { return r.content_kind.starts_with("call_"); });
}
bool message_has_reply(const ChatBackend& b, int i) {
    // Says only that the row names a target. The original need not be in the loaded window.
    return with_row(b, i, false, [](const LocalMessage& r) { return reply_target_id(r).has_value(); });
}

// A one-line quote of the replied-to message. The original is searched for in the loaded window
// only, and a general text stands in when it is not there or its body holds nothing but
// whitespace.
QString message_reply_excerpt(const ChatBackend& b, int i) {
    return with_row(b, i, QString(), [&](const LocalMessage& r) {
        const auto target = reply_target_id(r);
        if (!target) return QString();
        const auto& rows = b.state().timeline.messages;
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const LocalMessage& m) { return m.client_event_id == *target; });
        const QString fallback = QStringLiteral("Исходное сообщение");
        if (it == rows.end()) return fallback;
        // Splitting at whitespace runs and joining with single spaces puts a body of several lines
        // on one line.
        const QString joined = from_utf8(shown_text(it->body)).split(QRegularExpression(QStringLiteral("\\s+"),
                                                                            QRegularExpression::UseUnicodePropertiesOption),
                                                         Qt::SkipEmptyParts)
                                   .join(u' ');
        // Cut by Unicode code points, not by UTF-16 units, so a character stored as a surrogate
        // pair is not split. An excerpt of 121 code points loses its last one, while 120 fit
        // whole.
        const QList<uint> scalars = joined.toUcs4();
        if (scalars.isEmpty()) return fallback;
        const auto kept = std::min<qsizetype>(scalars.size(), 120);
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()), kept);
    });
}

QString message_time(const ChatBackend& b, int i) {
    return with_row(b, i, QString(), [](const LocalMessage& r) {
        const auto at = local_time(r.created_at_ms);
        return at ? at->toString(QStringLiteral("HH:mm")) : QString();
    });
}

// The day heading above a message, empty when the previous message falls on the same local day.
// Several functions below use that emptiness as their test for whether a new day starts at this
// row.
QString message_day_label(const ChatBackend& b, int index) {
    const LocalMessage* row = row_at(b, index);
    if (!row) return {};
    const auto at = local_time(row->created_at_ms);
    if (!at) return {};
    // Without this test row 0 would be compared with itself, since row_at turns -1 into 0, and the
    // first message would lose its heading.
    if (index >= 1) {
        const LocalMessage* previous = row_at(b, index - 1);
        if (previous) {
            const auto before = local_time(previous->created_at_ms);
            // If the previous row has no valid time, the days can't be compared and the heading is
            // shown.
            if (before && before->date() == at->date()) return {};
        }
    }
    const QString& language = b.state().preferences.language;
    const QDate today = QDate::currentDate();
    if (at->date() == today) return render_text(QStringLiteral("Сегодня"), language);
    // Tested before the year, so on 1 January a message from 31 December is still labelled as
    // yesterday's.
    if (at->date() == today.addDays(-1)) return render_text(QStringLiteral("Вчера"), language);
    if (at->date().year() == today.year()) return at->toString(QStringLiteral("dd.MM"));
    return at->toString(QStringLiteral("dd.MM.yyyy"));
}

// Attachment rows answer from the memo; the name and size apply to rows of any kind.
template <typename F>
auto with_attachment(const ChatBackend& b, int index, F read) {
    // The accessors below pass lambdas that return by value, so T is a plain type and the result
    // holds no reference into the memo. An empty optional means there is no such row, and each
    // accessor supplies its own default for it.
    const LocalMessage* row = row_at(b, index);
    using T = decltype(read(std::declval<const AttachmentRowDetails&>()));
    if (!row) return std::optional<T>();
    const auto& state = b.state();
    // Rows of other kinds are worked out again on each call and stay out of the memo.
    if (row->content_kind != "attachment") return std::optional<T>(read(compute_attachment_row_details(*row)));
    return std::optional<T>(read(state.media.attachment_memo.details(*row, state.timeline.message_revision)));
}

QString message_attachment_name(const ChatBackend& b, int i) {
    return with_attachment(b, i, [](const AttachmentRowDetails& d) { return d.name; }).value_or(QString());
}

QString message_attachment_size(const ChatBackend& b, int i) {
    return with_attachment(b, i, [](const AttachmentRowDetails& d) { return d.size; }).value_or(QString());
}

QString message_attachment_mime(const ChatBackend& b, int i) {
    return with_attachment(b, i, [](const AttachmentRowDetails& d) { return d.mime; }).value_or(QString());
}

QString message_attachment_media_kind(const ChatBackend& b, int i) {
    return with_attachment(b, i, [](const AttachmentRowDetails& d) { return d.media_kind; }).value_or(QString());
}

QString message_attachment_thumbnail_data_url(const ChatBackend& b, int i) {
    return with_attachment(b, i, [](const AttachmentRowDetails& d) { return d.thumbnail_data_url; }).value_or(QString());
}

double message_attachment_ratio(const ChatBackend& b, int i) {
    // The default of 1.6 covers only a missing row; an existing row answers with the ratio from
    // its details.
    return with_attachment(b, i, [](const AttachmentRowDetails& d) { return d.ratio; }).value_or(1.6);
}

int message_voice_peak(const ChatBackend& b, int index, int bar) {
    // Clamped the same way as in row_at, so voice_peak receives the position of the very row it is
    // given.
    const auto row_index = static_cast<std::size_t>(std::max(index, 0));
    return with_row(b, index, 3, [&](const LocalMessage& r) { return voice_peak(r, row_index, bar); });
}

QString message_transcript(const ChatBackend& b, int i) {
    return with_row(b, i, QString(), [&](const LocalMessage& r) {
        // Read from the store on each call. No store, a failed read and a missing transcript all
        // give the same empty text.
        const auto& db = b.state().store;
        if (!db) return QString();
        auto text = store::load_voice_transcript(*db, r.client_event_id);
        return text && *text ? from_utf8(**text) : QString();
    });
}

// Brings the message that a row replies to into the window and sets it as the place to restore.
// Returns true only if the original is among the loaded rows after the reload.
bool load_reply_target(ChatBackend& backend, int index) {
    const LocalMessage* row = row_at(backend, index);
    if (!row) return false;
    // Taken out before the reload, because the row pointer may not survive it.
    const auto target = reply_target_id(*row);
    if (!target) return false;
    auto& state = backend.state_mut();
    // The window is widened to its maximum and the search dropped, so that neither a short window
    // nor a filter hides the original. Both changes remain in place when the original is not
    // found.
    state.timeline.message_limit = kMaxMessageWindow;
    state.timeline.message_query.clear();
    backend.setMessage_search_active(false);
    reload_models(backend);
    // Read again after the reload, since only the new rows can tell whether the original is there.
    const auto& rows = backend.state().timeline.messages;
    if (std::none_of(rows.begin(), rows.end(), [&](const LocalMessage& m) { return m.client_event_id == *target; })) {
        backend.report_failure(QStringLiteral("Оригинал отсутствует в загруженной локальной истории"));
        return false;
    }
    // Set only once the original is known to be loaded, so a failed lookup leaves the earlier
    // restore position untouched.
    state.timeline.restore_event_id = *target;
    state.timeline.restore_offset = 0.0;
    return true;
}

namespace {

// The record the row's grouping compares, of message `at`; null outside the window.
QVariant grouping_record(const ChatBackend& b, int at) {
    // The sign is tested too because row_at would answer -1 with the first row. message_row_fields
    // asks for i - 1 and i + 1, so the first and last rows get null for the neighbour they lack.
    if (!row_at(b, at) || at < 0) return QVariant::fromValue(nullptr);
    return QVariantMap{{QStringLiteral("senderId"), message_sender_id(b, at)},
                       {QStringLiteral("own"), message_is_own(b, at)},
                       {QStringLiteral("createdAtMs"), message_created_at_ms(b, at)},
                       {QStringLiteral("kind"), message_content_kind(b, at)},
                       {QStringLiteral("deleted"), false},
                       {QStringLiteral("boundaryBefore"), !message_day_label(b, at).isEmpty()},
                       {QStringLiteral("boundaryAfter"), false}};
}

// Who wrote an incoming group message, on the first of a run of one sender's messages (a new
// day starts a new run); empty otherwise.
QString sender_label(const ChatBackend& b, int at) {
    const auto& state = b.state();
    const LocalMessage* row = row_at(b, at);
    if (!row || row->own || state.conversations.selected_kind != u"group") return {};
    // at > 0 is tested for the same reason: row_at(-1) would give the row itself as its own
    // predecessor.
    const LocalMessage* before = at > 0 ? row_at(b, at - 1) : nullptr;
    // With senders A, A, B, A on one day the label appears on the first, third and fourth rows. An
    // own message in between also ends a run, so the next incoming one is labelled again.
    if (before && !before->own && before->sender_device_id == row->sender_device_id && message_day_label(b, at).isEmpty())
        return {};
    const auto named = state.timeline.sender_names.find(row->sender_device_id);
    if (named != state.timeline.sender_names.end()) return named->second;
    // A sender without a known name is shown by the first eight characters of the device id.
    return QString::fromStdString(row->sender_device_id.to_string().substr(0, 8));
}

}  // namespace

// Each value is the accessor's own answer, asked only where the row reads it.
QVariantMap message_row_fields(const ChatBackend& b, int i) {
    // A negative index gets an empty map here instead of the first row's fields.
    if (i < 0 || !row_at(b, i)) return {};
    const bool voice = message_is_voice(b, i);
    const bool attachment = message_is_attachment(b, i);
    const bool call_event = message_is_call_event(b, i);
    // Kept because it decides two entries: the flag itself and whether the stored error is read,
    // so that an old error on a row no longer failed is not shown.
    const bool failed = message_is_failed(b, i);
    QVariantMap out{{QStringLiteral("own"), message_is_own(b, i)},
                    {QStringLiteral("pending"), message_is_pending(b, i)},
                    {QStringLiteral("failed"), failed},
                    {QStringLiteral("sendError"), failed ? message_send_error(b, i) : QString()},
                    {QStringLiteral("voice"), voice},
                    {QStringLiteral("attachment"), attachment},
                    {QStringLiteral("callOffer"), message_is_call_offer(b, i)},
                    {QStringLiteral("callEvent"), call_event},
                    {QStringLiteral("contentKind"), message_content_kind(b, i)},
                    {QStringLiteral("hasReply"), message_has_reply(b, i)},
                    {QStringLiteral("dayLabel"), message_day_label(b, i)},
                    {QStringLiteral("sentTime"), message_time(b, i)},
                    {QStringLiteral("edited"), message_is_edited(b, i)},
                    {QStringLiteral("plainText"), message_plain_text(b, i)},
                    {QStringLiteral("senderName"), sender_label(b, i)},
                    {QStringLiteral("previous"), grouping_record(b, i - 1)},
                    {QStringLiteral("current"), grouping_record(b, i)},
                    {QStringLiteral("next"), grouping_record(b, i + 1)}};
    if (voice) out.insert(QStringLiteral("text"), message_at(b, i));
    if (attachment) {
        // A preview shows with its ratio, any other attachment as a file with its name and size.
        const QString media_kind = message_attachment_media_kind(b, i);
        // Both values are needed for a preview: a row with a media kind but no thumbnail falls to
        // the else branch and is described as a file.
        const QString thumbnail = message_attachment_thumbnail_data_url(b, i);
        out.insert(QStringLiteral("mediaKind"), media_kind);
        out.insert(QStringLiteral("thumbnail"), thumbnail);
        if (!media_kind.isEmpty() && !thumbnail.isEmpty()) {
            out.insert(QStringLiteral("attachmentRatio"), message_attachment_ratio(b, i));
        } else {
            out.insert(QStringLiteral("attachmentName"), message_attachment_name(b, i));
            out.insert(QStringLiteral("attachmentSize"), message_attachment_size(b, i));
        }
    }
    // Call events include offers, so no call row gets html. Voice rows carry "text" and
    // attachments their own keys instead, which saves asking for a rendering they do not use.
    if (!voice && !attachment && !call_event) out.insert(QStringLiteral("html"), message_markdown_html(b, i));
    return out;
}

}  // namespace quoralin::backend
