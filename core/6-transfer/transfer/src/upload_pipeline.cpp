// One pass of the media upload pipeline: queue row → encrypted blobs → content record → outbox.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <quoralin/crypto/content.hpp>
#include <quoralin/crypto/outgoing.hpp>
#include <quoralin/records/content.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/net/http.hpp>
#include <quoralin/store/queues.hpp>

#include "blob_body.hpp"
#include "in_flight.hpp"
#include "quoralin/transfer/uploads.hpp"

namespace quoralin::client_core {
namespace {

namespace cs = store;
namespace fs = std::filesystem;
using crypto::Bytes;
using records::Uuid;


Error io_error(const std::string& what, const std::error_code& ec) { return Error(what + ": " + ec.message()); }

// Reads exactly `n` bytes from the current position into a zeroed buffer.
Result<Bytes> read_exactly(std::ifstream& in, std::size_t n) {
    Bytes buffer(n, 0);
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in.gcount()) != n) return fail("unexpected end of file while reading the staged attachment");
    return buffer;
}

Result<Bytes> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(io_error(path, ec));
    auto bytes = read_exactly(in, static_cast<std::size_t>(size));
    if (!bytes) return fail(std::move(bytes.error()));
    return bytes;
}

// Uploads a prepared body and checks the size the server acknowledged.
Result<Uuid> upload_checked(const MediaClient& client, const std::string& body, std::uint64_t ciphertext_size) {
    auto response = upload_blob_body(client, body);
    if (!response) return fail(std::move(response.error()));
    if (response->ciphertext_size != ciphertext_size) return fail("server blob size acknowledgement mismatch");
    return response->blob_id;
}

struct Thumbnail {
    std::optional<std::string> mime;
    Bytes bytes;
};

// A preview that does not parse, or thumbnail data that does not decode, means no thumbnail.
Thumbnail thumbnail_source(const cs::PendingUploadClaim& claim) {
    Thumbnail out;
    const std::string_view text(reinterpret_cast<const char*>(claim.preview_body.data()), claim.preview_body.size());
    auto preview = records::parse<records::PendingAttachmentPreview>(text);
    if (!preview) return out;
    out.mime = preview->thumbnail_mime;
    if (preview->thumbnail_data)
        if (auto decoded = records::base64_decode_unpadded(*preview->thumbnail_data)) out.bytes = std::move(*decoded);
    return out;
}

Result<std::optional<records::AttachmentThumbnail>> checked_thumbnail(const Thumbnail& source) {
    if (!source.mime || source.bytes.empty()) return std::optional<records::AttachmentThumbnail>();
    return crypto::validate_thumbnail(*source.mime, source.bytes);
}

Result<records::AttachmentContent> upload_whole(const MediaClient& client, const cs::PendingUploadClaim& claim,
                                                const Thumbnail& thumb) {
    auto plaintext = read_whole(claim.staged_path);
    if (!plaintext) return fail(std::move(plaintext.error()));
    auto encrypted = crypto::encrypt_attachment(*plaintext, claim.conversation_id,
                                                claim.client_event_id, claim.file_name, claim.mime);
    crypto::wipe(*plaintext);
    if (!encrypted) return fail(std::move(encrypted.error()));
    const std::string body = blob_request_body(claim.conversation_id, encrypted->ciphertext);
    auto content = crypto::attachment_content(std::move(*encrypted), Uuid(), std::nullopt);
    auto blob = upload_checked(client, body, content.ciphertext_size);
    if (!blob) return fail(std::move(blob.error()));
    content.blob_id = *blob;
    auto thumbnail = checked_thumbnail(thumb);
    if (!thumbnail) return fail(std::move(thumbnail.error()));
    content.thumbnail = std::move(*thumbnail);
    return content;
}

template <std::size_t N>
bool decode_into(const std::string& text, std::array<std::uint8_t, N>& out) {
    auto bytes = records::base64_decode_unpadded(text);
    if (!bytes || bytes->size() != N) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    crypto::wipe(*bytes);
    return true;
}

Bytes record_bytes(const records::AttachmentChunkContent& record) {
    auto text = records::write(record);
    return text ? Bytes(text->begin(), text->end()) : Bytes();
}

// A chunk record kept by an earlier run of this upload, when it fits the chunk now being sent.
std::optional<records::AttachmentChunkContent> kept_record(std::span<const std::uint8_t> bytes, std::uint32_t index,
                                                           std::uint32_t count, std::uint64_t length) {
    auto record = read_attachment_chunk(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!record || record->index != index || record->count != count || record->plaintext_size != length)
        return std::nullopt;
    return std::move(*record);
}

// Encrypts a chunk again under the key and nonce a kept record names; empty when they do not
// decode or the chunk no longer gives the ciphertext the record describes.
std::optional<crypto::EncryptedAttachmentChunk> encrypt_as_kept(std::span<const std::uint8_t> chunk,
                                                                const cs::PendingUploadClaim& claim,
                                                                std::uint64_t size, std::uint32_t count,
                                                                const records::AttachmentChunkContent& kept) {
    crypto::ContentKey key{};
    crypto::ContentNonce nonce{};
    std::optional<crypto::EncryptedAttachmentChunk> out;
    if (decode_into(kept.key, key) && decode_into(kept.nonce, nonce)) {
        auto encrypted = crypto::encrypt_attachment_chunk_with(chunk, claim.conversation_id, claim.client_event_id,
                                                               claim.file_name, claim.mime, size, kept.index, count,
                                                               key, nonce);
        if (encrypted && encrypted->ciphertext_sha256 == kept.ciphertext_sha256) out = std::move(*encrypted);
    }
    crypto::wipe(key.data(), key.size());
    return out;
}

struct PreparedChunk {
    std::string body;
    records::AttachmentChunkContent record;
};

// Reads and encrypts chunk k under the key kept for it, choosing and keeping one first when there
// is none, so a chunk the server may have stored is sent again as the same bytes.
Result<PreparedChunk> prepare_chunk(const MediaClient& client, const cs::PendingUploadClaim& claim, std::ifstream& in,
                                    std::uint64_t size, std::uint32_t k, std::uint32_t count, std::size_t length,
                                    const std::optional<records::AttachmentChunkContent>& known, bool row_kept) {
    auto chunk = read_exactly(in, length);
    if (!chunk) return fail(std::move(chunk.error()));
    struct Wipe {
        Bytes& b;
        ~Wipe() { crypto::wipe(b); }
    } wipe_chunk{*chunk};
    std::optional<crypto::EncryptedAttachmentChunk> encrypted;
    if (known) encrypted = encrypt_as_kept(*chunk, claim, size, count, *known);
    const bool chosen_now = !encrypted;
    if (chosen_now) {
        auto fresh = crypto::encrypt_attachment_chunk(*chunk, claim.conversation_id, claim.client_event_id,
                                                      claim.file_name, claim.mime, size, k, count);
        if (!fresh) return fail(std::move(fresh.error()));
        encrypted = std::move(*fresh);
    }
    PreparedChunk out;
    out.body = blob_request_body(claim.conversation_id, encrypted->ciphertext);
    out.record = crypto::attachment_chunk_content(std::move(*encrypted), Uuid());
    if (!chosen_now) return out;
    const auto mine = record_bytes(out.record);
    if (row_kept) {
        // The staged copy no longer gives the kept chunk: its key is not used again.
        if (auto saved = cs::update_pending_upload_chunk(client.crypto.store, claim.client_event_id, k, mine); !saved)
            return fail(std::move(saved.error()));
        return out;
    }
    auto kept = cs::keep_pending_upload_chunk(client.crypto.store, claim.client_event_id, k, mine);
    if (!kept) return fail(std::move(kept.error()));
    if (!*kept) return fail("pending upload was removed");
    if (**kept == mine) return out;
    // Another runner of this upload chose the chunk's key first: send what it sends.
    auto theirs = kept_record(**kept, k, count, length);
    auto again = theirs ? encrypt_as_kept(*chunk, claim, size, count, *theirs) : std::nullopt;
    if (!again) return fail("attachment file changed during upload");
    out.body = blob_request_body(claim.conversation_id, again->ciphertext);
    out.record = crypto::attachment_chunk_content(std::move(*again), Uuid());
    return out;
}

// Chunks the server acknowledged in an earlier run are not read or sent again; their records,
// kept in the store, go into the message as they are.
Result<records::AttachmentContent> upload_chunked(const MediaClient& client, const cs::PendingUploadClaim& claim,
                                                  std::uint64_t size, const Thumbnail& thumb) {
    const auto count = static_cast<std::uint32_t>((size + crypto::kAttachmentChunkBytes - 1) / crypto::kAttachmentChunkBytes);
    auto kept = cs::pending_upload_chunks(client.crypto.store, claim.client_event_id);
    if (!kept) return fail(std::move(kept.error()));
    std::ifstream in(claim.staged_path, std::ios::binary);
    if (!in) return fail("cannot open " + claim.staged_path);
    std::vector<records::AttachmentChunkContent> chunks;
    std::uint64_t remaining = size;
    auto next_kept = kept->begin();
    for (std::uint32_t k = 0; k < count; ++k) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, crypto::kAttachmentChunkBytes));
        while (next_kept != kept->end() && next_kept->index < k) ++next_kept;
        const bool row_kept = next_kept != kept->end() && next_kept->index == k;
        std::optional<records::AttachmentChunkContent> known;
        if (row_kept) known = kept_record(next_kept->record, k, count, length);
        if (known && known->blob_id != Uuid()) {
            in.seekg(static_cast<std::streamoff>(length), std::ios::cur);
            if (!in) return fail("unexpected end of file while reading the staged attachment");
            chunks.push_back(std::move(*known));
            remaining -= length;
            continue;
        }
        auto prepared = prepare_chunk(client, claim, in, size, k, count, length, known, row_kept);
        if (!prepared) return fail(std::move(prepared.error()));
        auto blob = upload_checked(client, prepared->body, prepared->record.ciphertext_size);
        if (!blob) return fail(std::move(blob.error()));
        prepared->record.blob_id = *blob;
        if (auto saved = cs::update_pending_upload_chunk(client.crypto.store, claim.client_event_id, k,
                                                         record_bytes(prepared->record));
            !saved)
            return fail(std::move(saved.error()));
        chunks.push_back(std::move(prepared->record));
        remaining -= length;
    }
    in.close();
    std::error_code ec;
    if (remaining != 0 || fs::file_size(claim.staged_path, ec) != size || ec)
        return fail("attachment file changed during upload");
    auto thumbnail = checked_thumbnail(thumb);
    if (!thumbnail) return fail(std::move(thumbnail.error()));
    return crypto::validate_chunk_plan(claim.conversation_id, claim.client_event_id, claim.file_name,
                                       claim.mime, size, std::move(chunks), std::move(*thumbnail));
}

Result<std::string> attachment_record(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    const Thumbnail thumb = thumbnail_source(claim);
    std::error_code ec;
    const auto size = fs::file_size(claim.staged_path, ec);
    if (ec) return fail(io_error(claim.staged_path, ec));
    if (size < 1 || size > crypto::kMaxChunkedAttachmentBytes) return fail("attachment must contain 1..=536870912 bytes");
    auto content = size <= crypto::kMaxWholeAttachmentBytes ? upload_whole(client, claim, thumb)
                                                            : upload_chunked(client, claim, size, thumb);
    if (!content) return fail(std::move(content.error()));
    return records::write(*content);
}

Result<std::string> voice_record(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    auto wav = read_whole(claim.staged_path);
    if (!wav) return fail(std::move(wav.error()).context("read staged voice note"));
    if (!claim.duration_ms) return fail("voice duration is missing");
    auto encrypted = crypto::encrypt_voice_note(*wav, claim.conversation_id, claim.client_event_id,
                                                *claim.duration_ms);
    if (!encrypted) return fail(std::move(encrypted.error()));
    const std::string body = blob_request_body(claim.conversation_id, encrypted->ciphertext);
    auto content = crypto::voice_note_content(std::move(*encrypted), Uuid());
    auto blob = upload_checked(client, body, content.ciphertext_size);
    if (!blob) return fail(std::move(blob.error()));
    content.blob_id = *blob;
    return records::write(content);
}

Result<std::vector<Uuid>> recipients(const MediaClient& client, const Uuid& conversation_id) {
    auto roster = fetch_delivery_roster(client.crypto, conversation_id);
    if (!roster) return fail(std::move(roster.error()));
    std::vector<Uuid> out;
    for (const auto& d : roster->devices)
        if (d.device_id != client.crypto.device_id) out.push_back(d.device_id);
    return out;
}

Status hand_off(const MediaClient& client, const cs::PendingUploadClaim& claim, const std::vector<Uuid>& to,
                const std::string& record) {
    const auto body = records::as_bytes(record);
    const Uuid conversation = claim.conversation_id, event = claim.client_event_id;
    if (to.empty())
        return fail(claim.content_kind == "voice" ? "voice note has no recipient devices" : "attachment has no recipient devices");
    if (to.size() == 1)
        return select_direct_peer(client.crypto, to.front(), conversation, event, claim.content_kind, body, claim.created_at_ms);
    return check_group_roster(client.crypto, to, conversation, event, claim.content_kind, body, claim.created_at_ms);
}

Status complete(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    auto removed = cs::remove_pending_upload(client.crypto.store, claim.client_event_id);
    if (!removed) return fail(std::move(removed.error()));
    if (*removed) {
        std::error_code ignored;
        fs::remove(**removed, ignored);
    }
    return {};
}

Status upload_row(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    auto existing = cs::outbox_item_status(client.crypto.store, claim.client_event_id);
    if (!existing) return fail(std::move(existing.error()));
    // An earlier run wrote the outbox event but stopped before removing the row.
    if (*existing) return complete(client, claim);
    auto to = recipients(client, claim.conversation_id);
    if (!to) return fail(std::move(to.error()));
    if (to->empty() || to->size() > 3) return fail("verified upload roster has invalid recipient count");
    Result<std::string> record = fail("unsupported pending upload kind");
    if (claim.content_kind == "attachment") record = attachment_record(client, claim);
    else if (claim.content_kind == "voice") record = voice_record(client, claim);
    if (!record) return fail(std::move(record.error()));
    auto again = recipients(client, claim.conversation_id);
    if (!again) return fail(std::move(again.error()));
    if (auto handed = hand_off(client, claim, *again, *record); !handed) return handed;
    return complete(client, claim);
}

}  // namespace

Result<std::size_t> upload_pending_media(const MediaClient& client, InFlightUploads& in_flight, std::int64_t now_ms,
                                         std::size_t limit) {
    auto claims = cs::claim_pending_uploads(client.crypto.store, now_ms, limit);
    if (!claims) return fail(std::move(claims.error()));
    std::size_t completed = 0;
    for (const auto& claim : *claims) {
        auto mine = media_detail::InFlightUpload::take(in_flight, claim.lease());
        if (!mine) continue;  // another runner of this process is uploading it
        auto done = upload_row(client, claim);
        if (done) {
            ++completed;
            continue;
        }
        const auto lease = mine->lease();
        auto settled = client_core::net::is_network_error(done.error())
                           ? cs::defer_pending_upload(client.crypto.store, lease, now_ms, kOfflineUploadText)
                           : cs::record_pending_upload_failure(client.crypto.store, lease, now_ms, done.error().message());
        if (!settled) return fail(std::move(settled.error()));
    }
    return completed;
}

void wait_for_running_upload(InFlightUploads& in_flight, const store::Uuid& client_event_id) {
    media_detail::InFlightUpload::wait_until_released(in_flight, client_event_id);
}

}  // namespace quoralin::client_core
