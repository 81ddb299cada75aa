// One pass of the media upload pipeline: queue row → encrypted blobs → content record → outbox.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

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

namespace quoralin::client_core::inline transfer {
namespace {

namespace cs = store;
namespace fs = std::filesystem;
using crypto::Bytes;
using records::Uuid;


Error io_error(const std::string& what, const std::error_code& ec) { return Error(what + ": " + ec.message()); }

// Reads exactly `n` bytes from the current position into a zeroed buffer.
Result<Bytes> read_exactly(std::ifstream& in, std::size_t n) {
    // The buffer has its full size from the start, so a short read would leave trailing zeros in
    // it; the gcount check turns that into an error.
    Bytes buffer(n, 0);
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in.gcount()) != n) return fail("unexpected end of file while reading the staged attachment");
    return buffer;
}

Result<Bytes> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path);
    std::error_code ec;
    // The size is asked of the path after the file was opened. A file that has shrunk by the time
    // it is read fails in read_exactly, while bytes appended later are not read.
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(io_error(path, ec));
    auto bytes = read_exactly(in, static_cast<std::size_t>(size));
    if (!bytes) return fail(std::move(bytes.error()));
    return bytes;
}

// Uploads a prepared body and checks the size the server acknowledged.
Result<Uuid> upload_checked(const MediaClient& client, std::string& body, std::uint64_t ciphertext_size) {
    auto response = upload_blob_body(client, body);
    if (!response) return fail(std::move(response.error()));
    // Compared with the length of the ciphertext, not of the base64 body. A mismatch fails before
    // the blob id can reach a record.
    if (response->ciphertext_size != ciphertext_size) return fail("server blob size acknowledgement mismatch");
    return response->blob_id;
}

// Thumbnail data as found in the row's preview, not yet validated. Either part may be missing, and
// checked_thumbnail treats an absent type or empty bytes as no thumbnail.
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

// Only a thumbnail with both parts is validated. An absent one is a success holding nothing,
// whereas one that fails validation is an error and fails the row.
Result<std::optional<records::AttachmentThumbnail>> checked_thumbnail(const Thumbnail& source) {
    if (!source.mime || source.bytes.empty()) return std::optional<records::AttachmentThumbnail>();
    return crypto::validate_thumbnail(*source.mime, source.bytes);
}

// ---- blobs whose keys are kept ----
// Every blob of a row is sealed under a key and nonce kept in the store (slot 0 for a whole file
// or voice note, the chunk index for a chunk) before it is sent, and its record gets the blob id
// once the server answered. A restarted upload seals every blob again as the same bytes and sends
// it: the server answers a blob it still holds with that blob, so none is left unnamed, and one
// its sweep removed after a long pause is stored again, so the record never names a lost blob.

template <std::size_t N>
bool decode_into(const std::string& text, std::array<std::uint8_t, N>& out) {
    // Both the text and the decoded length must be right before `out` is touched, so a kept record
    // with a damaged key or nonce counts as unusable and is not padded or cut to fit.
    auto bytes = records::base64_decode_unpadded(text);
    if (!bytes || bytes->size() != N) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    crypto::wipe(*bytes);
    return true;
}

template <typename Record>
Result<Bytes> record_bytes(const Record& record) {
    // This byte form is what the slot stores, and send_kept compares it with the bytes the store
    // gives back to learn whose record was kept.
    auto text = records::write(record);
    if (!text) return fail(std::move(text.error()));
    return Bytes(text->begin(), text->end());
}

// The record a slot keeps, when it still fits the blob about to be sent.
template <typename Record>
std::optional<Record> kept_as(const std::optional<Bytes>& row, const std::function<bool(const Record&)>& fits) {
    // An empty slot, an unreadable record and one that no longer fits all give nothing. Callers
    // therefore pass row.has_value() separately, because an occupied slot has to be overwritten
    // and an empty one claimed.
    if (!row) return std::nullopt;
    auto record = records::parse<Record>(std::string_view(reinterpret_cast<const char*>(row->data()), row->size()));
    if (!record || !fits(*record)) return std::nullopt;
    return std::move(*record);
}

template <typename Record>
struct Sealed {
    // The complete request body with the ciphertext inside, paired with the record describing it.
    // The record's blob id is filled in only after the server has answered.
    std::string body;
    Record record;
};

// Seals a plaintext under the given key and nonce, or under fresh ones when they are absent.
template <typename Record>
using Sealer = std::function<Result<Sealed<Record>>(const crypto::ContentKey*, const crypto::ContentNonce*)>;

// Sealed under a kept record's key, when that gives the very ciphertext the record describes.
template <typename Record>
std::optional<Sealed<Record>> sealed_as(const Sealer<Record>& seal, const Record& kept) {
    // Sealing the same plaintext under the same key and nonce gives the same ciphertext, so equal
    // hashes show that the staged bytes are unchanged. If they differ, the new body is dropped
    // unsent and the caller seals again under a fresh key.
    crypto::ContentKey key{};
    crypto::ContentNonce nonce{};
    std::optional<Sealed<Record>> out;
    if (decode_into(kept.key, key) && decode_into(kept.nonce, nonce))
        if (auto sealed = seal(&key, &nonce); sealed && sealed->record.ciphertext_sha256 == kept.ciphertext_sha256)
            out = std::move(*sealed);
    crypto::wipe(key.data(), key.size());
    return out;
}

// Seals and sends one blob whose slot held `known` (or a row that no longer fits); gives back its
// record with the blob id the server answered.
template <typename Record>
Result<Record> send_kept(const MediaClient& client, const cs::PendingUploadClaim& claim, std::uint32_t slot,
                         const std::optional<Record>& known, bool row_kept, const Sealer<Record>& seal,
                         const std::function<bool(const Record&)>& fits) {
    const auto& store = client.crypto.store;
    const auto& event = claim.client_event_id;
    std::optional<Sealed<Record>> sealed;
    // Reusing the kept key is tried first, because it reproduces the blob an earlier run may
    // already have sent. The fresh path runs when nothing usable was kept or the file now gives
    // other bytes.
    if (known) sealed = sealed_as(seal, *known);
    if (!sealed) {
        auto fresh = seal(nullptr, nullptr);
        if (!fresh) return fail(std::move(fresh.error()));
        // The record goes into the store before the blob goes out. Were it saved afterwards, a
        // stop in between would leave a blob on the server whose key is lost, and the next run
        // would send a different one.
        auto mine = record_bytes(fresh->record);
        if (!mine) return fail(std::move(mine.error()));
        if (row_kept) {
            // The staged copy no longer gives what the slot kept: that key is not used again.
            if (auto saved = cs::update_pending_upload_chunk(store, event, slot, *mine); !saved)
                return fail(std::move(saved.error()));
            sealed = std::move(*fresh);
        } else {
            // Offers the record for an empty slot and gets back the one the slot holds, which
            // differs when another runner filled it after the slots were read. No record at all
            // means that the row was removed meanwhile.
            auto kept = cs::keep_pending_upload_chunk(store, event, slot, *mine);
            if (!kept) return fail(std::move(kept.error()));
            if (!*kept) return fail("pending upload was removed");
            if (**kept == *mine) {
                sealed = std::move(*fresh);
            } else {
                // Another runner of this upload chose the key first: send what it sends.
                std::string().swap(fresh->body);
                // The other runner's record must describe the same piece, and sealing under its
                // key must give its hash. If not, the two runners saw different file contents, and
                // sending either version could leave the slot naming the wrong blob.
                auto theirs = kept_as(*kept, fits);
                if (theirs) sealed = sealed_as(seal, *theirs);
                if (!sealed) return fail("attachment file changed during upload");
            }
        }
    }
    auto blob = upload_checked(client, sealed->body, sealed->record.ciphertext_size);
    std::string().swap(sealed->body);  // gone before the next blob's body is built
    if (!blob) return fail(std::move(blob.error()));
    // Second write of the slot: the first kept the key, this one adds the blob id. A stop between
    // them only means that the blob is sealed and sent again under the same key.
    sealed->record.blob_id = *blob;
    auto answered = record_bytes(sealed->record);
    if (!answered) return fail(std::move(answered.error()));
    if (auto saved = cs::update_pending_upload_chunk(store, event, slot, *answered); !saved)
        return fail(std::move(saved.error()));
    return std::move(sealed->record);
}

// Reads `room.size()` bytes of the staged file from `offset` into the room.
Status read_at(std::ifstream& in, std::uint64_t offset, std::span<std::uint8_t> room) {
    // A short read leaves the stream in a failed state in which seekg does not move. Clearing it
    // first lets one stream serve several seals, such as a kept key that no longer fits followed
    // by a fresh one.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(room.data()), static_cast<std::streamsize>(room.size()));
    if (!in || static_cast<std::size_t>(in.gcount()) != room.size())
        return fail("unexpected end of file while reading the staged attachment");
    return {};
}

// A blob of the staged file sealed inside its request body: the plaintext is read into the body
// and sealed there, under the given key and nonce or fresh ones, and the body is the only copy.
// `encrypt(room, key, nonce)` seals the room in place and gives its description.
template <typename Record, typename Encrypt, typename Describe>
Result<Sealed<Record>> sealed_from_file(std::ifstream& in, std::uint64_t offset, std::size_t length,
                                        const Uuid& conversation_id, const crypto::ContentKey* key,
                                        const crypto::ContentNonce* nonce, Encrypt&& encrypt, Describe&& describe) {
    crypto::ContentKey fresh_key{};
    crypto::ContentNonce fresh_nonce{};
    // A key without its nonce is no use for repeating a seal, so unless both are given both are
    // drawn anew.
    if (!key || !nonce) {
        crypto::draw_content_key(fresh_key, fresh_nonce);
        key = &fresh_key;
        nonce = &fresh_nonce;
    }
    std::optional<Record> record;
    auto body = sealed_blob_request_body(
        conversation_id, length + crypto::kContentTagBytes, [&](std::span<std::uint8_t> room) -> Status {
            // The room is longer than the plaintext by the tag, so the file fills only its front.
            // For 1000 bytes of plaintext it spans 1000 + kContentTagBytes, and the end is left
            // for the seal.
            if (auto read = read_at(in, offset, room.first(length)); !read) return read;
            auto encrypted = encrypt(room, *key, *nonce);
            if (!encrypted) return fail(std::move(encrypted.error()));
            record = describe(std::move(*encrypted));
            return {};
        });
    // Wiped whether or not sealing worked, before the error check can return. When the caller
    // supplied the key these buffers are still zero, and the caller wipes its own.
    crypto::wipe(fresh_key.data(), fresh_key.size());
    if (!body) return fail(std::move(body.error()));
    // The record is set only when the callback succeeds, and a failed callback makes the body an
    // error, so it can be dereferenced here.
    return Sealed<Record>{std::move(*body), std::move(*record)};
}

// The slots as they stood when the upload began. Records that another runner adds later do not
// show here; send_kept meets them when it offers its own.
struct KeptSlots {
    std::vector<cs::PendingUploadChunk> rows;
    std::optional<Bytes> row(std::uint32_t slot) const {
        for (const auto& r : rows)
            if (r.index == slot) return r.record;
        return std::nullopt;
    }
};

Result<KeptSlots> kept_slots(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    auto rows = cs::pending_upload_chunks(client.crypto.store, claim.client_event_id);
    if (!rows) return fail(std::move(rows.error()));
    return KeptSlots{std::move(*rows)};
}

Result<records::AttachmentContent> upload_whole(const MediaClient& client, const cs::PendingUploadClaim& claim,
                                                std::uint64_t size, const Thumbnail& thumb) {
    auto slots = kept_slots(client, claim);
    if (!slots) return fail(std::move(slots.error()));
    // Guards against reusing a slot 0 record of another form or size: it must match the current
    // file size and list no chunks.
    const std::function<bool(const records::AttachmentContent&)> fits = [&](const records::AttachmentContent& r) {
        return r.plaintext_size == size && r.chunks.empty();
    };
    const auto row = slots->row(0);
    auto content = kept_as(row, fits);
    {
        std::ifstream in(claim.staged_path, std::ios::binary);
        if (!in) return fail("cannot open " + claim.staged_path);
        const auto length = static_cast<std::size_t>(size);
        const Sealer<records::AttachmentContent> seal = [&](const crypto::ContentKey* key,
                                                            const crypto::ContentNonce* nonce) {
            // Each call reads the file again from the start, so send_kept may seal twice without
            // this function keeping a copy of the plaintext.
            return sealed_from_file<records::AttachmentContent>(
                in, 0, length, claim.conversation_id, key, nonce,
                [&](std::span<std::uint8_t> room, const crypto::ContentKey& k, const crypto::ContentNonce& n) {
                    return crypto::encrypt_attachment_in_place(room, claim.conversation_id, claim.client_event_id,
                                                               claim.file_name, claim.mime, k, n);
                },
                [](crypto::EncryptedAttachment encrypted) {
                    return crypto::attachment_content(std::move(encrypted), Uuid(), std::nullopt);
                });
        };
        auto sent = send_kept(client, claim, 0, content, row.has_value(), seal, fits);
        if (!sent) return fail(std::move(sent.error()));
        content = std::move(*sent);
    }
    // The thumbnail is added after the blob is sent and is not part of the kept record, so a
    // resumed upload takes it from the row's preview again.
    auto thumbnail = checked_thumbnail(thumb);
    if (!thumbnail) return fail(std::move(thumbnail.error()));
    content->thumbnail = std::move(*thumbnail);
    return std::move(*content);
}

Result<records::AttachmentContent> upload_chunked(const MediaClient& client, const cs::PendingUploadClaim& claim,
                                                  std::uint64_t size, const Thumbnail& thumb) {
    // Rounds up. With a chunk size of C, a file of 2C + 1 bytes gives (3C) / C = 3 chunks, of C, C
    // and 1 bytes. The caller has already bounded the size, so the count fits 32 bits.
    const auto count = static_cast<std::uint32_t>((size + crypto::kAttachmentChunkBytes - 1) / crypto::kAttachmentChunkBytes);
    auto slots = kept_slots(client, claim);
    if (!slots) return fail(std::move(slots.error()));
    std::ifstream in(claim.staged_path, std::ios::binary);
    if (!in) return fail("cannot open " + claim.staged_path);
    std::vector<records::AttachmentChunkContent> chunks;
    std::uint64_t remaining = size;
    for (std::uint32_t k = 0; k < count; ++k) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, crypto::kAttachmentChunkBytes));
        // The index, the count and the length must all agree. A record kept while the file had
        // another size could match in index alone, yet it was sealed for a different plan.
        const std::function<bool(const records::AttachmentChunkContent&)> fits =
            [&](const records::AttachmentChunkContent& r) {
                return r.index == k && r.count == count && r.plaintext_size == length;
            };
        const auto row = slots->row(k);
        auto known = kept_as(row, fits);
        const std::uint64_t offset = static_cast<std::uint64_t>(k) * crypto::kAttachmentChunkBytes;
        const Sealer<records::AttachmentChunkContent> seal = [&](const crypto::ContentKey* key,
                                                                 const crypto::ContentNonce* nonce) {
            return sealed_from_file<records::AttachmentChunkContent>(
                in, offset, length, claim.conversation_id, key, nonce,
                [&](std::span<std::uint8_t> room, const crypto::ContentKey& kk, const crypto::ContentNonce& n) {
                    return crypto::encrypt_attachment_chunk_in_place(room, claim.conversation_id, claim.client_event_id,
                                                                     claim.file_name, claim.mime, size, k, count, kk, n);
                },
                [](crypto::EncryptedAttachmentChunk encrypted) {
                    return crypto::attachment_chunk_content(std::move(encrypted), Uuid());
                });
        };
        auto sent = send_kept(client, claim, k, known, row.has_value(), seal, fits);
        if (!sent) return fail(std::move(sent.error()));
        chunks.push_back(std::move(*sent));
        // In the example of 2C + 1 bytes, what remains goes from 2C + 1 to C + 1, then 1, then 0,
        // which is why only the last chunk can be short.
        remaining -= length;
    }
    in.close();
    std::error_code ec;
    // Reading exact lengths notices a file that shrank but not one that grew, so the size is
    // compared once more. A failed size query also ends here through `ec`.
    if (remaining != 0 || fs::file_size(claim.staged_path, ec) != size || ec)
        return fail("attachment file changed during upload");
    auto thumbnail = checked_thumbnail(thumb);
    if (!thumbnail) return fail(std::move(thumbnail.error()));
    return crypto::validate_chunk_plan(claim.conversation_id, claim.client_event_id, claim.file_name,
                                       claim.mime, size, std::move(chunks), std::move(*thumbnail));
}

Result<std::string> attachment_record(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    // The preview is read before anything is sent, but a bad one does not stop the upload, since
    // it yields an empty thumbnail.
    const Thumbnail thumb = thumbnail_source(claim);
    std::error_code ec;
    const auto size = fs::file_size(claim.staged_path, ec);
    if (ec) return fail(io_error(claim.staged_path, ec));
    if (size < 1 || size > crypto::kMaxChunkedAttachmentBytes) return fail("attachment must contain 1..=536870912 bytes");
    // A file of exactly kMaxWholeAttachmentBytes still goes as one blob; one byte more switches to
    // chunks. Both paths return the same record type, and only the chunked one fills its chunk
    // list.
    auto content = size <= crypto::kMaxWholeAttachmentBytes ? upload_whole(client, claim, size, thumb)
                                                            : upload_chunked(client, claim, size, thumb);
    if (!content) return fail(std::move(content.error()));
    return records::write(*content);
}

Result<std::string> voice_record(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    // Unlike an attachment, the note is held in memory as a whole, so every seal of this run works
    // on the same bytes even if the staged file changes.
    auto wav = read_whole(claim.staged_path);
    if (!wav) return fail(std::move(wav.error()).context("read staged voice note"));
    // Checked before the lambdas below are made, because they dereference the duration without
    // testing it.
    if (!claim.duration_ms) return fail("voice duration is missing");
    auto slots = kept_slots(client, claim);
    if (!slots) return fail(std::move(slots.error()));
    const std::function<bool(const records::VoiceNoteContent&)> fits = [&](const records::VoiceNoteContent& r) {
        // The duration is given to the encryption along with the audio, so a kept record with
        // another duration could not reproduce its ciphertext.
        return r.plaintext_size == wav->size() && r.duration_ms == *claim.duration_ms;
    };
    const auto row = slots->row(0);
    auto content = kept_as(row, fits);
    {
        const Sealer<records::VoiceNoteContent> seal = [&](const crypto::ContentKey* key,
                                                           const crypto::ContentNonce* nonce)
            -> Result<Sealed<records::VoiceNoteContent>> {
            // Testing the key alone is enough because callers pass both pointers or neither.
            // Without them encrypt_voice_note is given no key and settles it itself.
            auto encrypted = key ? crypto::encrypt_voice_note_with(*wav, claim.conversation_id, claim.client_event_id,
                                                                   *claim.duration_ms, *key, *nonce)
                                 : crypto::encrypt_voice_note(*wav, claim.conversation_id, claim.client_event_id,
                                                              *claim.duration_ms);
            if (!encrypted) return fail(std::move(encrypted.error()));
            // The body must be built before the next statement moves the encrypted note,
            // ciphertext included, into the record.
            std::string body = blob_request_body(claim.conversation_id, encrypted->ciphertext);
            return Sealed<records::VoiceNoteContent>{std::move(body),
                                                     crypto::voice_note_content(std::move(*encrypted), Uuid())};
        };
        auto sent = send_kept(client, claim, 0, content, row.has_value(), seal, fits);
        if (!sent) return fail(std::move(sent.error()));
        content = std::move(*sent);
    }
    return records::write(*content);
}

Result<std::vector<Uuid>> recipients(const MediaClient& client, const Uuid& conversation_id) {
    auto roster = fetch_delivery_roster(client.crypto, conversation_id);
    if (!roster) return fail(std::move(roster.error()));
    std::vector<Uuid> out;
    // The sending device is left out, so the count that upload_row checks covers only the other
    // devices in the roster.
    for (const auto& d : roster->devices)
        if (d.device_id != client.crypto.device_id) out.push_back(d.device_id);
    return out;
}

Status hand_off(const MediaClient& client, const cs::PendingUploadClaim& claim, const std::vector<Uuid>& to,
                const std::string& record) {
    const auto body = records::as_bytes(record);
    const Uuid conversation = claim.conversation_id, event = claim.client_event_id;
    // The second roster can be empty even though the first was not, so this is tested again. One
    // recipient and several go through different calls, which get the same event id, body and
    // creation time.
    if (to.empty())
        return fail(claim.content_kind == "voice" ? "voice note has no recipient devices" : "attachment has no recipient devices");
    if (to.size() == 1)
        return select_direct_peer(client.crypto, to.front(), conversation, event, claim.content_kind, body, claim.created_at_ms);
    return check_group_roster(client.crypto, to, conversation, event, claim.content_kind, body, claim.created_at_ms);
}

Status complete(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    // The row goes first and returns the path of its staged file. In the opposite order, a stop in
    // between would leave a row whose file is gone. If the row no longer exists there is nothing
    // to delete, and the result is still success.
    auto removed = cs::remove_pending_upload(client.crypto.store, claim.client_event_id);
    if (!removed) return fail(std::move(removed.error()));
    if (*removed) {
        // Failure to delete the file is ignored: the row is gone by then, and reporting an error
        // would mark a finished upload as failed.
        std::error_code ignored;
        fs::remove(**removed, ignored);
    }
    return {};
}

Status upload_row(const MediaClient& client, const cs::PendingUploadClaim& claim) {
    // Looked up by the event id before any work, so a repeated run does not produce a second
    // message for the same row.
    auto existing = cs::outbox_item_status(client.crypto.store, claim.client_event_id);
    if (!existing) return fail(std::move(existing.error()));
    // An earlier run wrote the outbox event but stopped before removing the row.
    if (*existing) return complete(client, claim);
    // Fetched ahead of the blobs so that a conversation with no recipients, or with more than
    // three, fails before anything is encrypted or sent.
    auto to = recipients(client, claim.conversation_id);
    if (!to) return fail(std::move(to.error()));
    if (to->empty() || to->size() > 3) return fail("verified upload roster has invalid recipient count");
    // Starts as a failure, so a content kind matching neither branch ends in this error.
    Result<std::string> record = fail("unsupported pending upload kind");
    if (claim.content_kind == "attachment") record = attachment_record(client, claim);
    else if (claim.content_kind == "voice") record = voice_record(client, claim);
    if (!record) return fail(std::move(record.error()));
    // Uploading can take long: the waits between eight attempts alone add up to 0.5 + 1 + 2 + 4 +
    // 8 + 10 + 10 = 35.5 seconds for one blob. The roster is therefore fetched again, and the
    // message goes to the devices it lists now.
    auto again = recipients(client, claim.conversation_id);
    if (!again) return fail(std::move(again.error()));
    // The row is removed only after the hand-off succeeded. A stop between the two leaves the
    // outbox item, which the check at the top finds on the next run.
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
        // The hold lasts until the end of this iteration, past the settling below, so a waiter
        // wakes only when the row's outcome has been stored.
        auto mine = media_detail::InFlightUpload::take(in_flight, claim.lease());
        if (!mine) continue;  // another runner of this process is uploading it
        auto done = upload_row(client, claim);
        if (done) {
            ++completed;
            continue;
        }
        // Read again instead of using claim.lease(), because another pass may have claimed the row
        // during the upload and passed on a later expiry through take().
        const auto lease = mine->lease();
        // A network error only defers the row under the offline text, while other errors are
        // recorded as a failure with their own message.
        auto settled = client_core::net::is_network_error(done.error())
                           ? cs::defer_pending_upload(client.crypto.store, lease, now_ms, kOfflineUploadText)
                           : cs::record_pending_upload_failure(client.crypto.store, lease, now_ms, done.error().message());
        // When the outcome cannot be stored, the pass ends with that error. Claims later in the
        // list are not attempted, and the count so far is not returned.
        if (!settled) return fail(std::move(settled.error()));
    }
    return completed;
}

// Blocks the calling thread. It must not be called by the runner that holds the row, which would
// wait for its own release.
void wait_for_running_upload(InFlightUploads& in_flight, const store::Uuid& client_event_id) {
    media_detail::InFlightUpload::wait_until_released(in_flight, client_event_id);
}

}  // namespace quoralin::client_core::inline transfer
