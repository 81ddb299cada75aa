#pragma once
// Fetching and opening the blobs an attachment or voice-note record names.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <quoralin/crypto/content.hpp>

#include "quoralin/transfer/media_client.hpp"

namespace quoralin::client_core::inline transfer {

struct DownloadedAttachment {
    records::AttachmentContent content;
    crypto::Bytes plaintext;
};

// GET /v1/blobs/{id}: the raw ciphertext, at most `max_bytes`. No retry. The buffer is reserved
// for the size the record declares (never past `max_bytes`); the decryption checks it.
Result<crypto::Bytes> fetch_blob(const client_core::ServiceClient& client, const records::Uuid& blob_id,
                                 std::uint64_t max_bytes, std::uint64_t expected_bytes);

// The whole file in memory, whole or chunked.
Result<DownloadedAttachment> download_attachment(const client_core::ServiceClient& client, std::string_view content,
                                                 const records::Uuid& conversation_id,
                                                 const records::Uuid& client_event_id);

// Receives the plaintext chunk by chunk, in file order; a failure ends the download.
using PlaintextSink = std::function<Status(std::span<const std::uint8_t>)>;

// Decrypts chunk after chunk into `sink`, so that only one chunk is in memory. A whole
// attachment goes to the sink in one piece.
Result<records::AttachmentContent> stream_attachment(const client_core::ServiceClient& client,
                                                     const records::AttachmentContent& content,
                                                     const records::Uuid& conversation_id,
                                                     const records::Uuid& client_event_id, const PlaintextSink& sink);

Result<crypto::Bytes> download_voice_note(const client_core::ServiceClient& client, std::string_view content,
                                          const records::Uuid& conversation_id, const records::Uuid& client_event_id);

}  // namespace quoralin::client_core::inline transfer
