// Whole-file and chunked attachment encryption and the checks before decryption.
#include <quoralin/records/encoding.hpp>

#include "content_common.hpp"

namespace quoralin::crypto {
namespace cd = content_detail;
namespace {

// Encrypts attachments, either whole or chunk by chunk, and checks their descriptions before
// decrypting. The encrypt functions hand a sealing callable to whole_attachment or
// attachment_chunk, which normalize the names, check limits, build the associated data and fill
// the result; the callable decides whether the ciphertext goes to a new buffer or replaces the
// plaintext. The content builders then turn that result and a blob id into the record that carries
// the key as text. Decryption rebuilds the associated data from the record, so ids, names, sizes
// and chunk position must come out byte for byte as they were when sealing.
struct Names {
    std::string file_name;
    std::string mime;
};

// Encryption and decryption both pass the names through here, so the associated data is built from
// one spelling: "IMAGE/PNG " and "image/png" end up the same. The file name is checked first, so
// its error is the one reported when both are bad.
Result<Names> normalized(std::string_view file_name, std::string_view mime) {
    auto name = normalize_attachment_file_name(file_name);
    if (!name) return fail(std::move(name.error()));
    auto type = normalize_attachment_mime(mime);
    if (!type) return fail(std::move(type.error()));
    return Names{std::move(*name), std::move(*type)};
}

// Writes a JSON array without spaces. The elements must already be JSON text, because nothing is
// quoted or escaped here: 1 and "a" become [1,"a"]. The order of the elements is authenticated, so
// changing it would make existing ciphertext impossible to open.
Bytes join_aad(std::initializer_list<std::string> elements) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : elements) {
        if (!first) out += ',';
        first = false;
        out += e;
    }
    out += ']';
    return Bytes(out.begin(), out.end());
}

// Adds the quotes without escaping, which relies on the text of an id holding no character that
// JSON must escape.
std::string quoted_id(const Uuid& id) { return '"' + id.to_string() + '"'; }

// Takes the key and the nonce arrays alike, whatever their length. The text does not state that
// length, so decode_secret is told the expected one on the way back.
template <typename Array>
std::string key_text_of(const Array& bytes) {
    return records::base64_encode_unpadded(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace

// Binds a ciphertext to its conversation, event, name, type and size. The names are used as given,
// so callers must pass the normalized forms. A 5-byte file gives an array of 1, conversation id,
// event id, name, type and 5.
Result<Bytes> attachment_aad(const Uuid& conversation_id, const Uuid& client_event_id, std::string_view file_name,
                             std::string_view mime, std::uint64_t plaintext_size) {
    auto name = cd::json_string(file_name);
    if (!name) return fail(std::move(name.error()).context("encode attachment AAD"));
    auto type = cd::json_string(mime);
    if (!type) return fail(std::move(type.error()).context("encode attachment AAD"));
    return join_aad({"1", quoted_id(conversation_id), quoted_id(client_event_id), *name, *type,
                     std::to_string(plaintext_size)});
}

// The "attachment-chunk" element keeps these bytes distinct from those of a whole file, so neither
// kind opens as the other. File size, index and count tie a chunk to its place: one sealed as
// index 0 of 3 does not open as index 1, nor as index 0 of 4.
Result<Bytes> attachment_chunk_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                                   std::string_view file_name, std::string_view mime, std::uint64_t file_size,
                                   std::uint64_t chunk_size, std::uint32_t index, std::uint32_t count) {
    auto name = cd::json_string(file_name);
    if (!name) return fail(std::move(name.error()).context("encode attachment chunk AAD"));
    auto type = cd::json_string(mime);
    if (!type) return fail(std::move(type.error()).context("encode attachment chunk AAD"));
    return join_aad({"1", "\"attachment-chunk\"", quoted_id(conversation_id), quoted_id(client_event_id), *name, *type,
                     std::to_string(file_size), std::to_string(chunk_size), std::to_string(index),
                     std::to_string(count)});
}

// Each call draws a new random key and nonce, so encrypting the same file twice gives unrelated
// ciphertexts.
Result<EncryptedAttachment> encrypt_attachment(std::span<const std::uint8_t> plaintext, const Uuid& conversation_id,
                                               const Uuid& client_event_id, std::string_view file_name,
                                               std::string_view mime) {
    ContentKey key{};
    ContentNonce nonce{};
    cd::draw_key_and_nonce(key, nonce);
    auto out = encrypt_attachment_with(plaintext, conversation_id, client_event_id, file_name, mime, key, nonce);
    // The result holds its own copy of the key. Errors come back as values, so the local copy is
    // erased after a reported failure as well as after success.
    wipe(key.data(), key.size());
    return out;
}

// Supplies the pair for the functions that take a key and nonce instead of drawing them. Draw a
// new pair for each plaintext: repeating a key with the same nonce repeats the cipher's key
// stream.
void draw_content_key(ContentKey& key, ContentNonce& nonce) { cd::draw_key_and_nonce(key, nonce); }

namespace {

// The checks and the description of a whole file around one way of sealing it.
template <typename Seal>
Result<EncryptedAttachment> whole_attachment(std::size_t plaintext_size, const Uuid& conversation_id,
                                             const Uuid& client_event_id, std::string_view file_name,
                                             std::string_view mime, const ContentKey& key, const ContentNonce& nonce,
                                             Seal&& seal) {
    // The range in the message is written by hand and has to be kept in step with
    // kMaxWholeAttachmentBytes. An in-place buffer with no room beyond the tag arrives here as
    // size 0 and is refused too.
    if (plaintext_size == 0 || plaintext_size > kMaxWholeAttachmentBytes)
        return fail("attachment must contain 1..=25165824 bytes");
    auto names = normalized(file_name, mime);
    if (!names) return fail(std::move(names.error()));
    EncryptedAttachment out;
    // The sealing callable reads the key and nonce from the result, so both must be set before it
    // runs.
    out.key = key;
    out.nonce = nonce;
    // Uses the normalized names, the same ones stored in the result below, because decryption
    // starts from the stored ones.
    auto aad = attachment_aad(conversation_id, client_event_id, names->file_name, names->mime, plaintext_size);
    if (!aad) return fail(std::move(aad.error()));
    auto sealed = seal(*aad, out);
    if (!sealed) return fail(std::move(sealed.error()).context("encrypt attachment"));
    // Computed instead of read from out.ciphertext, which stays empty when the sealing happened in
    // place. With the 16-byte Poly1305 tag, 100 bytes of plaintext make 116.
    out.ciphertext_size = plaintext_size + kContentTagBytes;
    out.file_name = std::move(names->file_name);
    out.mime = std::move(names->mime);
    out.conversation_id = conversation_id;
    out.client_event_id = client_event_id;
    out.plaintext_size = plaintext_size;
    return out;
}

// The counterpart of whole_attachment for one chunk, with the same demands on the callable. The
// result carries no ids or names, since those belong to the whole file and are given to
// validate_chunk_plan.
template <typename Seal>
Result<EncryptedAttachmentChunk> attachment_chunk(std::size_t chunk_size, const Uuid& conversation_id,
                                                  const Uuid& client_event_id, std::string_view file_name,
                                                  std::string_view mime, std::uint64_t file_size, std::uint32_t index,
                                                  std::uint32_t count, const ContentKey& key,
                                                  const ContentNonce& nonce, Seal&& seal) {
    auto names = normalized(file_name, mime);
    if (!names) return fail(std::move(names.error()));
    // Requiring index below count also rules out a count of 0. A single chunk cannot show whether
    // all chunk sizes add up to file_size; validate_chunk_plan checks that sum.
    if (chunk_size == 0 || chunk_size > kAttachmentChunkBytes || file_size == 0 ||
        file_size > kMaxChunkedAttachmentBytes || index >= count)
        return fail("attachment chunk metadata is outside the supported limits");
    EncryptedAttachmentChunk out;
    out.key = key;
    out.nonce = nonce;
    // The file size, index and count given here must equal those in the final record, because
    // decrypt_attachment_chunk rebuilds these bytes from it and authentication fails on any
    // difference.
    auto aad = attachment_chunk_aad(conversation_id, client_event_id, names->file_name, names->mime, file_size,
                                    chunk_size, index, count);
    if (!aad) return fail(std::move(aad.error()));
    auto sealed = seal(*aad, out);
    if (!sealed) return fail(std::move(sealed.error()).context("encrypt attachment chunk"));
    out.ciphertext_size = chunk_size + kContentTagBytes;
    out.plaintext_size = chunk_size;
    out.index = index;
    out.count = count;
    return out;
}

// Seals into a new buffer that the result keeps.
auto sealed_copy(std::span<const std::uint8_t> plaintext) {
    // Captures only a view of the plaintext, so it must run while the caller's bytes are alive;
    // both users finish with it before they return. The generic `out` lets whole-file and chunk
    // results share this code.
    return [plaintext](const Bytes& aad, auto& out) -> Status {
        auto sealed = cd::seal(plaintext, aad, out.key.data(), out.nonce.data());
        if (!sealed) return fail(std::move(sealed.error()));
        out.ciphertext = std::move(*sealed);
        // The digest covers the ciphertext together with its tag, the same bytes the decrypt
        // functions hash.
        out.ciphertext_sha256 = cd::sha256_hex(out.ciphertext);
        return {};
    };
}

// Seals where the plaintext lies; the result keeps only the digest.
auto sealed_in_place(std::span<std::uint8_t> buffer) {
    // The span includes the tag's room, so after sealing it is exactly ciphertext and tag and can
    // be hashed whole. The caller's buffer is then the place to fetch the ciphertext from.
    return [buffer](const Bytes& aad, auto& out) -> Status {
        // When the cipher fails, seal_in_place wipes the buffer, so the plaintext cannot be
        // counted on after an error from here.
        if (auto sealed = cd::seal_in_place(buffer, aad, out.key.data(), out.nonce.data()); !sealed) return sealed;
        out.ciphertext_sha256 = cd::sha256_hex(buffer);
        return {};
    };
}

// A buffer too short for a tag counts as holding no plaintext, which the size checks then refuse;
// a bare subtraction would wrap to a huge number. With a 16-byte tag, 20 bytes leave 4, while 16
// or 10 leave 0.
std::size_t plaintext_room(std::span<std::uint8_t> buffer) {
    return buffer.size() < kContentTagBytes ? 0 : buffer.size() - kContentTagBytes;
}

}  // namespace

// With the key and nonce given, the output is reproducible: the same inputs give the same
// ciphertext. The caller must not use the pair again for other plaintext.
Result<EncryptedAttachment> encrypt_attachment_with(std::span<const std::uint8_t> plaintext,
                                                    const Uuid& conversation_id, const Uuid& client_event_id,
                                                    std::string_view file_name, std::string_view mime,
                                                    const ContentKey& key, const ContentNonce& nonce) {
    return whole_attachment(plaintext.size(), conversation_id, client_event_id, file_name, mime, key, nonce,
                            sealed_copy(plaintext));
}

// `buffer` is the plaintext followed by kContentTagBytes of room, whose old contents are
// overwritten. Errors found before sealing, such as an invalid file name, leave the buffer as it
// was.
Result<EncryptedAttachment> encrypt_attachment_in_place(std::span<std::uint8_t> buffer, const Uuid& conversation_id,
                                                        const Uuid& client_event_id, std::string_view file_name,
                                                        std::string_view mime, const ContentKey& key,
                                                        const ContentNonce& nonce) {
    return whole_attachment(plaintext_room(buffer), conversation_id, client_event_id, file_name, mime, key, nonce,
                            sealed_in_place(buffer));
}

// Consumes the encryption result and frees its ciphertext, so a caller that still needs those
// bytes must take them out first. That does no harm here, as the size and digest come from fields
// of their own.
AttachmentContent attachment_content(EncryptedAttachment encrypted, const Uuid& blob_id,
                                     std::optional<AttachmentThumbnail> thumbnail) {
    AttachmentContent c;
    c.version = 1;
    c.blob_id = blob_id;
    c.conversation_id = encrypted.conversation_id;
    c.client_event_id = encrypted.client_event_id;
    c.file_name = std::move(encrypted.file_name);
    c.mime = std::move(encrypted.mime);
    c.plaintext_size = encrypted.plaintext_size;
    c.ciphertext_size = encrypted.ciphertext_size;
    c.ciphertext_sha256 = std::move(encrypted.ciphertext_sha256);
    // The key travels inside the record as text. Whoever can read the record can open the blob, so
    // it needs the same protection as the key.
    c.key = key_text_of(encrypted.key);
    c.nonce = key_text_of(encrypted.nonce);
    c.thumbnail = std::move(thumbnail);
    // Must stay after key_text_of has read the key. Only this parameter's copy is erased; a caller
    // that passed a copy still has the key in its own object.
    wipe(encrypted.key.data(), encrypted.key.size());
    // Swapping with an empty temporary gives the memory back now, which clear() would not
    // guarantee.
    Bytes().swap(encrypted.ciphertext);
    return c;
}

// Each chunk gets a random key and nonce of its own, so no counter links the chunks and each
// record must keep its pair.
Result<EncryptedAttachmentChunk> encrypt_attachment_chunk(std::span<const std::uint8_t> chunk,
                                                          const Uuid& conversation_id, const Uuid& client_event_id,
                                                          std::string_view file_name, std::string_view mime,
                                                          std::uint64_t file_size, std::uint32_t index,
                                                          std::uint32_t count) {
    ContentKey key{};
    ContentNonce nonce{};
    cd::draw_key_and_nonce(key, nonce);
    auto out = encrypt_attachment_chunk_with(chunk, conversation_id, client_event_id, file_name, mime, file_size,
                                             index, count, key, nonce);
    wipe(key.data(), key.size());
    return out;
}

// file_size is that of the entire file; the size of this piece is taken from the span.
Result<EncryptedAttachmentChunk> encrypt_attachment_chunk_with(std::span<const std::uint8_t> chunk,
                                                               const Uuid& conversation_id, const Uuid& client_event_id,
                                                               std::string_view file_name, std::string_view mime,
                                                               std::uint64_t file_size, std::uint32_t index,
                                                               std::uint32_t count, const ContentKey& key,
                                                               const ContentNonce& nonce) {
    return attachment_chunk(chunk.size(), conversation_id, client_event_id, file_name, mime, file_size, index, count,
                            key, nonce, sealed_copy(chunk));
}

// With a 16-byte tag, a 1016-byte buffer carries a 1000-byte chunk. The result keeps no reference
// to the buffer, so it can be refilled once its ciphertext has been stored, with a new key and
// nonce.
Result<EncryptedAttachmentChunk> encrypt_attachment_chunk_in_place(std::span<std::uint8_t> buffer,
                                                                   const Uuid& conversation_id,
                                                                   const Uuid& client_event_id,
                                                                   std::string_view file_name, std::string_view mime,
                                                                   std::uint64_t file_size, std::uint32_t index,
                                                                   std::uint32_t count, const ContentKey& key,
                                                                   const ContentNonce& nonce) {
    return attachment_chunk(plaintext_room(buffer), conversation_id, client_event_id, file_name, mime, file_size,
                            index, count, key, nonce, sealed_in_place(buffer));
}

// Index and count are carried over because the associated data contains them. The conversation,
// event and names are not; decrypt_attachment_chunk takes those from the enclosing
// AttachmentContent.
AttachmentChunkContent attachment_chunk_content(EncryptedAttachmentChunk encrypted, const Uuid& blob_id) {
    AttachmentChunkContent c;
    c.index = encrypted.index;
    c.count = encrypted.count;
    c.blob_id = blob_id;
    c.plaintext_size = encrypted.plaintext_size;
    c.ciphertext_size = encrypted.ciphertext_size;
    c.ciphertext_sha256 = std::move(encrypted.ciphertext_sha256);
    c.key = key_text_of(encrypted.key);
    c.nonce = key_text_of(encrypted.nonce);
    wipe(encrypted.key.data(), encrypted.key.size());
    Bytes().swap(encrypted.ciphertext);
    return c;
}

// Builds the record of a chunked file from chunks that are already encrypted, working from their
// descriptions alone. The vector is moved into the result, so it must be complete and in order
// when passed.
Result<AttachmentContent> validate_chunk_plan(const Uuid& conversation_id, const Uuid& client_event_id,
                                              std::string_view file_name, std::string_view mime,
                                              std::uint64_t file_size, std::vector<AttachmentChunkContent> chunks,
                                              std::optional<AttachmentThumbnail> thumbnail) {
    auto names = normalized(file_name, mime);
    if (!names) return fail(std::move(names.error()));
    // The largest chunk count is the largest 32-bit value, since index and count are sealed as
    // std::uint32_t.
    if (file_size == 0 || file_size > kMaxChunkedAttachmentBytes || chunks.empty() ||
        chunks.size() > 0xffffffffull)
        return fail("chunked attachment is outside the supported limits");
    std::uint64_t total = 0, ciphertext_total = 0;
    for (std::size_t p = 0; p < chunks.size(); ++p) {
        // Each index must equal its position and each count the length of the vector, which
        // rejects gaps, duplicates and swaps. For three chunks the indexes 0, 1, 2 pass, while 0,
        // 2, 1 fail at position 1.
        if (chunks[p].index != p || chunks[p].count != chunks.size()) return fail("attachment chunk order is invalid");
        // A sum that wrapped round could match file_size by accident, so overflow is an error of
        // its own.
        if (__builtin_add_overflow(total, chunks[p].plaintext_size, &total)) return fail("attachment size overflow");
        ciphertext_total += chunks[p].ciphertext_size;
    }
    // Chunks of 1000, 1000 and 500 bytes fit a file size of 2500; with 2400 or 2600 the plan is
    // refused.
    if (total != file_size) return fail("attachment chunk sizes do not match the file size");
    AttachmentContent c;
    c.version = 1;
    // A chunked file has no single blob, so this id stays at its default. The record's own key,
    // nonce and digest are not set either; each chunk brings its own.
    c.blob_id = Uuid();
    c.conversation_id = conversation_id;
    c.client_event_id = client_event_id;
    c.file_name = std::move(names->file_name);
    c.mime = std::move(names->mime);
    c.plaintext_size = file_size;
    // Larger than the file by one tag per chunk: three chunks with 16-byte tags add 48 bytes.
    c.ciphertext_size = ciphertext_total;
    c.thumbnail = std::move(thumbnail);
    c.chunks = std::move(chunks);
    return c;
}

// The type is the caller's declaration; the image bytes are only counted and encoded.
Result<std::optional<AttachmentThumbnail>> validate_thumbnail(std::string_view mime,
                                                              std::span<const std::uint8_t> image) {
    // Having no thumbnail is a success with an empty optional, not an error. The type is not
    // looked at in that case.
    if (image.empty()) return std::optional<AttachmentThumbnail>();
    if (image.size() > kMaxThumbnailBytes) return fail("attachment thumbnail must not exceed 96 KiB");
    std::string type(mime);
    // Trimming ASCII white space is enough, because the accepted types are plain ASCII and other
    // text fails the comparison below.
    const auto first = type.find_first_not_of(" \t\n\v\f\r");
    const auto last = type.find_last_not_of(" \t\n\v\f\r");
    // Text of nothing but white space becomes empty and is refused below. For " image/png" first
    // is 1 and last is 9, so nine characters are kept from position 1.
    type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (type != "image/jpeg" && type != "image/png" && type != "image/webp")
        return fail("attachment thumbnail must be JPEG, PNG, or WebP");
    return std::optional<AttachmentThumbnail>(AttachmentThumbnail{type, records::base64_encode_unpadded(image)});
}

// The ids come from the caller's own context and are compared with those in the record, so a
// record copied into another conversation or event is refused.
Result<Bytes> decrypt_attachment(const AttachmentContent& content, std::span<const std::uint8_t> ciphertext,
                                 const Uuid& conversation_id, const Uuid& client_event_id) {
    auto names = normalized(content.file_name, content.mime);
    if (!names) return fail(std::move(names.error()));
    const bool bound = content.version == 1 && content.conversation_id == conversation_id &&
                       content.client_event_id == client_event_id && content.plaintext_size >= 1 &&
                       content.plaintext_size <= kMaxWholeAttachmentBytes && ciphertext.size() == content.ciphertext_size;
    // The digest is computed only when the fields already match. It reports a wrong or damaged
    // blob before the key is decoded; authenticity is still decided by the tag in cd::open.
    if (!bound || cd::sha256_hex(ciphertext) != content.ciphertext_sha256)
        return fail("attachment metadata binding mismatch");
    // cd::open takes bare pointers, so the lengths of 32 and 24 bytes have to be enforced here; a
    // shorter buffer would be read past its end.
    auto key = cd::decode_secret(content.key, 32, "attachment key", "attachment key must contain exactly 32 bytes");
    if (!key) return fail(std::move(key.error()));
    auto nonce = cd::decode_secret(content.nonce, 24, "attachment nonce", "attachment nonce must contain exactly 24 bytes");
    if (!nonce) return fail(std::move(nonce.error()));
    // Normalizing a normalized name leaves it unchanged, so this yields the same bytes as at
    // encryption.
    auto aad = attachment_aad(content.conversation_id, content.client_event_id, names->file_name, names->mime,
                              content.plaintext_size);
    if (!aad) return fail(std::move(aad.error()));
    Bytes plaintext;
    if (!cd::open(ciphertext, *aad, key->data(), nonce->data(), plaintext)) return fail("attachment authentication failed");
    if (plaintext.size() != content.plaintext_size) return fail("attachment plaintext size mismatch");
    return plaintext;
}

// Needs both records: `content` gives the ids, names and file size, `chunk` the position, its own
// size, the digest and the key. Chunks open independently and in any order; joining the plaintexts
// by index is left to the caller.
Result<Bytes> decrypt_attachment_chunk(const AttachmentContent& content, const AttachmentChunkContent& chunk,
                                       std::span<const std::uint8_t> ciphertext, const Uuid& conversation_id,
                                       const Uuid& client_event_id) {
    auto names = normalized(content.file_name, content.mime);
    if (!names) return fail(std::move(names.error()));
    // Two different limits apply: the size in `content` is that of the whole file, the one in
    // `chunk` that of a single piece.
    const bool bound = content.version == 1 && content.conversation_id == conversation_id &&
                       content.client_event_id == client_event_id && content.plaintext_size >= 1 &&
                       content.plaintext_size <= kMaxChunkedAttachmentBytes && chunk.count != 0 &&
                       chunk.index < chunk.count && chunk.plaintext_size >= 1 &&
                       chunk.plaintext_size <= kAttachmentChunkBytes && ciphertext.size() == chunk.ciphertext_size;
    if (!bound || cd::sha256_hex(ciphertext) != chunk.ciphertext_sha256)
        return fail("attachment chunk metadata binding mismatch");
    auto key = cd::decode_secret(chunk.key, 32, "attachment chunk key",
                                 "attachment chunk key must contain exactly 32 bytes");
    if (!key) return fail(std::move(key.error()));
    auto nonce = cd::decode_secret(chunk.nonce, 24, "attachment chunk nonce",
                                   "attachment chunk nonce must contain exactly 24 bytes");
    if (!nonce) return fail(std::move(nonce.error()));
    // The first size is the whole file's and the second the chunk's. Both have the same type, so
    // swapping them would compile and then fail authentication whenever they differ.
    auto aad = attachment_chunk_aad(content.conversation_id, content.client_event_id, names->file_name, names->mime,
                                    content.plaintext_size, chunk.plaintext_size, chunk.index, chunk.count);
    if (!aad) return fail(std::move(aad.error()));
    Bytes plaintext;
    if (!cd::open(ciphertext, *aad, key->data(), nonce->data(), plaintext))
        return fail("attachment chunk authentication failed");
    if (plaintext.size() != chunk.plaintext_size) return fail("attachment chunk plaintext size mismatch");
    return plaintext;
}

}  // namespace quoralin::crypto
