#pragma once
// The attachment accessors' answers for one row, worked out once per row body. A screen of
// media rows asks for each of them on every binding, and each answer would otherwise parse the
// whole body with its thumbnail, or for a queued row without a preview decode the staged file.
// GUI thread only.
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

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
    std::optional<std::string> staged_file;  // the queued row's staged copy, when the preview is to come from it
};

// Previews made from staged files, each decoded once while the file keeps its size and
// modification time; a file that gives no preview is remembered too, so it is not read again.
// The least recently used entry goes past the capacity.
class StagedPreviews {
public:
    // The preview's data URL, or empty when the file gives none (or is gone).
    QString data_url(const std::filesystem::path& staged, const std::string& mime);
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

    static constexpr std::size_t kCapacity = 128;

private:
    struct Entry {
        std::uintmax_t file_size = 0;
        std::filesystem::file_time_type modified;
        std::string mime;
        std::uint64_t last_used = 0;
        QString data_url;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t tick_ = 0;
};

// What the accessors answer for an attachment row; a queued row's preview from its staged file
// comes from `previews`, and without them the row has none.
AttachmentRowDetails compute_attachment_row_details(const client_core::store::LocalMessage& row,
                                                    StagedPreviews* previews = nullptr);

class AttachmentMemo {
public:
    // `revision` is the message list's; within one revision an entry is taken as it stands,
    // after a reload it is checked against the row's body once, and a preview made from the
    // staged file against that file.
    const AttachmentRowDetails& details(const client_core::store::LocalMessage& row, int revision);
    std::size_t size() const { return entries_.size(); }
    std::size_t staged_previews() const { return previews_.size(); }
    void clear() {
        entries_.clear();
        previews_.clear();
    }

    static constexpr std::size_t kCapacity = 128;  // two screens of rows

private:
    struct Entry {
        std::size_t body_hash = 0;
        std::size_t body_size = 0;
        bool pending = false;
        std::optional<std::string> staged_path;
        int checked_revision = 0;
        std::uint64_t last_used = 0;
        AttachmentRowDetails details;
    };
    std::unordered_map<client_core::store::Uuid, Entry, client_core::store::UuidHash> entries_;
    StagedPreviews previews_;
    std::uint64_t tick_ = 0;
};

}  // namespace quoralin::backend
