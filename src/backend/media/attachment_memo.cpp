#include "quoralin/backend/attachment_memo.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include <quoralin/attachment_details/attachment_details.hpp>
#include <quoralin/store/queues.hpp>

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

}  // namespace

AttachmentRowDetails compute_attachment_row_details(const LocalMessage& row,
                                                    const std::optional<client_core::store::ClientStore>& store) {
    AttachmentRowDetails d;
    const AttachmentSummary summary = summarize_attachment(row);
    d.name = from_utf8(summary.name);
    if (summary.size) d.size = from_utf8(format_attachment_size(*summary.size));
    d.ratio = summary.ratio;
    const auto& info = summary.info;
    if (!info) return d;
    d.mime = from_utf8(info->mime);
    d.media_kind = from_utf8(info->media_kind);
    if (info->thumbnail_data_url) {
        d.thumbnail_data_url = from_utf8(*info->thumbnail_data_url);
    } else if (store) {
        // A queued row whose body has no preview: make one from its staged copy.
        auto staged = client_core::store::pending_upload_staged_path(*store, row.client_event_id);
        if (staged && *staged) {
            if (const auto preview = make_attachment_thumbnail(**staged, info->mime))
                d.thumbnail_data_url = from_utf8("data:" + preview->mime + ";base64," + preview->data);
        }
    }
    return d;
}

const AttachmentRowDetails& AttachmentMemo::details(const LocalMessage& row,
                                                    const std::optional<client_core::store::ClientStore>& store,
                                                    int revision) {
    ++tick_;
    auto it = entries_.find(row.client_event_id);
    if (it != entries_.end()) {
        Entry& e = it->second;
        const bool same_shape = e.body_size == row.raw_body.size() && e.pending == row.pending;
        if (same_shape && (e.checked_revision == revision || e.body_hash == hash_body(row))) {
            e.checked_revision = revision;
            e.last_used = tick_;
            return e.details;
        }
        entries_.erase(it);
    }
    if (entries_.size() >= kCapacity) {
        entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        }));
    }
    Entry e{hash_body(row), row.raw_body.size(), row.pending, revision, tick_, compute_attachment_row_details(row, store)};
    return entries_.insert_or_assign(row.client_event_id, std::move(e)).first->second.details;
}

}  // namespace quoralin::backend
