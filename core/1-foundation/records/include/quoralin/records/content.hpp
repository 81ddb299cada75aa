#pragma once
// Decrypted message contents that describe uploaded media.
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

struct AttachmentThumbnail {
    std::string mime;
    std::string data;  // unpadded standard base64
    bool operator==(const AttachmentThumbnail&) const = default;
};

struct AttachmentChunkContent {
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    Uuid blob_id;
    std::uint64_t plaintext_size = 0;
    std::uint64_t ciphertext_size = 0;
    std::string ciphertext_sha256;  // lower-case hex
    std::string key;                // unpadded standard base64
    std::string nonce;
    bool operator==(const AttachmentChunkContent&) const = default;
};

// Content of kind "attachment". Written without "thumbnail" when there is none and without
// "chunks" when the list is empty. Also read from a parsed value (from_value).
struct AttachmentContent {
    std::uint8_t version = 1;
    Uuid blob_id;  // nil for a chunked file
    Uuid conversation_id;
    Uuid client_event_id;
    std::string file_name;
    std::string mime;
    std::uint64_t plaintext_size = 0;
    std::uint64_t ciphertext_size = 0;
    std::string ciphertext_sha256;
    std::string key;
    std::string nonce;
    std::optional<AttachmentThumbnail> thumbnail;  // absent or null: none
    std::vector<AttachmentChunkContent> chunks;     // absent: empty; null refused
    bool operator==(const AttachmentContent&) const = default;
};

// Content of kind "voice".
struct VoiceNoteContent {
    std::uint8_t version = 1;
    Uuid blob_id;
    Uuid conversation_id;
    Uuid client_event_id;
    std::string mime;
    std::uint32_t duration_ms = 0;
    Bytes waveform;  // array of byte values; absent: empty; null refused
    std::uint64_t plaintext_size = 0;
    std::uint64_t ciphertext_size = 0;
    std::string ciphertext_sha256;
    std::string key;
    std::string nonce;
    bool operator==(const VoiceNoteContent&) const = default;
};

// The two thumbnail keys of a stored preview body of a pending upload; other keys skipped.
struct PendingAttachmentPreview {
    std::optional<std::string> thumbnail_mime;
    std::optional<std::string> thumbnail_data;
    bool operator==(const PendingAttachmentPreview&) const = default;
};

// The content readers of attachment and voice-note messages: the records reader's rules (object
// or array form, unknown keys skipped, duplicates and missing fields refused).
inline Result<records::AttachmentContent> read_attachment_content(std::string_view json) {
    return records::parse<records::AttachmentContent>(json);
}
inline Result<records::VoiceNoteContent> read_voice_note_content(std::string_view json) {
    return records::parse<records::VoiceNoteContent>(json);
}
inline Result<records::AttachmentThumbnail> read_attachment_thumbnail(std::string_view json) {
    return records::parse<records::AttachmentThumbnail>(json);
}
inline Result<records::AttachmentChunkContent> read_attachment_chunk(std::string_view json) {
    return records::parse<records::AttachmentChunkContent>(json);
}

}  // namespace quoralin::records

namespace quoralin::client_core {

using records::read_attachment_chunk;
using records::read_attachment_content;
using records::read_attachment_thumbnail;
using records::read_voice_note_content;

}  // namespace quoralin::client_core
