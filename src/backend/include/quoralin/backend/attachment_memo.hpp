#pragma once
// The attachment accessors' answers for one row, worked out once per row body. A screen of
// media rows asks for each of them on every binding, and each answer would otherwise parse the
// whole body with its thumbnail, or for a queued row without a preview decode the staged file.
// GUI thread only.
#include <QString>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include <quoralin/store/client_store.hpp>
#include <quoralin/store/messages.hpp>
#include <quoralin/store/types.hpp>

namespace quoralin::backend {

struct AttachmentRowDetails {
    QString name;
    QString size;
    QString mime;
    QString media_kind;
    QString thumbnail_data_url;  // the preview made from the staged file for a queued row without one
    double ratio = 1.6;
};

// What the accessors answer for an attachment row, computed afresh.
AttachmentRowDetails compute_attachment_row_details(const client_core::store::LocalMessage& row,
                                                    const std::optional<client_core::store::ClientStore>& store);

class AttachmentMemo {
public:
    // `revision` is the message list's; within one revision an entry is taken as it stands,
    // after a reload it is checked against the row's body once.
    const AttachmentRowDetails& details(const client_core::store::LocalMessage& row,
                                        const std::optional<client_core::store::ClientStore>& store, int revision);
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

    static constexpr std::size_t kCapacity = 128;  // two screens of rows

private:
    struct Entry {
        std::size_t body_hash = 0;
        std::size_t body_size = 0;
        bool pending = false;
        int checked_revision = 0;
        std::uint64_t last_used = 0;
        AttachmentRowDetails details;
    };
    std::unordered_map<client_core::store::Uuid, Entry, client_core::store::UuidHash> entries_;
    std::uint64_t tick_ = 0;
};

}  // namespace quoralin::backend
