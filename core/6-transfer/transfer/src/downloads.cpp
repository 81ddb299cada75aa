// Blob downloads and their decryption.
#include <algorithm>

#include <quoralin/records/json.hpp>

#include "quoralin/transfer/downloads.hpp"

namespace quoralin::client_core::inline transfer {
namespace {

using crypto::Bytes;
using records::Uuid;

// Sealing adds a tag to the plaintext, so the largest acceptable blob is the plaintext limit plus
// kContentTagBytes. The limits come from these constants because the sizes declared in a record
// are only input.
constexpr std::uint64_t kWholeBlobCap = crypto::kMaxWholeAttachmentBytes + crypto::kContentTagBytes;
constexpr std::uint64_t kChunkBlobCap = crypto::kAttachmentChunkBytes + crypto::kContentTagBytes;

// Parses the decrypted message body into its record and names the step in the error, so a
// malformed record can be told apart from a failed blob download.
Result<records::AttachmentContent> read_record(std::string_view content) {
    auto record = records::parse<records::AttachmentContent>(content);
    if (!record) return fail(std::move(record.error()).context("decode E2EE attachment metadata"));
    return record;
}

}  // namespace

// Gathers one blob in memory for the decrypt calls. expected_bytes only sizes the buffer, while
// max_bytes is the limit given to the HTTP client. With 5000 bytes expected and a maximum of 1000,
// the buffer reserves 1000, so a large declared size cannot force a large allocation.
Result<Bytes> fetch_blob(const client_core::ServiceClient& client, const Uuid& blob_id, std::uint64_t max_bytes,
                         std::uint64_t expected_bytes) {
    Bytes out;
    // Reserved once, so that a blob of 8 MiB does not grow the buffer through doublings to 16.
    out.reserve(static_cast<std::size_t>(std::min(expected_bytes, max_bytes)));
    auto request = client.request("GET", "/v1/blobs/" + blob_id.to_string());
    auto response = client.http.download(std::move(request), max_bytes, [&](std::string_view piece) -> Status {
        out.insert(out.end(), piece.begin(), piece.end());
        return {};
    });
    if (!response) return fail(response.error().to_error());
    // Whatever the callback collected from a refused request is dropped with the buffer, so an
    // error body never reaches decryption.
    if (!response->success()) return fail(kind_of_status(response->status), "blob download returned HTTP " + std::to_string(response->status));
    return out;
}

Result<records::AttachmentContent> stream_attachment(const client_core::ServiceClient& client,
                                                     const records::AttachmentContent& content,
                                                     const Uuid& conversation_id, const Uuid& client_event_id,
                                                     const PlaintextSink& sink) {
    // Without a chunk list the file was sealed as a single blob, described by the record itself.
    // The sink then gets the complete plaintext in one call.
    if (content.chunks.empty()) {
        auto ciphertext = fetch_blob(client, content.blob_id, kWholeBlobCap, content.ciphertext_size);
        if (!ciphertext) return fail(std::move(ciphertext.error()));
        auto plain = crypto::decrypt_attachment(content, *ciphertext, conversation_id, client_event_id);
        if (!plain) return fail(std::move(plain.error()));
        if (auto s = sink(*plain); !s) return fail(std::move(s.error()));
        return content;
    }
    if (content.plaintext_size < 1 || content.plaintext_size > crypto::kMaxChunkedAttachmentBytes)
        return fail("attachment chunk metadata binding mismatch");
    // Chunks are fetched, decrypted and passed on in list order, so the sink can simply append. It
    // may already hold earlier chunks when a later one fails, so its output counts as complete
    // only once this function succeeds.
    std::uint64_t written = 0;
    for (const auto& chunk : content.chunks) {
        auto ciphertext = fetch_blob(client, chunk.blob_id, kChunkBlobCap, chunk.ciphertext_size);
        if (!ciphertext) return fail(std::move(ciphertext.error()));
        auto plain = crypto::decrypt_attachment_chunk(content, chunk, *ciphertext, conversation_id, client_event_id);
        if (!plain) return fail(std::move(plain.error()));
        // Frees the ciphertext before the sink runs, which leaves one plaintext chunk in memory
        // instead of both forms.
        Bytes().swap(*ciphertext);
        if (auto s = sink(*plain); !s) return fail(std::move(s.error()));
        written += plain->size();
    }
    // Catches a chunk list whose pieces each decrypt but together give more or fewer bytes than
    // the record declares.
    if (written != content.plaintext_size) return fail("attachment chunks do not match the declared file size");
    return content;
}

Result<DownloadedAttachment> download_attachment(const client_core::ServiceClient& client, std::string_view content,
                                                 const Uuid& conversation_id, const Uuid& client_event_id) {
    auto record = read_record(content);
    if (!record) return fail(std::move(record.error()));
    DownloadedAttachment out;
    if (!record->chunks.empty()) {
        // The same range is checked in stream_attachment, but it is needed here first because the
        // declared size is about to be reserved.
        if (record->plaintext_size < 1 || record->plaintext_size > crypto::kMaxChunkedAttachmentBytes)
            return fail("attachment chunk metadata binding mismatch");
        out.plaintext.reserve(static_cast<std::size_t>(record->plaintext_size));
    }
    auto done = stream_attachment(client, *record, conversation_id, client_event_id,
                                  [&](std::span<const std::uint8_t> piece) -> Status {
                                      // A whole blob arrives as one piece and had no reservation,
                                      // so it is assigned; chunks are appended to the space
                                      // reserved above.
                                      if (out.plaintext.empty() && record->chunks.empty())
                                          out.plaintext.assign(piece.begin(), piece.end());
                                      else
                                          out.plaintext.insert(out.plaintext.end(), piece.begin(), piece.end());
                                      return {};
                                  });
    if (!done) return fail(std::move(done.error()));
    out.content = std::move(*record);
    return out;
}

Result<Bytes> download_voice_note(const client_core::ServiceClient& client, std::string_view content,
                                  const Uuid& conversation_id, const Uuid& client_event_id) {
    auto record = records::parse<records::VoiceNoteContent>(content);
    if (!record) return fail(std::move(record.error()).context("decode E2EE voice-note metadata"));
    // A voice note is one whole blob: a record declaring more is refused by the size cap.
    const auto cap = std::min(record->ciphertext_size, kWholeBlobCap) + 1;
    // A record declaring 1000 bytes gives a cap of 1001 and a reservation of 1000. Taking the
    // minimum before adding one also keeps the largest 64-bit size from wrapping to zero.
    auto ciphertext = fetch_blob(client, record->blob_id, cap, record->ciphertext_size);
    if (!ciphertext) return fail(std::move(ciphertext.error()));
    return crypto::decrypt_voice_note(*record, *ciphertext, conversation_id, client_event_id);
}

}  // namespace quoralin::client_core::inline transfer
