/*
 * Tests how attachments are named, sealed and opened, both as one blob and as a list of chunks.
 * The usual path seals plaintext into a result, turns that result into a content record, and opens
 * the ciphertext with the record plus the conversation and event ids. Around that path the tests
 * fix the normalised names and types, the exact associated data, the size limits, and the error
 * for each damaged field. Later tests repeat sealing with a given key and nonce, and in the
 * caller's own buffer, and expect identical bytes.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <quoralin/primitives/sha256.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>

#include "quoralin/crypto/content.hpp"

namespace quoralin::crypto {
namespace {

// The ids are fixed so that the expected associated data can be written out as literal text.
const Uuid kAttachmentConv = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kAttachmentEvent = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Byte i is seed + 31 * i, cut to 8 bits: seed 7 gives 7, 38, 69, and at i = 9 the sum 286 wraps
// to 30. Neighbouring bytes differ, so shifted or reordered data does not compare equal.
Bytes filled(std::size_t n, std::uint8_t seed = 7) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
    return b;
}

std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// A success gives "<ok>", so a case that expects a refusal fails with a readable text when the
// call goes through.
template <typename T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("<ok>") : r.error().message();
}

// A whole-file record and its ciphertext, as a receiver would get them.
struct Sealed {
    AttachmentContent content;
    Bytes ciphertext;
};

Sealed seal_whole(const Bytes& plain, std::string_view name = "report.pdf", std::string_view mime = "application/pdf") {
    auto enc = encrypt_attachment(plain, kAttachmentConv, kAttachmentEvent, name, mime);
    EXPECT_TRUE(enc) << error_of(enc);
    // The ciphertext is copied out before the next line moves the result into the record.
    Bytes ct = enc->ciphertext;
    return {attachment_content(std::move(*enc), Uuid::random_v4(), std::nullopt), ct};
}

TEST(AttachmentNames, FileNameRules) {
    struct Case {
        std::string in;
        std::string out;  // empty: refused
    };
    // The rows show that only the exact names "." and ".." are refused, since "..." passes, and
    // that white space is trimmed at the ends, after which an empty name is refused. The length
    // limit lies between 255 and 256, and the last row is not valid UTF-8.
    const Case cases[] = {
        {"  Report Q1.PDF \t", "Report Q1.PDF"},
        {"\xe2\x80\x83name\xc2\xa0", "name"},  // em space and no-break space trimmed
        {"...", "..."},
        {"a b", "a b"},
        {"..", ""},
        {".", ""},
        {"a/b", ""},
        {"a\\b", ""},
        {"tab\tinside", ""},
        {"del\x7f", ""},
        {"c1\xc2\x85x", ""},  // U+0085 inside the name is a control character
        {"   ", ""},
        {"", ""},
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(256, 'x'), ""},
        {"bad\xff", ""},
    };
    for (const auto& c : cases) {
        auto r = normalize_attachment_file_name(c.in);
        // An unexpected refusal shows up as "<err>" in the comparison, so it cannot pass for a
        // name.
        if (c.out.empty()) EXPECT_EQ(error_of(r), "invalid attachment file name") << c.in;
        else EXPECT_EQ(r.value_or("<err>"), c.out) << c.in;
    }
}

TEST(AttachmentNames, MimeRules) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Outer spaces are trimmed, but a space after the semicolon is refused. The length limit is
    // 127: "a/" plus 125 letters passes and one more fails.
    const Case cases[] = {
        {" APPLICATION/PDF ", "application/pdf"},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8"},
        {"text/plain; charset=utf-8", ""},
        {"applicationpdf", ""},
        {"", ""},
        {"image/\xc3\x89", "image/\xc3\x89"},  // only ASCII letters are lowered
        {"a/b\x7f", ""},
        {"a/" + std::string(125, 'x'), "a/" + std::string(125, 'x')},
        {"a/" + std::string(126, 'x'), ""},
    };
    for (const auto& c : cases) {
        auto r = normalize_attachment_mime(c.in);
        if (c.out.empty()) EXPECT_EQ(error_of(r), "invalid attachment MIME type") << c.in;
        else EXPECT_EQ(r.value_or("<err>"), c.out) << c.in;
    }
}

TEST(AttachmentAad, ExactBytes) {
    // The name mixes characters that JSON must escape with ones it may leave alone. The quote,
    // backslash and newline come out escaped, while the slash and the two-byte Cyrillic letter
    // stay as they are. Both ends must build the same bytes, or authentication fails.
    auto aad = attachment_aad(kAttachmentConv, kAttachmentEvent, "a\"b\\c/\xd0\xb4\n", "text/plain", 5);
    ASSERT_TRUE(aad);
    EXPECT_EQ(text(*aad), "[1,\"11111111-2222-4333-8444-555555555555\",\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\","
                          "\"a\\\"b\\\\c/\xd0\xb4\\n\",\"text/plain\",5]");
    // The "attachment-chunk" label after the version sets this array apart from the whole-file
    // one, so data sealed in one form does not authenticate as the other. The four numbers appear
    // in argument order.
    auto chunk = attachment_chunk_aad(kAttachmentConv, kAttachmentEvent, "f", "a/b", 30, 8, 2, 4);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(text(*chunk), "[1,\"attachment-chunk\",\"11111111-2222-4333-8444-555555555555\","
                            "\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\"f\",\"a/b\",30,8,2,4]");
}

TEST(AttachmentWhole, SizeLimits) {
    EXPECT_EQ(error_of(encrypt_attachment({}, kAttachmentConv, kAttachmentEvent, "f", "a/b")), "attachment must contain 1..=25165824 bytes");
    // The buffer starts one byte over the limit and then loses that byte, so the two calls test
    // both sides of 25165824, which is 24 * 1024 * 1024.
    Bytes over(kMaxWholeAttachmentBytes + 1);
    EXPECT_EQ(error_of(encrypt_attachment(over, kAttachmentConv, kAttachmentEvent, "f", "a/b")), "attachment must contain 1..=25165824 bytes");
    over.pop_back();
    auto at_limit = encrypt_attachment(over, kAttachmentConv, kAttachmentEvent, "f", "a/b");
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->ciphertext.size(), kMaxWholeAttachmentBytes + 16);
}

TEST(AttachmentWhole, RoundTripRecordAndFreshKeys) {
    const Bytes plain = filled(1000);
    // The first seal gets a loose name and type and the second uses the defaults; the plaintext is
    // the same, so a different key and nonce below can only come from fresh random values.
    auto a = seal_whole(plain, "  Report.PDF ", " Application/PDF ");
    auto b = seal_whole(plain);
    EXPECT_EQ(a.content.file_name, "Report.PDF");
    EXPECT_EQ(a.content.mime, "application/pdf");
    EXPECT_EQ(a.content.plaintext_size, 1000u);
    // The ciphertext is the 1000 plaintext bytes plus a 16-byte tag.
    EXPECT_EQ(a.content.ciphertext_size, 1016u);
    EXPECT_EQ(a.content.key.size(), 43u);
    // A 24-byte nonce encodes to exactly 32 base64 characters, and a 32-byte key to 43 without
    // padding.
    EXPECT_EQ(a.content.nonce.size(), 32u);
    EXPECT_EQ(a.content.ciphertext_sha256, records::hex_encode(primitives::sha256(a.ciphertext)));
    EXPECT_TRUE(a.content.chunks.empty());
    EXPECT_NE(a.content.key, b.content.key);
    EXPECT_NE(a.content.nonce, b.content.nonce);
    // The record holds the normalised name and type, so opening works only if sealing bound those
    // forms and not the raw arguments.
    auto opened = decrypt_attachment(a.content, a.ciphertext, kAttachmentConv, kAttachmentEvent);
    ASSERT_TRUE(opened) << error_of(opened);
    EXPECT_EQ(*opened, plain);
    // A whole-file record without a thumbnail is written with 11 keys, ending with the nonce.
    auto json = records::write(a.content);
    ASSERT_TRUE(json);
    // Optional parts that are not set are left out of the JSON altogether, not written as empty
    // values.
    EXPECT_EQ(json->find("thumbnail"), std::string::npos);
    EXPECT_EQ(json->find("chunks"), std::string::npos);
}

TEST(AttachmentWhole, DecryptRefusals) {
    const Bytes plain = filled(64);
    const Sealed s = seal_whole(plain);
    // Each case alters copies of the record, the ciphertext or the event id, and names the error
    // that must result.
    struct Case {
        const char* what;
        std::function<void(AttachmentContent&, Bytes&, Uuid&)> change;
        const char* error;
    };
    // Without a new hash, a changed byte would already be caught by the hash comparison and never
    // reach authentication.
    const auto rehash = [](AttachmentContent& c, Bytes& ct) { c.ciphertext_sha256 = records::hex_encode(primitives::sha256(ct)); };
    // The expected errors show separate layers. Version, event, size and hash give a binding
    // mismatch; a badly encoded or wrongly sized key or nonce gives its own text; a changed name,
    // type or byte that is otherwise well formed is caught only by authentication. The hash is
    // compared as text, so the same digits in upper case do not match.
    const Case cases[] = {
        {"other message", [](AttachmentContent&, Bytes&, Uuid& ev) { ev = Uuid::random_v4(); }, "attachment metadata binding mismatch"},
        {"hash in upper case", [](AttachmentContent& c, Bytes&, Uuid&) {
             for (auto& ch : c.ciphertext_sha256) ch = static_cast<char>(std::toupper(ch)); }, "attachment metadata binding mismatch"},
        {"version 2", [](AttachmentContent& c, Bytes&, Uuid&) { c.version = 2; }, "attachment metadata binding mismatch"},
        {"size of another blob", [](AttachmentContent& c, Bytes&, Uuid&) { c.ciphertext_size += 1; }, "attachment metadata binding mismatch"},
        {"changed byte, hash recomputed", [&](AttachmentContent& c, Bytes& ct, Uuid&) { ct[3] ^= 1; rehash(c, ct); }, "attachment authentication failed"},
        {"other file name", [](AttachmentContent& c, Bytes&, Uuid&) { c.file_name = "other.pdf"; }, "attachment authentication failed"},
        {"other MIME type", [](AttachmentContent& c, Bytes&, Uuid&) { c.mime = "application/zip"; }, "attachment authentication failed"},
        {"padded key", [](AttachmentContent& c, Bytes&, Uuid&) { c.key += "="; }, "decode attachment key"},
        {"31-byte key", [](AttachmentContent& c, Bytes&, Uuid&) { c.key = records::base64_encode_unpadded(Bytes(31, 1)); }, "attachment key must contain exactly 32 bytes"},
        {"23-byte nonce", [](AttachmentContent& c, Bytes&, Uuid&) { c.nonce = records::base64_encode_unpadded(Bytes(23, 1)); }, "attachment nonce must contain exactly 24 bytes"},
        {"nonce not base64", [](AttachmentContent& c, Bytes&, Uuid&) { c.nonce = "!!"; }, "decode attachment nonce"},
        {"file name refused", [](AttachmentContent& c, Bytes&, Uuid&) { c.file_name = ".."; }, "invalid attachment file name"},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case keep one change from leaking into the next.
        AttachmentContent content = s.content;
        Bytes ct = s.ciphertext;
        Uuid event = kAttachmentEvent;
        c.change(content, ct, event);
        EXPECT_EQ(error_of(decrypt_attachment(content, ct, kAttachmentConv, event)), c.error) << c.what;
    }
    // White space around the name and case in the MIME type are normalised away.
    AttachmentContent loose = s.content;
    loose.file_name = "  " + loose.file_name + " ";
    loose.mime = " APPLICATION/PDF";
    EXPECT_TRUE(decrypt_attachment(loose, s.ciphertext, kAttachmentConv, kAttachmentEvent));
    // The decoder's error hangs below the field's text.
    AttachmentContent padded = s.content;
    padded.key += "=";
    auto r = decrypt_attachment(padded, s.ciphertext, kAttachmentConv, kAttachmentEvent);
    ASSERT_FALSE(r);
    EXPECT_GE(r.error().chain().size(), 2u);
}

TEST(AttachmentChunks, EncryptLimits) {
    const Bytes one(1, 1);
    struct Case {
        std::size_t chunk;
        std::uint64_t file;
        std::uint32_t index, count;
        bool ok;
    };
    // Indexes count from zero, so 63 of 64 is the last valid one and 4 of 4 is refused. The first
    // two rows are the smallest chunk and a full chunk of the largest file; the rest go past a
    // limit on chunk size, file size or index.
    const Case cases[] = {
        {1, 1, 0, 1, true},
        {kAttachmentChunkBytes, kMaxChunkedAttachmentBytes, 63, 64, true},
        {kAttachmentChunkBytes + 1, kMaxChunkedAttachmentBytes, 0, 64, false},
        {1, kMaxChunkedAttachmentBytes + 1, 0, 64, false},
        {1, 0, 0, 1, false},
        {1, 10, 4, 4, false},
    };
    for (const auto& c : cases) {
        Bytes chunk(c.chunk, 3);
        auto r = encrypt_attachment_chunk(chunk, kAttachmentConv, kAttachmentEvent, "f", "a/b", c.file, c.index, c.count);
        if (c.ok) EXPECT_TRUE(r) << error_of(r);
        else EXPECT_EQ(error_of(r), "attachment chunk metadata is outside the supported limits");
    }
    EXPECT_EQ(error_of(encrypt_attachment_chunk({}, kAttachmentConv, kAttachmentEvent, "f", "a/b", 1, 0, 1)),
              "attachment chunk metadata is outside the supported limits");
    // The same text "a/b" is passed as name and as type. It is a valid type, so the refusal comes
    // from the slash in the name.
    EXPECT_EQ(error_of(encrypt_attachment_chunk(one, kAttachmentConv, kAttachmentEvent, "a/b", "a/b", 1, 0, 1)), "invalid attachment file name");
}

// Fills in only the position and sizes and leaves key, nonce and hash at their defaults, which is
// enough for the plan errors tested here.
AttachmentChunkContent chunk_record(std::uint32_t index, std::uint32_t count, std::uint64_t size) {
    AttachmentChunkContent c;
    c.index = index;
    c.count = count;
    c.plaintext_size = size;
    c.ciphertext_size = size + 16;
    return c;
}

TEST(AttachmentChunks, PlanChecks) {
    using List = std::vector<AttachmentChunkContent>;
    struct Case {
        const char* what;
        std::uint64_t file;
        List chunks;
        const char* error;
    };
    // In the count case three records each claim four chunks. In the short case 10 + 10 + 9 gives
    // 29, not 30. In the overflow case the first size is the largest 64-bit value, so adding 2
    // would wrap to 1; the sum must be reported as an overflow before it is compared with the file
    // size.
    const Case cases[] = {
        {"out of order", 30, {chunk_record(0, 3, 10), chunk_record(2, 3, 10), chunk_record(1, 3, 10)}, "attachment chunk order is invalid"},
        {"count says 4", 30, {chunk_record(0, 4, 10), chunk_record(1, 4, 10), chunk_record(2, 4, 10)}, "attachment chunk order is invalid"},
        {"empty list", 30, {}, "chunked attachment is outside the supported limits"},
        {"file too large", kMaxChunkedAttachmentBytes + 1, {chunk_record(0, 1, 10)}, "chunked attachment is outside the supported limits"},
        {"one byte short", 30, {chunk_record(0, 3, 10), chunk_record(1, 3, 10), chunk_record(2, 3, 9)}, "attachment chunk sizes do not match the file size"},
        {"overflow", 30, {chunk_record(0, 2, ~0ull), chunk_record(1, 2, 2)}, "attachment size overflow"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(validate_chunk_plan(kAttachmentConv, kAttachmentEvent, "f", "a/b", c.file, c.chunks, std::nullopt)), c.error) << c.what;
}

TEST(AttachmentChunks, NineChunkRecordRoundTrip) {
    // Eight full chunks and 5 bytes more make nine chunks, the last one short.
    const std::uint64_t file = 8 * kAttachmentChunkBytes + 5;
    std::vector<AttachmentChunkContent> records_list;
    std::vector<Bytes> ciphertexts;
    Bytes last;
    for (std::uint32_t k = 0; k < 9; ++k) {
        // The chunk is filled with its own index, so chunks of equal size still have different
        // contents.
        const Bytes chunk(k < 8 ? kAttachmentChunkBytes : 5, static_cast<std::uint8_t>(k));
        if (k == 8) last = chunk;
        auto enc = encrypt_attachment_chunk(chunk, kAttachmentConv, kAttachmentEvent, " big.bin", "Application/Octet-Stream", file, k, 9);
        ASSERT_TRUE(enc) << error_of(enc);
        // The ciphertext is kept before the result is moved into its record, because opening needs
        // both.
        ciphertexts.push_back(enc->ciphertext);
        records_list.push_back(attachment_chunk_content(std::move(*enc), Uuid::random_v4()));
    }
    // The plan gets the same loose name and type as the sealing calls. Both sides normalise them,
    // so the chunk opened below still authenticates.
    auto content = validate_chunk_plan(kAttachmentConv, kAttachmentEvent, " big.bin", "Application/Octet-Stream", file, records_list,
                                       std::nullopt);
    ASSERT_TRUE(content) << error_of(content);
    // A chunked record has no blob, key or hash of its own at the top level; those belong to the
    // chunks. Its ciphertext size is the file size plus nine 16-byte tags, 144 bytes in all.
    EXPECT_TRUE(content->blob_id.is_nil());
    EXPECT_EQ(content->plaintext_size, file);
    EXPECT_EQ(content->ciphertext_size, file + 9 * 16);
    EXPECT_TRUE(content->key.empty());
    EXPECT_TRUE(content->ciphertext_sha256.empty());
    auto opened = decrypt_attachment_chunk(*content, content->chunks[8], ciphertexts[8], kAttachmentConv, kAttachmentEvent);
    ASSERT_TRUE(opened) << error_of(opened);
    EXPECT_EQ(*opened, last);
    // A chunk opened under another chunk's record fails its binding (size and hash differ).
    EXPECT_EQ(error_of(decrypt_attachment_chunk(*content, content->chunks[0], ciphertexts[8], kAttachmentConv, kAttachmentEvent)),
              "attachment chunk metadata binding mismatch");
    // Swapping index labels keeps sizes but not the associated data.
    AttachmentChunkContent moved = content->chunks[1];
    moved.index = 2;
    EXPECT_EQ(error_of(decrypt_attachment_chunk(*content, moved, ciphertexts[1], kAttachmentConv, kAttachmentEvent)),
              "attachment chunk authentication failed");
    // The file size is far beyond the chunked limit, and opening refuses it as a binding mismatch
    // before it gets to authentication.
    AttachmentContent huge = *content;
    huge.plaintext_size = 1ull << 40;
    EXPECT_EQ(error_of(decrypt_attachment_chunk(huge, content->chunks[0], ciphertexts[0], kAttachmentConv, kAttachmentEvent)),
              "attachment chunk metadata binding mismatch");
    // The size and hash of this chunk still fit, so the check gets past the binding and reaches
    // the key. A well-encoded key of 31 bytes fails on length, and "x=" already fails to decode.
    AttachmentChunkContent bad_key = content->chunks[0];
    bad_key.key = records::base64_encode_unpadded(Bytes(31, 1));
    EXPECT_EQ(error_of(decrypt_attachment_chunk(*content, bad_key, ciphertexts[0], kAttachmentConv, kAttachmentEvent)),
              "attachment chunk key must contain exactly 32 bytes");
    bad_key.key = "x=";
    EXPECT_EQ(error_of(decrypt_attachment_chunk(*content, bad_key, ciphertexts[0], kAttachmentConv, kAttachmentEvent)),
              "decode attachment chunk key");
    // 25 bytes decode without trouble, so it is the length check that refuses this nonce.
    AttachmentChunkContent bad_nonce = content->chunks[0];
    bad_nonce.nonce = records::base64_encode_unpadded(Bytes(25, 1));
    EXPECT_EQ(error_of(decrypt_attachment_chunk(*content, bad_nonce, ciphertexts[0], kAttachmentConv, kAttachmentEvent)),
              "attachment chunk nonce must contain exactly 24 bytes");
}

// A chunk or file sealed again under the key and nonce its record names is the same ciphertext,
// which that record opens; the limits are those of a fresh key.
TEST(AttachmentKeptKeys, SealingAgainGivesTheSameCiphertext) {
    // With key and nonce fixed, sealing has no random part left, so equal input must give equal
    // output.
    ContentKey key{};
    ContentNonce nonce{};
    key.fill(3);
    nonce.fill(9);
    const Bytes chunk = filled(1000), whole = filled(2000, 1);
    // Three full chunks and 1000 bytes make the 1000-byte chunk the fourth and last, index 3 of 4.
    const std::uint64_t file = 3 * kAttachmentChunkBytes + 1000;
    auto a = encrypt_attachment_chunk_with(chunk, kAttachmentConv, kAttachmentEvent, "f.bin", "a/b", file, 3, 4, key, nonce);
    auto b = encrypt_attachment_chunk_with(chunk, kAttachmentConv, kAttachmentEvent, "f.bin", "a/b", file, 3, 4, key, nonce);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ciphertext, b->ciphertext);
    // Only the index differs from the first call, so the changed ciphertext comes from the
    // associated data. A short chunk is accepted in the middle here; whether the sizes add up is
    // checked later, by validate_chunk_plan.
    auto other = encrypt_attachment_chunk_with(chunk, kAttachmentConv, kAttachmentEvent, "f.bin", "a/b", file, 2, 4, key, nonce);
    ASSERT_TRUE(other);
    EXPECT_NE(other->ciphertext, a->ciphertext);  // the index is bound in
    // The copy must be made before the result is moved into the plan below.
    const Bytes chunk_ciphertext = a->ciphertext;
    std::vector<AttachmentChunkContent> plan;
    // These three chunks get fresh keys while the last keeps the given one. The plan accepts the
    // mix, since a chunk's record carries its own key and nonce.
    for (std::uint32_t k = 0; k < 3; ++k) {
        auto full = encrypt_attachment_chunk(Bytes(kAttachmentChunkBytes, 1), kAttachmentConv, kAttachmentEvent, "f.bin", "a/b", file, k, 4);
        ASSERT_TRUE(full);
        plan.push_back(attachment_chunk_content(std::move(*full), Uuid::random_v4()));
    }
    plan.push_back(attachment_chunk_content(std::move(*a), Uuid::random_v4()));
    auto content = validate_chunk_plan(kAttachmentConv, kAttachmentEvent, "f.bin", "a/b", file, plan, std::nullopt);
    ASSERT_TRUE(content) << error_of(content);
    auto opened = decrypt_attachment_chunk(*content, content->chunks[3], chunk_ciphertext, kAttachmentConv, kAttachmentEvent);
    ASSERT_TRUE(opened) << error_of(opened);
    EXPECT_EQ(*opened, chunk);
    // A given key does not loosen the limits: an empty chunk is refused with the same text as
    // before.
    EXPECT_EQ(error_of(encrypt_attachment_chunk_with({}, kAttachmentConv, kAttachmentEvent, "f", "a/b", 1, 0, 1, key, nonce)),
              "attachment chunk metadata is outside the supported limits");

    auto w1 = encrypt_attachment_with(whole, kAttachmentConv, kAttachmentEvent, "w.bin", "a/b", key, nonce);
    auto w2 = encrypt_attachment_with(whole, kAttachmentConv, kAttachmentEvent, "w.bin", "a/b", key, nonce);
    ASSERT_TRUE(w1 && w2);
    EXPECT_EQ(w1->ciphertext, w2->ciphertext);
    // As with the chunk, the ciphertext is saved before the result is moved into the record.
    const Bytes whole_ciphertext = w1->ciphertext;
    const auto record = attachment_content(std::move(*w1), Uuid::random_v4(), std::nullopt);
    auto back = decrypt_attachment(record, whole_ciphertext, kAttachmentConv, kAttachmentEvent);
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, whole);
    EXPECT_EQ(error_of(encrypt_attachment_with({}, kAttachmentConv, kAttachmentEvent, "w.bin", "a/b", key, nonce)),
              "attachment must contain 1..=25165824 bytes");
}

// Sealed where the plaintext lies, a file or chunk is the very ciphertext the copying seal gives
// under the same key and nonce, and its record is the same; the limits and their texts too.
TEST(AttachmentKeptKeys, SealingInPlaceGivesTheSameCiphertextAndRecord) {
    ContentKey key{};
    ContentNonce nonce{};
    key.fill(5);
    nonce.fill(7);
    const Bytes whole = filled(3001, 2), chunk = filled(1000, 4);
    const std::uint64_t file = 3 * kAttachmentChunkBytes + 1000;
    auto copied = encrypt_attachment_with(whole, kAttachmentConv, kAttachmentEvent, " w.bin", "A/B", key, nonce);
    // The buffer holds the plaintext followed by room for the tag. The room is filled with 0xEE,
    // so the comparison below shows that the seal overwrites it.
    Bytes buffer = whole;
    buffer.resize(whole.size() + kContentTagBytes, 0xEE);
    auto in_place = encrypt_attachment_in_place(buffer, kAttachmentConv, kAttachmentEvent, " w.bin", "A/B", key, nonce);
    ASSERT_TRUE(copied && in_place) << error_of(in_place);
    EXPECT_EQ(buffer, copied->ciphertext);
    // The sealed bytes lie in the caller's buffer, so the returned result carries no second copy.
    EXPECT_TRUE(in_place->ciphertext.empty());
    // Comparing the written JSON covers the fields that reach a receiver. Both records get the
    // same id as their blob id, because a random one would make them differ.
    EXPECT_EQ(records::write(attachment_content(std::move(*in_place), kAttachmentEvent, std::nullopt)).value(),
              records::write(attachment_content(std::move(*copied), kAttachmentEvent, std::nullopt)).value());

    auto chunk_copied = encrypt_attachment_chunk_with(chunk, kAttachmentConv, kAttachmentEvent, "f.bin", "a/b", file, 3,
                                                      4, key, nonce);
    // The chunk version needs the same layout, plaintext first and then the tag's room, and must
    // fill the buffer with the same bytes as the copying seal.
    Bytes chunk_buffer = chunk;
    chunk_buffer.resize(chunk.size() + kContentTagBytes);
    auto chunk_in_place = encrypt_attachment_chunk_in_place(chunk_buffer, kAttachmentConv, kAttachmentEvent, "f.bin",
                                                            "a/b", file, 3, 4, key, nonce);
    ASSERT_TRUE(chunk_copied && chunk_in_place) << error_of(chunk_in_place);
    EXPECT_EQ(chunk_buffer, chunk_copied->ciphertext);
    EXPECT_EQ(records::write(attachment_chunk_content(std::move(*chunk_in_place), kAttachmentEvent)).value(),
              records::write(attachment_chunk_content(std::move(*chunk_copied), kAttachmentEvent)).value());

    // The limits apply to the buffer without the tag's room: room_only leaves 0 bytes of
    // plaintext, and over leaves one byte more than the limit.
    Bytes room_only(kContentTagBytes), over(kMaxWholeAttachmentBytes + 1 + kContentTagBytes);
    EXPECT_EQ(error_of(encrypt_attachment_in_place(room_only, kAttachmentConv, kAttachmentEvent, "w", "a/b", key, nonce)),
              "attachment must contain 1..=25165824 bytes");
    EXPECT_EQ(error_of(encrypt_attachment_in_place(over, kAttachmentConv, kAttachmentEvent, "w", "a/b", key, nonce)),
              "attachment must contain 1..=25165824 bytes");
    EXPECT_EQ(error_of(encrypt_attachment_chunk_in_place(room_only, kAttachmentConv, kAttachmentEvent, "f", "a/b", 1, 0,
                                                         1, key, nonce)),
              "attachment chunk metadata is outside the supported limits");
}

TEST(AttachmentThumbnails, Rules) {
    struct Case {
        std::string mime;
        std::size_t bytes;
        const char* result;  // the stored type, "" for none, or the error
    };
    // The size limit is 96 KiB inclusive, and the type is trimmed and lowered before it is
    // compared. "image/jpg" is not accepted as a spelling of JPEG. An empty image counts as no
    // thumbnail, so the last row gives none and not a type error.
    const Case cases[] = {
        {"image/png", kMaxThumbnailBytes, "image/png"},
        {"image/png", kMaxThumbnailBytes + 1, "attachment thumbnail must not exceed 96 KiB"},
        {" IMAGE/PNG ", 10, "image/png"},
        {"image/webp", 10, "image/webp"},
        {"image/jpg", 10, "attachment thumbnail must be JPEG, PNG, or WebP"},
        {"text/plain", 0, ""},
    };
    for (const auto& c : cases) {
        const Bytes image(c.bytes, 0x5a);
        // There are three outcomes: an error, a success without a thumbnail, and a success with
        // one. They are told apart in that order, because the inner value can be read only after
        // both checks.
        auto r = validate_thumbnail(c.mime, image);
        if (!r) {
            EXPECT_EQ(r.error().message(), c.result) << c.mime;
        } else if (!*r) {
            EXPECT_STREQ("", c.result) << c.mime;
        } else {
            EXPECT_EQ((*r)->mime, c.result) << c.mime;
            EXPECT_EQ((*r)->data, records::base64_encode_unpadded(image));
        }
    }
}

}  // namespace
}  // namespace quoralin::crypto
