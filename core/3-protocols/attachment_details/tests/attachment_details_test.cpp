// Attachment details of a row in both raw-body forms: the sent record and the preview body of
// an upload still queued.
#include <gtest/gtest.h>

#include <string>

#include <quoralin/records/encoding.hpp>

#include "header_bytes.hpp"
#include "quoralin/attachment_details/attachment_details.hpp"

namespace {

using namespace quoralin::testing;
namespace attachment_details = quoralin::attachment_details;
namespace records = quoralin::records;
using quoralin::client_core::store::LocalMessage;

// Unpadded base64 is the form thumbnail data takes here. A 29-byte PNG header gives 39 characters,
// so the one "=" that the Limits table adds would be ordinary padding, and it is still refused.
std::string b64(const ByteVec& b) { return records::base64_encode_unpadded(b); }

// Start marker, one frame segment and a tail, 25 bytes in all. The reader answers as soon as it
// reaches the frame, so the zero bytes after it have no effect on the size.
ByteVec jpeg_of(std::uint16_t w, std::uint16_t h) {
    ByteVec b = bytes({0xFF, 0xD8});
    append(b, jpeg_frame(w, h));
    b.resize(b.size() + 4, 0);
    return b;
}

// Sets just the content kind and the raw body, and leaves every other member at its default.
// Passing another kind shows which accessors look at the kind and which read the body whatever it
// is.
LocalMessage row(const std::string& raw, const std::string& kind = "attachment") {
    LocalMessage m;
    m.content_kind = kind;
    m.raw_body.assign(raw.begin(), raw.end());
    return m;
}

// A complete sent attachment record, with an optional thumbnail object.
std::string sent_record(const std::string& mime, const std::string& thumbnail = "null") {
    // The MIME type goes inside quotes but the thumbnail goes in bare, so the caller passes either
    // "null" or a whole JSON object. Nothing is escaped: a quote or backslash in an argument would
    // change the JSON.
    return R"({"version":1,"blob_id":"00000000-0000-0000-0000-000000000001","conversation_id":"00000000-0000-0000-0000-000000000002","client_event_id":"00000000-0000-0000-0000-000000000003","file_name":"photo.jpg","mime":")" +
           mime + R"(","plaintext_size":3,"ciphertext_size":19,"ciphertext_sha256":"ab","key":"k","nonce":"n","thumbnail":)" +
           thumbnail + "}";
}

// The queued form is flat: the thumbnail's type and data are members of the body itself, not of a
// nested object. The file's type and the thumbnail's type are separate arguments, so a row can
// have an accepted file type and a refused thumbnail type.
std::string preview_body(const std::string& mime, const std::string& thumb_mime, const std::string& thumb_data) {
    return R"({"file_name":"a.png","mime":")" + mime + R"(","size":10,"thumbnail_data":")" + thumb_data +
           R"(","thumbnail_mime":")" + thumb_mime + "\"}";
}

// Cases sit on both sides of each limit. 2048x2048 and 4096x1024 both make exactly 4,194,304
// pixels and pass, while 2048x2049 makes 4,196,352 and fails; 5000x10 is small in area and fails
// on width alone. 98304 bytes encode to 131072 characters, so the text of 131073 characters in the
// last check is one longer than the largest accepted one.
TEST(ThumbnailDataUrl, Limits) {
    const std::string ok = b64(png_header(2048, 2048));
    struct Case {
        const char* what;
        std::string mime;
        std::string data;
        bool accepted;
    } cases[] = {
        {"2048x2048 PNG", "image/png", ok, true},
        {"4096x1024 is the pixel limit", "image/jpeg", b64(jpeg_of(4096, 1024)), true},
        {"1x1 WebP", "image/webp", b64(webp_vp8x(1, 1)), true},
        {"2048x2049 is over the pixel limit", "image/png", b64(png_header(2048, 2049)), false},
        {"5000x10 is wider than 4096", "image/jpeg", b64(jpeg_of(5000, 10)), false},
        {"zero height", "image/png", b64(png_header(10, 0)), false},
        {"padding is refused", "image/png", b64(png_header(7, 3)) + "=", false},
        {"GIF type", "image/gif", ok, false},
        {"type in capitals", "image/PNG", ok, false},
        {"header of another format", "image/jpeg", ok, false},
        {"not base64", "image/png", "**" + ok, false},
        {"98305 bytes", "image/png", b64([] { auto b = png_header(7, 3); b.resize(98305); return b; }()), false},
        {"98304 bytes decoded", "image/png", b64([] { auto b = png_header(7, 3); b.resize(98304); return b; }()), true},
    };
    for (const auto& c : cases) {
        const auto url = attachment_details::thumbnail_data_url(c.mime, c.data);
        EXPECT_EQ(url.has_value(), c.accepted) << c.what;
        // A failed EXPECT does not end the test, so this guard keeps an unexpected refusal from
        // dereferencing an empty optional.
        if (url) {
            EXPECT_EQ(*url, "data:" + c.mime + ";base64," + c.data) << c.what;
        }
    }
    // The text limit holds before any decoding.
    EXPECT_FALSE(attachment_details::thumbnail_data_url("image/png", ok + std::string(131073 - ok.size(), 'A')));
}

// The kind comes from a case-sensitive prefix that includes the slash, which is why "image" alone
// and "Image/png" are both plain files. A refused thumbnail leaves the rest of the info in place;
// a missing or non-text "mime", a body that is not JSON or another content kind gives no info at
// all.
TEST(AttachmentInfo, MediaKindAndThumbnailSource) {
    const std::string png = b64(png_header(4, 3));
    struct Case {
        const char* what;
        LocalMessage message;
        // When this is false the loop moves on before it reads the two expectations below.
        bool has_info;
        std::string media_kind;
        bool has_thumbnail;
    } cases[] = {
        {"HEIC is an image", row(sent_record("image/heic")), true, "image", false},
        {"video", row(sent_record("video/mp4")), true, "video", false},
        {"PDF is a plain file", row(sent_record("application/pdf")), true, "", false},
        {"a capital letter makes a plain file", row(sent_record("Image/png")), true, "", false},
        {"five bytes of a prefix", row(R"({"mime":"image"})"), true, "", false},
        {"thumbnail of the sent record", row(sent_record("image/png", R"({"mime":"image/png","data":")" + png + "\"}")),
         true, "image", true},
        {"preview body of a queued upload", row(preview_body("image/png", "image/png", png)), true, "image", true},
        {"queued preview of a refused type", row(preview_body("image/png", "image/gif", png)), true, "image", false},
        {"no mime", row(R"({"file_name":"a.png"})"), false, "", false},
        {"mime not text", row(R"({"mime":5})"), false, "", false},
        {"not JSON", row("not json"), false, "", false},
        {"another content kind", row(sent_record("image/png"), "voice"), false, "", false},
    };
    for (const auto& c : cases) {
        const auto info = attachment_details::message_attachment_info(c.message);
        // ASSERT leaves the test on a mismatch, so past the next line the info is known to be
        // there and can be dereferenced.
        ASSERT_EQ(info.has_value(), c.has_info) << c.what;
        if (!info) continue;
        EXPECT_EQ(info->media_kind, c.media_kind) << c.what;
        EXPECT_EQ(info->thumbnail_data_url.has_value(), c.has_thumbnail) << c.what;
    }
}

TEST(AttachmentInfo, SentThumbnailWinsOverPreviewMembers) {
    // A record that reads fully takes its own thumbnail; stray preview members do not count.
    std::string raw = sent_record("image/png", R"({"mime":"image/png","data":")" + b64(png_header(4, 3)) + "\"}");
    // Takes off the record's closing brace so that the preview members can be added to the same
    // object; the string appended next closes it again.
    raw.pop_back();
    raw += R"(,"thumbnail_mime":"image/png","thumbnail_data":")" + b64(png_header(1, 9)) + "\"}";
    // The two thumbnails have different shapes, so the ratio tells which was used: 4x3 gives
    // 1.333, while the stray 1x9 would give 0.111.
    EXPECT_DOUBLE_EQ(attachment_details::attachment_ratio(row(raw)), 4.0 / 3.0);
}

// The fallback name covers a body without "file_name", one where it is a number, and "[]", which
// is valid JSON but not an object.
TEST(AttachmentDetails, FileNameAndRatio) {
    EXPECT_EQ(attachment_details::attachment_file_name(row(sent_record("image/png"))), "photo.jpg");
    EXPECT_EQ(attachment_details::attachment_file_name(row(R"({"duration_ms":3400})", "voice")), "attachment");
    EXPECT_EQ(attachment_details::attachment_file_name(row(R"({"file_name":7})")), "attachment");
    EXPECT_EQ(attachment_details::attachment_file_name(row("[]")), "attachment");

    // The 5000x1 PNG has a readable header but is wider than 4096, so it falls back to 1.6 instead
    // of giving 5000. A ratio is thus taken only from a thumbnail that would also be shown.
    const struct {
        const char* what;
        LocalMessage message;
        double ratio;
    } cases[] = {
        {"4:3 JPEG", row(preview_body("image/jpeg", "image/jpeg", b64(jpeg_of(640, 480)))), 640.0 / 480.0},
        {"tall WebP", row(preview_body("image/webp", "image/webp", b64(webp_vp8x(100, 400)))), 0.25},
        {"no thumbnail", row(sent_record("image/png")), 1.6},
        {"a thumbnail the checks refuse", row(preview_body("image/png", "image/png", b64(png_header(5000, 1)))), 1.6},
        {"a PDF", row(sent_record("application/pdf")), 1.6},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(attachment_details::attachment_ratio(c.message), c.ratio) << c.what;
}

}  // namespace

namespace {

// The one-reading summary the accessors' memo keeps must answer as the separate rules do.
TEST(AttachmentSummary, AgreesWithTheSeparateRules) {
    // No expected values are written down here: each row goes through the summary and through the
    // separate accessors, and the two answers must match. A rule changed in one path but not in
    // the other fails this test.
    const std::string png = b64(png_header(4, 3));
    // The rows are ones where two readings of a body could easily part: a negative size, a
    // repeated "file_name", a full record under another content kind, text that is not JSON and an
    // empty body.
    const LocalMessage rows[] = {
        row(sent_record("image/png", R"({"mime":"image/png","data":")" + png + "\"}")),
        row(sent_record("application/pdf")),
        row(preview_body("image/jpeg", "image/jpeg", b64(jpeg_of(640, 480)))),
        row(preview_body("video/mp4", "image/gif", png)),
        row(R"({"file_name":"a.bin","size":-1,"mime":"application/octet-stream"})"),
        row(R"({"file_name":"dup.png","file_name":"last.png","mime":"image/png","size":5})"),
        row(R"({"duration_ms":3400,"file_name":"voice.wav","size":9})", "voice"),
        row(sent_record("image/png"), "text"),
        row("not json"),
        row(""),
    };
    for (const auto& r : rows) {
        // The raw body serves as the failure message, since the rows have no label of their own.
        const std::string what(r.raw_body.begin(), r.raw_body.end());
        const auto s = attachment_details::summarize_attachment(r);
        EXPECT_EQ(s.name, attachment_details::attachment_file_name_of(r)) << what;
        EXPECT_EQ(s.size, attachment_details::attachment_size_of(r)) << what;
        const auto info = attachment_details::message_attachment_info(r);
        // Presence must match before the members are compared, because the block below
        // dereferences both optionals after testing just one.
        ASSERT_EQ(s.info.has_value(), info.has_value()) << what;
        if (info) {
            EXPECT_EQ(s.info->mime, info->mime) << what;
            EXPECT_EQ(s.info->media_kind, info->media_kind) << what;
            EXPECT_EQ(s.info->thumbnail_data_url, info->thumbnail_data_url) << what;
        }
        EXPECT_DOUBLE_EQ(s.ratio, attachment_details::attachment_ratio(r)) << what;
    }
}

}  // namespace
