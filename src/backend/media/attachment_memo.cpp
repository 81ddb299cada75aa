/*
 * Works out how an attachment row is shown (name, size, type, preview) and remembers it, so an
 * unchanged message costs little when asked about again. Two caches are stacked: one keeps
 * finished details per event id and checks them against the row, the other keeps previews made
 * from staged files and checks them against the file's size, time and type. A miss in the first
 * computes the details anew and may ask the second for a preview. Each cache counts its calls in a
 * tick, which decides what is dropped when it is full. Nothing here locks, so callers must not use
 * one memo from two threads at once.
 */
#include "quoralin/backend/attachment_memo.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include <quoralin/attachment_details/attachment_details.hpp>

#include "quoralin/backend/attachment_thumbnail.hpp"
#include "quoralin/backend/message_content.hpp"
#include "quoralin/backend/store_text.hpp"

namespace quoralin::backend {
namespace {

using client_core::store::LocalMessage;

std::size_t hash_body(const LocalMessage& row) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(row.raw_body.data()), row.raw_body.size()));
}

QString data_url_of(const std::optional<PreparedThumbnail>& preview) {
    return preview ? from_utf8("data:" + preview->mime + ";base64," + preview->data) : QString();
}

// Makes room for one more entry by dropping the least recently used.
template <typename Map>
void make_room(Map& entries, std::size_t capacity) {
    // The capacity must be above zero: with 0 an empty map would get past this test and erase its
    // end iterator.
    if (entries.size() < capacity) return;
    entries.erase(std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.last_used < b.second.last_used;
    }));
}

}  // namespace

QString StagedPreviews::data_url(const std::filesystem::path& staged, const std::string& mime) {
    ++tick_;
    const std::string key = staged.string();
    std::error_code size_error, time_error;
    // Size and time are read before the preview is made, so a file that changes during decoding no
    // longer matches its entry on the next call and is decoded again.
    const auto file_size = std::filesystem::file_size(staged, size_error);
    const auto modified = std::filesystem::last_write_time(staged, time_error);
    auto it = entries_.find(key);
    if (size_error || time_error) {
        // Gone or unreadable: nothing is kept for it, and whatever was made before is stale.
        if (it != entries_.end()) entries_.erase(it);
        return {};
    }
    if (it != entries_.end()) {
        Entry& e = it->second;
        // An empty URL is a hit too: a file that gives no preview is not decoded again until its
        // size, time or type changes.
        if (e.file_size == file_size && e.modified == modified && e.mime == mime) {
            e.last_used = tick_;
            return e.data_url;
        }
        entries_.erase(it);
    }
    make_room(entries_, kCapacity);
    const QString url = data_url_of(make_attachment_thumbnail(key, mime));
    entries_.insert_or_assign(key, Entry{file_size, modified, mime, tick_, url});
    return url;
}

AttachmentRowDetails compute_attachment_row_details(const LocalMessage& row, StagedPreviews* previews) {
    AttachmentRowDetails d;
    const attachment_details::AttachmentSummary summary = attachment_details::summarize_attachment(row);
    d.name = from_utf8(summary.name);
    if (summary.size) d.size = from_utf8(attachment_details::format_attachment_size(*summary.size));
    d.ratio = summary.ratio;
    const auto& info = summary.info;
    if (!info) return d;
    d.mime = from_utf8(info->mime);
    d.media_kind = from_utf8(info->media_kind);
    // A preview carried in the message body wins. With null `previews`, a row without one simply
    // gets none.
    if (info->thumbnail_data_url) {
        d.thumbnail_data_url = from_utf8(*info->thumbnail_data_url);
    } else if (previews && row.staged_path) {
        // A queued row whose body has no preview: make one from its staged copy.
        d.staged_file = *row.staged_path;
        d.thumbnail_data_url = previews->data_url(*row.staged_path, info->mime);
    }
    return d;
}

// The returned reference points into the cache, and a later call may evict or replace that entry,
// so copy what must last longer.
const AttachmentRowDetails& AttachmentMemo::details(const LocalMessage& row, int revision) {
    ++tick_;
    auto it = entries_.find(row.client_event_id);
    if (it != entries_.end()) {
        Entry& e = it->second;
        const bool same_shape =
            e.body_size == row.raw_body.size() && e.pending == row.pending && e.staged_path == row.staged_path;
        const bool same_revision = e.checked_revision == revision;
        // The body is hashed only when the revision moved. An entry checked at revision 7 and
        // asked for at 7 compares just size, pending mark and staged path; at 8 it hashes the body
        // once, then stores 8.
        if (same_shape && (same_revision || e.body_hash == hash_body(row))) {
            // A queued row keeps its staged path; the file under it may change or go.
            if (!same_revision && e.details.staged_file)
                e.details.thumbnail_data_url = previews_.data_url(*e.details.staged_file, e.details.mime.toStdString());
            e.checked_revision = revision;
            e.last_used = tick_;
            return e.details;
        }
        entries_.erase(it);
    }
    make_room(entries_, kCapacity);
    Entry e{hash_body(row), row.raw_body.size(), row.pending, row.staged_path, revision, tick_,
            compute_attachment_row_details(row, &previews_)};
    return entries_.insert_or_assign(row.client_event_id, std::move(e)).first->second.details;
}

}  // namespace quoralin::backend
