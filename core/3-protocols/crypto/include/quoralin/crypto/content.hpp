#pragma once
// Content encryption of files and voice notes: XChaCha20-Poly1305 under a fresh key and nonce per
// blob, bound through the associated data to the conversation, the message and the file's
// description. The keys travel only inside the end-to-end encrypted record. Pure computations
// apart from drawing random bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/records/content.hpp>
#include <quoralin/records/uuid.hpp>

#include "quoralin/crypto/secure.hpp"
#include "quoralin/common/result.hpp"

namespace quoralin::crypto {

using records::AttachmentChunkContent;
using records::AttachmentContent;
using records::AttachmentThumbnail;
using records::Uuid;
using records::VoiceNoteContent;

inline constexpr std::uint64_t kMaxWholeAttachmentBytes = 25165824;    // 24 MiB
inline constexpr std::uint64_t kMaxChunkedAttachmentBytes = 536870912;  // 512 MiB
inline constexpr std::uint64_t kAttachmentChunkBytes = 8388608;         // 8 MiB
inline constexpr std::size_t kMaxThumbnailBytes = 98304;                // 96 KiB
inline constexpr std::size_t kContentTagBytes = 16;
inline constexpr std::string_view kVoiceNoteMime = "audio/wav;codec=pcm_s16le";
inline constexpr std::size_t kWaveformBuckets = 48;

using ContentKey = std::array<std::uint8_t, 32>;
using ContentNonce = std::array<std::uint8_t, 24>;

struct EncryptedAttachment {
    Bytes ciphertext;  // with the tag; empty when sealed in place
    std::uint64_t ciphertext_size = 0;
    std::string file_name;
    std::string mime;
    std::string ciphertext_sha256;
    Uuid conversation_id;
    Uuid client_event_id;
    std::uint64_t plaintext_size = 0;
    ContentKey key{};
    ContentNonce nonce{};
};

struct EncryptedAttachmentChunk {
    Bytes ciphertext;  // empty when sealed in place
    std::uint64_t ciphertext_size = 0;
    std::string ciphertext_sha256;
    std::uint64_t plaintext_size = 0;
    ContentKey key{};
    ContentNonce nonce{};
    std::uint32_t index = 0;
    std::uint32_t count = 0;
};

struct EncryptedVoiceNote {
    Bytes ciphertext;
    Bytes waveform;  // 48 values of 2..=31, or empty
    std::string ciphertext_sha256;
    Uuid conversation_id;
    Uuid client_event_id;
    std::uint64_t plaintext_size = 0;
    ContentKey key{};
    ContentNonce nonce{};
    std::uint32_t duration_ms = 0;
};

// ---- shared ----

// Trimmed of Unicode white space; 1..=255 bytes, not "." or "..", no '/', '\' or control
// character ("invalid attachment file name").
Result<std::string> normalize_attachment_file_name(std::string_view name);
// Trimmed and ASCII-lowered; 1..=127 bytes with a '/', no blank, control or white space
// ("invalid attachment MIME type").
Result<std::string> normalize_attachment_mime(std::string_view mime);

Result<Bytes> attachment_aad(const Uuid& conversation_id, const Uuid& client_event_id, std::string_view file_name,
                             std::string_view mime, std::uint64_t plaintext_size);
Result<Bytes> attachment_chunk_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                                   std::string_view file_name, std::string_view mime, std::uint64_t file_size,
                                   std::uint64_t chunk_size, std::uint32_t index, std::uint32_t count);

// ---- attachments ----

Result<EncryptedAttachment> encrypt_attachment(std::span<const std::uint8_t> plaintext, const Uuid& conversation_id,
                                               const Uuid& client_event_id, std::string_view file_name,
                                               std::string_view mime);
// The same with a key and nonce chosen earlier (see encrypt_attachment_chunk_with).
Result<EncryptedAttachment> encrypt_attachment_with(std::span<const std::uint8_t> plaintext,
                                                    const Uuid& conversation_id, const Uuid& client_event_id,
                                                    std::string_view file_name, std::string_view mime,
                                                    const ContentKey& key, const ContentNonce& nonce);
// A fresh content key and nonce, for the sealing in place below.
void draw_content_key(ContentKey& key, ContentNonce& nonce);

// Sealing in place, so a file of megabytes is in memory once: `buffer` holds the plaintext and
// then kContentTagBytes bytes of room, and afterwards the ciphertext with its tag (wiped when the
// sealing fails). The result describes that ciphertext and holds no copy of it. The checks and
// the bytes are those of encrypt_attachment_with and encrypt_attachment_chunk_with.
Result<EncryptedAttachment> encrypt_attachment_in_place(std::span<std::uint8_t> buffer, const Uuid& conversation_id,
                                                        const Uuid& client_event_id, std::string_view file_name,
                                                        std::string_view mime, const ContentKey& key,
                                                        const ContentNonce& nonce);
Result<EncryptedAttachmentChunk> encrypt_attachment_chunk_in_place(std::span<std::uint8_t> buffer,
                                                                   const Uuid& conversation_id,
                                                                   const Uuid& client_event_id,
                                                                   std::string_view file_name, std::string_view mime,
                                                                   std::uint64_t file_size, std::uint32_t index,
                                                                   std::uint32_t count, const ContentKey& key,
                                                                   const ContentNonce& nonce);

AttachmentContent attachment_content(EncryptedAttachment encrypted, const Uuid& blob_id,
                                     std::optional<AttachmentThumbnail> thumbnail);

Result<EncryptedAttachmentChunk> encrypt_attachment_chunk(std::span<const std::uint8_t> chunk,
                                                          const Uuid& conversation_id, const Uuid& client_event_id,
                                                          std::string_view file_name, std::string_view mime,
                                                          std::uint64_t file_size, std::uint32_t index,
                                                          std::uint32_t count);
// The same with a key and nonce chosen earlier, so a chunk encrypted again after a restart gives
// the very ciphertext the first run sent.
Result<EncryptedAttachmentChunk> encrypt_attachment_chunk_with(std::span<const std::uint8_t> chunk,
                                                               const Uuid& conversation_id, const Uuid& client_event_id,
                                                               std::string_view file_name, std::string_view mime,
                                                               std::uint64_t file_size, std::uint32_t index,
                                                               std::uint32_t count, const ContentKey& key,
                                                               const ContentNonce& nonce);
AttachmentChunkContent attachment_chunk_content(EncryptedAttachmentChunk encrypted, const Uuid& blob_id);

Result<AttachmentContent> validate_chunk_plan(const Uuid& conversation_id, const Uuid& client_event_id,
                                              std::string_view file_name, std::string_view mime,
                                              std::uint64_t file_size, std::vector<AttachmentChunkContent> chunks,
                                              std::optional<AttachmentThumbnail> thumbnail);
// Empty bytes give none whatever the type says.
Result<std::optional<AttachmentThumbnail>> validate_thumbnail(std::string_view mime,
                                                              std::span<const std::uint8_t> image);

Result<Bytes> decrypt_attachment(const AttachmentContent& content, std::span<const std::uint8_t> ciphertext,
                                 const Uuid& conversation_id, const Uuid& client_event_id);
Result<Bytes> decrypt_attachment_chunk(const AttachmentContent& content, const AttachmentChunkContent& chunk,
                                       std::span<const std::uint8_t> ciphertext, const Uuid& conversation_id,
                                       const Uuid& client_event_id);

// ---- voice notes ----

Result<Bytes> voice_note_aad(const Uuid& conversation_id, const Uuid& client_event_id, std::uint32_t duration_ms,
                             std::uint64_t plaintext_size);
// Signed 16-bit little-endian pairs from the start; an odd last byte is ignored.
std::vector<std::uint32_t> pcm_sample_magnitudes(std::span<const std::uint8_t> samples);
// One byte of 2..=31 per bucket; empty magnitudes give none.
Bytes waveform_peaks(std::span<const std::uint32_t> magnitudes, std::size_t buckets);

// `wav` is the whole file, its 44-byte header included.
Result<EncryptedVoiceNote> encrypt_voice_note(std::span<const std::uint8_t> wav, const Uuid& conversation_id,
                                              const Uuid& client_event_id, std::uint32_t duration_ms);
// The same with a key and nonce chosen earlier (see encrypt_attachment_chunk_with).
Result<EncryptedVoiceNote> encrypt_voice_note_with(std::span<const std::uint8_t> wav, const Uuid& conversation_id,
                                                   const Uuid& client_event_id, std::uint32_t duration_ms,
                                                   const ContentKey& key, const ContentNonce& nonce);
VoiceNoteContent voice_note_content(EncryptedVoiceNote encrypted, const Uuid& blob_id);
Result<Bytes> decrypt_voice_note(const VoiceNoteContent& content, std::span<const std::uint8_t> ciphertext,
                                 const Uuid& conversation_id, const Uuid& client_event_id);

}  // namespace quoralin::crypto
